#include "runtime/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Case {
  unsigned cpus;
  uint64_t nofile;
  unsigned threads;
  unsigned listeners;
};

// Executors cost 3 descriptors each and listeners 1; together they keep within a quarter of
// the limit, executors first, and never fall below one of each.
TEST(DescriptorBudget, SizesExecutorsAndListenersToTheLimit) {
  const std::vector<Case> cases = {
      // Ample: one executor and one listener per CPU.
      {15, 20000, 15, 15},
      {15, 1024, 15, 15},
      {1, 1024, 1, 1},
      {2, 64, 2, 2},
      {256, 1048576, 256, 256},
      // Exactly enough for one each, and one descriptor short of it.
      {15, 240, 15, 15},
      {15, 239, 15, 14},
      // Executors for every CPU, but listeners for only some of them.
      {15, 200, 15, 5},
      {15, 184, 15, 1},
      // Small limits: fewer executors behind one listener.
      {15, 183, 14, 3},
      {15, 64, 5, 1},
      {15, 40, 3, 1},
      {1024, 40, 3, 1},
      {4, 32, 2, 2},
      {1, 32, 1, 1},
      // Below what one executor and one listener need: still one of each.
      {15, 15, 1, 1},
      {15, 0, 1, 1},
      {0, 1024, 1, 1},
      // No known limit.
      {15, UINT64_MAX, 15, 15},
  };
  for (const Case& c : cases) {
    runtime::RuntimeSize got = runtime::sizeRuntime(c.cpus, c.nofile);
    EXPECT_EQ(got.threads, c.threads) << c.cpus << " CPUs, nofile " << c.nofile;
    EXPECT_EQ(got.listeners, c.listeners) << c.cpus << " CPUs, nofile " << c.nofile;
    if (c.nofile >= 16 && c.nofile != UINT64_MAX) {
      EXPECT_LE(got.threads * 3 + got.listeners, c.nofile / 4) << "nofile " << c.nofile;
    }
  }
}

}  // namespace

// Threads for blocking calls that must stay off the I/O threads (the system's getaddrinfo):
// a job starts at once on an idle worker, or on a new one while fewer than the limit run, so
// one call that blocks for long delays no other. Idle workers end after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace runtime {

class BlockingPool {
 public:
  BlockingPool(size_t maxWorkers, std::chrono::milliseconds idleLife);
  // Workers still in a call when the process ends are not waited for: the pool must outlive
  // them, so a process-wide pool is never destroyed.
  ~BlockingPool() = delete;

  void run(std::function<void()> job);

  // Workers running now (tests and diagnostics).
  size_t workers() const;

 private:
  struct State;
  State* state_;
};

}  // namespace runtime

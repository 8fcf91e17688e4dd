#include "runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Items come out in the order they went in across the ring's wrap; a full queue refuses,
// a closed one refuses too and still yields what it holds.
TEST(BoundedQueue, OrderAcrossTheWrapFullAndClosed) {
  runtime::BoundedQueue<std::string> q(3);
  EXPECT_TRUE(q.put("a"));
  EXPECT_TRUE(q.put("b"));
  EXPECT_TRUE(q.put("c"));
  EXPECT_FALSE(q.put("full"));
  EXPECT_EQ(q.take(), "a");
  EXPECT_EQ(q.take(), "b");
  EXPECT_TRUE(q.put("d"));
  EXPECT_TRUE(q.put("e"));
  EXPECT_FALSE(q.put("full again"));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.take(), "c");
  q.close();
  EXPECT_FALSE(q.put("closed"));
  EXPECT_EQ(q.take(), "d");
  EXPECT_EQ(q.take(), "e");
  EXPECT_EQ(q.take(), std::nullopt);
  EXPECT_EQ(q.capacity(), 3u);
}

}  // namespace

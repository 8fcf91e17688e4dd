#include "http/conn/read_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/block_stock.h"

namespace http {
namespace {

void put(ReadBuffer& b, std::string_view s) {
  std::memcpy(b.prepare(s.size()), s.data(), s.size());
  b.commit(s.size());
}

// A connection that goes idle gives its block back and the next connection to read on the
// thread gets that same block, even when the heap was asked for one of that size meanwhile.
TEST(ReadBuffer, BlockOfAnIdleBufferServesTheNextOne) {
  if (!runtime::kStocksBlocks) GTEST_SKIP() << "blocks go back to the heap in this build";
  ReadBuffer first;
  put(first, "reply");
  const char* block = first.data().data();
  first.consume(5);
  first.releaseIfEmpty();

  auto unrelated = std::make_unique<char[]>(ReadBuffer::kInitial);
  ReadBuffer second;
  put(second, "next");
  EXPECT_EQ(second.data().data(), block);
  EXPECT_EQ(second.data(), "next");
}

// Growing past the initial size and shrinking back keep the unread bytes; a block that grew
// is freed, not stocked, and the stock never hands out a block still in use.
TEST(ReadBuffer, GrowAndShrinkKeepUnreadBytes) {
  ReadBuffer b;
  std::string big(ReadBuffer::kInitial + 100, 'a');
  big.back() = 'z';
  put(b, "xy");
  b.consume(1);
  put(b, big);
  ASSERT_EQ(b.size(), big.size() + 1);
  EXPECT_EQ(b.data().substr(0, 2), "ya");
  EXPECT_EQ(b.data().back(), 'z');
  b.consume(b.size() - 3);
  b.shrinkToInitial();
  EXPECT_EQ(b.data(), "aaz");

  ReadBuffer other;
  put(other, "o");
  EXPECT_NE(other.data().data(), b.data().data());
  EXPECT_EQ(b.data(), "aaz");
}

}  // namespace
}  // namespace http

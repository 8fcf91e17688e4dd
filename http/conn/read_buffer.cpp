#include "http/conn/read_buffer.h"

namespace http {

namespace {

// Blocks kept per thread: enough for a caller's connection and its forwards' connections
// between two requests, little enough that the stock stays small next to what the
// connections themselves use.
constexpr size_t kStockedBlocks = 16;

struct Stock {
  char* blocks[kStockedBlocks];
  size_t count = 0;
  // False once the thread ends: a buffer destroyed later on (by a static) frees its block.
  bool open = true;
  ~Stock() {
    while (count > 0) delete[] blocks[--count];
    open = false;
  }
};

thread_local Stock stock;

}  // namespace

void detail::RecycleReadBlock::operator()(char* p) const {
  if (cap == ReadBuffer::kInitial && stock.open && stock.count < kStockedBlocks) {
    stock.blocks[stock.count++] = p;
    return;
  }
  delete[] p;
}

ReadBuffer::Storage ReadBuffer::take(size_t cap) {
  if (cap == kInitial && stock.count > 0) return Storage(stock.blocks[--stock.count], {cap});
  return Storage(new char[cap], {cap});
}

}  // namespace http

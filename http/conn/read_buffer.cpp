#include "http/conn/read_buffer.h"

#include "runtime/block_stock.h"

namespace http {

namespace {

// Blocks kept per thread: enough for a caller's connection and its forwards' connections
// between two requests.
constexpr size_t kStockedBlocks = 16;

using InitialBlocks = runtime::BlockStock<ReadBuffer::kInitial, kStockedBlocks>;

}  // namespace

void detail::RecycleReadBlock::operator()(char* p) const {
  if (cap == ReadBuffer::kInitial) {
    InitialBlocks::give(p);
  } else {
    ::operator delete(p);
  }
}

ReadBuffer::Storage ReadBuffer::take(size_t cap) {
  void* p = cap == kInitial ? InitialBlocks::take() : ::operator new(cap);
  return Storage(static_cast<char*>(p), {cap});
}

}  // namespace http

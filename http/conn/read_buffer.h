// A connection's receive buffer: bytes received and not consumed yet. Its storage is taken
// when a read needs it and given back when the connection waits idle with nothing buffered,
// so idle connections cost almost no memory; it is never zero-filled. Storage of the initial
// size goes back to a small per-thread stock that the next connection to read takes from, so
// that a request and its forwards, each on a connection that was idle, reuse blocks instead
// of allocating them anew.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace http {

namespace detail {
// Gives a block back: to the thread's stock when it has the initial size and the stock has
// room, to the heap otherwise.
struct RecycleReadBlock {
  size_t cap = 0;
  void operator()(char* p) const;
};
}  // namespace detail

class ReadBuffer {
 public:
  static constexpr size_t kInitial = 16 * 1024;

  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for at least `want` more bytes after the buffered ones (the buffer may move).
  char* prepare(size_t want) {
    if (cap_ - end_ >= want) return buf_.get() + end_;
    size_t have = size();
    if (cap_ - have >= want && buf_) {
      std::memmove(buf_.get(), buf_.get() + begin_, have);
    } else {
      size_t cap = cap_ ? cap_ : kInitial;
      while (cap - have < want) cap *= 2;
      Storage bigger = take(cap);
      if (have) std::memcpy(bigger.get(), buf_.get() + begin_, have);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = have;
    return buf_.get() + end_;
  }
  // Room left without moving or growing.
  size_t room() const { return cap_ - end_; }
  void commit(size_t n) { end_ += n; }

  // Gives back storage that grew beyond the initial size (for a large request head) once
  // what is still buffered fits the initial size again.
  void shrinkToInitial() {
    if (cap_ <= kInitial || size() > kInitial) return;
    if (empty()) {
      releaseIfEmpty();
      return;
    }
    Storage smaller = take(kInitial);
    std::memcpy(smaller.get(), buf_.get() + begin_, size());
    end_ = size();
    begin_ = 0;
    buf_ = std::move(smaller);
    cap_ = kInitial;
  }

  // Gives the storage back when nothing is buffered.
  void releaseIfEmpty() {
    if (empty()) {
      buf_.reset();
      cap_ = 0;
      begin_ = end_ = 0;
    }
  }

 private:
  using Recycle = detail::RecycleReadBlock;
  using Storage = std::unique_ptr<char[], Recycle>;
  // A block of `cap` bytes, from the thread's stock when it has the initial size.
  static Storage take(size_t cap);

  Storage buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace http

// One caller's request body, read once and streamed to several readers (one per forward),
// each of which receives every byte. Memory stays bounded by a window: a reader that runs
// ahead waits for the slowest one still reading; a reader that closes stops counting.
//
// All readers and the source run on one executor (the caller's connection), so no lock is
// needed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/conn/stream.h"
#include "runtime/resumer.h"
#include "runtime/task.h"

namespace fanout {

class SharedBody : public std::enable_shared_from_this<SharedBody> {
 public:
  // Most bytes held for readers that lag behind.
  static constexpr size_t kDefaultWindow = 256 * 1024;
  // The room one read of a source of known length is read into. A caller's body comes in
  // pieces of one read of its connection at most, and its first piece may join two (what
  // came with the head and what had arrived since): each fits its room whole, with little
  // of the room left unused.
  static constexpr size_t kReadRoom = http::Stream::kReadChunk;
  static constexpr size_t kFirstReadRoom = 2 * kReadRoom;

  SharedBody(std::shared_ptr<http::Body> source, size_t readers, size_t window = kDefaultWindow);

  // The reader with index `i` (0 <= i < readers); each is handed out once.
  std::shared_ptr<http::Body> reader(size_t i);

 private:
  class Reader;
  // The source's bytes, each read into (or copied to) one block that the readers' pieces and
  // the writes of their requests refer to.
  struct Chunk {
    uint64_t offset;
    std::shared_ptr<const char[]> data;
    size_t size;
    std::string_view bytes() const { return {data.get(), size}; }
  };

  runtime::Task<http::Result<std::string_view>> readFor(size_t i);
  // No reader is fetching from the source, and the slowest one is less than a window behind.
  bool maySourceBeRead() const;
  void closeReader(size_t i);
  uint64_t slowestOpen() const;
  void trim();
  void wakeAll();
  runtime::Task<void> waitForChange();
  // Appends the `n` bytes read into `block` (of `room` bytes) as the next chunk.
  void addChunk(std::shared_ptr<char[]> block, size_t room, size_t n);

  std::shared_ptr<http::Body> source_;
  size_t window_;
  std::deque<Chunk> chunks_;
  uint64_t produced_ = 0;  // bytes read from the source so far
  bool sourceEnded_ = false;
  http::Result<void> sourceRead_;  // fails once a read of the source failed
  bool sourceBusy_ = false;
  struct ReaderState {
    uint64_t pos = 0;
    bool closed = false;
    std::shared_ptr<const char[]> held;  // keeps the last piece handed out alive
  };
  std::vector<ReaderState> readers_;
  size_t openReaders_;
  std::vector<runtime::Resumer> waiters_;
  std::vector<runtime::Resumer> waking_;  // the waiters being resumed
};

}  // namespace fanout

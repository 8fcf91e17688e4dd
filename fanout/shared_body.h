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
#include "runtime/resumer.h"
#include "runtime/task.h"

namespace fanout {

class SharedBody : public std::enable_shared_from_this<SharedBody> {
 public:
  // Most bytes held for readers that lag behind.
  static constexpr size_t kDefaultWindow = 256 * 1024;

  SharedBody(std::shared_ptr<http::Body> source, size_t readers, size_t window = kDefaultWindow);

  // The reader with index `i` (0 <= i < readers); each is handed out once.
  std::shared_ptr<http::Body> reader(size_t i);

 private:
  class Reader;
  struct Chunk {
    uint64_t offset;
    std::shared_ptr<const std::string> data;
  };

  runtime::Task<http::Result<std::string_view>> readFor(size_t i);
  // No reader is fetching from the source, and the slowest one is less than a window behind.
  bool maySourceBeRead() const;
  void closeReader(size_t i);
  uint64_t slowestOpen() const;
  void trim();
  void wakeAll();
  runtime::Task<void> waitForChange();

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
    std::shared_ptr<const std::string> held;  // keeps the last piece handed out alive
  };
  std::vector<ReaderState> readers_;
  size_t openReaders_;
  std::vector<runtime::Resumer> waiters_;
  std::vector<runtime::Resumer> waking_;  // the waiters being resumed
};

}  // namespace fanout

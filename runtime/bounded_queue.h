// A bounded first-in first-out queue that can be closed: several producers put items in,
// one consumer takes them out; taking from a closed queue yields what is left, then the end.
//
// The producers and the consumer share one executor, so no lock is needed; put() never
// waits: a full or closed queue refuses the item. Its slots are made once, with the queue.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace runtime {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : slots_(capacity) {}

  // False when the queue is full or closed.
  bool put(T item) {
    if (closed_ || count_ >= slots_.size()) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    return true;
  }

  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  size_t size() const { return count_; }
  size_t capacity() const { return slots_.size(); }

  // The next item, or nullopt when nothing is queued.
  std::optional<T> take() {
    if (count_ == 0) return std::nullopt;
    T item = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }

 private:
  std::vector<T> slots_;  // a ring: count_ items from head_ on
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace runtime

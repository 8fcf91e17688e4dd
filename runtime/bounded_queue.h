// A bounded first-in first-out queue that can be closed: several producers put items in,
// one consumer takes them out; taking from a closed queue yields what is left, then the end.
//
// The producers and the consumer share one executor, so no lock is needed; put() never
// waits: a full or closed queue refuses the item.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace runtime {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed.
  bool put(T item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    return true;
  }

  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  size_t size() const { return items_.size(); }
  size_t capacity() const { return capacity_; }

  // The next item, or nullopt when nothing is queued.
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
};

}  // namespace runtime

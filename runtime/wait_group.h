// A completion counter that one task can wait on until it reaches zero.
//
// Used by tasks that share one executor (a request's handler and its forwards run on their
// connection's thread), so the count needs no atomics; the waiter is resumed through its
// executor, never inline from done().
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <optional>

#include "runtime/resumer.h"

namespace runtime {

class WaitGroup {
 public:
  void add(int n = 1) { count_ += n; }

  void done() {
    assert(count_ > 0);
    // The last forward resumes the waiting handler directly: done() is its final act.
    if (--count_ == 0) waiter_.resumeNow();
  }

  int count() const { return count_; }

  // Completes once the count is zero (at once if it already is).
  template <typename Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          waiter_ = Resumer(std::move(handler));
          if (count_ == 0) waiter_.resume();
        },
        token);
  }

 private:
  int count_ = 0;
  Resumer waiter_;
};

}  // namespace runtime

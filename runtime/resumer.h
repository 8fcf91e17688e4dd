// Holds one suspended task's completion handler until something else resumes it. The task
// is resumed through its own executor, never inline.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "runtime/block_stock.h"

namespace runtime {

class Resumer {
 public:
  Resumer() = default;
  template <typename Handler>
  explicit Resumer(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Schedules the held task to resume; does nothing when none is held.
  void resume() {
    if (auto impl = std::move(impl_)) impl->post();
  }
  // Resumes the held task at once when the caller runs on the task's own executor (else
  // schedules it): saves a turn of the event loop when the resumer has nothing left to do.
  void resumeNow() {
    if (auto impl = std::move(impl_)) impl->dispatch();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
    virtual void dispatch() = 0;
  };
  // One is made for every wait: from the thread's stock.
  template <typename Handler>
  struct Impl final : Base, Recycled<Impl<Handler>> {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    void dispatch() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::dispatch(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace runtime

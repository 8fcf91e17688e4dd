// A server on an ephemeral loopback port with one route, "/", whose behaviour a test sets;
// the base of the server-side integration tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <mutex>

#include "http/server/response_writer.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "runtime/executor_pool.h"
#include "runtime/task.h"

namespace testing_support {

class ServerFixture : public ::testing::Test {
 protected:
  using Behaviour = std::function<runtime::Task<void>(http::ResponseWriter&, http::Request&)>;

  // Set by the test's thread between requests and read by the server's threads: a handler
  // runs its own copy, so that a behaviour set for the next request never changes one that is
  // still running.
  class SharedBehaviour {
   public:
    template <typename F>
    SharedBehaviour& operator=(F f) {
      std::lock_guard lock(mu_);
      b_ = std::move(f);
      return *this;
    }
    Behaviour get() const {
      std::lock_guard lock(mu_);
      return b_;
    }

   private:
    mutable std::mutex mu_;
    Behaviour b_ = [](http::ResponseWriter&, http::Request&) -> runtime::Task<void> { co_return; };
  };

  void SetUp() override {
    router_.handle("/", [this](http::ResponseWriter& w, http::Request& req) -> runtime::Task<void> {
      onRequest(req);
      Behaviour b = behaviour_.get();
      co_await b(w, req);
    });
    auto listening = server_.listen(0);
    ASSERT_TRUE(listening) << listening.error().text;
    boost::asio::co_spawn(pool_.at(0), server_.serve(), boost::asio::detached);
    pool_.start();
  }
  void TearDown() override { pool_.stop(); }

  // Called for every routed request before its behaviour runs.
  virtual void onRequest(http::Request&) {}

  uint16_t port() const { return server_.port(); }

  runtime::ExecutorPool pool_{2};
  http::Router router_;
  http::Server server_{pool_, router_};
  SharedBehaviour behaviour_;
};

}  // namespace testing_support

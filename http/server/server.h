// The listening socket and the accept loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/error.h"
#include "http/server/router.h"
#include "runtime/executor_pool.h"

namespace http {

class Server {
 public:
  Server(runtime::ExecutorPool& pool, const Router& router) : pool_(pool), router_(router) {}

  // Opens the listening socket on every local address. `port` 0 picks a free port (tests).
  // The failure text reads "listen tcp :PORT: CALL: reason".
  std::optional<Error> listen(uint16_t port);
  uint16_t port() const { return port_; }

  // Accepts connections until a failure that is not temporary; returns that failure.
  // Runs on executor 0 of the pool; connections are spread over all executors.
  boost::asio::awaitable<Error> serve();

 private:
  // One accept onto a socket of `target`; `batched` takes a caller already queued without
  // waiting. A failure is in `ec`, or thrown when the socket cannot even be made.
  boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> acceptOne(
      boost::asio::io_context& target, bool batched, boost::system::error_code& ec);

  runtime::ExecutorPool& pool_;
  const Router& router_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string boundAddr_;  // "[::]:8080" or "0.0.0.0:8080"
  uint16_t port_ = 0;
  bool v6_ = false;
};

}  // namespace http

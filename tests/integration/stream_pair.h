// A Stream over a loopback connection whose other end the test holds as a plain socket: the
// test writes the peer's bytes (and may close its side) before the code under test reads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <string_view>

#include "http/conn/stream.h"
#include "runtime/task.h"

namespace testing_peer {

struct StreamPair {
  boost::asio::io_context ctx;
  runtime::TcpSocket peer{ctx};
  std::unique_ptr<http::Stream> stream;

  StreamPair() {
    using boost::asio::ip::tcp;
    runtime::TcpAcceptor acceptor(ctx, {boost::asio::ip::address_v4::loopback(), 0});
    peer.connect(acceptor.local_endpoint());
    stream = std::make_unique<http::Stream>(acceptor.accept());
  }

  // What the peer sends; `close` shuts its sending side after it.
  void peerSends(std::string_view bytes, bool close) {
    boost::asio::write(peer, boost::asio::buffer(bytes.data(), bytes.size()));
    if (close) peer.shutdown(runtime::TcpSocket::shutdown_send);
  }

  // Runs `task` to its end on the pair's context; rethrows what it threw.
  template <typename Task>
  void run(Task task) {
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    ctx.restart();
    if (failure) std::rethrow_exception(failure);
  }

  // Runs `task` on what has arrived so far, without waiting for anything more; returns the
  // handlers the event loop ran for it, 0 when the task did not end (it waits for a read).
  template <typename Task>
  size_t handlersToEnd(Task task) {
    auto ended = std::make_shared<bool>(false);
    boost::asio::co_spawn(ctx, std::move(task), [ended](std::exception_ptr) { *ended = true; });
    size_t n = ctx.poll();
    ctx.restart();
    return *ended ? n : 0;
  }
};

}  // namespace testing_peer

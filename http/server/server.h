// The listening sockets and the accept loops.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/error.h"
#include "http/server/router.h"
#include "runtime/executor_pool.h"
#include "runtime/task.h"

namespace http {

// The failure of serving when an accept loop, or serve() itself, threw: nothing there throws
// on purpose, but memory can run out.
inline constexpr std::string_view kServingFault = "internal failure";

class Server {
 public:
  Server(runtime::ExecutorPool& pool, const Router& router) : pool_(pool), router_(router) {}

  // Opens the listening sockets on every local address, `listeners` of them (0: one per
  // executor of the pool), all on the same port: the kernel spreads callers over them.
  // Listener i is accepted from on executor i and deals its callers in turn to executors i,
  // i + listeners, i + 2 * listeners, ...; with one per executor an accepted caller never
  // changes threads. `port` 0 picks a free port (tests). The failure text reads "listen tcp
  // :PORT: CALL: reason"; a port that another socket holds fails, even when that socket lets
  // others share it.
  Result<void> listen(uint16_t port, unsigned listeners = 0);
  uint16_t port() const { return port_; }

  // Accepts connections on every executor until a failure that is not temporary; fails with
  // the first such failure (it never ends otherwise). May be awaited on any executor.
  runtime::Task<Result<void>> serve();

 private:
  // The accept loop of listener `i`, on executor i; it ends only with a failure.
  runtime::Task<Result<void>> acceptLoop(unsigned i);
  // One accept from `acceptor` onto a socket of `target`, the acceptor's own context;
  // `batched` takes a caller already queued without waiting. A failure is the system's code,
  // which the loop sorts into temporary and final ones.
  runtime::Task<boost::system::result<runtime::TcpSocket>> acceptOne(
      runtime::TcpAcceptor& acceptor, boost::asio::io_context& target, bool batched);
  // After a temporary failure (described by `text`): until when this loop waits. The loops
  // share one back-off, as if they were one: the first to fail once a delay is over starts
  // the next, longer one and logs it; while it runs the others wait it out silently, so a
  // shortage of descriptors gives one log line per delay, doubling.
  std::chrono::steady_clock::time_point nextBackoff(const std::string& text);
  void acceptSucceeded();

  runtime::ExecutorPool& pool_;
  const Router& router_;
  std::vector<std::unique_ptr<runtime::TcpAcceptor>> acceptors_;  // at most one per executor
  std::string boundAddr_;                                         // "[::]:8080" or "0.0.0.0:8080"
  uint16_t port_ = 0;
  bool v6_ = false;

  std::mutex backoffMu_;
  std::atomic<unsigned> failures_{0};  // temporary failures in a row, over all loops
  std::chrono::steady_clock::time_point backoffUntil_;
};

}  // namespace http

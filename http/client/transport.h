// The shared connection pool: idle backend connections kept for reuse, per key (scheme,
// host, port and proxy), within the per-key and overall limits, each for a limited time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/client/backend_conn.h"
#include "http/client/client_settings.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

class H2Sessions;

class Transport {
 public:
  explicit Transport(PoolSettings settings = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process-wide pool that every client with default settings uses.
  static Transport& shared();

  const PoolSettings& settings() const;

  // An idle connection for `key` on `ex`'s own thread, or nullptr when none is kept there:
  // a connection stays on the thread that uses it while it can (moving it costs its
  // descriptor's registration with two reactors, and its thread may want it next). Only
  // from a list at its limit, whose next unclaimed release closes one anyway, is a
  // connection of another thread taken, moved onto `ex`.
  std::unique_ptr<BackendConn> takeIdle(const std::string& key, runtime::Executor ex);
  // A connection for `key` when none is idle on `ex`'s thread: one that another request, on
  // any thread, releases within the next few turns of the event loop, else one idle on
  // another thread, moved onto `ex`, else `dial` is started and whichever comes first is
  // taken, that dial or a released connection. A dial overtaken so goes on while another
  // request for the key waits on `ex`'s thread, which its connection then serves (or the
  // pool keeps); with none waiting it is given up, through its task's cancellation.
  // A dial ends with the stream ready for a request: TCP, or TLS after its handshake.
  using DialFn = std::function<runtime::Task<Result<Stream>>()>;
  runtime::Task<Result<std::unique_ptr<BackendConn>>> acquire(runtime::Executor ex,
                                                              const std::string& key, DialFn dial);
  // Gives a healthy connection back after its reply was read to the end; the pool keeps it
  // or closes it under the limits.
  void release(std::unique_ptr<BackendConn> conn);

  // The HTTP/2 sessions, by key: each carries many requests at once, so they are shared
  // rather than taken.
  H2Sessions& h2();

  // Idle connections kept now (tests).
  size_t idleCount();
  size_t idleCount(const std::string& key);

 private:
  // The idle lists, the requests waiting for a connection and their locks.
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<H2Sessions> h2_;
};

}  // namespace http

// HTTP/2 towards backends that chose it in the TLS handshake: one session per connection,
// carrying concurrent requests as streams.
//
// A session's connection is read by one coroutine and written by another, both on the
// connection's executor: a TLS read cannot be cancelled and resumed safely, so the writer does
// not race it. nghttp2 does the framing, HPACK and flow control; every call into it is made
// under the session's lock, from whichever thread, and the bytes it wants sent are written by
// the writer after each turn, outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/client/backend_conn.h"
#include "http/client/client_settings.h"
#include "http/client/exchange.h"
#include "runtime/task.h"

namespace http {

// One session, shared by the pool that keeps it and the requests on its streams. Safe from
// every thread.
class H2Session {
 public:
  virtual ~H2Session() = default;

  // The pool key of its connection.
  virtual const std::string& key() const = 0;
  // Takes a stream for a request, when the session still takes streams and the server's
  // concurrency limit leaves one.
  virtual bool tryTake() = 0;
  // No stream taken now.
  virtual bool idle() const = 0;
  // The connection is gone.
  virtual bool dead() const = 0;
  // Starts its reader and writer; one that starts without a stream taken is idle from the
  // start.
  virtual void start(bool streamTaken) = 0;
  // Ends the session: GOAWAY, then the connection is closed.
  virtual void terminate() = 0;

  // Sends the exchange as a new stream (on a stream taken for it) and waits for the reply
  // head; fills the exchange's outcome.
  virtual runtime::Task<void> exchange(Exchange& x, const ClientSettings& s) = 0;
};

// What a session needs of the pool that keeps it; outlives every session that still runs.
class H2SessionHome {
 public:
  explicit H2SessionHome(std::chrono::milliseconds idle) : idleTimeout(idle) {}
  virtual ~H2SessionHome() = default;

  // The session's last stream closed: it stays under the idle limits, or the pool ends it.
  // Called outside the session's lock.
  virtual void idle(H2Session& s) = 0;
  // The session has ended. Called outside the session's lock.
  virtual void gone(H2Session& s) = 0;

  // How long a session may stay idle before it ends.
  const std::chrono::milliseconds idleTimeout;
  // Sessions idle now, kept by the sessions themselves; read without a lock.
  std::atomic<size_t> idleSessions{0};
};

// A session on a connection that agreed on HTTP/2, kept by `home`; it runs once started.
std::shared_ptr<H2Session> makeH2Session(std::unique_ptr<BackendConn> conn,
                                         std::shared_ptr<H2SessionHome> home);

}  // namespace http

// HTTP/2 towards backends that chose it in the TLS handshake: one session per connection,
// carrying concurrent requests as streams, and the sessions the pool keeps per key.
//
// A session's connection is read by one coroutine and written by another, both on the
// connection's executor: a TLS read cannot be cancelled and resumed safely, so the writer does
// not race it. nghttp2 does the framing, HPACK and flow control; every call into it is made
// under the session's lock, from whichever thread, and the bytes it wants sent are written by
// the writer after each turn, outside the lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/client/backend_conn.h"
#include "http/client/client.h"
#include "http/client/client_settings.h"
#include "http/client/request_writer.h"
#include "http/client/transport.h"
#include "http/error.h"
#include "http/message/request_head.h"
#include "runtime/task.h"

namespace http {

class H2Session;

// One HTTP/2 request as the round trip hands it over.
struct H2Request {
  const OutgoingHead* head = nullptr;
  std::string_view scheme;
  std::shared_ptr<Body> body;        // nullptr: none; closed when the session is done with it
  std::shared_ptr<BodyProbe> probe;  // the body's first piece, when it was probed
  bool expectContinue = false;       // the body waits for a 100 (or a little time)
  bool acceptGzip = false;           // the client asked for gzip and decodes it
  // Set by the session: the stream went after others on its connection. Not the order in
  // which streams were leased, which requests on other threads need not submit in.
  bool reusedConn = false;
};

// The HTTP/2 sessions of one pool, by pool key. Safe from every thread.
class H2Sessions {
 public:
  explicit H2Sessions(const PoolSettings& settings);
  ~H2Sessions();
  H2Sessions(const H2Sessions&) = delete;
  H2Sessions& operator=(const H2Sessions&) = delete;

  // What a request for a key gets: a session with a stream taken for it, or the task of
  // dialling (then it must call dialed() once), or neither: the key speaks HTTP/1.1.
  struct Lease {
    std::shared_ptr<H2Session> session;
    bool mustDial = false;
  };
  // While a connection to a key is being opened for want of a session with room, and the key
  // is not known to speak HTTP/1.1, later requests wait for it rather than open connections
  // of their own: if it turns out HTTP/2, they share it, as many as its stream limit takes,
  // and those beyond wait for the next one. After a dial that failed, each dials on its own.
  // `avoid`, when given, is a session not to take a stream on (one that refused a request).
  runtime::Task<Lease> lease(const std::string& key, const H2Session* avoid = nullptr);
  enum class Dialed { h2, http1, failed };
  void dialed(const std::string& key, Dialed outcome);

  // Makes a session of a connection that agreed on HTTP/2; with a stream taken when `take`.
  std::shared_ptr<H2Session> adopt(std::unique_ptr<BackendConn> conn, bool take);

  // The overall idle limit counts the HTTP/1 pool's idle connections, `http1Idle`, as well
  // as these sessions; idleSessions() is what it counts of these. Read without a lock.
  void countIdleWith(const std::atomic<size_t>& http1Idle);
  size_t idleSessions() const;

  // Sessions open for `key` now, and the keys the registry holds an entry for (tests).
  size_t sessionCount(const std::string& key);
  size_t keyCount();

  struct Registry;

 private:
  std::shared_ptr<Registry> reg_;
};

// Sends the request as a new stream on the session (a stream leased for it) and waits for the
// reply head. The failure is the cause alone; its kind tells the resend rules whether the
// backend may have seen the request.
runtime::Task<Result<ClientResponse>> h2RoundTrip(std::shared_ptr<H2Session> session,
                                                  H2Request& req, const ClientSettings& settings);

}  // namespace http

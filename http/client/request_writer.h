// Writing a request's body to its backend connection while the reply is awaited. What is at
// hand goes out together: the head, the pieces of body that come without waiting and the end
// of the chunked coding leave in one write at the end of a turn of the event loop, so the
// backend is woken once for them; a body that must still arrive never holds back what came
// before it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/client/backend_conn.h"
#include "http/error.h"
#include "http/message/head_parser.h"
#include "http/message/request_head.h"
#include "runtime/task.h"

namespace http {

// A first read of a body stream made before the head is written (the probe of GET-like
// requests). It runs as a task of its own so that the request need not wait for it.
struct BodyProbe {
  explicit BodyProbe(runtime::Executor ex) : wake(ex, runtime::SteadyTimer::time_point::max()) {}
  bool done = false;
  Result<std::string_view> piece = std::string_view{};
  // Cancelled when the read is done. A timer, not a bare handler, so that a wait for a read
  // that never ends can itself be cancelled when the backend answers first.
  runtime::SteadyTimer wake;
};

// Methods whose body stream is probed for a first byte before the head is written.
bool probesBody(std::string_view method);

// Waits for the probe's read; false when the wait was cancelled before the read was done.
runtime::Task<bool> awaitProbe(BodyProbe& p);

// Starts the probe and waits for it at most `limit`.
runtime::Task<std::shared_ptr<BodyProbe>> probeBody(std::shared_ptr<Body> body,
                                                    std::chrono::milliseconds limit);

// One request body written while the reply head is read: the body is written as the reply is
// awaited, so that a backend that answers early (and may never read the rest) does not hold
// the request. Each side stops the other by cancelling the socket's pending operation; both
// have ended when the race is over, so nothing of this request touches the connection after.
// The request head waits in conn.requestHead, and leads the body's first write.
struct BodyRace {
  BackendConn& conn;
  Body& body;
  RequestFraming framing;
  std::shared_ptr<BodyProbe> probe;  // holds (or will hold) the body's first piece, if given
  size_t headLimit;                  // the reply head's budget
  // With "Expect: 100-continue" the head goes out alone first, and the body only once the
  // backend gives the go-ahead or `continueTimeout` has passed; after a final reply, none.
  bool expectContinue = false;
  std::chrono::milliseconds continueTimeout{};
};

struct RaceOutcome {
  // The reply head, or why none came: the body could not be sent (nothingWritten when not
  // even the head was), or the reply could not be read.
  Result<ResponseHead> reply = makeError("");
  bool cut = false;  // the reply came before the whole body was sent; the body is closed
};

runtime::Task<RaceOutcome> raceBodyAndReply(BodyRace& race);

}  // namespace http

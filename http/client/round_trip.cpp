#include "http/client/round_trip.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/client/conn_body.h"
#include "http/client/exchange.h"
#include "http/client/h2_pool.h"
#include "http/client/h2_session.h"
#include "http/client/reply_head_reader.h"
#include "http/client/request_writer.h"
#include "http/conn/tls.h"
#include "http/message/reply_framing.h"
#include "http/message/request_head.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Whether a connection may carry a request now. One that has waited in the pool must still
// be open and silent: whatever the backend sent meanwhile (an unasked "408 Request Timeout"
// before it closes, stray bytes, a part of a reply) belongs to no request, and the next one
// would take it for its reply. One look without waiting, a single system call, just before
// the request's first byte is written; a read kept armed on every idle connection would cost
// a read and a cancellation per reuse instead, and a turn of the event loop for the latter.
// The look tells the event loop nothing: had it marked the socket empty, the reply's first
// read would wait for the loop's next look at the kernel instead of being tried, which under
// load costs more than the read it saves (see the head's send below).
bool fitForRequest(BackendConn& c) { return !c.waited() || !c.stream.inputWaiting(); }

// An idle connection for the route that is fit to carry a request, or nullptr: taken without
// a coroutine frame, as a reused connection is the common case. Those that are not fit are
// closed on the way.
std::unique_ptr<BackendConn> fitIdle(Transport& transport, const Route& route,
                                     const runtime::Executor& ex) {
  for (;;) {
    std::unique_ptr<BackendConn> conn = transport.takeIdle(*route.poolKey, ex);
    if (!conn || fitForRequest(*conn)) return conn;
    conn->stream.close();
  }
}

// A connection for the route that is fit to carry a request, when none is idle: one
// released meanwhile, or a new one.
runtime::Task<Result<std::unique_ptr<BackendConn>>> connectionFor(Transport& transport,
                                                                  const ClientSettings& s,
                                                                  const Route& route) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto idle = fitIdle(transport, route, ex)) co_return idle;
    auto d = co_await transport.acquire(ex, *route.poolKey, dialerFor(route, ex, s.dial));
    if (!d) co_return d.error();
    if (fitForRequest(**d)) co_return std::move(*d);
    (*d)->stream.close();
  }
}

// The body as it goes out: the stream, its probed first piece, and the framing they make.
struct OutgoingBody {
  std::shared_ptr<Body> stream;      // nullptr: none
  std::shared_ptr<BodyProbe> probe;  // the first piece of a GET-like request's body
  RequestFraming framing = RequestFraming::none;
};

// Probes the body of a GET-like request: a stream that ends at once goes out as no body at
// all. Fails when the probe's read did.
runtime::Task<std::optional<Error>> probeFirstPiece(OutgoingBody& b, const ClientSettings& s) {
  b.probe = co_await probeBody(b.stream, s.bodyProbeTimeout);
  if (!b.probe->done) co_return std::nullopt;
  if (!b.probe->piece) {
    b.stream->close();
    co_return b.probe->piece.error();
  }
  if (b.probe->piece->empty()) {
    b.stream->close();
    b = OutgoingBody{};
  }
  co_return std::nullopt;
}

bool expectsContinue(const HeaderMap& h) {
  return headerValueHasToken(h.first("Expect"), "100-continue");
}

// The reply head, and whether the body was cut short on the way.
struct Http1Outcome {
  Result<ResponseHead> reply = makeError("");
  bool bodyCut = false;
};

// With "Expect: 100-continue" the head goes out alone, and the body only once the backend
// gives the go-ahead or a little time has passed. False when a final reply (or a failure)
// came instead: then no body is sent.
runtime::Task<bool> awaitGoAhead(BackendConn& conn, const ClientSettings& s) {
  boost::system::error_code ec;
  runtime::SteadyTimer timer(conn.stream.socket().get_executor(), s.continueTimeout);
  // The head read while racing the timer is only peeked at; the reply head is read for good
  // later, from the buffer if it has come already.
  auto r = co_await (readReplyHead(conn, s.maxResponseHeaderBytes, true, true) ||
                     timer.async_wait(asio::redirect_error(runtime::kUseTask, ec)));
  if (r.index() == 1) co_return true;
  auto& h = std::get<0>(r);
  if (!h || h->status != 100) co_return false;
  co_await readReplyHead(conn, s.maxResponseHeaderBytes, true);  // consumes the go-ahead
  co_return true;
}

// The head of a request with a body, when it goes out alone first ("Expect: 100-continue"):
// the body follows only on the go-ahead. False when the head could not be written.
runtime::Task<bool> sendHeadFirst(BackendConn& conn, const ClientSettings& s, OutgoingBody& b,
                                  std::string& head, Http1Outcome& x) {
  auto sent = co_await conn.stream.send(head);
  conn.doneWithHead();
  if (!sent) {
    b.stream->close();
    x.reply = makeError(std::move(sent.error().text), Error::Kind::nothingWritten);
    co_return false;
  }
  if (!co_await awaitGoAhead(conn, s)) {
    b.stream->close();
    x.bodyCut = true;
    b.stream = nullptr;
  }
  co_return true;
}

// What the race of the body and the reply leaves: the reply, or the failure to send.
void takeRaceOutcome(RaceOutcome& raced, OutgoingBody& b, Http1Outcome& x) {
  if (raced.cut) {
    // The backend answered before it had the whole body: that is its reply.
    b.stream->close();
    x.bodyCut = true;
  } else if (raced.sendFailure) {
    x.reply = std::move(*raced.sendFailure);
    return;
  }
  x.reply = std::move(raced.reply);
}

// The reply handed out: its status, its fields and its body on the connection.
Result<ClientResponse> replyFrom(ResponseHead& rh, const Hop& hop, bool bodyCut,
                                 std::unique_ptr<BackendConn> conn, Transport& transport) {
  ReplyFraming framing;
  AnsweredRequest req{hop.method, headerValueHasToken(hop.headers->first("Connection"), "close"),
                      bodyCut, hop.acceptGzip};
  if (decideReplyFraming(rh, req, framing) != ContentLengthError::none)
    return makeError("bad Content-Length " + quote(rh.headers.first("Content-Length")));
  if (framing.gunzip) {
    rh.headers.erase("Content-Encoding");
    rh.headers.erase("Content-Length");
  }
  ClientResponse resp;
  resp.status = rh.status;
  resp.headers = std::move(rh.headers);
  resp.body = std::make_unique<ConnBody>(std::move(conn), transport, framing);
  return resp;
}

struct Attempt {
  Result<ClientResponse> result = makeError("");
  bool reusedConn = false;
  bool onH2 = false;  // went as a stream on a shared HTTP/2 connection
};

// Reports the outcome of the first connection to a key to the requests waiting for it, on
// every path, once.
class DialReport {
 public:
  DialReport(H2Sessions& h2, const std::string& key, bool owed) : h2_(h2), key_(key), owed_(owed) {}
  ~DialReport() { tell(H2Sessions::Dialed::failed); }
  void tell(H2Sessions::Dialed outcome) {
    if (owed_) h2_.dialed(key_, outcome);
    owed_ = false;
  }

 private:
  H2Sessions& h2_;
  const std::string& key_;
  bool owed_;
};

bool idempotent(const Hop& h) {
  return h.method == "GET" || h.method == "HEAD" || h.method == "OPTIONS" || h.method == "TRACE" ||
         h.headers->has("Idempotency-Key") || h.headers->has("X-Idempotency-Key");
}

// A send that failed where the backend may simply have closed the reused connection first.
bool worthResending(const Attempt& a, const Hop& hop) {
  if (a.result || !a.reusedConn || hop.body) return false;
  Error::Kind k = a.result.error().kind;
  return k == Error::Kind::nothingWritten ||
         ((k == Error::Kind::closedBeforeReply || k == Error::Kind::readFailed) && idempotent(hop));
}

// A stream that an HTTP/2 server never processed (refused, above the last stream of its
// GOAWAY, or not sent before its connection ended), on a connection that carried others.
bool refusedUnprocessed(const Attempt& a, const Hop& hop) {
  return a.onH2 && worthResending(a, hop) && a.result.error().kind == Error::Kind::nothingWritten;
}

// Sends of a request that HTTP/2 servers keep refusing unprocessed. A server refuses while it
// ends a connection (GOAWAY) or is at a limit, and each new connection takes some; the bound
// keeps one that refuses everything from holding the request for ever.
constexpr int kMaxRefusedSends = 10;

}  // namespace

runtime::Task<Result<ClientResponse>> roundTrip(Transport& transport, const ClientSettings& s,
                                                const Route& route, Hop& hop) {
  // The attempt, its resends and the writing of the request share this frame: a request
  // on a reused connection costs no coroutine frame here but this one and the reply head's.
  auto ex = co_await asio::this_coro::executor;
  // A request that an HTTP/2 connection did not take (GOAWAY, a refused stream) goes again on
  // another one. When a connection goes away with many such streams, they share the next
  // connection rather than open one each: they wait for one dial, as first requests to a key
  // do, and fill its stream limit. Since the server never processed them, they may go again
  // if that connection refuses them too, a few times.
  std::shared_ptr<H2Session> refusedBy;
  int refusedSends = 0;
  for (bool resent = false;;) {
    Attempt a;
    OutgoingBody b{hop.body, nullptr, requestFraming(hop.method, hop.body != nullptr)};
    // An https backend may have agreed on HTTP/2 before: its session carries this request as
    // a stream of its own, if it has room.
    H2Sessions::Lease lease;
    if (route.tls) lease = co_await transport.h2().lease(*route.poolKey, refusedBy.get());
    DialReport report(transport.h2(), *route.poolKey, lease.mustDial);
    Result<std::unique_ptr<BackendConn>> taken = makeError("");
    if (!lease.session) {
      taken = fitIdle(transport, route, ex);
      if (!*taken) taken = co_await connectionFor(transport, s, route);
      if (taken && negotiatedH2((*taken)->stream)) {
        lease.session = transport.h2().adopt(std::move(*taken), true);
        report.tell(H2Sessions::Dialed::h2);
      } else if (taken) {
        report.tell(H2Sessions::Dialed::http1);
      }
    }
    report.tell(H2Sessions::Dialed::failed);
    if ((lease.session || taken) && b.stream && probesBody(hop.method)) {
      if (auto failed = co_await probeFirstPiece(b, s)) co_return std::move(*failed);
      // The probe may have waited: the connection is looked at again before it is written to.
      if (!lease.session && !fitForRequest(**taken)) {
        (*taken)->stream.close();
        taken = co_await connectionFor(transport, s, route);
      }
    }
    // The head refers to it: it must outlive the head, not just the statement that makes it.
    const std::string hostPort = hop.url.hostPort();
    OutgoingHead out{.method = hop.method,
                     .target = route.target,
                     .hostPort = hostPort,
                     .headers = hop.headers,
                     .framing = b.framing,
                     .referer = hop.referer,
                     .dropCredentials = hop.dropCredentials,
                     .acceptGzip = hop.acceptGzip,
                     .proxyAuthorization = route.headProxyAuthorization()};
    if (lease.session) {
      a.onH2 = true;
      Exchange x{.head = &out,
                 .scheme = hop.url.scheme,
                 .body = b.stream,
                 .probe = b.probe,
                 .expectContinue = expectsContinue(*hop.headers)};
      co_await lease.session->exchange(x, s);
      a.result = std::move(x.reply);
      a.reusedConn = x.reusedConn;
    } else {
      if (!taken) {
        if (b.stream) b.stream->close();
        co_return taken.error();
      }
      std::unique_ptr<BackendConn> conn = std::move(*taken);
      a.reusedConn = conn->reused;
      conn->reused = true;
      std::string& head = conn->requestHead;
      writeRequestHead(out, head);
      Http1Outcome x;
      const size_t limit = s.maxResponseHeaderBytes;
      bool written = true;
      if (!b.stream) {
        // Sent through the event loop, not at once (sendNow) although it mostly fits the
        // socket's buffer: the turn that the write's completion costs lets the reply arrive
        // before its first read is tried, and under load the forward then ends a whole turn
        // sooner. Written at once, the reply's read waited for the loop's next look at the
        // kernel behind every handler queued meanwhile, connections stayed busy longer, and
        // at 256 callers dials rose from 0.01 to 0.3-0.5 per fan-out.
        auto sent = co_await conn->stream.send(head);
        // A large head is not held while the reply is awaited: it would stay in memory once
        // per request.
        conn->doneWithHead();
        if (sent) {
          x.reply = co_await readReplyHead(*conn, limit);
        } else {
          x.reply = makeError(std::move(sent.error().text), Error::Kind::nothingWritten);
        }
      } else if (expectsContinue(*hop.headers)) {
        written = co_await sendHeadFirst(*conn, s, b, head, x);
        if (written && !b.stream) x.reply = co_await readReplyHead(*conn, limit);
      }
      if (written && b.stream) {
        // A body's first piece goes out in the head's write when the head is not written yet.
        BodyRace race{*conn, *b.stream, b.framing, b.probe, std::move(head), limit};
        auto raced = co_await raceBodyAndReply(race);
        takeRaceOutcome(raced, b, x);
      }
      if (x.reply) {
        a.result = replyFrom(*x.reply, hop, x.bodyCut, std::move(conn), transport);
      } else {
        a.result = std::move(x.reply.error());
      }
    }
    if (refusedUnprocessed(a, hop)) {
      if (++refusedSends == kMaxRefusedSends) co_return std::move(a.result);
      refusedBy = std::move(lease.session);
      continue;
    }
    // Otherwise only once: a second failure is the outcome, wherever it happened.
    if (resent || !worthResending(a, hop)) co_return std::move(a.result);
    resent = true;
    refusedBy = std::move(lease.session);
  }
}

}  // namespace http

#include "http/client/round_trip.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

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

namespace {

// Whether a connection may carry a request now. One that has rested in the pool, or waited
// for a body's probe, must still be open and silent: whatever the backend sent meanwhile (an
// unasked "408 Request Timeout" before it closes, stray bytes, a part of a reply) belongs to no
// request, and the next one would take it for its reply. One look without waiting, a single
// system call, just before the request's first byte is written; a read kept armed on every
// idle connection would cost a read and a cancellation per reuse instead, and a turn of the
// event loop for the latter. A connection handed straight from its reply's end to a waiting
// request, or fresh from its dial, is not looked at: nothing came between its last read and
// now but a few turns of the event loop, and a close in that moment is met as a close on any
// reused connection is, under the resend rules. Under load most connections go that way, and
// three looks were a fifth of a fan-out's system calls.
// The look tells the event loop nothing: had it marked the socket empty, the reply's first
// read would wait for the loop's next look at the kernel instead of being tried, which under
// load costs more than the read it saves (see the head's send below).
bool fitForRequest(BackendConn& c, bool waitedSince = false) {
  return !(c.rested || waitedSince) || !c.stream.inputWaiting();
}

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

// The body as it goes out: the stream, its probed first piece, and the framing they make.
struct OutgoingBody {
  std::shared_ptr<Body> stream;      // nullptr: none
  std::shared_ptr<BodyProbe> probe;  // the first piece of a GET-like request's body
  RequestFraming framing = RequestFraming::none;
};

// What a send goes out on: a stream of a shared HTTP/2 session, or an HTTP/1 connection.
struct Carrier {
  std::shared_ptr<H2Session> session;
  std::unique_ptr<BackendConn> conn;
};

// Reports the outcome of the first connection to a key to the requests waiting for it, on
// every path, once.
class DialReport {
 public:
  DialReport(H2Sessions& h2, const std::string& key, bool owed) : h2_(h2), key_(key), owed_(owed) {}
  ~DialReport() { tell(H2Sessions::Dialed::failed); }

  // The carrier that the connection taken makes, as the requests waiting for it learn: one
  // that agreed on HTTP/2 becomes a shared session, with a stream taken for this request.
  void settle(std::unique_ptr<BackendConn> conn, Carrier& c) {
    if (!negotiatedH2(conn->stream)) {
      tell(H2Sessions::Dialed::http1);
      c.conn = std::move(conn);
      return;
    }
    c.session = h2_.adopt(std::move(conn), true);
    tell(H2Sessions::Dialed::h2);
  }

 private:
  void tell(H2Sessions::Dialed outcome) {
    if (owed_) h2_.dialed(key_, outcome);
    owed_ = false;
  }

  H2Sessions& h2_;
  const std::string& key_;
  bool owed_;
};

// The carrier of a send that had none at hand (an idle connection of its thread, taken
// without a frame), or whose GET-like body is to be probed first: an HTTP/2 session of an
// https backend with room, else a connection released meanwhile or a new one. Fails, the body
// closed, when no connection comes or the probe's read fails. This one frame serves the lease,
// the wait for a connection and the probe.
runtime::Task<Result<void>> findCarrier(Carrier& c, Transport& transport, const ClientSettings& s,
                                        const Route& route, std::string_view method,
                                        OutgoingBody& b, const H2Session* avoid) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<DialReport> report;
  if (!c.conn) {
    // An https backend may have agreed on HTTP/2 before: its session carries the request as
    // a stream of its own, if it has room.
    H2Sessions::Lease lease;
    if (route.tls) {
      if (auto now = transport.h2().leaseNow(*route.poolKey, avoid)) {
        lease = std::move(*now);
      } else {
        lease = co_await transport.h2().lease(*route.poolKey, avoid);
      }
    }
    c.session = std::move(lease.session);
    if (!c.session) report.emplace(transport.h2(), *route.poolKey, lease.mustDial);
  }
  for (bool probed = false;; probed = true) {
    if (!c.session && !c.conn) {
      Result<std::unique_ptr<BackendConn>> taken = fitIdle(transport, route, ex);
      while (taken && !*taken) {
        taken = co_await transport.acquire(ex, *route.poolKey, dialerFor(route, ex, s.dial));
        if (taken && !fitForRequest(**taken)) {
          (*taken)->stream.close();
          taken = fitIdle(transport, route, ex);
        }
      }
      if (!taken) {
        if (b.stream) b.stream->close();
        co_return taken.error();
      }
      // Only the first connection taken is reported, before the probe may wait.
      if (report) {
        report->settle(std::move(*taken), c);
        report.reset();
      } else {
        c.conn = std::move(*taken);
      }
    }
    if (probed || !b.stream || !probesBody(method)) co_return Result<void>();
    // A GET-like request's body stream that ends at once goes out as no body at all.
    b.probe = co_await probeBody(b.stream, s.bodyProbeTimeout);
    if (b.probe->done && !b.probe->piece) {
      b.stream->close();
      co_return b.probe->piece.error();
    }
    if (b.probe->done && b.probe->piece->empty()) {
      b.stream->close();
      b = OutgoingBody{};
    }
    // The probe may have waited: the connection is looked at again before it is written to,
    // and replaced when it is no longer fit.
    if (!c.conn || fitForRequest(*c.conn, /*waitedSince=*/true)) co_return Result<void>();
    c.conn->stream.close();
    c.conn.reset();
  }
}

// The head of the hop's request along its route.
OutgoingHead headFor(const Hop& hop, const Route& route, RequestFraming framing,
                     std::string_view hostPort) {
  return {.method = hop.method,
          .target = route.target,
          .hostPort = hostPort,
          .headers = hop.headers,
          .framing = framing,
          .referer = hop.referer,
          .dropCredentials = hop.dropCredentials,
          .acceptGzip = hop.acceptGzip,
          .proxyAuthorization = route.headProxyAuthorization(),
          .fields = hop.fields};
}

// The reply handed out, when a reply head came: its status, its fields and its body on the
// connection.
Result<ClientResponse> replyFrom(RaceOutcome& got, const Exchange& x,
                                 std::unique_ptr<BackendConn> conn, Transport& transport) {
  if (!got.reply) return std::move(got.reply.error());
  ResponseHead& rh = *got.reply;
  ReplyFraming framing;
  const OutgoingHead& h = *x.head;
  AnsweredRequest req{h.method, h.fields->connectionClose(), got.cut, h.acceptGzip};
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

bool idempotent(const Hop& h) {
  return h.method == "GET" || h.method == "HEAD" || h.method == "OPTIONS" || h.method == "TRACE" ||
         h.fields->idempotencyKey();
}

// A send that failed where the backend may simply have closed the reused connection first.
bool worthResending(const Exchange& x, const Hop& hop) {
  if (x.reply || !x.reusedConn || hop.body) return false;
  Error::Kind k = x.reply.error().kind;
  return k == Error::Kind::nothingWritten ||
         ((k == Error::Kind::closedBeforeReply || k == Error::Kind::readFailed) && idempotent(hop));
}

// Sends of a request that HTTP/2 servers keep refusing unprocessed. A server refuses while it
// ends a connection (GOAWAY) or is at a limit, and each new connection takes some; the bound
// keeps one that refuses everything from holding the request for ever.
constexpr int kMaxRefusedSends = 10;

// What the resend rules remember across the sends of one hop.
//
// A request that an HTTP/2 connection did not take (GOAWAY, a refused stream) goes again on
// another one. When a connection goes away with many such streams, they share the next
// connection rather than open one each: they wait for one dial, as first requests to a key
// do, and fill its stream limit. Since the server never processed them, they may go again if
// that connection refuses them too, a few times. Any other failure worth resending goes once
// more, and only once.
class Resends {
 public:
  // Whether the hop goes again after `x`, sent on `session` (nullptr: on HTTP/1).
  bool again(const Exchange& x, const Hop& hop, std::shared_ptr<H2Session> session) {
    if (!worthResending(x, hop)) return false;
    // A stream that an HTTP/2 server never processed (refused, above the last stream of its
    // GOAWAY, or not sent before its connection ended), on a connection that carried others.
    if (session && x.reply.error().kind == Error::Kind::nothingWritten) {
      if (++refusedSends_ == kMaxRefusedSends) return false;
    } else if (std::exchange(resent_, true)) {
      return false;  // a second failure is the outcome, wherever it happened
    }
    refusedBy_ = std::move(session);
    return true;
  }
  // The session that refused the send before, which the next takes no stream on.
  const H2Session* refusedBy() const { return refusedBy_.get(); }

 private:
  std::shared_ptr<H2Session> refusedBy_;
  int refusedSends_ = 0;
  bool resent_ = false;
};

}  // namespace

runtime::Task<Result<ClientResponse>> roundTrip(Transport& transport, const ClientSettings& s,
                                                const Route& route, Hop& hop) {
  // The sends, their resends and the HTTP/1 exchange share this frame: a request on a reused
  // connection costs no coroutine frame here but this one and the reply head's.
  auto ex = co_await asio::this_coro::executor;
  for (Resends resends;;) {
    OutgoingBody b{hop.body, nullptr, requestFraming(hop.method, hop.body != nullptr)};
    Carrier c;
    if (!route.tls) c.conn = fitIdle(transport, route, ex);
    if (!c.conn || (b.stream && probesBody(hop.method))) {
      auto found = co_await findCarrier(c, transport, s, route, hop.method, b, resends.refusedBy());
      if (!found) co_return std::move(found.error());
    }
    // The head refers to it: it must outlive the head, not just the statement that makes it.
    const std::string hostPort = hop.url.hostPort();
    const OutgoingHead out = headFor(hop, route, b.framing, hostPort);
    const bool expectContinue = b.stream && hop.fields->expectContinue();
    Exchange x{.head = &out,
               .scheme = hop.url.scheme,
               .body = std::move(b.stream),
               .probe = std::move(b.probe),
               .expectContinue = expectContinue};
    if (c.session) {
      co_await c.session->exchange(x, s);
    } else {
      // HTTP/1 fills the same exchange in this frame: a coroutine of its own would cost every
      // request a frame more.
      BackendConn& conn = *c.conn;
      x.reusedConn = std::exchange(conn.reused, true);
      writeRequestHead(out, conn.requestHead);
      RaceOutcome got;
      if (x.body) {
        // A body's first piece goes out in the head's write when the head is not written yet.
        BodyRace race{.conn = conn,
                      .body = *x.body,
                      .framing = b.framing,
                      .probe = x.probe,
                      .headLimit = s.maxResponseHeaderBytes,
                      .expectContinue = x.expectContinue,
                      .continueTimeout = s.continueTimeout};
        got = co_await raceBodyAndReply(race);
      } else {
        // Sent through the event loop, not at once (sendNow) although it mostly fits the
        // socket's buffer: the turn that the write's completion costs lets the reply arrive
        // before its first read is tried, and under load the forward then ends a whole turn
        // sooner. Written at once, the reply's read waited for the loop's next look at the
        // kernel behind every handler queued meanwhile, connections stayed busy longer, and
        // at 256 callers dials rose from 0.01 to 0.3-0.5 per fan-out.
        auto sent = co_await conn.stream.send(conn.requestHead);
        // A large head is not held while the reply is awaited: it would stay in memory once
        // per request.
        conn.doneWithHead();
        if (sent) {
          got.reply = co_await readReplyHead(conn, s.maxResponseHeaderBytes);
        } else {
          got.reply = makeError(std::move(sent.error().text), Error::Kind::nothingWritten);
        }
      }
      x.reply = replyFrom(got, x, std::move(c.conn), transport);
    }
    if (!resends.again(x, hop, std::move(c.session))) co_return std::move(x.reply);
  }
}

}  // namespace http

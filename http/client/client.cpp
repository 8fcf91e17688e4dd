#include "http/client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include "http/client/gzip_decoder.h"
#include "http/client/socks5.h"
#include "http/endpoint_text.h"
#include "http/message/chunked.h"
#include "http/message/head_parser.h"
#include "http/message/text.h"
#include "http/conn/io_failure.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The least room a read asks the connection buffer for.
constexpr size_t kMinRead = 4096;
constexpr int kMaxRequests = 10;           // the first request and nine redirected ones
constexpr int kMaxInterimReplies = 5;      // 1xx replies skipped per request
constexpr size_t kRedirectDrainLimit = 2048;
// The one 1xx reply that is final: the connection has left HTTP behind.
constexpr int kSwitchingProtocols = 101;
// How long the rest of a request body may still go out after the reply came. A backend
// that answers early and then reads the rest (as most do) keeps its connection for the next
// request; one that does not read is cut off after this and its connection closed.
constexpr auto kEarlyReplyGrace = std::chrono::milliseconds(50);

enum class Framing { none, zeroLength, chunked, raw };

std::string connText(const tcp::socket& s) {
  boost::system::error_code e1, e2;
  auto l = s.local_endpoint(e1), r = s.remote_endpoint(e2);
  if (e1 || e2) return "tcp";
  return "tcp " + endpointText(l) + "->" + endpointText(r);
}

std::string ioFailure(const char* op, const tcp::socket& s, const boost::system::error_code& ec) {
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return std::string(op) + " " + connText(s) + ": " + op + ": " +
         (err ? errnoText(err) : ec.message());
}

// A header value as it goes on the wire: CR and LF become spaces, the ends are trimmed.
std::string_view wireTrimmed(std::string_view v) {
  size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

// One field line: the value as it goes on the wire, written straight from the stored value.
void appendFieldLine(std::string& h, std::string_view name, std::string_view value) {
  value = wireTrimmed(value);
  h.append(name).append(": ");
  size_t from = h.size();
  h.append(value);
  for (size_t i = from; i < h.size(); ++i)
    if (h[i] == '\r' || h[i] == '\n') h[i] = ' ';
  h.append("\r\n");
}

bool isNeverCopied(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

// The operation word of failure texts: "Get", "Post", ...
std::string operationWord(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  return s;
}

bool isSensitive(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

// Whether credentials may follow a hop from `from` to `to`: the same host or a subdomain.
bool sameOrSubdomain(const Url& from, const Url& to) {
  std::string a = toLower(from.hostname()), b = toLower(to.hostname());
  if (a == b) return true;
  if (a.find_first_of(":%") != std::string::npos || b.find_first_of(":%") != std::string::npos)
    return false;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// Connections are kept apart by scheme, host, port and the proxy they go through.
std::string poolKey(const Url& u, const std::optional<Url>& proxy) {
  return u.scheme + "|" + u.hostname() + "|" + u.portOrDefault() + "|" + proxyKey(proxy);
}

bool viaHttpProxy(const std::optional<Url>& proxy) {
  return proxy && proxyProtocol(*proxy) == ProxyProtocol::http;
}

// The reply body read from a backend connection.
class ConnBody final : public Body {
 public:
  enum class Kind { none, length, chunked, untilClose };

  ConnBody(std::unique_ptr<BackendConn> conn, Transport& transport, Kind kind, uint64_t length,
           bool keepAlive, bool gunzip)
      : conn_(std::move(conn)),
        transport_(transport),
        kind_(kind),
        remaining_(length),
        keepAlive_(keepAlive) {
    if (gunzip) gzip_.emplace();
    if (kind_ == Kind::none || (kind_ == Kind::length && remaining_ == 0)) rawEnd();
  }

  ~ConnBody() override { close(); }

  // Declared length, or -1.
  int64_t declaredLength() const {
    return kind_ == Kind::length ? static_cast<int64_t>(remaining_) : -1;
  }

  asio::awaitable<Result<std::string_view>> read() override {
    if (closed_) co_return makeError(std::string(kReadOnClosedBody));
    if (!gzip_) co_return co_await rawRead();
    for (;;) {
      out_.clear();
      if (gzipDone_) co_return std::string_view{};
      auto piece = co_await rawRead();
      if (!piece) co_return piece.error();
      GzipDecoder::State st;
      if (!piece->empty()) {
        gzipFed_ = true;
        st = gzip_->feed(*piece, out_);
      } else {
        // A body without a single byte holds no gzip stream: there is nothing to decode,
        // and it reads as the empty body it is, whatever its framing.
        st = gzipFed_ ? gzip_->finish() : GzipDecoder::State::done;
      }
      if (st == GzipDecoder::State::error) {
        fail();
        co_return makeError(gzip_->error());
      }
      if (st == GzipDecoder::State::done && piece->empty()) {
        gzipDone_ = true;
        giveBack();
      }
      if (!out_.empty()) co_return std::string_view(out_);
      if (gzipDone_) co_return std::string_view{};
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // A body closed before its end takes its connection with it.
    if (conn_) fail();
  }

 private:
  asio::awaitable<Result<std::string_view>> rawRead() {
    if (pending_ > 0) {
      conn_->consume(pending_);
      pending_ = 0;
    }
    if (ended_) co_return std::string_view{};
    if (failed_) co_return makeError(failure_);
    for (;;) {
      std::string_view in = conn_->buffered();
      switch (kind_) {
        case Kind::length:
          if (!in.empty()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
            remaining_ -= n;
            if (remaining_ == 0) co_return finishWith(in.substr(0, n), n);
            pending_ = n;
            co_return in.substr(0, n);
          }
          break;
        case Kind::chunked:
          while (!in.empty()) {
            auto step = chunked_.next(in);
            if (step.state == ChunkedDecoder::State::error) {
              failure_ = "malformed chunked encoding";
              fail();
              co_return makeError(failure_);
            }
            if (!step.data.empty()) {
              size_t before = static_cast<size_t>(step.data.data() - in.data());
              conn_->consume(before);
              if (step.state == ChunkedDecoder::State::done)
                co_return finishWith(step.data, step.consumed - before);
              pending_ = step.consumed - before;
              co_return step.data;
            }
            conn_->consume(step.consumed);
            in = conn_->buffered();
            if (step.state == ChunkedDecoder::State::done) {
              rawEnd();
              co_return std::string_view{};
            }
            if (step.consumed == 0) break;
          }
          break;
        case Kind::untilClose:
          if (!in.empty()) {
            pending_ = in.size();
            co_return in;
          }
          break;
        case Kind::none:
          co_return std::string_view{};
      }
      boost::system::error_code ec;
      size_t n = co_await conn_->socket.async_read_some(
          asio::buffer(conn_->prepare(kMinRead), conn_->room()),
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof && kind_ == Kind::untilClose) {
        keepAlive_ = false;
        rawEnd();
        co_return std::string_view{};
      }
      if (ec) {
        failure_ = ec == asio::error::eof ? "unexpected EOF" : ioFailure("read", conn_->socket, ec);
        fail();
        co_return makeError(failure_);
      }
      conn_->commit(n);
    }
  }

  // The end of the raw body was met. A compressed body keeps its connection until the
  // decoder has accepted the whole stream: a body that fails to decompress ends it.
  void rawEnd() {
    ended_ = true;
    if (gzip_ && !gzipDone_) return;
    giveBack();
  }
  // The connection goes back to the pool or is closed.
  void giveBack() {
    if (!conn_) return;
    if (keepAlive_) {
      transport_.release(std::move(conn_));
    } else {
      boost::system::error_code ec;
      conn_->socket.close(ec);
      conn_.reset();
    }
  }
  // The final piece lies in the connection's buffer, which may be reused by another forward
  // as soon as the connection is back in the pool: hand out a copy.
  std::string_view finishWith(std::string_view piece, size_t consume) {
    lastPiece_.assign(piece);
    conn_->consume(consume);
    pending_ = 0;
    rawEnd();
    return lastPiece_;
  }

  void fail() {
    failed_ = true;
    if (failure_.empty()) failure_ = std::string(kReadOnClosedBody);
    if (conn_) {
      boost::system::error_code ec;
      conn_->socket.close(ec);
      conn_.reset();
    }
  }

  std::unique_ptr<BackendConn> conn_;
  Transport& transport_;
  Kind kind_;
  uint64_t remaining_;
  bool keepAlive_;
  ChunkedDecoder chunked_;
  std::optional<GzipDecoder> gzip_;
  std::string out_;
  std::string lastPiece_;
  std::string failure_;
  size_t pending_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool gzipDone_ = false;
  bool gzipFed_ = false;  // the decoder has had a byte of the body
};

}  // namespace

namespace {

struct Attempt {
  std::string method;
  Url url;
  // The request's own fields, never changed: what a hop changes is said by the two members
  // below and applied as the head is written.
  const HeaderMap* headers;
  std::shared_ptr<Body> body;  // nullptr: none
  std::string referer;         // set when a redirect gives one
  bool dropCredentials = false;  // a hop has left the host and its subdomains
  bool acceptGzip;
  std::optional<Url> proxy;    // the proxy this hop goes through, if any
};

// Whether a connection may carry a request now. One that has waited in the pool must still
// be open and silent: whatever the backend sent meanwhile (an unasked "408 Request Timeout"
// before it closes, stray bytes, a part of a reply) belongs to no request, and the next one
// would take it for its reply. One look without waiting, a single system call, just before
// the request's first byte is written; a read kept armed on every idle connection would cost
// a read and a cancellation per reuse instead, and a turn of the event loop for the latter.
bool fitForRequest(BackendConn& c) {
  if (!c.waited()) return true;
  char byte;
  ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Methods whose body stream is probed for a first byte before the head is written.
bool probesBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

bool expectsContinue(const HeaderMap& h) {
  return headerValueHasToken(h.first("Expect"), "100-continue");
}

Framing framingFor(const Attempt& a) {
  if (!a.body) {
    return a.method == "POST" || a.method == "PUT" || a.method == "PATCH" ? Framing::zeroLength
                                                                         : Framing::none;
  }
  return a.method == "CONNECT" ? Framing::raw : Framing::chunked;
}

std::string buildHead(const Attempt& a, Framing framing) {
  std::string h;
  h.reserve(256);
  // Through an HTTP proxy the request names the whole URL.
  std::string target = viaHttpProxy(a.proxy) ? absoluteRequestTarget(a.url) : a.url.requestTarget();
  h.append(a.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  h.append("Host: ").append(a.url.hostPort()).append("\r\n");
  if (HeaderValues ua = a.headers->values("User-Agent"); !ua.empty()) {
    if (!wireTrimmed(ua.front()).empty()) appendFieldLine(h, "User-Agent", ua.front());
  } else {
    appendFieldLine(h, "User-Agent", kDefaultUserAgent);
  }
  if (framing == Framing::zeroLength) h.append("Content-Length: 0\r\n");
  if (framing == Framing::chunked) h.append("Transfer-Encoding: chunked\r\n");
  bool refererWritten = false;
  for (const auto& f : *a.headers) {
    if (isNeverCopied(f.name) || (a.dropCredentials && isSensitive(f.name))) continue;
    if (f.name > "Referer" && !refererWritten && !a.referer.empty()) {
      appendFieldLine(h, "Referer", a.referer);
      refererWritten = true;
    }
    if (f.name == "Referer" && !a.referer.empty()) continue;
    for (std::string_view v : f.values) appendFieldLine(h, f.name, v);
  }
  if (!refererWritten && !a.referer.empty()) appendFieldLine(h, "Referer", a.referer);
  if (a.acceptGzip) h.append("Accept-Encoding: gzip\r\n");
  if (viaHttpProxy(a.proxy)) {
    std::string auth = proxyAuthorization(*a.proxy);
    if (!auth.empty()) h.append("Proxy-Authorization: ").append(auth).append("\r\n");
  }
  h.append("\r\n");
  return h;
}

bool idempotent(const Attempt& a) {
  return a.method == "GET" || a.method == "HEAD" || a.method == "OPTIONS" ||
         a.method == "TRACE" || a.headers->has("Idempotency-Key") ||
         a.headers->has("X-Idempotency-Key");
}

struct RoundTrip {
  Result<ClientResponse> result = makeError("");
  bool reusedConn = false;
};

asio::awaitable<bool> sendAll(BackendConn& c, std::span<const asio::const_buffer> bufs,
                              boost::system::error_code& ec) {
  co_await asio::async_write(c.socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// A first read of a body stream made before the head is written (the probe of GET-like
// requests). It runs as a task of its own so that the request need not wait for it.
struct BodyProbe {
  explicit BodyProbe(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  bool done = false;
  Result<std::string_view> piece = std::string_view{};
  // Cancelled when the read is done. A timer, not a bare handler, so that a wait for a read
  // that never ends can itself be cancelled when the backend answers first.
  asio::steady_timer wake;
};

// False when the wait was cancelled before the read was done.
asio::awaitable<bool> awaitProbe(BodyProbe& p) {
  if (!p.done) {
    boost::system::error_code ec;
    co_await p.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return p.done;
}

// Starts the probe and waits for it at most `limit`.
asio::awaitable<std::shared_ptr<BodyProbe>> probeBody(std::shared_ptr<Body> body,
                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto probe = std::make_shared<BodyProbe>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  asio::co_spawn(
      ex,
      [probe, body, timer]() -> asio::awaitable<void> {
        probe->piece = co_await body->read();
        probe->done = true;
        timer->cancel();
        probe->wake.cancel();
      },
      asio::detached);
  // The read may be done already: a task spawned on this executor starts at once, and a
  // body whose bytes (or end) are at hand answers without suspending. Its cancel of the
  // timer then came before any wait, so the wait is skipped here.
  if (!probe->done) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return probe;
}

// Writes the body stream: chunked (or raw for CONNECT), then closes it. `head`, when not
// empty, is the request head not written yet. It goes out in one write with the body's first
// piece when that piece is at hand, so the backend is woken once for both; a body that must
// still arrive does not hold the head back. Once written, the head's memory is given back at
// once rather than held while the body streams. `probe`, when given, holds (or will hold) the
// body's first piece.
asio::awaitable<std::optional<Error>> sendBody(BackendConn& c, Body& body, Framing framing,
                                               std::shared_ptr<BodyProbe> probe,
                                               std::string& head,
                                               const bool* stop = nullptr) {
  if (!head.empty() && !(probe ? probe->done : body.readyNow())) {
    boost::system::error_code ec;
    std::array<asio::const_buffer, 1> hb{asio::buffer(head)};
    bool sent = co_await sendAll(c, hb, ec);
    std::string().swap(head);
    if (!sent) {
      body.close();
      co_return makeError(ioFailure("write", c.socket, ec));
    }
  }
  for (;;) {
    Result<std::string_view> piece = std::string_view{};
    if (probe) {
      if (!co_await awaitProbe(*probe)) {
        body.close();
        co_return makeError(std::string(kReadOnClosedBody));
      }
      piece = probe->piece;
      probe.reset();
    } else {
      piece = co_await body.read();
    }
    if (!piece) {
      body.close();
      co_return piece.error();
    }
    if (stop && *stop) {
      body.close();
      co_return makeError("request body cut short by the reply");
    }
    boost::system::error_code ec;
    bool chunked = framing == Framing::chunked;
    if (piece->empty()) {
      body.close();
      std::array<asio::const_buffer, 2> b{
          asio::buffer(head), asio::buffer(kLastChunk.data(), chunked ? kLastChunk.size() : 0)};
      bool sent = asio::buffer_size(b) == 0 || co_await sendAll(c, b, ec);
      std::string().swap(head);
      if (!sent) co_return makeError(ioFailure("write", c.socket, ec));
      co_return std::nullopt;
    }
    // When this piece is known to be the last, the end of the chunked coding goes out with
    // it: one write fewer, and the backend sees the whole request at once.
    bool last = chunked && body.atEnd();
    std::string size = chunked ? chunkHeader(piece->size()) : std::string();
    std::array<asio::const_buffer, 5> b{
        asio::buffer(head), asio::buffer(size), asio::buffer(piece->data(), piece->size()),
        asio::buffer(kChunkEnd.data(), chunked ? kChunkEnd.size() : 0),
        asio::buffer(kLastChunk.data(), last ? kLastChunk.size() : 0)};
    bool sent = co_await sendAll(c, b, ec);
    std::string().swap(head);
    if (!sent) {
      body.close();
      co_return makeError(ioFailure("write", c.socket, ec));
    }
    if (last) {
      body.close();
      co_return std::nullopt;
    }
  }
}

// Reads one reply head from the connection, skipping interim replies.
// With `peek`, the head returned stays in the buffer (interim replies skipped on the way are
// consumed): a read that races another task can then lose the race without losing the reply.
asio::awaitable<Result<ResponseHead>> readReplyHead(BackendConn& c, size_t limit,
                                                    bool stopAtContinue = false,
                                                    bool peek = false) {
  int interim = 0;
  bool gotAny = false;
  for (;;) {
    size_t scanned = 0;
    size_t end;
    for (;;) {
      std::string_view in = c.buffered();
      end = findHeadEnd(in, scanned);
      if (end != std::string_view::npos) break;
      scanned = in.size();
      if (in.size() > limit)
        co_return makeError("server response headers exceeded " + std::to_string(limit) +
                            " bytes");
      boost::system::error_code ec;
      char* into = c.prepare(kMinRead);
      size_t n = co_await c.socket.async_read_some(asio::buffer(into, c.room()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::eof)
          co_return makeError(gotAny || !c.buffered().empty() ? "unexpected EOF" : "EOF",
                              gotAny || !c.buffered().empty() ? Error::Kind::readFailed
                                                              : Error::Kind::closedBeforeReply);
        co_return makeError(ioFailure("read", c.socket, ec), Error::Kind::readFailed);
      }
      c.commit(n);
    }
    if (end > limit)
      co_return makeError("server response headers exceeded " + std::to_string(limit) + " bytes");
    ResponseHead head;
    std::string err;
    if (!parseResponseHead(c.buffered().substr(0, end), head, err)) co_return makeError(err);
    gotAny = true;
    bool interimReply = head.status >= 100 && head.status < 200 &&
                        head.status != kSwitchingProtocols;
    if ((stopAtContinue && head.status == 100) || !interimReply) {
      if (!peek) c.consume(end);
      co_return head;
    }
    c.consume(end);
    if (++interim > kMaxInterimReplies) co_return makeError("too many 1xx informational responses");
  }
}

// The body is written while the reply head is awaited, so that a backend that answers early
// (and may never read the rest) does not hold the forward. Each side stops the other by
// cancelling the socket's pending operation; both have ended when the race is over, so
// nothing of this request touches the connection afterwards.
struct BodyRace {
  BodyRace(BackendConn& c, Body& b, Framing f, std::shared_ptr<BodyProbe> p,
           std::string unsentHead, size_t limit)
      : conn(c), body(b), framing(f), probe(std::move(p)), head(std::move(unsentHead)),
        headUnsent(!head.empty()), headLimit(limit), grace(c.socket.get_executor()) {}
  BackendConn& conn;
  Body& body;
  Framing framing;
  std::shared_ptr<BodyProbe> probe;
  std::string head;  // written with the body's first piece when not empty
  const bool headUnsent;  // the head goes out with the body, not before it
  size_t headLimit;
  asio::steady_timer grace;  // the writer's last chance once the reply is in
  bool writerDone = false;
  bool readerDone = false;
  bool cut = false;  // the reply came before the whole body was sent
};

asio::awaitable<std::optional<Error>> writeBodyInRace(BodyRace& r) {
  auto err = co_await sendBody(r.conn, r.body, r.framing, r.probe, r.head, &r.cut);
  r.writerDone = true;
  if (r.readerDone) {
    r.grace.cancel();
    // The reply is in; a body that broke off after it only means the connection ends.
    if (err) r.cut = true;
  } else if (err) {
    // No reply will come for a request whose body broke off: stop waiting for one. Shutting
    // the receiving side ends the reader's current read and any it starts later alike.
    boost::system::error_code ignored;
    r.conn.socket.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    r.conn.socket.cancel(ignored);
  }
  co_return err;
}

asio::awaitable<Result<ResponseHead>> readHeadInRace(BodyRace& r) {
  // The request goes out in this turn of the event loop: a read tried now would find nothing
  // yet and only cost a system call. One turn later the reply is often there already.
  if (r.headUnsent) co_await asio::post(asio::use_awaitable);
  auto head = co_await readReplyHead(r.conn, r.headLimit);
  r.readerDone = true;
  if (!r.writerDone && head) {
    boost::system::error_code ec;
    r.grace.expires_after(kEarlyReplyGrace);
    co_await r.grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!r.writerDone) {
    // The writer may be in a write (cancelled here) or waiting for the body's first byte.
    r.cut = true;
    boost::system::error_code ignored;
    r.conn.socket.cancel(ignored);
    if (r.probe) r.probe->wake.cancel();
  }
  co_return head;
}

// How a new connection for `url` is opened: straight to the backend, to an HTTP proxy, or
// through a SOCKS5 proxy's handshake.
Transport::DialFn dialerFor(Transport& transport, asio::any_io_executor ex, const Url& url,
                            const std::optional<Url>& proxy) {
  const DialSettings* settings = &transport.settings().dial;
  if (!proxy) {
    return [ex, settings, host = url.hostname(), port = url.portOrDefault()]() {
      return dialTcp(ex, host, port, *settings);
    };
  }
  return [ex, settings, url, proxy = *proxy]() -> asio::awaitable<Result<tcp::socket>> {
    ProxyProtocol protocol = proxyProtocol(proxy);
    // Nothing goes to a proxy in a protocol other than its own.
    if (!proxySpoken(protocol)) co_return makeError(unsupportedProxyScheme(proxy));
    auto started = std::chrono::steady_clock::now();
    auto s = co_await dialTcp(ex, proxy.hostname(), proxyPort(proxy), *settings);
    if (protocol == ProxyProtocol::http) {
      if (!s) co_return makeError("proxyconnect tcp: " + s.error().text);
      co_return std::move(*s);
    }
    std::string hop = "socks connect tcp " + proxy.hostname() + ":" + proxyPort(proxy) + "->" +
                      url.hostname() + ":" + url.portOrDefault() + ": ";
    if (!s) co_return makeError(hop + s.error().text);
    auto left = settings->timeout - (std::chrono::steady_clock::now() - started);
    auto bound = co_await socks5Connect(*s, proxy, url.hostname(), url.portOrDefault(), left);
    if (!bound) co_return bound.error();
    co_return std::move(*s);
  };
}

// A connection for `key` that is fit to carry a request: an idle one, one released
// meanwhile, or a new one. Those that are not fit are closed on the way.
asio::awaitable<Result<std::unique_ptr<BackendConn>>> connectionFor(Transport& transport,
                                                                    asio::any_io_executor ex,
                                                                    const std::string& key,
                                                                    const Attempt& a) {
  for (;;) {
    std::unique_ptr<BackendConn> conn = transport.takeIdle(key, ex);
    if (!conn) {
      auto d = co_await transport.acquire(ex, key, dialerFor(transport, ex, a.url, a.proxy));
      if (!d) co_return d.error();
      conn = std::move(*d);
    }
    if (fitForRequest(*conn)) co_return conn;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  }
}

asio::awaitable<RoundTrip> roundTripOnce(Transport& transport, Attempt& a) {
  RoundTrip rt;
  auto ex = co_await asio::this_coro::executor;
  std::string key = poolKey(a.url, a.proxy);
  auto taken = co_await connectionFor(transport, ex, key, a);
  if (!taken) {
    if (a.body) a.body->close();
    rt.result = taken.error();
    co_return rt;
  }
  std::unique_ptr<BackendConn> conn = std::move(*taken);
  Framing framing = framingFor(a);
  std::shared_ptr<Body> body = a.body;
  std::shared_ptr<BodyProbe> probe;
  if (body && probesBody(a.method)) {
    probe = co_await probeBody(body, transport.settings().bodyProbeTimeout);
    if (probe->done && probe->piece && probe->piece->empty()) {
      // The stream ended at once: the request goes out without a body.
      body->close();
      body = nullptr;
      probe = nullptr;
      framing = Framing::none;
    } else if (probe->done && !probe->piece) {
      body->close();
      rt.result = probe->piece.error();
      co_return rt;
    }
    // The probe may have waited: the connection is looked at again before it is written to.
    if (!fitForRequest(*conn)) {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      taken = co_await connectionFor(transport, ex, key, a);
      if (!taken) {
        if (body) body->close();
        rt.result = taken.error();
        co_return rt;
      }
      conn = std::move(*taken);
    }
  }
  rt.reusedConn = conn->reused;
  conn->reused = true;
  std::string head = buildHead(a, framing);
  boost::system::error_code ec;
  // A body's first piece goes out in the head's write, unless the backend is asked for a
  // go-ahead first.
  const bool headWithBody = body && !expectsContinue(*a.headers);
  if (!headWithBody) {
    std::array<asio::const_buffer, 1> hb{asio::buffer(head)};
    bool sent = co_await sendAll(*conn, hb, ec);
    // Not held while the reply is awaited: a large head would stay in memory once per forward.
    std::string().swap(head);
    if (!sent) {
      if (body) body->close();
      rt.result = makeError(ioFailure("write", conn->socket, ec), Error::Kind::nothingWritten);
      co_return rt;
    }
  }
  const size_t headLimit = transport.settings().maxResponseHeaderBytes;
  // The heads read while racing another task are only peeked at; the reply head is read for
  // good below, from the buffer if it has come already.
  bool answeredEarly = false;  // a final reply (or a failure) came before the body was sent
  if (body && !headWithBody) {
    // Wait a little for the backend's go-ahead; a final reply instead means no body.
    asio::steady_timer timer(ex, transport.settings().continueTimeout);
    auto r = co_await (readReplyHead(*conn, headLimit, true, true) ||
                       timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (r.index() == 0) {
      auto& h = std::get<0>(r);
      if (h && h->status == 100) {
        co_await readReplyHead(*conn, headLimit, true);  // consumes the go-ahead
      } else {
        answeredEarly = true;
      }
    }
  }
  bool bodyCut = false;
  std::optional<Result<ResponseHead>> raced;  // the reply head read while the body was sent
  if (body && !answeredEarly) {
    BodyRace race{*conn, *body, framing, probe, headWithBody ? std::move(head) : std::string(),
                  headLimit};
    auto [sent, replied] = co_await (writeBodyInRace(race) && readHeadInRace(race));
    if (race.cut) {
      // The backend answered before it had the whole body: that is its reply.
      body->close();
      bodyCut = true;
      raced = std::move(replied);
    } else if (sent) {
      rt.result = *sent;
      co_return rt;
    } else {
      raced = std::move(replied);
    }
  } else if (body) {
    body->close();
    bodyCut = true;
  }
  Result<ResponseHead> replyHead = makeError("");
  if (raced) {
    replyHead = std::move(*raced);
  } else {
    replyHead = co_await readReplyHead(*conn, headLimit);
  }
  if (!replyHead) {
    rt.result = replyHead.error();
    co_return rt;
  }
  ResponseHead& rh = *replyHead;
  // After "101 Switching Protocols" the connection speaks another protocol: it never serves
  // another request.
  bool keepAlive = !bodyCut && rh.status != kSwitchingProtocols &&
                   !headerValueHasToken(rh.headers.first("Connection"), "close") &&
                   !headerValueHasToken(a.headers->first("Connection"), "close") &&
                   (rh.major > 1 || rh.minor >= 1 ||
                    headerValueHasToken(rh.headers.first("Connection"), "keep-alive"));
  ConnBody::Kind kind = ConnBody::Kind::untilClose;
  uint64_t length = 0;
  if (a.method == "HEAD" || rh.status == 204 || rh.status == 304 ||
      (rh.status >= 100 && rh.status < 200)) {
    kind = ConnBody::Kind::none;
  } else if (HeaderValues te = rh.headers.values("Transfer-Encoding");
             !te.empty() && equalsIgnoreCase(trimSpace(te.back()), "chunked")) {
    kind = ConnBody::Kind::chunked;
  } else if (HeaderValues cl = rh.headers.values("Content-Length"); !cl.empty()) {
    std::string_view v = trimSpace(cl.front());
    uint64_t n = 0;
    bool ok = !v.empty() && v.size() <= 19;
    for (char ch : v) ok = ok && ch >= '0' && ch <= '9';
    for (std::string_view other : cl) ok = ok && trimSpace(other) == v;
    if (!ok) {
      rt.result = makeError("bad Content-Length " + quote(cl.front()));
      co_return rt;
    }
    for (char ch : v) n = n * 10 + static_cast<uint64_t>(ch - '0');
    kind = ConnBody::Kind::length;
    length = n;
  }
  if (kind == ConnBody::Kind::untilClose) keepAlive = false;
  // A reply that has no body at all (HEAD, 204, 304) keeps its coding fields: they describe
  // a body that was not sent. A body that turns out empty is taken care of while it is read.
  bool gunzip = a.acceptGzip && kind != ConnBody::Kind::none &&
                equalsIgnoreCase(rh.headers.first("Content-Encoding"), "gzip");
  if (gunzip) {
    rh.headers.erase("Content-Encoding");
    rh.headers.erase("Content-Length");
  }
  ClientResponse resp;
  resp.status = rh.status;
  resp.headers = std::move(rh.headers);
  resp.body = std::make_unique<ConnBody>(std::move(conn), transport, kind, length, keepAlive, gunzip);
  rt.result = std::move(resp);
  co_return rt;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops a small redirect body so that its connection can serve again.
asio::awaitable<void> drainRedirectBody(ClientResponse& r) {
  auto* body = static_cast<ConnBody*>(r.body.get());
  int64_t declared = body->declaredLength();
  if (declared <= static_cast<int64_t>(kRedirectDrainLimit)) {
    size_t total = 0;
    while (total <= kRedirectDrainLimit) {
      auto piece = co_await body->read();
      if (!piece || piece->empty()) break;
      total += piece->size();
    }
  }
  body->close();
}

}  // namespace

const ProxyConfig& Client::proxies() {
  if (!proxies_) proxies_ = &processProxyConfig();
  return *proxies_;
}

Result<ClientRequest> Client::newRequest(std::string_view method, std::string_view url,
                                         std::shared_ptr<Body> body) {
  std::string err;
  auto u = parseUrl(url, err);
  if (!u) return makeError(err);
  return newRequest(method, *u, std::move(body));
}

Result<ClientRequest> Client::newRequest(std::string_view method, const Url& url,
                                         std::shared_ptr<Body> body) {
  if (method.empty() || !isToken(method))
    return makeError("invalid method " + quote(method));
  ClientRequest r;
  r.method = std::string(method);
  r.url = url;
  r.body = std::move(body);
  return r;
}

asio::awaitable<Result<ClientResponse>> Client::send(ClientRequest req) {
  const std::string op = operationWord(req.method);
  auto fail = [&](const Url& u, std::string cause) {
    return makeError(op + " " + quote(u.redacted()) + ": " + cause);
  };
  // Every hop writes the request's own fields as they were at the first send (this copy of
  // them, which nothing changes), less what the redirect rules take away.
  const HeaderMap& original = req.headers;
  bool acceptGzip = original.first("Accept-Encoding").empty() && original.first("Range").empty();
  bool hadBody = req.body != nullptr;

  Attempt a{req.method, req.url, &original, std::move(req.body), {}, false, false, std::nullopt};
  for (int sent = 1;; ++sent) {
    a.acceptGzip = acceptGzip && a.method != "HEAD";
    // This client speaks plain HTTP only; a redirect elsewhere ends the forward.
    if (a.url.scheme != "http") {
      if (a.body) a.body->close();
      co_return fail(a.url, "unsupported protocol scheme " + quote(a.url.scheme));
    }
    if (auto refused = proxyFailure(proxies(), a.url)) {
      if (a.body) a.body->close();
      co_return fail(a.url, *refused);
    }
    a.proxy = proxyFor(proxies(), a.url);
    RoundTrip rt = co_await roundTripOnce(transport_, a);
    // A request without a body that failed on a reused connection goes out once more, and
    // only once: a second failure is the outcome, wherever it happened.
    if (!rt.result && rt.reusedConn && !a.body &&
           (rt.result.error().kind == Error::Kind::nothingWritten ||
            ((rt.result.error().kind == Error::Kind::closedBeforeReply ||
              rt.result.error().kind == Error::Kind::readFailed) &&
             idempotent(a)))) {
      rt = co_await roundTripOnce(transport_, a);
    }
    if (!rt.result) co_return fail(a.url, rt.result.error().text);
    ClientResponse resp = std::move(*rt.result);

    std::string_view location = resp.headers.first("Location");
    if (!isRedirect(resp.status) || location.empty()) co_return resp;
    if ((resp.status == 307 || resp.status == 308) && hadBody) co_return resp;

    std::string err;
    auto ref = parseUrl(location, err);
    if (!ref) {
      resp.body->close();
      co_return fail(a.url, "failed to parse Location header " + quote(location) + ": " + err);
    }
    Url next = resolveReference(a.url, *ref);
    if (sent >= kMaxRequests) {
      std::string raw(location);
      co_await drainRedirectBody(resp);
      co_return makeError(op + " " + quote(raw) + ": stopped after " +
                          std::to_string(kMaxRequests) + " redirects");
    }
    co_await drainRedirectBody(resp);

    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (a.method != "GET" && a.method != "HEAD") a.method = "GET";
    }
    a.body = nullptr;
    // Credentials stay only while every hop keeps to the same host or its subdomains.
    a.dropCredentials = a.dropCredentials || !sameOrSubdomain(a.url, next);
    a.referer.clear();
    if (!original.has("Referer") && !(a.url.scheme == "https" && next.scheme == "http")) {
      Url r = a.url;
      r.hasUser = r.hasPassword = false;
      r.user.clear();
      r.password.clear();
      r.fragment.clear();
      a.referer = r.toString();
    }
    a.url = std::move(next);
  }
}

asio::awaitable<Result<std::string>> readAll(Body& body) {
  std::string out;
  for (;;) {
    auto piece = co_await body.read();
    if (!piece) {
      body.close();
      co_return piece.error();
    }
    if (piece->empty()) break;
    out.append(*piece);
  }
  body.close();
  co_return out;
}

}  // namespace http

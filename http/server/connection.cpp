#include "http/server/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <sstream>

#include "http/conn/head_reader.h"
#include "http/conn/stream.h"
#include "http/endpoint_text.h"
#include "http/message/error_reply.h"
#include "http/message/head_parser.h"
#include "http/message/text.h"
#include "http/message/url.h"
#include "http/server/quiet_reads.h"
#include "http/server/request_body.h"
#include "http/server/response_writer.h"
#include "runtime/logger.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Body bytes the server reads and drops after a reply to keep the connection.
constexpr uint64_t kMaxDiscard = 262144;
// Body bytes read and dropped for an OPTIONS "*" request.
constexpr uint64_t kOptionsDiscard = 4096;
// Longest stack trace written with a failed handler's log line.
constexpr size_t kMaxTrace = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Requests served at once on this thread (each connection stays on the thread that accepted
// it), and how many others make the thread busy enough that a turn of its event loop lasts
// as long as a caller takes to send its next request (measured: with 2 a read after the turn
// mostly finds the request, with none it never does).
thread_local int servingHere = 0;
constexpr int kBusyForDeferredRead = 2;

// Counts a request in servingHere for as long as it is served.
struct ServingHere {
  ServingHere() { ++servingHere; }
  ~ServingHere() { --servingHere; }
  ServingHere(const ServingHere&) = delete;
  ServingHere& operator=(const ServingHere&) = delete;
};

class Connection {
 public:
  Connection(runtime::TcpSocket s, const Router& router)
      : io_(std::make_shared<Stream>(std::move(s))),
        router_(router),
        quiet_(asio::use_service<QuietReads>(io_->socket().get_executor().context())) {
    if (io_->ends().known) remote_ = endpointText(io_->ends().remote);
    quietRead_.stream = io_.get();
  }

  // Serves the connection until it closes. The connection lives in this frame, which is its
  // loop's as well: an idle connection holds one frame, not one for itself and one for its
  // loop.
  static runtime::Task<void> serve(runtime::TcpSocket socket, const Router& router) {
    Connection c(std::move(socket), router);
    for (;;) {
      // The wait for a head happens here, outside serveOne, so that an idle connection holds
      // only this small frame and not a whole request's state. It is a read into the buffer,
      // which costs nothing more when the caller goes on at once; a caller that keeps quiet
      // with nothing buffered has that read given up and then waits with no buffer at all.
      // (A part of a head that has arrived keeps its buffer.)
      bool quietable = c.io_->buffered().empty();
      if (quietable) c.quiet_.start(c.quietRead_);
      auto head = co_await readHeadInPlace(*c.io_, kHeadBudget,
                                           quietable ? c.quietRead_.stop() : ReadStop{});
      if (quietable) c.quiet_.end(c.quietRead_);
      if (c.quietRead_.stopped) {
        c.quietRead_.stopped = false;
        // Bytes that arrived just as the read was given up are read on at once.
        if (c.io_->buffered().empty()) {
          c.io_->releaseBuffer();
          co_await c.io_->waitForInput();
        }
        continue;
      }
      // The caller went away first, or its connection failed: there is no one to answer.
      if (!head && head.error().kind != Error::Kind::headTooLarge) break;
      bool keep;
      {
        ServingHere counted;
        keep = co_await c.serveOne(head ? HeadError::none : HeadError::tooLarge, head ? *head : 0);
      }
      if (!keep) break;
      c.io_->releaseBuffer();
      // The caller sends its next request only once it has read this reply, so a read tried
      // now finds nothing and costs a system call for it. While the thread serves others,
      // one turn of the event loop first: the turn is then long enough for the request to
      // arrive, and the read takes it at once. On a quiet thread the turn would pass in a
      // moment and cost a look at the kernel of its own.
      if (c.io_->buffered().empty() && servingHere >= kBusyForDeferredRead)
        co_await asio::post(asio::deferred);
    }
    if (c.linger_) {
      co_await c.io_->lingeringClose();
    } else {
      c.io_->close();
    }
  }

 private:
  // Serves one request whose head (or head failure) has arrived; returns whether the
  // connection stays open for another.
  runtime::Task<bool> serveOne(HeadError err, size_t headLen) {
    bodyLimitHit_ = false;
    expectContinue_ = false;
    RequestHead head;
    if (err == HeadError::none) err = parseRequestHead(io_->buffered().substr(0, headLen), head);
    if (err != HeadError::none) {
      co_await io_->send(rawErrorReply(err));
      linger_ = err == HeadError::tooLarge;
      co_return false;
    }
    io_->consume(headLen);
    // The request keeps its own copy of the fields; the bytes read for them are not held.
    io_->shrinkBuffer();

    Request req;
    req.method = std::move(head.method);
    req.target = std::move(head.target);
    req.major = head.major;
    req.minor = head.minor;
    req.path = std::move(head.path);
    req.rawQuery = std::move(head.rawQuery);
    req.host = std::move(head.host);
    req.headers = std::move(head.headers);
    req.remoteAddr = remote_;
    std::shared_ptr<RequestBody> body;
    if (head.framing != BodyFraming::none) {
      body = std::make_shared<RequestBody>(io_, head.framing, head.contentLength);
      req.body = body;
    }
    body_ = body.get();
    expectContinue_ = head.expectContinue;
    framingDoubtful_ = head.framingDoubtful;

    bool http11 = req.atLeast11();
    ResponseWriter w(*io_, http11, req.method == "HEAD", head.connectionClose,
                     head.connectionKeepAlive, [this]() { return settleBody(); });
    if (body && head.expectContinue && http11) {
      body->onFirstRead([this, &w]() -> runtime::Task<void> {
        if (!w.started()) co_await io_->send(kContinue);
      });
    }

    bool handled = true;
    if (head.expectUnsupported) {
      w.header().set("Connection", "close");
      w.setStatus(417);
    } else if (head.form == TargetForm::asterisk) {
      co_await serveAsterisk(w, req);
    } else if (req.method != "CONNECT" && cleanPath(req.path) != req.path) {
      co_await redirect(w, req, cleanPath(req.path));
    } else if (req.method == "CONNECT" && req.path.empty()) {
      co_await redirect(w, req, "/");
    } else if (const Handler* h = router_.match(req.path.empty() ? "/" : req.path)) {
      handled = co_await callHandler(*h, w, req);
    } else {
      w.setStatus(404);
      co_await w.write("404 page not found\n");
    }
    if (!handled) {
      if (body) body->close();
      co_return false;
    }
    co_await w.finish();
    if (body) body->dropPending();
    body_ = nullptr;
    if (io_->sendFailed() || io_->readFailed()) co_return false;
    co_return !w.closeAfter() && !linger_;
  }

  runtime::Task<void> serveAsterisk(ResponseWriter& w, Request& req) {
    if (req.method == "OPTIONS") {
      w.header().set("Content-Length", "0");
      if (body_) {
        // One byte past the limit tells a longer body from one that ends there.
        uint64_t dropped = co_await body_->discard(kOptionsDiscard + 1);
        if (dropped > kOptionsDiscard || !body_->sawEof()) {
          w.header().set("Connection", "close");
          bodyLimitHit_ = true;
        }
      }
      co_return;
    }
    if (req.atLeast11()) w.header().set("Connection", "close");
    w.setStatus(400);
  }

  runtime::Task<void> redirect(ResponseWriter& w, Request& req, std::string target) {
    if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
    bool getOrHead = req.method == "GET" || req.method == "HEAD";
    if (getOrHead) w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Location", target);
    w.setStatus(301);
    // A HEAD reply drops the body but keeps the length that the GET reply has.
    if (getOrHead)
      co_await w.write("<a href=\"" + htmlEscape(target) + "\">" + std::string(statusText(301)) +
                       "</a>.\n\n");
  }

  // Runs the handler; false when it failed (the connection then closes without a reply).
  runtime::Task<bool> callHandler(const Handler& h, ResponseWriter& w, Request& req) {
    std::string description;
    try {
      co_await h(w, req);
      co_return true;
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
      description = "unknown failure";
    }
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::string t = trace.str();
    if (t.size() > kMaxTrace) t.resize(kMaxTrace);
    runtime::logLine("http: panic serving " + remote_ + ": " + description + "\n" + t);
    w.abandon();
    co_return false;
  }

  // The request-body rules, applied when the reply's header block is produced.
  runtime::Task<ResponseWriter::Head> settleBody() {
    ResponseWriter::Head h;
    RequestBody* b = body_;
    // A read that a reader left waiting (it went on without it) would compete with the
    // drain below for the caller's bytes.
    if (b) co_await b->stopReading();
    // A body whose last piece was read but never followed by another read still has that
    // piece in the buffer.
    if (b) b->dropPending();
    if (bodyLimitHit_) {
      h.close = true;
      linger_ = true;
    }
    if (framingDoubtful_) h.close = true;
    if (!b || b->sawEof()) co_return h;
    if (expectContinue_ || b->failed()) {
      // The caller may not have sent the body at all: never wait for it.
      h.close = true;
      co_return h;
    }
    // A body closed by its reader gets the drain of its close: at most kMaxDiscard bytes,
    // none when more is declared. A body still open keeps the connection only if it ends
    // within kMaxDiscard bytes, and none of it is read when kMaxDiscard or more are declared.
    // Either way the reply waits for no byte that will not be read.
    bool closedEarly = b->closed();
    uint64_t declared = b->declaredRemaining();
    if (closedEarly ? declared > kMaxDiscard : declared >= kMaxDiscard) {
      h.close = true;
      linger_ = true;
      co_return h;
    }
    // A chunked body declares its length chunk by chunk: the drain stops at a chunk that
    // takes it out of reach of the end.
    uint64_t dropped =
        co_await b->discard(closedEarly ? kMaxDiscard : kMaxDiscard + 1, /*whileEndInReach=*/true);
    if (b->failed()) {
      h.close = true;
    } else if (!b->sawEof()) {
      h.close = true;
      linger_ = true;
    } else if (closedEarly && dropped == kMaxDiscard) {
      // The close had to drain all it may: the connection is given up unannounced.
      linger_ = true;
    }
    co_return h;
  }

  std::shared_ptr<Stream> io_;
  const Router& router_;
  QuietReads& quiet_;
  QuietReads::Read quietRead_;
  std::string remote_;
  RequestBody* body_ = nullptr;
  bool expectContinue_ = false;
  bool framingDoubtful_ = false;
  bool bodyLimitHit_ = false;
  bool linger_ = false;
};

}  // namespace

runtime::Task<void> serveConnection(runtime::TcpSocket socket, const Router& router) {
  return Connection::serve(std::move(socket), router);
}

}  // namespace http

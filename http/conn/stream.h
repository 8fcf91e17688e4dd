// One connection's byte stream, as the HTTP/1 code of both sides sees it: the transport, the
// read buffer that head reads, body reads and pipelined messages share, and sending.
//
// The transport is a variant of TCP, TLS (an ssl::stream over the same TCP socket) and TLS
// inside TLS (the backend's session carried in the records of one with an HTTPS proxy that
// opened a CONNECT tunnel), visited inside the few functions below that touch it; the head
// reader, the body reader and the writers see only this class, whichever it is. A variant
// rather than an abstract byte stream, because a virtual read or write would be a coroutine
// of its own, one more frame per operation on every connection; and rather than a template,
// so that the readers and the bodies built on them stay plain classes compiled once. The
// visit of a variant is a jump on its index, nothing next to a system call. The TLS forms
// live on the heap, the nested one almost twice the size of the other: inline they would make
// every connection, plain TCP ones too, the size of the largest.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "http/conn/io_failure.h"
#include "http/conn/read_buffer.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// A reader's way to give up, from another task, on a read that waits for its peer: it sets
// `*stopped` and then emits the signal that `slot` belongs to (or, with no slot, cancels the
// socket's operations, when the read is the only one). The read ends at once, with
// what it read (if anything) left buffered and unlooked-at, and the stream neither ended nor
// failed, so that a later read carries on where this one would have. For plain TCP, where a
// cancelled read loses nothing. Without a stop, a read ends with its awaiting task's own
// cancellation.
struct ReadStop {
  boost::asio::cancellation_slot slot;
  const bool* stopped = nullptr;
};

namespace detail {
// An operation whose result is there when it starts completes inside its own initiation: the
// awaiting task resumes right there, on the stack of whatever resumed it before. A run of such
// completions with no real wait between them (a caller's pipelined requests, all buffered)
// would nest ever deeper; past this many on a thread's stack, one is posted instead, and the
// run starts again from the event loop.
inline constexpr int kMaxInlineCompletions = 32;
inline thread_local int inlineCompletions = 0;
}  // namespace detail

class Stream {
 public:
  using Socket = runtime::TcpSocket;
  using TlsSocket = boost::asio::ssl::stream<Socket>;
  using NestedTlsSocket = boost::asio::ssl::stream<TlsSocket>;
  // The TCP socket under any transport: addresses, options, cancel, shutdown, close.
  using Lowest = Socket::lowest_layer_type;

  // `s` is connected (or accepted): its ends are taken now, for the texts of later failures.
  explicit Stream(Socket s)
      : transport_(std::in_place_type<Socket>, std::move(s)), ends_(connEnds(socket())) {}
  // `s` was connected to `remote` by this side, which need not ask the kernel for it.
  Stream(Socket s, const boost::asio::ip::tcp::endpoint& remote)
      : transport_(std::in_place_type<Socket>, std::move(s)), ends_(connEnds(socket(), remote)) {}

  Lowest& socket();
  const Lowest& socket() const;
  // The connection's two ends, as they were when it was opened.
  const ConnEnds& ends() const { return ends_; }

  // Puts a TLS layer made from `ctx` over the transport: over the TCP socket, or over the
  // TLS session already there (a tunnel that an HTTPS proxy opened), at most two layers. The
  // caller runs the handshake (tlsHandshake in http/conn/tls.h). Nothing may be buffered:
  // bytes that came before the switch would be taken for decrypted ones.
  void startTls(boost::asio::ssl::context& ctx);
  // Moves the connection onto `ex`'s reactor, its TLS sessions (if any) with it. Only while no
  // operation runs and nothing is buffered. Records the TLS layers hold unread do not move
  // with them; inputWaiting() tells of them from then on.
  void moveTo(const runtime::Executor& ex);
  // Whether bytes have arrived that no read has taken: in the kernel's buffer or, on TLS, held
  // by the layer (records that came off the socket together with an earlier one, such as the
  // peer's close alert right behind a reply). One look without waiting.
  bool inputWaiting();
  bool isTls() const { return !std::holds_alternative<Socket>(transport_); }
  // The session of the top TLS layer (the backend's, when TLS runs inside TLS), or nullptr
  // on plain TCP.
  SSL* tlsSession();
  // Calls `f` with the top TLS layer, whichever type it is; only on a TLS stream.
  template <typename F>
  decltype(auto) withTls(F&& f) {
    if (NestedTlsSocket* inner = nested()) return f(*inner);
    return f(*std::get<Tls>(transport_));
  }

  // Received bytes not consumed yet.
  std::string_view buffered() const { return buf_.data(); }
  void consume(size_t n) { buf_.consume(n); }
  // Gives back what the buffer grew by for a large head, once that head is consumed.
  void shrinkBuffer() { buf_.shrinkToInitial(); }
  // Gives the buffer's memory back while the connection waits for its next message.
  void releaseBuffer() { buf_.releaseIfEmpty(); }

  // Reads what the transport has (at least one byte) and appends it to the buffered bytes,
  // keeping at most `limit` buffered. Returns the number of bytes read; 0 means the peer
  // closed its side (peerClosed()), the read failed (readFailed()), or `limit` bytes are
  // buffered already.
  //
  // Not a coroutine but an operation awaited in place (co_await s.fill()): a read costs no
  // coroutine frame of its own between the reader's frame and the socket.
  auto fill(size_t limit = kReadChunk);
  // Fills until `steps` find in the buffered bytes what the reader waits for, and gives that:
  // the read loop of the head reader and the body reader (readHeadInPlace,
  // BodyReader::nextInPlace), written once. What is buffered is looked at first; the transport
  // is read, keeping at most steps.limit() buffered, only while it is not there. `steps`:
  //   std::optional<T> step(Stream&)   what the buffered bytes give, nullopt for more;
  //   T empty(const Stream&)           the outcome when a fill reads nothing (as fill()'s 0);
  //   T stopped()                      the outcome of a read given up through `stop`;
  //   size_t limit() const.
  // Awaited in place like fill(), and it is no coroutine either: one small operation re-arms
  // the read until the step gives a value. A value already buffered costs no read and no turn
  // of the event loop.
  template <typename Steps>
  auto fillUntil(Steps steps, ReadStop stop = {});
  // Reads what the transport has (at least one byte) straight into `into`, past the buffer,
  // which must hold nothing: a large body goes to where it is kept without a copy. Returns the
  // number of bytes read; 0 as fill() does, and for a read given up through `stop` (a TCP read
  // that is given up takes nothing).
  auto readInto(boost::asio::mutable_buffer into, ReadStop stop = {});
  // The same without waiting: what the transport holds already, if anything (nothing on TLS,
  // as for fillNow()).
  size_t readNowInto(boost::asio::mutable_buffer into);
  // Waits, holding no buffer, until the transport has bytes for a read (or the peer closed its
  // side, or the connection failed), then appends what it holds without waiting (fillNow()):
  // a connection waiting idle for its next message takes its buffer only once that message
  // starts to arrive. What this finds the next fill finds as well: the end of the stream, a
  // failure, or (a wake-up with nothing to read) nothing yet. On TLS it returns at once,
  // reading nothing: the layer may hold records already, which only its own read may take.
  // Awaited in place like fill(); ends with the awaiting task's cancellation.
  auto waitForInput();
  // The same without waiting: appends what the transport holds already, if anything. The end
  // of the stream is left to the next fill, which sees it again. On TLS it takes nothing: the
  // kernel's bytes are records still to decrypt, which only the layer's own read may consume.
  size_t fillNow(size_t limit = kReadChunk);

  // Sends all of `data` (several buffers go out in one gather write). After the first failure
  // every later send fails at once, with the same error.
  // Awaited in place like fill(); `data` must outlive the await.
  auto send(std::string_view data);
  auto send(std::span<const boost::asio::const_buffer> data);

  // Writes what the socket takes of `data` now, without waiting, and returns how much that
  // was: a send that fits the socket's buffer then costs no turn of the event loop. Takes
  // nothing on TLS (the layer's records go out through send()) or once a send failed; a
  // failure counts as a failed send. No other send may be under way.
  size_t sendNow(std::string_view data);

  bool sendFailed() const { return sendFailed_; }
  // A fill met the end of the stream / failed otherwise.
  bool peerClosed() const { return peerClosed_; }
  bool readFailed() const { return readFailed_; }
  // The end met on TLS came without the peer's close alert: the TCP connection ended under a
  // session that was never closed. The peer, or anyone on the path, may have cut it off; what
  // arrived is whole only where the message's own framing says so. Counts as peerClosed()
  // all the same, so that a connection found ended before a reply reads as closed.
  bool endWithoutCloseAlert() const { return truncated_; }
  // Why the fills stopped: kUnexpectedEof when the peer closed its side, else the first
  // failure, "read tcp A->B: read: reason" (a reset seen once, with the end that follows it,
  // is told as the reset).
  Error readError() const;

  // Shuts down the sending direction, waits, then closes: lets the peer read our last bytes
  // before its unread ones would make the kernel reset the connection.
  runtime::Task<void> lingeringClose();
  void shutdownSend();
  void close();

  static constexpr size_t kReadChunk = 16 * 1024;
  // A `limit` for fill() that bounds nothing.
  static constexpr size_t kNoLimit = static_cast<size_t>(-1);

 private:
  // The completion of an operation awaited in place: it runs on the awaiting task's executor
  // and the task's cancellation (a race lost in an awaitable operator) reaches the operation,
  // as they would had the task awaited the socket itself.
  template <typename Slot, typename F>
  static auto resumeWith(const runtime::Executor& ex, Slot slot, F f) {
    return boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(ex, std::move(f)));
  }
  // Completes an operation awaited in place from inside its initiation, which must touch
  // nothing of its own after this: the awaiting task has run on by then, and may have ended.
  template <typename Handler, typename T>
  static void completeInline(Handler handler, T value) {
    if (detail::inlineCompletions >= detail::kMaxInlineCompletions) {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
      });
      return;
    }
    ++detail::inlineCompletions;
    std::move(handler)(std::move(value));
    --detail::inlineCompletions;
  }
  // The operation of fillUntil(): looks at the buffered bytes, then re-arms the read (itself
  // its completion handler) until the steps give a value or a fill reads nothing.
  template <typename Steps, typename Handler>
  class FillUntilOp {
   public:
    FillUntilOp(Stream& s, Steps steps, ReadStop stop, Handler handler)
        : s_(&s), steps_(std::move(steps)), stop_(stop), handler_(std::move(handler)) {}

    // From the initiation: no read when the value is buffered already.
    void start() {
      if (auto v = steps_.step(*s_)) return completeInline(std::move(handler_), std::move(*v));
      if (!read()) completeInline(std::move(handler_), steps_.empty(*s_));
    }

    void operator()(const boost::system::error_code& ec, size_t n) {
      // A read given up may still have taken bytes (it completed before the stop came): they
      // stay buffered for a later read, which looks at them first.
      size_t got =
          stop_.stopped && ec == boost::asio::error::operation_aborted ? 0 : s_->filled(ec, n);
      if (stop_.stopped && *stop_.stopped) return std::move(handler_)(steps_.stopped());
      if (got == 0) return std::move(handler_)(steps_.empty(*s_));
      if (auto v = steps_.step(*s_)) return std::move(handler_)(std::move(*v));
      if (!read()) std::move(handler_)(steps_.empty(*s_));
    }

   private:
    // Starts the next read with this operation as its handler; false when the buffer holds
    // steps.limit() bytes already (a fill would read nothing).
    bool read() {
      boost::asio::mutable_buffer into = s_->fillSpace(steps_.limit());
      if (into.size() == 0) return false;
      // The awaiting task resumes on its own executor, as it would from the socket.
      auto ex = boost::asio::get_associated_executor(handler_, s_->socket().get_executor());
      auto slot =
          stop_.stopped ? stop_.slot : boost::asio::get_associated_cancellation_slot(handler_);
      Stream& s = *s_;
      s.visitLayer(
          [&](auto& t) { t.async_read_some(into, resumeWith(ex, slot, std::move(*this))); });
      return true;
    }

    Stream* s_;
    Steps steps_;
    ReadStop stop_;
    Handler handler_;
  };

  // One read of the transport into the room that `space()` gives when the read starts,
  // awaited in place; `done(ec, n)` makes its result. An empty room reads nothing and gives 0.
  template <typename Space, typename Done>
  auto readOp(Space space, Done done, ReadStop stop = {}) {
    return boost::asio::async_initiate<decltype(boost::asio::deferred), void(size_t)>(
        [this, space, done, stop](auto handler) {
          // The awaiting task resumes on its own executor, as it would from the socket.
          auto ex = boost::asio::get_associated_executor(handler, socket().get_executor());
          boost::asio::mutable_buffer into = space();
          if (into.size() == 0) {
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(size_t{0}); });
            return;
          }
          auto slot =
              stop.stopped ? stop.slot : boost::asio::get_associated_cancellation_slot(handler);
          visitLayer([&](auto& t) {
            t.async_read_some(
                into, resumeWith(ex, slot,
                                 [done, h = std::move(handler)](const boost::system::error_code& ec,
                                                                size_t n) mutable {
                                   std::move(h)(done(ec, n));
                                 }));
          });
        },
        boost::asio::deferred);
  }
  template <typename Buffers>
  auto sendBuffers(Buffers data) {
    return boost::asio::async_initiate<decltype(boost::asio::deferred), void(Result<void>)>(
        [this, data](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, socket().get_executor());
          if (sendFailed_) {
            boost::asio::post(ex, [h = std::move(handler), e = sendError_]() mutable {
              std::move(h)(Result<void>(e));
            });
            return;
          }
          visitLayer([&](auto& t) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            boost::asio::async_write(t, data,
                                     resumeWith(ex, slot,
                                                [this, h = std::move(handler)](
                                                    boost::system::error_code ec, size_t) mutable {
                                                  std::move(h)(sent(ec));
                                                }));
          });
        },
        boost::asio::deferred);
  }
  // The outcome of a send once its write is done; the first failure is kept for every later
  // send.
  Result<void> sent(const boost::system::error_code& ec);
  // The room a fill reads into (empty when `limit` bytes are buffered already), and the
  // bookkeeping once its read is done; returns the bytes read, 0 at the end or on failure.
  boost::asio::mutable_buffer fillSpace(size_t limit);
  size_t filled(const boost::system::error_code& ec, size_t n);
  // The bookkeeping of any read once it is done: the bytes read, or 0 at the end or on failure.
  size_t noteRead(const boost::system::error_code& ec, size_t n);
  // One read of the socket without waiting into `room`: the bytes read, 0 when none (a
  // failure other than having none is kept for the next fill).
  size_t recvNow(char* into, size_t room);

  using Tls = std::unique_ptr<TlsSocket>;
  using Nested = std::unique_ptr<NestedTlsSocket>;
  TlsSocket* tls() {
    Tls* t = std::get_if<Tls>(&transport_);
    return t ? t->get() : nullptr;
  }
  NestedTlsSocket* nested() {
    Nested* n = std::get_if<Nested>(&transport_);
    return n ? n->get() : nullptr;
  }
  // The layer a held alternative stands for: itself, or the nested layer it points to.
  template <typename T>
  static T& layer(T& t) {
    return t;
  }
  static TlsSocket& layer(Tls& t) { return *t; }
  static const TlsSocket& layer(const Tls& t) { return *t; }
  static NestedTlsSocket& layer(Nested& n) { return *n; }
  static const NestedTlsSocket& layer(const Nested& n) { return *n; }
  // Calls `f` with the top layer of the transport, whichever type it is.
  template <typename F>
  decltype(auto) visitLayer(F&& f) {
    return std::visit([&](auto& held) -> decltype(auto) { return f(layer(held)); }, transport_);
  }
  template <typename F>
  decltype(auto) visitLayer(F&& f) const {
    return std::visit([&](const auto& held) -> decltype(auto) { return f(layer(held)); },
                      transport_);
  }

  std::variant<Socket, Tls, Nested> transport_;
  ConnEnds ends_;
  ReadBuffer buf_;
  boost::system::error_code readEc_;
  Error sendError_;
  bool sendFailed_ = false;
  bool readFailed_ = false;
  bool peerClosed_ = false;
  bool truncated_ = false;        // the end came without the TLS close alert
  bool tlsInputDropped_ = false;  // a move left records the layer held unread behind
};

inline auto Stream::fill(size_t limit) {
  return readOp([this, limit] { return fillSpace(limit); },
                [this](const boost::system::error_code& ec, size_t n) { return filled(ec, n); });
}

template <typename Steps>
auto Stream::fillUntil(Steps steps, ReadStop stop) {
  using T = decltype(steps.stopped());
  return boost::asio::async_initiate<decltype(boost::asio::deferred), void(T)>(
      [this, stop](auto handler, Steps steps) {
        FillUntilOp<Steps, decltype(handler)>(*this, std::move(steps), stop, std::move(handler))
            .start();
      },
      boost::asio::deferred, std::move(steps));
}

inline auto Stream::waitForInput() {
  return boost::asio::async_initiate<decltype(boost::asio::deferred), void()>(
      [this](auto handler) {
        auto ex = boost::asio::get_associated_executor(handler, socket().get_executor());
        if (isTls()) {
          boost::asio::post(ex, std::move(handler));
          return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::get<Socket>(transport_)
            .async_wait(Socket::wait_read,
                        resumeWith(ex, slot,
                                   [this, h = std::move(handler)](
                                       const boost::system::error_code& ec) mutable {
                                     if (!ec) fillNow();
                                     std::move(h)();
                                   }));
      },
      boost::asio::deferred);
}

inline auto Stream::readInto(boost::asio::mutable_buffer into, ReadStop stop) {
  return readOp([into] { return into; },
                [this, stop](const boost::system::error_code& ec, size_t n) {
                  // A read given up neither ended nor failed the stream.
                  if (stop.stopped && ec == boost::asio::error::operation_aborted) return size_t{0};
                  return noteRead(ec, n);
                },
                stop);
}

inline auto Stream::send(std::string_view data) {
  return sendBuffers(boost::asio::const_buffer(data.data(), data.size()));
}
inline auto Stream::send(std::span<const boost::asio::const_buffer> data) {
  return sendBuffers(data);
}

}  // namespace http

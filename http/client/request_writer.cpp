#include "http/client/request_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>
#include <exception>

#include "http/client/reply_head_reader.h"
#include "http/message/chunked.h"
#include "runtime/await_op.h"
#include "runtime/park.h"

namespace http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::kAwaitOp;

namespace {

// How long the rest of a request body may still go out after the reply came. A backend
// that answers early and then reads the rest (as most do) keeps its connection for the next
// request; one that does not read is cut off after this and its connection closed.
constexpr auto kEarlyReplyGrace = std::chrono::milliseconds(50);
// The most bytes gathered before the writer waits for them to be written: a body that
// comes faster than the backend takes it is held back here, not in memory.
constexpr size_t kGatherLimit = 64 * 1024;

// Pieces of a body at least this long go out from where the body keeps them, when it can keep
// them for the writer; shorter ones are copied next to their framing. Together with the gather
// limit this bounds one write to a few dozen buffers, well within one gather system call.
constexpr size_t kReferFrom = 4096;

// The bytes of one request on their way to the connection. What is added while the writer
// runs without waiting is sent in one gather write: at the end of the turn of the event loop
// (when the writer waits for more body), or at once when the writer asks for it. The bytes the
// writer makes (the head, the chunk framing, short pieces) are copied into one string; long
// pieces of the body are referred to where they lie, kept alive by their holders until written.
//
// It lives in the writer's frame: the flush posted for the turn's end and the write it starts
// point back at it, so the writer ends only after flush() or abandon(), which return once
// neither is pending any more.
class Gather {
 public:
  explicit Gather(BackendConn& c)
      : conn_(c),
        written_(c.stream.socket().get_executor(), runtime::SteadyTimer::time_point::max()) {
    // The head (unless it went alone) leads, in the connection's own storage, which goes back
    // to it once written.
    pending_->own.swap(c.requestHead);
    if (!pending_->own.empty()) {
      pending_->parts.push_back({nullptr, 0, pending_->own.size()});
      pending_->size = pending_->own.size();
    }
  }
  ~Gather() {
    // The storage the head came in, or another small one, serves the connection's next head.
    std::string& kept =
        inFlight_->own.capacity() >= pending_->own.capacity() ? inFlight_->own : pending_->own;
    if (kept.capacity() > conn_.requestHead.capacity()) conn_.requestHead.swap(kept);
    conn_.doneWithHead();
  }
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;

  // Adds a copy of `bytes`.
  void copy(std::string_view bytes) {
    if (bytes.empty()) return;
    Batch& b = *pending_;
    if (b.parts.empty() || b.parts.back().at ||
        b.parts.back().off + b.parts.back().len != b.own.size())
      b.parts.push_back({nullptr, b.own.size(), 0});
    b.own.append(bytes);
    b.parts.back().len += bytes.size();
    b.size += bytes.size();
  }
  // Adds `piece` as it lies, which `holder` keeps valid.
  void refer(std::string_view piece, std::shared_ptr<const void> holder) {
    pending_->parts.push_back({piece.data(), 0, piece.size()});
    pending_->holders.push_back(std::move(holder));
    pending_->size += piece.size();
  }
  size_t size() const { return pending_->size; }
  // The writes so far: failed once one failed.
  const Result<void>& writes() const { return writes_; }

  // What is gathered goes out once the writer waits, unless it is flushed before. A flush
  // posted for bytes that were written or dropped since finds nothing to do.
  void flushAtTurnEnd() {
    if (posted_ || writing_ || pending_->size == 0) return;
    posted_ = true;
    asio::post(conn_.stream.socket().get_executor(), [this] {
      posted_ = false;
      if (writing_ || pending_->size == 0 || !writes_) return;
      asio::co_spawn(conn_.stream.socket().get_executor(), writeAll(), asio::detached);
    });
  }

  // Writes everything gathered and waits for it; false when a write failed.
  runtime::Task<bool> flush() { return writeAll(); }

  // Drops what is not written yet and ends the write under way: the request is given up.
  runtime::Task<bool> abandon() {
    pending_->clear();
    if (writing_) {
      boost::system::error_code ignored;
      conn_.stream.socket().cancel(ignored);
    }
    return writeAll();
  }

 private:
  // A run of bytes: `len` bytes at `at`, or from `off` in the batch's own string when `at` is
  // null (which may still grow and move).
  struct Part {
    const char* at;
    size_t off;
    size_t len;
  };
  struct Batch {
    std::string own;
    boost::container::small_vector<Part, 4> parts;
    boost::container::small_vector<std::shared_ptr<const void>, 2> holders;
    size_t size = 0;
    // Keeps the string's storage while it is small: a large head or many short pieces are not
    // held while the reply is awaited, once per request.
    void clear() {
      if (own.capacity() > BackendConn::kKeptHeadBytes) {
        std::string().swap(own);
      } else {
        own.clear();
      }
      parts.clear();
      holders.clear();
      size = 0;
    }
  };

  // Waits for a write under way (whose bytes were gathered by a writer that waited), then
  // writes until nothing is gathered, and lets a posted flush run out.
  runtime::Task<bool> writeAll() {
    while (writing_) {
      written_.expires_at(runtime::SteadyTimer::time_point::max());
      co_await written_.async_wait(kAwaitOp);
    }
    while (pending_->size > 0 && writes_) {
      std::swap(inFlight_, pending_);
      Batch& b = *inFlight_;
      auto at = [&b](const Part& p) { return p.at ? p.at : b.own.data() + p.off; };
      writing_ = true;
      Result<void> sent;
      if (b.parts.size() == 1) {
        sent = co_await conn_.stream.send(std::string_view(at(b.parts[0]), b.parts[0].len));
      } else {
        boost::container::small_vector<asio::const_buffer, 8> buffers;
        for (const Part& p : b.parts) buffers.push_back(asio::buffer(at(p), p.len));
        sent = co_await conn_.stream.send(std::span<const asio::const_buffer>(buffers));
      }
      writing_ = false;
      b.clear();
      if (!sent) writes_ = sent.error();
      written_.cancel();
    }
    while (posted_) co_await asio::post(asio::deferred);
    co_return writes_.has_value();
  }

  BackendConn& conn_;
  Batch batches_[2];
  Batch* pending_ = &batches_[0];   // gathered, not written yet
  Batch* inFlight_ = &batches_[1];  // the write under way
  bool posted_ = false;
  bool writing_ = false;
  Result<void> writes_;
  runtime::SteadyTimer written_;  // cancelled when a write ends
};

struct RaceState {
  explicit RaceState(BodyRace& r)
      : race(r),
        headUnsent(!race.conn.requestHead.empty()),
        grace(race.conn.stream.socket().get_executor()) {}
  BodyRace& race;
  const bool headUnsent;       // the head goes out with the body, not before it
  runtime::SteadyTimer grace;  // the writer's last chance once the reply is in
  bool writerDone = false;
  bool readerDone = false;
  bool cut = false;
};

// Writes the body stream, chunked (or raw for CONNECT), after the head when that is not
// written yet; then closes the body.
runtime::Task<Result<void>> sendBody(RaceState& st) {
  BodyRace& r = st.race;
  Gather out(r.conn);
  std::shared_ptr<BodyProbe> probe = r.probe;  // the reader may still cancel its wait
  const bool chunked = r.framing == RequestFraming::chunked;
  Result<void> sent;
  for (;;) {
    // A piece that must still arrive does not hold back what is gathered.
    out.flushAtTurnEnd();
    Result<std::string_view> piece = std::string_view{};
    if (probe) {
      if (!co_await awaitProbe(*probe)) {
        sent = makeError(std::string(kReadOnClosedBody));
        break;
      }
      piece = probe->piece;
      probe.reset();
    } else {
      piece = co_await r.body.read();
    }
    if (!piece) {
      sent = piece.error();
    } else if (st.cut) {
      sent = makeError("request body cut short by the reply");
    } else if (!out.writes()) {
      sent = out.writes();
    }
    if (!sent) break;
    if (piece->empty()) {
      r.body.close();
      if (chunked) out.copy(kLastChunk);
      if (!co_await out.flush()) co_return out.writes();
      co_return Result<void>{};
    }
    if (chunked) out.copy(chunkHeader(piece->size()));
    // A long piece is written from where the body keeps it, when the body can keep it past
    // the next read; the forwards of one fan-out then all send the one copy of it.
    std::shared_ptr<const void> holder;
    if (piece->size() >= kReferFrom) holder = r.body.holdLastPiece();
    if (holder) {
      out.refer(*piece, std::move(holder));
    } else {
      out.copy(*piece);
    }
    if (chunked) out.copy(kChunkEnd);
    if (out.size() >= kGatherLimit && !co_await out.flush()) {
      sent = out.writes();
      break;
    }
  }
  r.body.close();
  co_await out.abandon();
  co_return sent;
}

runtime::Task<Result<void>> writeBodyInRace(RaceState& st) {
  auto sent = co_await sendBody(st);
  st.writerDone = true;
  if (st.readerDone) {
    st.grace.cancel();
    // The reply is in; a body that broke off after it only means the connection ends.
    if (!sent) st.cut = true;
  } else if (!sent) {
    // No reply will come for a request whose body broke off: stop waiting for one. Shutting
    // the receiving side ends the reader's current read and any it starts later alike.
    boost::system::error_code ignored;
    st.race.conn.stream.socket().shutdown(runtime::TcpSocket::shutdown_receive, ignored);
    st.race.conn.stream.socket().cancel(ignored);
  }
  co_return sent;
}

// Whether the body goes out after its head went alone ("Expect: 100-continue"): on the
// go-ahead or once a little time has passed, not after a final reply (or a failure).
runtime::Task<bool> awaitGoAhead(BodyRace& race) {
  boost::system::error_code ec;
  runtime::SteadyTimer timer(race.conn.stream.socket().get_executor(), race.continueTimeout);
  // The head read while racing the timer is only peeked at; the reply head is read for good
  // later, from the buffer if it has come already.
  auto r = co_await (readReplyHead(race.conn, race.headLimit, true, true) ||
                     timer.async_wait(asio::redirect_error(runtime::kUseTask, ec)));
  if (r.index() == 1) co_return true;
  auto& h = std::get<0>(r);
  if (!h || h->status != 100) co_return false;
  co_await readReplyHead(race.conn, race.headLimit, true);  // consumes the go-ahead
  co_return true;
}

runtime::Task<Result<ResponseHead>> readHeadInRace(RaceState& st) {
  // The request goes out in this turn of the event loop: a read tried now would find nothing
  // yet and only cost a system call. One turn later the reply is often there already.
  if (st.headUnsent) co_await asio::post(asio::deferred);
  auto head = co_await readReplyHead(st.race.conn, st.race.headLimit);
  st.readerDone = true;
  if (!st.writerDone && head) {
    st.grace.expires_after(kEarlyReplyGrace);
    co_await st.grace.async_wait(kAwaitOp);
  }
  if (!st.writerDone) {
    // The writer may be in a write (cancelled here), waiting for the body's first byte, or
    // waiting for the body's next bytes, which the closed body stops waiting for: the reply
    // is not held for bytes that will not be sent.
    st.cut = true;
    boost::system::error_code ignored;
    st.race.conn.stream.socket().cancel(ignored);
    if (st.race.probe) st.race.probe->wake.cancel();
    st.race.body.close();
  }
  co_return head;
}

}  // namespace

runtime::Task<bool> awaitProbe(BodyProbe& p) {
  if (!p.done) co_await p.wake.async_wait(kAwaitOp);
  co_return p.done;
}

bool probesBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

runtime::Task<std::shared_ptr<BodyProbe>> probeBody(std::shared_ptr<Body> body,
                                                    std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto probe = std::make_shared<BodyProbe>(ex);
  auto timer = std::make_shared<runtime::SteadyTimer>(ex, limit);
  asio::co_spawn(
      ex,
      [probe, body, timer]() -> runtime::Task<void> {
        probe->piece = co_await body->read();
        probe->done = true;
        timer->cancel();
        probe->wake.cancel();
      },
      asio::detached);
  // The read may be done already: a task spawned on this executor starts at once, and a
  // body whose bytes (or end) are at hand answers without suspending. Its cancel of the
  // timer then came before any wait, so the wait is skipped here.
  if (!probe->done) co_await timer->async_wait(kAwaitOp);
  co_return probe;
}

runtime::Task<RaceOutcome> raceBodyAndReply(BodyRace& race) {
  RaceOutcome out;
  if (race.expectContinue) {
    auto sent = co_await race.conn.stream.send(race.conn.requestHead);
    race.conn.doneWithHead();
    if (!sent) {
      race.body.close();
      out.reply = makeError(std::move(sent.error().text), Error::Kind::nothingWritten);
      co_return out;
    }
    if (!co_await awaitGoAhead(race)) {
      race.body.close();
      out.cut = true;
      out.reply = co_await readReplyHead(race.conn, race.headLimit);
      co_return out;
    }
  }
  RaceState st(race);
  Result<void> bodySent;  // the body went out, or why it could not
  // The writer is a task of its own, started first (it runs until it waits), and this one
  // reads the reply; the race is over once the writer has ended too, as it touches `st`.
  // A plain spawn and a wait: the awaitable operators' parallel group would cost a frame, a
  // shared state and cancellation slots per request more.
  bool writerEnded = false;
  std::exception_ptr writerThrew;
  runtime::Resumer writerWait;
  asio::co_spawn(race.conn.stream.socket().get_executor(), writeBodyInRace(st),
                 [&](std::exception_ptr e, Result<void> sent) {
                   writerEnded = true;
                   writerThrew = e;
                   bodySent = std::move(sent);
                   writerWait.resume();
                 });
  // Neither side throws on purpose, but memory can run out. The writer works on `st` and the
  // connection, so a failure of the reader waits here until the writer has ended too; then
  // either goes on to the guard of whoever runs the request. (Caught for no other use.)
  std::exception_ptr readerThrew;
  try {
    out.reply = co_await readHeadInRace(st);
  } catch (...) {
    readerThrew = std::current_exception();
    boost::system::error_code ignored;
    race.conn.stream.socket().cancel(ignored);
    if (race.probe) race.probe->wake.cancel();
  }
  if (!writerEnded) {
    co_await runtime::park(writerWait);
  }
  if (readerThrew) std::rethrow_exception(readerThrew);
  if (writerThrew) std::rethrow_exception(writerThrew);
  out.cut = st.cut;
  // A reply that came before the body broke off is the outcome; else the failure to send.
  if (!out.cut && !bodySent) out.reply = std::move(bodySent.error());
  co_return out;
}

}  // namespace http

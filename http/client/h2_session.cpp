#include "http/client/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/client/gunzip_body.h"
#include "http/client/reply_head_reader.h"
#include "http/message/ascii.h"
#include "runtime/await_op.h"
#include "runtime/park.h"

namespace http {

namespace asio = boost::asio;
using runtime::kAwaitOp;

namespace {

// Our receive windows: what a backend may send ahead of the reader, per stream and per
// connection. Given back as the reader takes the data, so a reader that does not keep up
// holds at most this much in memory; large enough that a reply read as it comes streams
// without waiting for a window update.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 1 << 24;
// What a header field counts against the reply head's limit beyond its name and value: as
// much as it takes in an HTTP/1 head (": " and CRLF), so one limit means one thing.
constexpr size_t kFieldOverhead = 4;
// What the writer gathers from the library before it writes.
constexpr size_t kWriteBatch = 64 * 1024;

constexpr std::string_view kRefused = "http2: the server refused the stream (REFUSED_STREAM)";
constexpr std::string_view kGoAwayPrefix = "http2: the server is going away (GOAWAY, last stream ";
constexpr std::string_view kResetPrefix = "http2: stream reset by the server: ";
constexpr std::string_view kSessionFailed = "http2: session failed: ";
constexpr std::string_view kSessionClosed = "closed";
constexpr std::string_view kCanceled = "http2: request canceled";
constexpr std::string_view kNoStreams = "http2: the server allows no streams";

// A reply that the library rejected, and the stream it reset for it (the server sent no
// RST_STREAM): what was wrong with it.
constexpr std::string_view kInvalidReply = "http2: invalid reply from the server: ";
constexpr std::string_view kDataBeyondLength = "DATA beyond the declared content-length";
constexpr std::string_view kDataShortOfLength = "DATA short of the declared content-length";
constexpr std::string_view kDataOffLength = "DATA that does not match the declared content-length";
constexpr std::string_view kDataWithoutBody = "DATA on a reply that has no body";
constexpr std::string_view kDataBeforeHead = "DATA before the final reply head";
constexpr std::string_view kBeyondStreamWindow = "DATA beyond the stream's flow-control window";
constexpr std::string_view kInterimEnds = "an interim (1xx) reply that ends the stream";
constexpr std::string_view kNoStatus = "reply without a valid :status";
constexpr std::string_view kBadField = "a header field that is malformed or not allowed in HTTP/2";
constexpr std::string_view kOpenTrailers = "trailers that do not end the stream";
constexpr std::string_view kStreamError = "stream error ";

// Why the library ended the connection, after kSessionFailed and the GOAWAY's error code,
// where its own text says less.
constexpr std::string_view kBeyondConnectionWindow =
    "DATA beyond the connection's flow-control window";
constexpr std::string_view kSpokeHttp1 = "an HTTP/1 reply after the server chose h2";
// Most of a PADDED frame that may be padding: its length byte and up to 255 bytes.
constexpr size_t kMaxPadding = 1 + 255;

// What the reply and the request body of one stream are doing. Guarded by the session's lock.
struct H2Stream {
  int32_t id = -1;
  bool headRequest = false;  // a HEAD: its reply has no body
  bool sent = false;         // its HEADERS went out
  // The reply.
  int status = 0;  // of the header block being received
  HeaderMap fields;
  size_t headBytes = 0;  // of the header block being received
  size_t headLimit = 0;
  int interim = 0;                   // 1xx header blocks skipped
  bool headDone = false;             // the final head is in
  std::optional<uint64_t> declared;  // the final head's content-length
  // What came of the body, and of the DATA frame being received: the library tells only
  // that it reset the stream, and these tell why.
  uint64_t bodyGot = 0;
  bool inData = false;
  size_t frameLength = 0;
  size_t frameGot = 0;
  uint8_t frameFlags = 0;
  bool peerReset = false;    // the server sent RST_STREAM
  std::string_view invalid;  // what was wrong with a header block the library rejected
  bool continued = false;    // a "100 Continue" came
  std::string data;          // DATA not read yet
  bool unread = false;       // the reply body was closed: its DATA is dropped as it comes
  bool ended = false;        // the reply ended (END_STREAM)
  bool closed = false;       // the stream is closed, by either side
  std::optional<Error> failure;
  bool canceled = false;    // the wait of its request or reply body was cancelled
  runtime::Resumer reader;  // the request waiting for its head, or its body for data
  // The request body.
  std::string out;  // handed over by the pump, not yet taken by the library
  size_t outTaken = 0;
  bool outEnd = false;    // the body's end is in `out`
  bool holdBody = false;  // waiting for the go-ahead of "Expect: 100-continue"
  bool noBody = false;    // the final reply came first: the body is not sent
  bool deferred = false;  // the library was told to wait for data
  std::optional<Error> bodyFailure;
  runtime::Resumer pump;  // the body pump waiting for its piece to be taken
};

Error::Kind kindBeforeReply(bool peerClosed) {
  return peerClosed ? Error::Kind::closedBeforeReply : Error::Kind::readFailed;
}

std::optional<uint64_t> contentLength(std::string_view v) {
  // The library has checked it. A length of more digits than this is past any body.
  if (!allDigits(v) || v.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

bool replyHasNoBody(const H2Stream& st) {
  return st.headRequest || st.status == 204 || st.status == 304;
}

// What was wrong with a header block the library rejected, from what the stream had
// received before it.
std::string_view headersFault(const H2Stream& st, uint8_t flags, int libError) {
  bool ends = flags & NGHTTP2_FLAG_END_STREAM;
  if (libError == NGHTTP2_ERR_HTTP_HEADER)
    return !st.headDone && st.status == 0 ? kNoStatus : kBadField;
  if (st.headDone) {
    if (!ends) return kOpenTrailers;
    if (st.declared && st.bodyGot < *st.declared) return kDataShortOfLength;
  } else if (st.status == 0) {
    return kNoStatus;
  } else if (st.status < 200) {
    if (ends) return kInterimEnds;
  } else if (auto declared = contentLength(st.fields.first("Content-Length"));
             ends && declared && *declared > 0 && !replyHasNoBody(st)) {
    return kDataShortOfLength;
  }
  return nghttp2_strerror(libError);
}

// What was wrong with the reply when the library reset the stream without saying why (DATA
// that it would not take), from what the stream had received.
std::string_view dataFault(const H2Stream& st, uint32_t code) {
  if (code == NGHTTP2_FLOW_CONTROL_ERROR) return kBeyondStreamWindow;
  if (code != NGHTTP2_PROTOCOL_ERROR || !st.inData) return {};
  if (!st.headDone) return kDataBeforeHead;
  if (replyHasNoBody(st)) return kDataWithoutBody;
  if (!st.declared) return {};
  // The library takes the bytes of a DATA frame up to the declared length and refuses the
  // piece that would pass it; a body that falls short it finds at the frame that ends the
  // stream, once all of that frame is in.
  if (st.bodyGot >= *st.declared || !(st.frameFlags & NGHTTP2_FLAG_END_STREAM))
    return kDataBeyondLength;
  size_t left = st.frameLength - st.frameGot;
  if (!(st.frameFlags & NGHTTP2_FLAG_PADDED))
    return left == 0 ? kDataShortOfLength : kDataBeyondLength;
  // Padded: how much of what was not taken is padding is not known here.
  if (left > kMaxPadding) return kDataBeyondLength;
  if (left <= *st.declared - st.bodyGot) return kDataShortOfLength;
  return kDataOffLength;
}

Error invalidReply(std::string_view why) {
  return makeError(std::string(kInvalidReply) + std::string(why));
}

Error sessionFailed(std::string_view why, Error::Kind kind = Error::Kind::other) {
  return makeError(std::string(kSessionFailed) + std::string(why), kind);
}

Error noStreams() { return makeError(std::string(kNoStreams)); }

// An HTTP/2 error code as words: "protocol error", "frame size error".
std::string codeWords(uint32_t code) {
  std::string w = nghttp2_http2_strerror(code);
  for (char& c : w) c = c == '_' ? ' ' : lowerAscii(c);
  return w;
}

// The session behind H2Session: the library's session, its streams, and the coroutines that
// read and write its connection.
class Session final : public H2Session, public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<BackendConn> conn, std::shared_ptr<H2SessionHome> home);
  ~Session() override;

  const std::string& key() const override { return conn_->key; }
  bool tryTake() override;
  bool idle() const override { return active_.load() == 0; }
  bool dead() const override { return dead_.load(); }
  void start(bool streamTaken) override;
  void terminate() override;
  runtime::Task<void> exchange(Exchange& x, const ClientSettings& s) override;

  // The reply body's view of its stream.
  runtime::Task<Result<std::string_view>> readBody(H2Stream& st, std::string& piece);
  void closeBody(H2Stream& st);

 private:
  static const nghttp2_session_callbacks* callbacks();
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* self);
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int libError, void* self);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void* self);

  void terminateLocked();
  // Tells the pool what changed (a session that became idle, or ended), outside the
  // session's lock.
  void report();

  // Each coroutine of the session holds it alive through `self`.
  runtime::Task<void> readLoop(std::shared_ptr<Session> self);
  runtime::Task<void> writeLoop(std::shared_ptr<Session> self);
  runtime::Task<void> pumpBody(std::shared_ptr<Session> self, std::shared_ptr<H2Stream> st,
                               std::shared_ptr<Body> body, std::shared_ptr<BodyProbe> probe);
  runtime::Task<void> continueAfter(std::shared_ptr<Session> self, std::shared_ptr<H2Stream> st,
                                    std::chrono::milliseconds wait);
  // Ends the session once it has been idle for the pool's idle time. One runs per session at
  // most, however often the session goes idle and busy again.
  runtime::Task<void> watchIdle(std::shared_ptr<Session> self);

  // Waits until `ready` holds for `st` (checked under the lock), parked in `st.*slot`; a
  // cancellation of the awaiting task ends the wait early, with `st.canceled` set.
  auto waitFor(H2Stream& st, runtime::Resumer H2Stream::*slot, bool (*ready)(const H2Stream&));
  // Resets a stream whose request or reply body is no longer wanted.
  void cancelLocked(H2Stream& st);
  // Wakes the writer; with the lock held.
  void kickLocked();
  // Every open stream fails with `e`: the connection is gone.
  void lostLocked(const Error& e, bool peerClosed);
  // What ended the connection, after kSessionFailed: the GOAWAY that the library sent for a
  // fault of the server's, or that the connection closed.
  std::string whyEndedLocked() const;
  // The server's SETTINGS allow no streams (in its first SETTINGS when `first`).
  void allowsNoStreamsLocked(bool first);
  void releaseOutLocked(H2Stream& st);

  std::unique_ptr<BackendConn> conn_;
  std::shared_ptr<H2SessionHome> home_;
  runtime::Executor ex_;
  std::mutex mu_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::atomic<int> active_{0};  // streams taken and not closed
  std::atomic<bool> dead_{false};
  bool goingAway_ = false;
  int32_t lastStreamId_ = 0;   // of the peer's GOAWAY
  bool settingsSeen_ = false;  // the server's first SETTINGS came
  bool noStreams_ = false;     // the server allows no streams
  // Why the library ended the connection: the error code and debug data of the GOAWAY it
  // sent, and the type of the last frame it began to take.
  std::optional<uint32_t> goAwayCode_;
  std::string goAwayDebug_;
  uint8_t lastFrameType_ = 0;
  bool firstBytesSeen_ = false;
  bool spokeHttp1_ = false;  // the server's first bytes were an HTTP/1 reply
  bool writePending_ = false;
  runtime::Resumer writer_;
  bool becameIdle_ = false;  // to report, outside the lock
  bool reportedGone_ = false;
  std::chrono::steady_clock::time_point idleSince_;
  bool countedIdle_ = false;        // in the pool's idleSessions
  bool idleWatched_ = false;        // a watchIdle runs
  runtime::SteadyTimer idleTimer_;  // watchIdle's; used on ex_ only
};

}  // namespace

Session::Session(std::unique_ptr<BackendConn> conn, std::shared_ptr<H2SessionHome> home)
    : conn_(std::move(conn)),
      home_(std::move(home)),
      ex_(conn_->stream.socket().get_executor()),
      idleTimer_(ex_) {
  // The window is given back as the reply body is read, not as data arrives.
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&ng_, callbacks(), this, opt);
  nghttp2_option_del(opt);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Session::~Session() { nghttp2_session_del(ng_); }

const nghttp2_session_callbacks* Session::callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_header_callback(c, &Session::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Session::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &Session::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &Session::onClose);
    nghttp2_session_callbacks_set_on_begin_frame_callback(c, &Session::onBeginFrame);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(c, &Session::onInvalidFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &Session::onFrameSent);
    return c;
  }();
  return cbs;
}

void Session::start(bool streamTaken) {
  auto self = shared_from_this();
  asio::co_spawn(ex_, readLoop(self), asio::detached);
  asio::co_spawn(ex_, writeLoop(self), asio::detached);
  if (streamTaken) return;
  {
    std::lock_guard lock(mu_);
    becameIdle_ = true;
  }
  report();
}

bool Session::tryTake() {
  std::lock_guard lock(mu_);
  if (dead_ || goingAway_) return false;
  uint32_t limit =
      nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (static_cast<uint32_t>(active_.load()) >= limit) return false;
  ++active_;
  if (std::exchange(countedIdle_, false)) --home_->idleSessions;
  return true;
}

void Session::terminate() {
  std::lock_guard lock(mu_);
  terminateLocked();
}

void Session::terminateLocked() {
  if (dead_) return;
  goingAway_ = true;
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
  kickLocked();
}

void Session::kickLocked() {
  writePending_ = true;
  writer_.resume();
}

auto Session::waitFor(H2Stream& st, runtime::Resumer H2Stream::*slot,
                      bool (*ready)(const H2Stream&)) {
  H2Stream* s = &st;
  return runtime::parkWith(
      [this, s, slot, ready](runtime::Resumer r) {
        std::lock_guard lock(mu_);
        if (ready(*s) || s->canceled) {
          r.resume();
        } else {
          s->*slot = std::move(r);
        }
      },
      [this, s, slot] {
        std::lock_guard lock(mu_);
        if (!(s->*slot)) return;  // completing already
        s->canceled = true;
        (s->*slot).resume();
      });
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = static_cast<H2Stream*>(
      nghttp2_session_get_stream_user_data(static_cast<Session*>(self)->ng_, frame->hd.stream_id));
  if (!st || st->headDone) return 0;  // trailers are not read
  st->headBytes += namelen + valuelen + kFieldOverhead;
  if (st->headBytes > st->headLimit) {
    // The library resets the stream; its close ends the request with this.
    st->failure = replyHeadTooLarge(st->headLimit);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int code = 0;
    for (char c : v) code = isDigit(static_cast<unsigned char>(c)) ? code * 10 + (c - '0') : -1000;
    st->status = v.size() == 3 && code >= 100 ? code : 0;
  } else if (!n.starts_with(':')) {
    st->fields.add(canonicalHeaderKey(n), v);
  }
  return 0;
}

int Session::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* vself) {
  auto* self = static_cast<Session*>(vself);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goingAway_ = true;
    self->lastStreamId_ = frame->goaway.last_stream_id;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    bool first = !std::exchange(self->settingsSeen_, true);
    // Called once the settings are in force.
    auto streams = NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS;
    if (nghttp2_session_get_remote_settings(self->ng_, streams) == 0)
      self->allowsNoStreamsLocked(first);
    return 0;
  }
  auto* st =
      static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(self->ng_, frame->hd.stream_id));
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_DATA) st->inData = false;  // taken whole
  if (frame->hd.type == NGHTTP2_RST_STREAM) st->peerReset = true;
  // The library checks each reply head before it gets here: it has a valid :status.
  if (frame->hd.type == NGHTTP2_HEADERS && !st->headDone) {
    if (st->status < 200) {
      if (++st->interim > kMaxInterimReplies) {
        st->failure = tooManyInterimReplies();
        nghttp2_submit_rst_stream(self->ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        st->reader.resume();
        return 0;
      }
      // An interim head: a 100 is the go-ahead for the body, the others are skipped.
      if (st->status == 100 && st->holdBody) {
        st->holdBody = false;
        st->continued = true;
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(self->ng_, st->id);
        }
      }
      st->status = 0;
      st->headBytes = 0;
      st->fields = HeaderMap();
    } else {
      st->headDone = true;
      st->declared = contentLength(st->fields.first("Content-Length"));
      if (st->holdBody) {
        // The final reply came before the go-ahead: the body is not sent.
        st->holdBody = false;
        st->noBody = true;
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(self->ng_, st->id);
        }
        st->pump.resume();
      }
      st->reader.resume();
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && st->headDone) {
    st->ended = true;
    st->reader.resume();
  }
  return 0;
}

int Session::onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* vself) {
  auto* self = static_cast<Session*>(vself);
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(self->ng_, id));
  if (st) {
    st->bodyGot += len;
    st->frameGot += len;
  }
  if (!st || !st->headDone || st->unread) {
    // Not for a reader: the window it took is given back at once.
    nghttp2_session_consume(self->ng_, id, len);
    return 0;
  }
  st->data.append(reinterpret_cast<const char*>(data), len);
  st->reader.resume();
  return 0;
}

int Session::onClose(nghttp2_session*, int32_t id, uint32_t code, void* vself) {
  auto* self = static_cast<Session*>(vself);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = std::move(it->second);
  self->streams_.erase(it);
  st->closed = true;
  if (!st->ended && !st->failure) {
    if (st->bodyFailure) {
      st->failure = st->bodyFailure;
    } else if (code == NGHTTP2_REFUSED_STREAM && !st->headDone && self->noStreams_) {
      // Another connection to the same server would fare no better.
      st->failure = noStreams();
    } else if (code == NGHTTP2_REFUSED_STREAM && !st->headDone) {
      // Never processed: the resend rules may send it again on another connection.
      std::string text =
          self->goingAway_ && id > self->lastStreamId_
              ? std::string(kGoAwayPrefix) + std::to_string(self->lastStreamId_) + ")"
              : std::string(kRefused);
      st->failure = makeError(std::move(text), Error::Kind::nothingWritten);
    } else if (st->peerReset) {
      st->failure = makeError(std::string(kResetPrefix) + nghttp2_http2_strerror(code),
                              st->headDone ? Error::Kind::other : Error::Kind::readFailed);
    } else if (code == NGHTTP2_CANCEL) {
      // Reset here: its request or reply body was given up.
      st->failure = makeError(std::string(kCanceled));
    } else {
      // Reset here by the library, which found the reply invalid.
      std::string_view why = !st->invalid.empty() ? st->invalid : dataFault(*st, code);
      st->failure =
          invalidReply(why.empty() ? std::string(kStreamError) + nghttp2_http2_strerror(code)
                                   : std::string(why));
    }
  }
  st->reader.resume();
  st->pump.resume();
  if (--self->active_ == 0) self->becameIdle_ = true;
  return 0;
}

int Session::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* vself) {
  auto* self = static_cast<Session*>(vself);
  self->lastFrameType_ = hd->type;
  if (hd->type != NGHTTP2_DATA) return 0;
  auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(self->ng_, hd->stream_id));
  if (!st) return 0;
  st->inData = true;
  st->frameLength = hd->length;
  st->frameGot = 0;
  st->frameFlags = hd->flags;
  return 0;
}

int Session::onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int libError,
                            void* vself) {
  auto* self = static_cast<Session*>(vself);
  // A connection error: the GOAWAY that the library sends for it says what.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st =
      static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(self->ng_, frame->hd.stream_id));
  if (st) st->invalid = headersFault(*st, frame->hd.flags, libError);
  return 0;
}

int Session::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* vself) {
  auto* self = static_cast<Session*>(vself);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto* st = static_cast<H2Stream*>(
        nghttp2_session_get_stream_user_data(self->ng_, frame->hd.stream_id));
    if (st) st->sent = true;
  } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    // The library ends the connection for what the server did; its debug data says what.
    self->goAwayCode_ = frame->goaway.error_code;
    self->goAwayDebug_.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                              frame->goaway.opaque_data_len);
  }
  return 0;
}

void Session::allowsNoStreamsLocked(bool first) {
  noStreams_ = true;
  goingAway_ = true;  // takes no more; ends once its streams have
  for (auto it = streams_.begin(); it != streams_.end();) {
    H2Stream& st = *it->second;
    // A stream still queued would wait for a slot for ever. Those that went out before the
    // server's first SETTINGS did so on a limit the library assumed, and a server that allows
    // none does not take them; it should close the connection rather (RFC 9113, 6.5.2), so
    // waiting, even for a while, only holds the caller. Streams opened within a limit the
    // server had given go on.
    if (st.failure || (st.sent && !first)) {
      ++it;
      continue;
    }
    st.failure = noStreams();
    // Also takes a queued request out of the library's queue.
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    st.reader.resume();
    st.pump.resume();
    if (st.sent) {
      ++it;  // its close comes with the reset
      continue;
    }
    // A request that never went out has no close to come.
    st.closed = true;
    it = streams_.erase(it);
    if (--active_ == 0) becameIdle_ = true;
  }
  kickLocked();
}

std::string Session::whyEndedLocked() const {
  if (!goAwayCode_) return std::string(kSessionClosed);
  std::string why = codeWords(*goAwayCode_);
  std::string_view detail = goAwayDebug_;
  if (spokeHttp1_) {
    detail = kSpokeHttp1;
  } else if (*goAwayCode_ == NGHTTP2_FLOW_CONTROL_ERROR && lastFrameType_ == NGHTTP2_DATA) {
    detail = kBeyondConnectionWindow;
  }
  if (!detail.empty()) why += ": " + std::string(detail);
  return why;
}

ssize_t Session::readRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  if (st->noBody) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  size_t avail = st->out.size() - st->outTaken;
  if (st->holdBody || (avail == 0 && !st->outEnd)) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, avail);
  std::memcpy(buf, st->out.data() + st->outTaken, n);
  st->outTaken += n;
  if (st->outTaken == st->out.size()) {
    if (st->outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
    st->out.clear();
    st->outTaken = 0;
    st->pump.resume();
  }
  return static_cast<ssize_t>(n);
}

void Session::lostLocked(const Error& e, bool peerClosed) {
  dead_ = true;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (!st->ended && !st->failure)
      st->failure =
          makeError(e.text, st->headDone ? Error::Kind::other : kindBeforeReply(peerClosed));
    st->reader.resume();
    st->pump.resume();
  }
  streams_.clear();
  active_ = 0;
  if (std::exchange(countedIdle_, false)) --home_->idleSessions;
  writePending_ = true;
  writer_.resume();
  // An idle watcher would otherwise hold the ended session until its timer runs out.
  asio::post(ex_, [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->idleTimer_.cancel();
  });
}

void Session::report() {
  bool idle = false, gone = false;
  {
    std::lock_guard lock(mu_);
    if (dead_ && !reportedGone_) {
      reportedGone_ = true;
      gone = true;
    } else if (!dead_ && becameIdle_ && active_ == 0 && goingAway_) {
      // It takes no more streams: once its last one is done, it ends.
      terminateLocked();
    } else if (!dead_ && becameIdle_) {
      idle = active_ == 0;
    }
    becameIdle_ = false;
  }
  if (gone) home_->gone(*this);
  if (!idle) return;
  {
    std::lock_guard lock(mu_);
    if (dead_ || active_ != 0) return;
    if (!std::exchange(countedIdle_, true)) ++home_->idleSessions;
  }
  home_->idle(*this);
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    if (dead_ || active_ != 0) return;
    idleSince_ = std::chrono::steady_clock::now();
    watch = !std::exchange(idleWatched_, true);
  }
  if (watch) asio::co_spawn(ex_, watchIdle(shared_from_this()), asio::detached);
}

runtime::Task<void> Session::watchIdle([[maybe_unused]] std::shared_ptr<Session> self) {
  for (;;) {
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard lock(mu_);
      // Busy again: the next time it goes idle starts a watcher of its own.
      if (dead_ || active_ != 0) {
        idleWatched_ = false;
        co_return;
      }
      deadline = idleSince_ + home_->idleTimeout;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Under the same lock as the check: no stream is taken in between.
        idleWatched_ = false;
        terminateLocked();
        co_return;
      }
    }
    idleTimer_.expires_at(deadline);
    co_await idleTimer_.async_wait(kAwaitOp);
  }
}

runtime::Task<void> Session::readLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  Stream& s = conn_->stream;
  for (;;) {
    size_t n = co_await s.fill();
    if (n == 0) {
      {
        std::lock_guard lock(mu_);
        lostLocked(s.readError(), s.peerClosed());
      }
      report();
      break;
    }
    std::string_view in = s.buffered();
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      if (!std::exchange(firstBytesSeen_, true)) spokeHttp1_ = in.starts_with("HTTP/1.");
      ssize_t r =
          nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
      if (r < 0) {
        lostLocked(sessionFailed(nghttp2_strerror(static_cast<int>(r))), false);
        failed = true;
      }
      kickLocked();
    }
    s.consume(in.size());
    report();
    if (failed || dead_) break;
  }
}

runtime::Task<void> Session::writeLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  Stream& s = conn_->stream;
  std::string out;
  for (;;) {
    bool finished = false;
    {
      std::lock_guard lock(mu_);
      writePending_ = false;
      out.clear();
      while (!dead_ && out.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
          lostLocked(sessionFailed(nghttp2_strerror(static_cast<int>(n))), false);
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      finished = out.empty() &&
                 (dead_ || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)));
    }
    report();
    if (!out.empty()) {
      auto sent = co_await s.send(out);
      if (!sent) {
        {
          std::lock_guard lock(mu_);
          lostLocked(sent.error(), false);
        }
        report();
        break;
      }
      continue;
    }
    if (finished) break;
    co_await runtime::parkWith([this](runtime::Resumer r) {
      std::lock_guard lock(mu_);
      if (writePending_ || dead_) {
        r.resume();
      } else {
        writer_ = std::move(r);
      }
    });
  }
  {
    std::lock_guard lock(mu_);
    if (!dead_) lostLocked(sessionFailed(whyEndedLocked()), false);
  }
  report();
  // The reader's pending fill ends with the close.
  s.close();
}

void Session::releaseOutLocked(H2Stream& st) {
  if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(ng_, st.id);
  }
  kickLocked();
}

runtime::Task<void> Session::pumpBody([[maybe_unused]] std::shared_ptr<Session> self,
                                      std::shared_ptr<H2Stream> st, std::shared_ptr<Body> body,
                                      std::shared_ptr<BodyProbe> probe) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (st->closed || st->noBody) break;
    }
    Result<std::string_view> piece = std::string_view{};
    if (probe) {
      if (!co_await awaitProbe(*probe))
        piece = makeError(std::string(kReadOnClosedBody));
      else
        piece = probe->piece;
      probe.reset();
    } else {
      piece = co_await body->read();
    }
    bool done = false;
    {
      std::lock_guard lock(mu_);
      if (st->closed || st->noBody) {
        done = true;
      } else if (!piece) {
        // The body could not be read: the stream cannot be ended cleanly, so it is reset.
        st->bodyFailure = piece.error();
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        kickLocked();
        done = true;
      } else {
        if (piece->empty()) {
          st->outEnd = true;
          done = true;
        } else {
          st->out.append(*piece);
        }
        releaseOutLocked(*st);
      }
    }
    if (done) break;
    co_await waitFor(*st, &H2Stream::pump,
                     [](const H2Stream& s) { return s.out.empty() || s.closed || s.noBody; });
  }
  body->close();
}

runtime::Task<void> Session::continueAfter([[maybe_unused]] std::shared_ptr<Session> self,
                                           std::shared_ptr<H2Stream> st,
                                           std::chrono::milliseconds wait) {
  runtime::SteadyTimer t(co_await asio::this_coro::executor, wait);
  co_await t.async_wait(kAwaitOp);
  std::lock_guard lock(mu_);
  if (!st->holdBody || st->closed) co_return;
  // No go-ahead in time: the body goes anyway.
  st->holdBody = false;
  releaseOutLocked(*st);
}

namespace {

// A reply body on its stream.
class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<Session> s, std::shared_ptr<H2Stream> st)
      : session_(std::move(s)), stream_(std::move(st)) {}
  ~H2Body() override { close(); }
  runtime::Task<Result<std::string_view>> read() override {
    if (closed_) co_return makeError(std::string(kReadOnClosedBody));
    co_return co_await session_->readBody(*stream_, piece_);
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    session_->closeBody(*stream_);
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<H2Stream> stream_;
  std::string piece_;
  bool closed_ = false;
};

}  // namespace

runtime::Task<Result<std::string_view>> Session::readBody(H2Stream& st, std::string& piece) {
  co_await waitFor(st, &H2Stream::reader,
                   [](const H2Stream& s) { return !s.data.empty() || s.ended || s.closed; });
  std::lock_guard lock(mu_);
  piece.clear();
  if (st.canceled && st.data.empty() && !st.ended && !st.closed) {
    cancelLocked(st);
    co_return makeError(std::string(kCanceled));
  }
  if (!st.data.empty()) {
    piece.swap(st.data);
    // Taken by the reader: the backend may send as much again.
    nghttp2_session_consume(ng_, st.id, piece.size());
    if (nghttp2_session_want_write(ng_)) kickLocked();
    co_return std::string_view(piece);
  }
  if (st.ended) co_return std::string_view{};
  co_return makeError(st.failure ? st.failure->text : std::string(kReadOnClosedBody));
}

void Session::closeBody(H2Stream& st) {
  std::lock_guard lock(mu_);
  st.unread = true;
  if (!st.data.empty()) {
    // What came and was never read still holds the connection's window.
    nghttp2_session_consume(ng_, st.id, st.data.size());
    std::string().swap(st.data);
    kickLocked();
  }
  // Closed before its end: the rest is not wanted.
  cancelLocked(st);
}

void Session::cancelLocked(H2Stream& st) {
  st.unread = true;
  if (st.closed || dead_) return;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  kickLocked();
}

runtime::Task<void> Session::exchange(Exchange& x, const ClientSettings& s) {
  auto self = shared_from_this();
  std::vector<H2Field> fields = h2RequestFields(*x.head, x.scheme);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& f : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(f.name.data()),
                   reinterpret_cast<uint8_t*>(f.value.data()), f.name.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  auto st = std::make_shared<H2Stream>();
  st->headLimit = s.maxResponseHeaderBytes;
  st->headRequest = x.head->method == "HEAD";
  const bool hasBody = x.body != nullptr;
  st->holdBody = hasBody && x.expectContinue;
  std::optional<Error> failure;
  {
    std::lock_guard lock(mu_);
    int32_t id = -1;
    if (!dead_ && !noStreams_) {
      nghttp2_data_provider prd;
      prd.source.ptr = st.get();
      prd.read_callback = &Session::readRequestBody;
      id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr,
                                  st.get());
    }
    if (id >= 0) {
      // Client streams are numbered 1, 3, 5, ... in the order they go out.
      x.reusedConn = id > 1;
      st->id = id;
      streams_[id] = st;
      kickLocked();
    } else {
      // The session ended between the lease and now: the request never went out, on a
      // connection that carried others if any stream went before.
      x.reusedConn = nghttp2_session_get_next_stream_id(ng_) > 1;
      if (!dead_ && --active_ == 0) becameIdle_ = true;
      if (noStreams_ && !dead_)
        failure = noStreams();
      else
        failure = sessionFailed(dead_ ? kSessionClosed : std::string_view(nghttp2_strerror(id)),
                                Error::Kind::nothingWritten);
    }
  }
  if (failure) {
    report();
    if (x.body) x.body->close();
    x.reply = std::move(*failure);
    co_return;
  }
  if (hasBody) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pumpBody(self, st, x.body, x.probe), asio::detached);
    if (x.expectContinue)
      asio::co_spawn(ex, continueAfter(self, st, s.continueTimeout), asio::detached);
  }
  co_await waitFor(*st, &H2Stream::reader,
                   [](const H2Stream& t) { return t.headDone || t.closed; });
  ClientResponse resp;
  {
    std::lock_guard lock(mu_);
    if (!st->headDone && !st->closed && !st->failure) {
      // The caller went away: the stream goes too, and with it its body pump.
      cancelLocked(*st);
      x.reply = makeError(std::string(kCanceled));
      co_return;
    }
    if (!st->headDone) {
      x.reply = st->failure ? *st->failure : sessionFailed(kSessionClosed);
      co_return;
    }
    resp.status = st->status;
    resp.headers = std::move(st->fields);
  }
  std::unique_ptr<Body> body = std::make_unique<H2Body>(self, st);
  if (x.head->acceptGzip && resp.status != 204 && resp.status != 304 &&
      equalsIgnoreCase(resp.headers.first("Content-Encoding"), "gzip")) {
    resp.headers.erase("Content-Encoding");
    resp.headers.erase("Content-Length");
    body = std::make_unique<GunzipBody>(std::move(body));
  }
  resp.body = std::move(body);
  x.reply = std::move(resp);
}

std::shared_ptr<H2Session> makeH2Session(std::unique_ptr<BackendConn> conn,
                                         std::shared_ptr<H2SessionHome> home) {
  return std::make_shared<Session>(std::move(conn), std::move(home));
}

}  // namespace http

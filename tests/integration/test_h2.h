// Scripted HTTP/2 backends: TLS on a loopback port that picks "h2" by ALPN, and on each
// connection, on a thread of its own, either an nghttp2 server session with a few behaviours a
// test can switch on (a concurrency limit, GOAWAY after some streams, a stream reset in the
// middle of a body, a stream whose request body it reads only later), or raw frames that a
// test writes byte for byte, valid or not.
#pragma once

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <map>
#include <optional>

#include "tests/integration/test_tls.h"

namespace testing_h2 {

struct H2PeerOptions {
  uint32_t maxStreams = 100;
  // On the first connection (on every one with `goAwayOnEach`): once `goAwayAt` request
  // heads have arrived, GOAWAY naming `goAwayLast` as the last stream it processes; the
  // streams above it are never answered.
  int goAwayAt = 0;
  int32_t goAwayLast = 0;
  bool goAwayOnEach = false;
  // On the first connection, replies wait until this many requests are open on it at once;
  // with `answerFirst`, but for its first request.
  size_t holdUntilOpen = 0;
  bool answerFirst = false;
  // The reply head and a few bytes, then RST_STREAM.
  bool resetMidBody = false;
  // The request body of "/slow" is let in (its stream window given back) only after another
  // request on the connection was answered.
  bool slowPath = false;
  // A request head that announces a body with "expect: 100-continue" gets a 100 first.
  bool sendContinue = false;
  // The reply goes as soon as the request head is in, whatever body may follow.
  bool answerAtHead = false;
  // The reply body gzip-coded, with "content-encoding: gzip".
  bool gzipReply = false;
  // Before the reply head, this many "103" interim heads; in it, this many extra fields of
  // 100 bytes each; after its text, this many more bytes of body.
  int interimHeads = 0;
  size_t extraFields = 0;
  size_t replyPad = 0;
};

// What the peer saw of one request it answered.
struct SeenRequest {
  int connection = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, pseudo-headers first
  size_t bodyBytes = 0;
  std::string field(std::string_view name) const {
    for (auto& [n, v] : fields)
      if (n == name) return v;
    return "";
  }
};

class H2Peer {
 public:
  H2Peer(const testing_tls::Issued& id, H2PeerOptions o = {})
      : opt_(o),
        listener_(
            id, [](SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, &H2Peer::selectH2, nullptr); },
            [this](int fd, int index) { serve(fd, index); }) {}

  unsigned short port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }
  // Request body bytes received on every stream, whether or not the stream was answered.
  size_t bodyBytes() const { return bodyBytes_; }
  // Reply body bytes handed to the connection, on every stream.
  size_t replyBytes() const { return replyBytes_; }
  std::string url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port()) + std::string(path);
  }
  // The requests answered, in the order of their answers, by path.
  std::vector<std::pair<std::string, SeenRequest>> answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  struct Req {
    SeenRequest seen;
    bool complete = false;
    bool answered = false;
    std::string reply;
    size_t replySent = 0;
    size_t heldBack = 0;  // body bytes of "/slow" not let in yet
  };
  struct Conn {
    H2Peer* peer = nullptr;
    int index = 0;
    SSL* ssl = nullptr;
    nghttp2_session* ng = nullptr;
    std::map<int32_t, Req> reqs;
    int heads = 0;
    bool goneAway = false;
    bool otherAnswered = false;
  };

  static int selectH2(SSL*, const unsigned char** out, unsigned char* outlen,
                      const unsigned char* in, unsigned inlen, void*) {
    unsigned char* o = nullptr;
    if (nghttp2_select_next_protocol(&o, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
    *out = o;
    return SSL_TLSEXT_ERR_OK;
  }

  static ssize_t sendCb(nghttp2_session*, const uint8_t* data, size_t len, int, void* u) {
    auto* c = static_cast<Conn*>(u);
    int n = SSL_write(c->ssl, data, static_cast<int>(len));
    return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  static int headerCb(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* u) {
    auto* c = static_cast<Conn*>(u);
    c->reqs[f->hd.stream_id].seen.fields.emplace_back(
        std::string(reinterpret_cast<const char*>(name), nl),
        std::string(reinterpret_cast<const char*>(value), vl));
    return 0;
  }
  static int dataCb(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t*, size_t len, void* u) {
    auto* c = static_cast<Conn*>(u);
    Req& r = c->reqs[id];
    r.seen.bodyBytes += len;
    c->peer->bodyBytes_ += len;
    nghttp2_session_consume_connection(ng, len);
    if (c->peer->opt_.slowPath && r.seen.field(":path") == "/slow" && !c->otherAnswered)
      r.heldBack += len;
    else
      nghttp2_session_consume_stream(ng, id, len);
    return 0;
  }
  static int frameCb(nghttp2_session* ng, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<Conn*>(u);
    H2PeerOptions& o = c->peer->opt_;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      ++c->heads;
      Req& r = c->reqs[f->hd.stream_id];
      if (o.sendContinue && r.seen.field("expect") == "100-continue") {
        nghttp2_nv cont[] = {{(uint8_t*)":status", (uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_headers(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, nullptr, cont, 1, nullptr);
      }
      if (o.answerAtHead) r.complete = true;
      if (o.goAwayAt && (c->index == 0 || o.goAwayOnEach) && c->heads == o.goAwayAt &&
          !c->goneAway) {
        c->goneAway = true;
        nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, o.goAwayLast, NGHTTP2_NO_ERROR, nullptr, 0);
      }
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      c->reqs[f->hd.stream_id].complete = true;
    return 0;
  }
  static ssize_t replyCb(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source*, void* u) {
    auto* c = static_cast<Conn*>(u);
    Req& r = c->reqs[id];
    size_t n = std::min(len, r.reply.size() - r.replySent);
    std::memcpy(buf, r.reply.data() + r.replySent, n);
    r.replySent += n;
    c->peer->replyBytes_ += n;
    if (r.replySent == r.reply.size()) {
      if (c->peer->opt_.resetMidBody) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_rst_stream(c->ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      } else {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    return static_cast<ssize_t>(n);
  }

  static std::string gzip(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = (Bytef*)in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = (Bytef*)out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  // Answers what is complete and allowed; true when something was answered.
  bool answer(Conn& c) {
    size_t open = 0;
    for (auto& [id, r] : c.reqs) open += !r.answered;
    bool hold = c.index == 0 && open < opt_.holdUntilOpen;
    bool any = false;
    for (auto& [id, r] : c.reqs) {
      if (!r.complete || r.answered) continue;
      if (hold && !(opt_.answerFirst && id == 1)) continue;
      if (c.goneAway && id > opt_.goAwayLast) continue;
      r.answered = true;
      any = true;
      std::string path = r.seen.field(":path");
      r.reply = "h2 " + path + " " + std::to_string(r.seen.bodyBytes);
      r.reply.append(opt_.replyPad, 'p');
      if (opt_.gzipReply) r.reply = gzip(r.reply);
      std::string len = std::to_string(r.reply.size());
      for (int i = 0; i < opt_.interimHeads; ++i) {
        nghttp2_nv hint[] = {{(uint8_t*)":status", (uint8_t*)"103", 7, 3, NGHTTP2_NV_FLAG_NONE}};
        nghttp2_submit_headers(c.ng, NGHTTP2_FLAG_NONE, id, nullptr, hint, 1, nullptr);
      }
      std::vector<nghttp2_nv> nva = {
          {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)"content-length", (uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE}};
      if (opt_.gzipReply)
        nva.push_back(
            {(uint8_t*)"content-encoding", (uint8_t*)"gzip", 16, 4, NGHTTP2_NV_FLAG_NONE});
      // Never indexed: each field costs its full size on the wire and in the head.
      std::vector<std::string> extra;
      for (size_t i = 0; i < opt_.extraFields; ++i) extra.push_back("x-f" + std::to_string(i));
      static const std::string kValue(100, 'v');
      for (auto& n : extra)
        nva.push_back({(uint8_t*)n.data(), (uint8_t*)kValue.data(), n.size(), kValue.size(),
                       NGHTTP2_NV_FLAG_NO_INDEX});
      nghttp2_data_provider prd{};
      prd.read_callback = &H2Peer::replyCb;
      nghttp2_submit_response(c.ng, id, nva.data(), nva.size(), &prd);
      {
        std::lock_guard lock(mu_);
        r.seen.connection = c.index;
        answered_.emplace_back(path, r.seen);
      }
      if (path != "/slow" && !c.otherAnswered) {
        c.otherAnswered = true;
        for (auto& [sid, other] : c.reqs)
          if (other.heldBack) {
            nghttp2_session_consume_stream(c.ng, sid, other.heldBack);
            other.heldBack = 0;
          }
      }
    }
    return any;
  }

  void serve(int fd, int index) {
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      Conn c;
      c.peer = this;
      c.index = index;
      c.ssl = ssl;
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_send_callback(cbs, &H2Peer::sendCb);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Peer::headerCb);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Peer::dataCb);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Peer::frameCb);
      nghttp2_option* opt;
      nghttp2_option_new(&opt);
      nghttp2_option_set_no_auto_window_update(opt, 1);
      nghttp2_session_server_new2(&c.ng, cbs, &c, opt);
      nghttp2_option_del(opt);
      nghttp2_session_callbacks_del(cbs);
      nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt_.maxStreams}};
      nghttp2_submit_settings(c.ng, NGHTTP2_FLAG_NONE, iv, 1);
      nghttp2_session_send(c.ng);
      char buf[16384];
      for (;;) {
        if (!SSL_pending(ssl) && !listener_.waitReadable(fd, 10)) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(c.ng, reinterpret_cast<uint8_t*>(buf), n) < 0) break;
        answer(c);
        if (nghttp2_session_send(c.ng) != 0) break;
        if (!nghttp2_session_want_read(c.ng) && !nghttp2_session_want_write(c.ng)) break;
        // After GOAWAY, once every stream it kept is answered, the connection ends.
        bool pending = false;
        for (auto& [id, r] : c.reqs) pending |= id <= opt_.goAwayLast && !r.answered;
        if (c.goneAway && !pending) break;
      }
      nghttp2_session_del(c.ng);
      SSL_shutdown(ssl);
      // Unread bytes at close would make the kernel reset the connection, and the reset can
      // overtake replies still on their way: the client's last bytes are read and dropped.
      ::shutdown(fd, SHUT_WR);
      for (int i = 0; i < 20 && listener_.waitReadable(fd, 10); ++i)
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    SSL_free(ssl);
    ::close(fd);
  }

  H2PeerOptions opt_;
  std::atomic<size_t> bodyBytes_{0};
  std::atomic<size_t> replyBytes_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, SeenRequest>> answered_;
  testing_tls::TlsListener listener_;  // last: its threads end before the rest goes
};

// Raw frames, as a hostile backend writes them.
namespace frames {

enum Type : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8
};
enum Flag : uint8_t { kNone = 0, kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum Setting : uint16_t { kMaxConcurrentStreams = 3 };

inline std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  size_t n = payload.size();
  return std::string{char(n >> 16), char(n >> 8), char(n), char(type), char(flags)} + u32(stream) +
         std::string(payload);
}
inline std::string settingsFrame(std::vector<std::pair<uint16_t, uint32_t>> entries = {}) {
  std::string p;
  for (auto [id, v] : entries) p += std::string{char(id >> 8), char(id)} + u32(v);
  return frame(kSettings, kNone, 0, p);
}
// A header block of literal fields, never indexed (names and values under 127 bytes).
inline std::string block(std::vector<std::pair<std::string, std::string>> fields) {
  std::string b;
  for (auto& [n, v] : fields) b += std::string{'\x10', char(n.size())} + n + char(v.size()) + v;
  return b;
}
inline std::string headers(uint32_t stream, std::vector<std::pair<std::string, std::string>> f,
                           uint8_t flags = kNone) {
  return frame(kHeaders, flags | kEndHeaders, stream, block(std::move(f)));
}
inline std::string data(uint32_t stream, std::string_view bytes, uint8_t flags = kNone) {
  return frame(kData, flags, stream, bytes);
}

}  // namespace frames

struct RawFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// What the client said to a RawH2Peer in GOAWAY and RST_STREAM, on any connection.
class ClientSaid {
 public:
  // GOAWAY: its error code and debug data.
  std::vector<std::pair<uint32_t, std::string>> goAways() {
    std::lock_guard lock(mu_);
    return goAways_;
  }
  // RST_STREAM: the stream and the error code.
  std::vector<std::pair<uint32_t, uint32_t>> resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }
  void heard(const RawFrame& f) {
    auto be32 = [](std::string_view p) {
      return (uint32_t(uint8_t(p[0])) << 24) | (uint8_t(p[1]) << 16) | (uint8_t(p[2]) << 8) |
             uint8_t(p[3]);
    };
    std::lock_guard lock(mu_);
    if (f.type == frames::kGoAway && f.payload.size() >= 8)
      goAways_.emplace_back(be32(std::string_view(f.payload).substr(4)), f.payload.substr(8));
    if (f.type == frames::kRstStream && f.payload.size() == 4)
      resets_.emplace_back(f.stream, be32(f.payload));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::string>> goAways_;
  std::vector<std::pair<uint32_t, uint32_t>> resets_;
};

// One connection of a RawH2Peer, as its script sees it: the client's frames read one at a
// time (its SETTINGS acknowledged), and bytes written as given.
class RawH2Conn {
 public:
  RawH2Conn(SSL* ssl, int fd, testing_tls::TlsListener& l, ClientSaid& said)
      : ssl_(ssl), fd_(fd), listener_(l), said_(said) {}

  void send(std::string_view bytes) {
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // The client's next frame (its preface skipped), or nothing once it closed or the listener
  // stops.
  std::optional<RawFrame> read() {
    for (;;) {
      if (!prefaceRead_ && in_.size() >= kPreface.size()) {
        in_.erase(0, kPreface.size());
        prefaceRead_ = true;
      }
      if (prefaceRead_ && in_.size() >= 9) {
        size_t n = (uint8_t(in_[0]) << 16) | (uint8_t(in_[1]) << 8) | uint8_t(in_[2]);
        if (in_.size() >= 9 + n) {
          RawFrame f{uint8_t(in_[3]), uint8_t(in_[4]),
                     ((uint8_t(in_[5]) & 0x7fu) << 24) | (uint8_t(in_[6]) << 16) |
                         (uint8_t(in_[7]) << 8) | uint8_t(in_[8]),
                     in_.substr(9, n)};
          in_.erase(0, 9 + n);
          if (f.type == frames::kSettings && !(f.flags & frames::kAck))
            send(frames::frame(frames::kSettings, frames::kAck, 0, ""));
          said_.heard(f);
          return f;
        }
      }
      char buf[16384];
      if (!SSL_pending(ssl_) && !listener_.waitReadable(fd_)) return std::nullopt;
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads up to the client's next request head; its stream, or 0 when none came.
  uint32_t nextRequest() {
    while (auto f = read())
      if (f->type == frames::kHeaders) return f->stream;
    return 0;
  }

 private:
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  SSL* ssl_;
  int fd_;
  testing_tls::TlsListener& listener_;
  ClientSaid& said_;
  std::string in_;
  bool prefaceRead_ = false;
};

// A backend that runs `script` on each connection (`index` counts them from 0) and then reads
// what the client still sends until it closes.
class RawH2Peer {
 public:
  using Script = std::function<void(RawH2Conn&, int index)>;
  RawH2Peer(const testing_tls::Issued& id, Script script)
      : script_(std::move(script)),
        listener_(
            id,
            [](SSL_CTX* ctx) {
              SSL_CTX_set_alpn_select_cb(
                  ctx,
                  [](SSL*, const unsigned char** out, unsigned char* outlen,
                     const unsigned char* in, unsigned inlen, void*) {
                    unsigned char* o = nullptr;
                    if (nghttp2_select_next_protocol(&o, outlen, in, inlen) != 1)
                      return SSL_TLSEXT_ERR_NOACK;
                    *out = o;
                    return SSL_TLSEXT_ERR_OK;
                  },
                  nullptr);
            },
            [this](int fd, int index) { serve(fd, index); }) {}

  unsigned short port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }
  std::string url(std::string_view path) const {
    return "https://localhost:" + std::to_string(port()) + std::string(path);
  }
  ClientSaid& said() { return said_; }

 private:
  void serve(int fd, int index) {
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      RawH2Conn c(ssl, fd, listener_, said_);
      script_(c, index);
      while (c.read()) {
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  Script script_;
  ClientSaid said_;
  testing_tls::TlsListener listener_;  // last: its threads end before the rest goes
};

}  // namespace testing_h2

// A scripted HTTP/2 backend: TLS on a loopback port that picks "h2" by ALPN, an nghttp2 server
// session per connection on a thread of its own, and a few behaviours a test can switch on
// (a concurrency limit, GOAWAY after some streams, a stream reset in the middle of a body, a
// stream whose request body it reads only later).
#pragma once

#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <map>

#include "tests/integration/test_tls.h"

namespace testing_h2 {

struct H2PeerOptions {
  uint32_t maxStreams = 100;
  // On the first connection only: once `goAwayAt` request heads have arrived, GOAWAY naming
  // `goAwayLast` as the last stream it processes; the streams above it are never answered.
  int goAwayAt = 0;
  int32_t goAwayLast = 0;
  // Replies wait until this many requests are open on the connection at once.
  size_t holdUntilOpen = 0;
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
  static int dataCb(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t*, size_t len,
                    void* u) {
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
      if (o.goAwayAt && c->index == 0 && c->heads == o.goAwayAt && !c->goneAway) {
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
    if (open < opt_.holdUntilOpen) return false;
    bool any = false;
    for (auto& [id, r] : c.reqs) {
      if (!r.complete || r.answered) continue;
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
        nva.push_back({(uint8_t*)"content-encoding", (uint8_t*)"gzip", 16, 4, NGHTTP2_NV_FLAG_NONE});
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

}  // namespace testing_h2

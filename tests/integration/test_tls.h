// TLS fixtures made at test time: a private CA and server certificates signed by it (names,
// addresses and validity chosen per test), and a blocking TLS peer on a loopback port that
// runs one behaviour per accepted connection on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_tls {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

struct Issued {
  CertPtr cert{nullptr, &X509_free};
  KeyPtr key{nullptr, &EVP_PKEY_free};
};

// Validity relative to now, in seconds.
struct Validity {
  long from = -3600;
  long to = 24 * 3600;
};

inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed. `san` in OpenSSL's notation ("DNS:a.example,IP:127.0.0.1").
inline Issued issue(const std::string& cn, const std::string& san, const Issued* issuer, bool ca,
                    Validity v = {}) {
  Issued out;
  out.key = newKey();
  out.cert = CertPtr(X509_new(), &X509_free);
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), v.from);
  X509_gmtime_adj(X509_getm_notAfter(c), v.to);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  X509* signer = issuer ? issuer->cert.get() : c;
  if (ca) {
    addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c, signer, NID_basic_constraints, "CA:FALSE");
    if (!san.empty()) addExt(c, signer, NID_subject_alt_name, san);
  }
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// A CA written to a PEM file that lives as long as the object.
struct TestCa {
  Issued ca = issue("fanout test CA", "", nullptr, true);
  std::string file;

  TestCa() {
    char path[] = "/tmp/fanout-test-ca-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, ca.cert.get());
    fclose(f);
    file = path;
  }
  ~TestCa() { std::remove(file.c_str()); }

  Issued leaf(const std::string& san, Validity v = {}) const {
    return issue("fanout test server", san, &ca, false, v);
  }
};

// A TLS server's listening side on a loopback port: the context with `id`'s certificate (and
// whatever `configure` adds), and an accept thread that runs `serve(fd, index)` for each
// connection on a thread of its own. Declared last in its owner, it is destroyed first and
// joins every thread before the owner's state goes.
class TlsListener {
 public:
  using Serve = std::function<void(int fd, int index)>;
  TlsListener(const Issued& id, const std::function<void(SSL_CTX*)>& configure, Serve serve)
      : serve_(std::move(serve)) {
    // The peer's writes to a client that has gone must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    configure(ctx_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TlsListener() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  unsigned short port() const { return port_; }
  int connections() const { return connections_; }
  SSL_CTX* context() const { return ctx_; }
  bool stopping() const { return stop_; }
  // Waits until `fd` is readable; false once the listener stops.
  bool waitReadable(int fd, int ms = 50) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) > 0) return true;
    }
    return false;
  }

 private:
  void acceptLoop() {
    while (waitReadable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int index = connections_++;
      conns_.emplace_back([this, c, index] { serve_(c, index); });
    }
  }

  Serve serve_;
  SSL_CTX* ctx_;
  int fd_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// What the peer does with each accepted connection.
enum class PeerMode {
  serve,            // handshake, then answer each request head with a small reply
  silent,           // accept and never answer
  closeAfterHello,  // read the client's first flight, then close
  alertAfterReply,  // serve one request, its reply and the close alert in one TCP segment,
                    // then keep the connection open until the client speaks or closes
  cutAfterReply,    // serve one request, then close the TCP connection with no close alert,
                    // the reply's record and the FIN in one TCP segment
  tunnel            // an HTTPS proxy: handshake, answer the first request head (a CONNECT)
                    // with the reply, and if that is a 200 relay the session's bytes to the
                    // relay port and back
};

class TlsPeer {
 public:
  static constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

  static constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

  // `reply` answers every request head, on a connection kept open.
  TlsPeer(const Issued& id, PeerMode mode, std::string reply = std::string(kHello),
          unsigned short relayPort = 0)
      : mode_(mode),
        reply_(std::move(reply)),
        relayPort_(relayPort),
        listener_(
            id,
            [this](SSL_CTX* ctx) {
              SSL_CTX_set_tlsext_servername_callback(ctx, &TlsPeer::onServerName);
              SSL_CTX_set_tlsext_servername_arg(ctx, this);
            },
            [this](int fd, int) { serveOne(fd); }) {}

  // Speaks no version above `v` (before any client connects); old versions are refused at
  // OpenSSL's default security level, so this lowers it to none.
  void offerAtMost(int v) {
    SSL_CTX_set_security_level(listener_.context(), 0);
    SSL_CTX_set_max_proto_version(listener_.context(), v);
  }

  unsigned short port() const { return listener_.port(); }
  int handshakes() const { return handshakes_; }
  int connections() const { return listener_.connections(); }
  // The request heads received, in order.
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // The server names the clients sent, one entry per handshake ("" for none).
  std::vector<std::string> serverNames() {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Whether each completed handshake resumed an earlier session, in order. The peer keeps
  // OpenSSL's default server session cache and issues tickets.
  std::vector<bool> resumed() {
    std::lock_guard lock(mu_);
    return resumed_;
  }
  // The protocol version of each completed handshake, in order.
  std::vector<int> versions() {
    std::lock_guard lock(mu_);
    return versions_;
  }

 private:
  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsPeer*>(arg);
    const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu_);
    self->names_.push_back(n ? n : "");
    return SSL_TLSEXT_ERR_OK;
  }

  bool waitReadable(int fd) { return listener_.waitReadable(fd); }

  void serveOne(int c) {
    if (mode_ == PeerMode::silent) {
      // Until the listener stops.
      while (waitReadable(c)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (mode_ == PeerMode::closeAfterHello) {
      char buf[4096];
      if (waitReadable(c)) {
        // The whole first flight, so that the close is a FIN and not a reset.
        while (::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    } else {
      serveTls(c);
    }
    ::close(c);
  }

  void serveTls(int c) {
    SSL* ssl = SSL_new(listener_.context());
    SSL_set_fd(ssl, c);
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      {
        std::lock_guard lock(mu_);
        resumed_.push_back(SSL_session_reused(ssl) == 1);
        versions_.push_back(SSL_version(ssl));
      }
      std::string in;
      char buf[4096];
      for (;;) {
        // Waits in poll, not in SSL_read, so that the peer's end is not held up by a client
        // that keeps its connection open.
        if (!SSL_pending(ssl) && !waitReadable(c)) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          {
            std::lock_guard lock(mu_);
            heads_.push_back(in.substr(0, end + 4));
          }
          in.erase(0, end + 4);
          if (mode_ == PeerMode::tunnel) {
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            if (reply_.starts_with("HTTP/1.1 200 ")) {
              relay(ssl, c);
            } else {
              waitReadable(c);
            }
            SSL_free(ssl);
            return;
          }
          if (mode_ == PeerMode::alertAfterReply) {
            // Corked, the reply's record and the alert leave together.
            int on = 1, off = 0;
            setsockopt(c, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            SSL_shutdown(ssl);
            setsockopt(c, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            waitReadable(c);
            SSL_free(ssl);
            return;
          }
          if (mode_ == PeerMode::cutAfterReply) {
            // Corked until the close, which sends the record and the FIN together: the
            // client has the end as soon as it has the reply.
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            SSL_free(ssl);
            return;
          }
          SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  // Carries the bytes of the session on `c` to a new connection to the relay port, and the
  // other way, until either side ends.
  void relay(SSL* ssl, int c) {
    int b = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(relayPort_);
    if (::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(b);
      return;
    }
    char buf[16384];
    while (!listener_.stopping()) {
      pollfd p[2] = {{c, POLLIN, 0}, {b, POLLIN, 0}};
      bool pending = SSL_pending(ssl) > 0;
      if (!pending && ::poll(p, 2, 50) <= 0) continue;
      if (pending || p[0].revents) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || ::send(b, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(b, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
      }
    }
    ::close(b);
  }

  PeerMode mode_;
  std::string reply_;
  unsigned short relayPort_;
  std::vector<std::string> heads_;
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<bool> resumed_;
  std::vector<int> versions_;
  TlsListener listener_;  // last: its threads end before the rest goes
};

}  // namespace testing_tls

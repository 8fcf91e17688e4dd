// A scripted TCP peer for integration tests: listens on 127.0.0.1 with an ephemeral port,
// runs a script for each accepted connection on a thread of its own, records the exact bytes
// every connection received and counts the connections. A script reads requests, answers
// with raw bytes, and may close, reset or stall the connection.
//
// Blocking sockets with poll() deadlines keep the peer independent of the code under test:
// no read waits longer than the peer's read limit, and the destructor wakes and joins
// every thread, so a broken client can fail a test but never hang it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_peer {

using namespace std::chrono_literals;

class ScriptedPeer;

// One accepted connection as a script sees it.
class PeerConn {
 public:
  PeerConn(ScriptedPeer& peer, int fd, size_t index) : peer_(peer), fd_(fd), index_(index) {}

  size_t index() const { return index_; }
  // The client's end of the connection, "127.0.0.1:port" (while the connection is open).
  std::string clientHostPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  // Reads one whole request (head, then a body framed by Content-Length or chunked coding)
  // and returns its raw bytes; empty when the connection ended or the read limit passed.
  std::string readRequest();
  // Reads until `marker` has arrived in the bytes not yet handed out; false on end or limit.
  bool readUntil(std::string_view marker);
  // Waits for the client to close its side; true when it did within the limit.
  bool waitForEof(std::chrono::milliseconds limit);
  // True when the client has closed its side already (non-blocking look).
  bool eofSeen();

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // An orderly close (FIN).
  void close() { ::shutdown(fd_, SHUT_RDWR); }
  // An abortive close (RST): unread data or a zero linger time makes the kernel reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Keeps the connection open, sending nothing, until the peer shuts down or `limit` passes.
  void stall(std::chrono::milliseconds limit);
  // Acts as a proxy's tunnel: connects to 127.0.0.1:`port` and copies bytes both ways until
  // either side closes. What was received before is taken as meant for the proxy itself.
  void relay(uint16_t port);

 private:
  friend class ScriptedPeer;
  // Reads more bytes into pending_; false on end, error or limit.
  bool fill(std::chrono::milliseconds limit);

  ScriptedPeer& peer_;
  int fd_;
  size_t index_;
  std::string pending_;  // received, not yet handed out by readRequest/readUntil
  bool eof_ = false;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn&)>;
  // How long one read of a script waits for the client.
  static constexpr std::chrono::milliseconds kReadLimit{5000};

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedPeer() { stop(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/api") const {
    return "http://" + hostPort() + std::string(path);
  }

  size_t accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // The bytes each connection has received so far, in the order of acceptance.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& c : conns_) out.push_back(c->received);
    return out;
  }
  // All requests' bytes of all connections, one after another.
  std::string allReceived() {
    std::string s;
    for (auto& r : received()) s += r;
    return s;
  }
  bool waitForAccepted(size_t n, std::chrono::milliseconds limit = kReadLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return conns_.size() >= n || stopping_; }) &&
           conns_.size() >= n;
  }
  // Connections whose script has finished.
  size_t finished() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& c : conns_) n += c->done ? 1 : 0;
    return n;
  }
  bool stopping() const { return stopping_; }

  // Stops accepting, wakes every script and joins all threads.
  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) threads.push_back(std::move(c->thread));
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  friend class PeerConn;
  struct Conn {
    std::string received;
    std::thread thread;
    bool done = false;
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      size_t index = conns_.size();
      auto c = std::make_unique<Conn>();
      Conn* raw = c.get();
      conns_.push_back(std::move(c));
      raw->thread = std::thread([this, fd, index, raw] {
        PeerConn pc(*this, fd, index);
        script_(pc);
        if (pc.fd_ >= 0) ::close(pc.fd_);
        std::lock_guard l(mu_);
        raw->done = true;
        cv_.notify_all();
      });
      cv_.notify_all();
    }
  }

  void record(size_t index, std::string_view bytes) {
    std::lock_guard lock(mu_);
    conns_[index]->received.append(bytes);
  }

  Script script_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> stopping_{false};
};

// A short poll step, so that a stopping peer is noticed quickly.
inline constexpr std::chrono::milliseconds kPollStep{20};

inline bool PeerConn::fill(std::chrono::milliseconds limit) {
  if (eof_ || fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!peer_.stopping()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) {
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      peer_.record(index_, std::string_view(buf, static_cast<size_t>(n)));
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

inline bool PeerConn::readUntil(std::string_view marker) {
  while (pending_.find(marker) == std::string::npos)
    if (!fill(ScriptedPeer::kReadLimit)) return false;
  return true;
}

inline std::string PeerConn::readRequest() {
  if (!readUntil("\r\n\r\n")) return {};
  size_t headEnd = pending_.find("\r\n\r\n") + 4;
  std::string head = pending_.substr(0, headEnd);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t end = headEnd;
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // Chunk sizes, data and the empty trailer section.
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = pending_.find("\r\n", end)) == std::string::npos)
        if (!fill(ScriptedPeer::kReadLimit)) return {};
      size_t size = std::stoul(pending_.substr(end, lineEnd - end), nullptr, 16);
      end = lineEnd + 2 + size + 2;
      while (pending_.size() < end)
        if (!fill(ScriptedPeer::kReadLimit)) return {};
      if (size == 0) break;
    }
  } else if (size_t p = lower.find("\r\ncontent-length: "); p != std::string::npos) {
    end += std::stoul(head.substr(p + 18));
    while (pending_.size() < end)
      if (!fill(ScriptedPeer::kReadLimit)) return {};
  }
  std::string req = pending_.substr(0, end);
  pending_.erase(0, end);
  return req;
}

inline bool PeerConn::waitForEof(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (!fill(left) && !eof_) return false;
  }
  return true;
}

inline bool PeerConn::eofSeen() {
  if (eof_) return true;
  fill(0ms);
  return eof_;
}

inline void PeerConn::stall(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!peer_.stopping() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPollStep);
}

inline void PeerConn::relay(uint16_t port) {
  pending_.clear();
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    bool open = true;
    while (open && !peer_.stopping()) {
      if (::poll(p, 2, static_cast<int>(kPollStep.count())) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
          open = false;
      }
    }
  }
  ::close(up);
}

}  // namespace testing_peer

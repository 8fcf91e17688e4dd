// A blocking loopback client for exact-bytes tests: sends raw bytes, reads raw replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Owns one socket. Bytes that arrive beyond a reply wait in buffer_ for the next readReply;
// readUntilClose and closedByPeer read the socket itself and don't look there.
class RawClient {
 public:
  // A colon in the address selects IPv6. A failed connect doesn't throw; callers learn of it from
  // connected().
  explicit RawClient(uint16_t port, const char* addr = "127.0.0.1") {
    bool v6 = std::string_view(addr).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &sa.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      inet_pton(AF_INET, addr, &sa.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take just a part, so the rest goes round again. With MSG_NOSIGNAL a closed
      // peer gives false here instead of a SIGPIPE that would by default end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string readUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    // One deadline for the whole call: a peer that trickles bytes can't extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(out, deadline)) {
    }
    return out;
  }

  // Reads one complete reply (head plus a body framed by Content-Length or chunked coding,
  // or a head alone when `headOnly`); returns it raw.
  std::string readReply(bool headOnly = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t bodyStart = end + 4;
        std::string head = buffer_.substr(0, bodyStart);
        size_t total = std::string::npos;
        // 1xx replies have no body. A reply with neither framing header leaves total unset, so
        // reading goes on until close or timeout and returns what came.
        if (headOnly || head.starts_with("HTTP/1.1 1")) {
          total = bodyStart;
        } else if (auto cl = header(head, "Content-Length"); !cl.empty()) {
          total = bodyStart + std::stoul(cl);
        } else if (header(head, "Transfer-Encoding") == "chunked") {
          // The search starts two bytes early, so the line break that ends the head can serve as
          // the one before the zero chunk when the body is empty. The pattern is 7 bytes long.
          size_t last = buffer_.find("\r\n0\r\n\r\n", bodyStart - 2);
          if (last != std::string::npos) total = last + 7;
        }
        if (total != std::string::npos && buffer_.size() >= total) {
          std::string reply = buffer_.substr(0, total);
          buffer_.erase(0, total);
          return reply;
        }
      }
      // Close, error and timeout look alike here: the caller gets the unfinished bytes, perhaps
      // none.
      if (!readSome(buffer_, deadline)) {
        std::string rest = std::move(buffer_);
        buffer_.clear();
        return rest;
      }
    }
  }

  // True when the peer closed the connection (reads end) within `timeout`.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string sink;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (::poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as closed as well; data still arriving is thrown away and the wait goes on.
      if (n <= 0) return true;
    }
    return false;
  }

  // The leading line break keeps `Length` from matching inside `Content-Length`. Case and the
  // single space must match exactly; a missing field gives an empty string.
  static std::string header(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t p = head.find(key);
    if (p == std::string_view::npos) return {};
    p += key.size();
    return std::string(head.substr(p, head.find("\r\n", p) - p));
  }

  int fd() const { return fd_; }

 private:
  bool readSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace testing_support

// One connection to a backend (or proxy) with its read buffer, as kept by the pool.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class BackendConn {
 public:
  BackendConn(boost::asio::ip::tcp::socket s, std::string key)
      : socket(std::move(s)), key(std::move(key)) {}

  boost::asio::ip::tcp::socket socket;
  std::string key;     // pool key: scheme, host, port (and proxy)
  bool reused = false; // has carried an earlier request
  std::chrono::steady_clock::time_point idleSince;

  // Received bytes not consumed yet.
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at most `want` more bytes at the end of the buffer.
  char* prepare(size_t want) {
    if (buf_.size() - end_ < want) {
      if (begin_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
        end_ -= begin_;
        begin_ = 0;
      }
      if (buf_.size() - end_ < want) buf_.resize(end_ + want);
    }
    return buf_.data() + end_;
  }
  void commit(size_t n) { end_ += n; }
  // Drops the buffer's memory while the connection waits idle.
  void shrink() {
    if (begin_ == end_) {
      buf_.clear();
      buf_.shrink_to_fit();
      begin_ = end_ = 0;
    }
  }

 private:
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace http

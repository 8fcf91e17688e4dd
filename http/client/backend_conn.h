// One connection to a backend (or proxy) with its read buffer, as kept by the pool.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "http/conn/read_buffer.h"

namespace http {

class BackendConn {
 public:
  BackendConn(boost::asio::ip::tcp::socket s, std::string key)
      : socket(std::move(s)), key(std::move(key)) {}

  boost::asio::ip::tcp::socket socket;
  std::string key;     // pool key: scheme, host, port (and proxy)
  bool reused = false; // has carried an earlier request
  std::chrono::steady_clock::time_point idleSince;  // when it was last given back to the pool

  // Has waited in the pool (or been handed on by it) since it was opened: the backend may
  // have spoken or closed meanwhile.
  bool waited() const { return idleSince != std::chrono::steady_clock::time_point{}; }

  // Received bytes not consumed yet.
  std::string_view buffered() const { return buf_.data(); }
  void consume(size_t n) { buf_.consume(n); }
  // Room for at least `want` more bytes at the end of the buffer.
  char* prepare(size_t want) { return buf_.prepare(want); }
  // How much prepare() made room for.
  size_t room() const { return buf_.room(); }
  void commit(size_t n) { buf_.commit(n); }
  // Drops the buffer's memory while the connection waits idle.
  void shrink() { buf_.releaseIfEmpty(); }

 private:
  ReadBuffer buf_;
};

}  // namespace http

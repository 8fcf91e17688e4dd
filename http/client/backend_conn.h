// One connection to a backend (or proxy), as kept by the pool: its stream and what the pool
// knows of it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "http/conn/stream.h"

namespace http {

class BackendConn {
 public:
  BackendConn(Stream s, std::string key) : stream(std::move(s)), key(std::move(key)) {}

  Stream stream;
  std::string key;     // pool key: scheme, host, port (and proxy)
  bool reused = false; // has carried an earlier request
  std::chrono::steady_clock::time_point idleSince;  // when it was last given back to the pool

  // Has waited in the pool (or been handed on by it) since it was opened: the backend may
  // have spoken or closed meanwhile.
  bool waited() const { return idleSince != std::chrono::steady_clock::time_point{}; }
};

}  // namespace http

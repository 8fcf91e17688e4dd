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
  // A request head up to this size leaves its storage to the next one.
  static constexpr size_t kKeptHeadBytes = 1024;

  BackendConn(Stream s, std::string key) : stream(std::move(s)), key(std::move(key)) {}

  Stream stream;
  std::string key;                                  // pool key: scheme, host, port (and proxy)
  bool reused = false;                              // has carried an earlier request
  std::chrono::steady_clock::time_point idleSince;  // when it was last given back to the pool
  // Has rested in the pool's idle list since its last reply was read: the event loop then
  // no longer knows what the backend did meanwhile (spoke, or closed). One handed straight
  // from a reply's end to a waiting request, or fresh from its dial, has not.
  bool rested = false;
  // The head of the request under way, in storage kept from one request to the next.
  std::string requestHead;

  // Gives the head's storage back when a large head made it grow, keeps it otherwise.
  void doneWithHead() {
    if (requestHead.capacity() > kKeptHeadBytes) {
      std::string().swap(requestHead);
    } else {
      requestHead.clear();
    }
  }
};

}  // namespace http

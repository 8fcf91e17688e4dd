// What one request through the client may take (the reply-head budget, the waits of the
// request writer, how a new connection is dialled), and the limits of the pool it goes
// through.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/client/dialer.h"

namespace http {

struct ClientSettings {
  size_t maxResponseHeaderBytes = 10485760;
  // How long a request with "Expect: 100-continue" waits for the go-ahead.
  std::chrono::milliseconds continueTimeout{1000};
  // How long a GET-like request waits for the first byte of a body stream before it is
  // sent chunked anyway.
  std::chrono::milliseconds bodyProbeTimeout{200};
  DialSettings dial;

  // The settings of every client that is given none.
  static const ClientSettings& defaults() {
    static const ClientSettings s;
    return s;
  }
};

// Limits of the shared connection pool: idle connections (HTTP/2 sessions among them) kept per
// key and in all, each for a limited time.
struct PoolSettings {
  size_t maxIdlePerKey = 2;
  size_t maxIdle = 100;
  std::chrono::milliseconds idleTimeout{90000};
};

}  // namespace http

// What one request through the client may take: the reply-head budget, the waits of the
// request writer, and how a new connection is dialled.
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

}  // namespace http

// A tunnel through an HTTP proxy: "CONNECT host:port", and the proxy's answer. What follows
// on the stream is the backend's own bytes (the TLS handshake of an HTTPS request).
#pragma once

#include <chrono>
#include <string>

#include "http/conn/stream.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// Asks the proxy on `s` for a tunnel to `authority` ("host:port", IPv6 in brackets), with
// "Proxy-Authorization: `authorization`" unless that is empty, and waits at most `limit` for
// the reply head. A reply other than 2xx fails with the proxy's status line, as in "proxy
// refused CONNECT to backend1:443: 407 Proxy Authentication Required".
runtime::Task<Result<void>> connectTunnel(Stream& s, const std::string& authority,
                                          const std::string& authorization,
                                          std::chrono::steady_clock::duration limit);

}  // namespace http

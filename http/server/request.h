// The request as the server hands it to a handler.
#pragma once

#include <memory>
#include <string>

#include "http/body.h"
#include "http/message/headers.h"

namespace http {

struct Request {
  std::string method;
  std::string target;  // as sent
  int major = 1;
  int minor = 1;
  std::string path;  // escaped, as spelled
  std::string rawQuery;
  std::string host;
  HeaderMap headers;       // canonical names; no Host or Transfer-Encoding
  std::string remoteAddr;  // "host:port", IPv6 in brackets
  // The body stream, or nullptr for a request that declared no body (the empty-body
  // marker). Shared, so that readers still running when the handler returns stay valid.
  std::shared_ptr<Body> body;

  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

}  // namespace http

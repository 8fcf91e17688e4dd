// The reply that the client hands out: its status and fields, and its body as a stream.
#pragma once

#include <memory>

#include "http/body.h"
#include "http/message/headers.h"

namespace http {

struct ClientResponse {
  int status = 0;
  HeaderMap headers;
  std::unique_ptr<Body> body;  // read to the end, then closed, gives the connection back
};

}  // namespace http

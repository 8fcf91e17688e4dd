// One request as a round trip hands it to what carries it, an HTTP/1 connection of its own or
// a stream of a shared HTTP/2 session, and what came of it: both sides take the same request
// and fill the same outcome, which the resend rules then read.
#pragma once

#include <memory>
#include <string_view>

#include "http/body.h"
#include "http/client/client_response.h"
#include "http/client/request_writer.h"
#include "http/error.h"
#include "http/message/request_head.h"

namespace http {

struct Exchange {
  const OutgoingHead* head = nullptr;
  std::string_view scheme;           // of the URL (HTTP/2 sends it)
  std::shared_ptr<Body> body;        // nullptr: none; closed when the exchange is done with it
  std::shared_ptr<BodyProbe> probe;  // the body's first piece, when it was probed
  bool expectContinue = false;       // the body waits for a 100 (or a little time)

  // The reply, its body on the connection or stream. The failure is the cause alone; its kind
  // tells the resend rules whether the backend may have seen the request.
  Result<ClientResponse> reply = makeError("");
  // The request went after others on its connection. On HTTP/2 that is the order in which
  // streams went out, not the one in which they were leased, which requests on other threads
  // need not submit in.
  bool reusedConn = false;
};

}  // namespace http

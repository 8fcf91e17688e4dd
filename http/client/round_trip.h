// One request and its reply head on one connection: the connection taken from the pool (or
// dialled), the head and body written, the reply head read, the reply body handed out.
#pragma once

#include <memory>
#include <string>

#include "http/body.h"
#include "http/client/client_response.h"
#include "http/client/client_settings.h"
#include "http/client/route.h"
#include "http/client/transport.h"
#include "http/message/headers.h"
#include "http/message/request_head.h"
#include "runtime/task.h"

namespace http {

// One hop of a request: what goes on the wire, as the redirects so far have made it.
struct Hop {
  std::string method;
  Url url;
  // The request's own fields, never changed: what a hop changes is said by the members
  // below and applied as the head is written.
  const HeaderMap* headers = nullptr;
  const OutgoingFields* fields = nullptr;  // what the heads need of `headers`; never null
  std::shared_ptr<Body> body;              // nullptr: none
  std::string referer;                     // set when a redirect gives one
  bool dropCredentials = false;            // a hop has left the host and its subdomains
  bool acceptGzip = false;                 // the client asks for gzip and decodes it itself
};

// Sends the hop along its route and reads the reply head. A request without a body that
// failed on a reused connection (the backend may have closed it meanwhile) goes out once
// more, and only once. The failure is the cause alone. The hop's body is closed when done.
runtime::Task<Result<ClientResponse>> roundTrip(Transport& transport,
                                                const ClientSettings& settings, const Route& route,
                                                Hop& hop);

}  // namespace http

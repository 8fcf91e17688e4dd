// Following redirects: which replies send the request on, where, and how the next hop
// differs from the one before (method, body, credentials, Referer); the limit on hops.
#pragma once

#include <optional>
#include <string>

#include "http/client/client_response.h"
#include "http/client/round_trip.h"
#include "http/message/url.h"
#include "runtime/task.h"

namespace http {

// The most requests one send makes: the first and nine redirected ones.
inline constexpr int kMaxRequests = 10;

// Where a reply sends the request on, or nullopt when the reply is the outcome. Fails with
// the cause alone when its Location does not parse. `hadBody`: the request was sent with a
// body, which a 307 or 308 would have to resend.
Result<std::optional<Url>> redirectTarget(const ClientResponse& resp, const Url& from,
                                          bool hadBody);

// The cause of the failure once kMaxRequests requests have been made.
std::string redirectLimitText();

// The hop after `from` to `next`, sent on by a reply with `status`.
Hop nextHop(Hop from, Url next, int status);

// Reads and drops a small redirect body so that its connection can serve again; closes it.
runtime::Task<void> drainRedirectBody(ClientResponse& r);

}  // namespace http

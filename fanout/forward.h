// One forward: the caller's request sent to one backend, ending in exactly one result line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client/client.h"
#include "http/client/held_body.h"
#include "http/server/request.h"
#include "runtime/bounded_queue.h"
#include "runtime/task.h"
#include "runtime/wait_group.h"

namespace fanout {

// One backend's result line: its lead, then the reply body as it was read, uncopied (nothing
// for an error line).
struct ResultLine {
  // "Response from URL: ", made once per backend, or the text of an error line.
  std::string_view lead() const { return prefix.empty() ? text : prefix; }

  std::string text;
  std::string_view prefix;
  http::HeldBody body;
};

using ResultQueue = runtime::BoundedQueue<ResultLine>;

// Sends `req` (its method and header fields, with `body` as its body stream, or none) to
// `backend`, puts one result line into `responses` and, as its very last act, counts itself
// done on `wg`. `fields`: what the request's head needs of req.headers, made once for all
// forwards of the request.
runtime::Task<void> forwardRequestToBackend(std::shared_ptr<runtime::WaitGroup> wg,
                                            std::shared_ptr<http::Client> client,
                                            std::string_view backend, const http::Request& req,
                                            std::shared_ptr<ResultQueue> responses,
                                            std::shared_ptr<http::Body> body,
                                            std::shared_ptr<const http::OutgoingFields> fields);

}  // namespace fanout

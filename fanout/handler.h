// The fan-out handler: every request it gets goes to all backends at once; the caller gets
// one line per backend, in the order the forwards finished.
#pragma once

#include "http/server/request.h"
#include "http/server/response_writer.h"
#include "runtime/task.h"

namespace fanout {

runtime::Task<void> handler(http::ResponseWriter& w, http::Request& req);

}  // namespace fanout

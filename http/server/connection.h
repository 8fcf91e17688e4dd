// One caller connection: reads request heads one after another, answers what the server
// answers itself, routes the rest to a handler and completes each reply.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/server/router.h"
#include "runtime/task.h"

namespace http {

// Serves the connection until it closes. Never throws.
runtime::Task<void> serveConnection(runtime::TcpSocket socket, const Router& router);

// The head budget: everything read for one request head counts against it.
inline constexpr size_t kHeadBudget = 1048576 + 4096;

}  // namespace http

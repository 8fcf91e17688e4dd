// One caller connection: reads request heads one after another, answers what the server
// answers itself, routes the rest to a handler and completes each reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server/router.h"

namespace http {

// Serves the connection until it closes. Never throws.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router);

// The head budget: everything read for one request head counts against it.
inline constexpr size_t kHeadBudget = 1048576 + 4096;

}  // namespace http

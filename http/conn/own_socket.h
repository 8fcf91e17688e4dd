// Telling Asio what it cannot learn by itself of a socket that is this process's alone.
#pragma once

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

#include "runtime/task.h"

namespace http {

// Asio keeps beside each socket whether it made the descriptor non-blocking and whether the
// descriptor may be shared with another one. It learns the first only through an ioctl of its
// own (before the socket's first wait, read or write), and it takes a descriptor handed to it
// for a possibly shared one, which costs an epoll_ctl at its close. A socket made non-blocking
// at creation (a dial), or handed from one executor's socket object to another's (a pooled
// connection that moves), and held by this process alone is marked as Asio's own open and
// connect would have left it.
// The flags are Asio's own (its reactive socket service's state): checked against the Boost
// release they were read from, so that an upgrade looks at them again.
static_assert(BOOST_VERSION / 100 == 1081, "check Asio's socket state flags for this Boost");
inline void markOwnNonBlocking(runtime::TcpSocket& s) {
  struct Access : runtime::TcpSocket {
    static auto& impl(runtime::TcpSocket& s) { return (s.*&Access::impl_).get_implementation(); }
  };
  namespace ops = boost::asio::detail::socket_ops;
  Access::impl(s).state_ = ops::stream_oriented | ops::internal_non_blocking;
}

}  // namespace http

// The texts of failed I/O, built here once for the server, the client and their helpers:
// "unexpected EOF", "i/o timeout", the system's errno text, and the "read tcp A->B: read: ..."
// form of a failed read or write on a connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "runtime/task.h"

namespace http {

// The peer closed its side where more bytes were due.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
// The peer closed its side before it sent a byte of what was awaited.
inline constexpr std::string_view kEof = "EOF";
// A deadline passed before the operation completed.
inline constexpr std::string_view kIoTimeout = "i/o timeout";

// The system's text for an errno value, in lower case ("connection refused").
std::string errnoText(int err);

// The errno text of a system error, else the error's own message.
std::string errorText(const boost::system::error_code& ec);

// "tcp LOCAL->REMOTE", or "tcp" when the socket has no addresses any more.
std::string connText(const runtime::TcpSocket::lowest_layer_type& s);

// "OP tcp LOCAL->REMOTE: OP: reason", as in "read tcp 10.0.0.1:4711->10.0.0.2:80: read:
// connection reset by peer". `op` is "read" or "write".
std::string ioFailure(std::string_view op, const runtime::TcpSocket::lowest_layer_type& s,
                      const boost::system::error_code& ec);

}  // namespace http

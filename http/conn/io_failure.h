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

// The two ends of a connection, taken from its socket once, when it was opened or accepted:
// after a reset the socket no longer knows its peer, and the text of a failure is only made
// then. Kept as addresses; formatted only for a failure's text.
struct ConnEnds {
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
  bool known = false;  // both were there to take
};

ConnEnds connEnds(const runtime::TcpSocket::lowest_layer_type& s);
// The same for a connection this side opened to `remote`: only the local end is asked of
// the socket.
ConnEnds connEnds(const runtime::TcpSocket::lowest_layer_type& s,
                  const boost::asio::ip::tcp::endpoint& remote);

// "tcp LOCAL->REMOTE", or "tcp" when the ends were not known.
std::string connText(const ConnEnds& ends);

// "OP tcp LOCAL->REMOTE: OP: reason", as in "read tcp 10.0.0.1:4711->10.0.0.2:80: read:
// connection reset by peer". `op` is "read" or "write".
std::string ioFailure(std::string_view op, const ConnEnds& ends,
                      const boost::system::error_code& ec);

}  // namespace http

// The client side of a SOCKS version 5 handshake (RFC 1928, with the username/password
// method of RFC 1929) on a connection already open to the proxy, asking it to connect on to
// a host and port. Once it succeeds, the socket carries the bytes to and from that host.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "http/error.h"
#include "http/message/url.h"
#include "runtime/task.h"

namespace http {

// The address the proxy says it connected from: an IP address in text form or a name.
struct Socks5Bound {
  std::string host;
  uint16_t port = 0;
};

// Offers "no authentication", and "username/password" as well when `proxy` has a user name
// (the password may be empty). The target goes out as a name (address type 3) unless `host`
// is an IPv4 or IPv6 address literal (brackets allowed), both for "socks5" and "socks5h"
// proxies: names are resolved by the proxy, so a proxy reached for its own view of the
// network or its privacy sees the name rather than our resolver's answer.
//
// The whole handshake must end within `limit`. Failures read
// "socks connect tcp PROXYHOST:PROXYPORT->HOST:PORT: " and the reason, such as
// "connection refused" for the reply code 5, "username/password authentication failed",
// "no acceptable authentication methods", "unexpected EOF" or "i/o timeout". On failure the
// socket's state is unknown and it should be closed.
runtime::Task<Result<Socks5Bound>> socks5Connect(runtime::TcpSocket& s, const Url& proxy,
                                                 const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::duration limit);

// The text of a CONNECT reply code: "general SOCKS server failure", ..., or
// "unknown reply code N".
std::string socks5ReplyText(uint8_t code);

}  // namespace http

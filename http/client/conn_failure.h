// Failure texts of reads and writes on a backend connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace http {

inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";

// "read tcp 10.0.0.2:41000->10.0.0.1:80: read: connection reset by peer"
std::string ioFailure(const char* op, const boost::asio::ip::tcp::socket& s,
                      const boost::system::error_code& ec);

}  // namespace http

// Addresses as they read in log and failure texts: "host:port", an IPv6 host in brackets,
// an IPv4 caller on a dual-stack socket as plain IPv4.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace http {

inline std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace http

/*
 * Builds the error text for a failed read or write on a TCP socket, naming both endpoints if the
 * socket can still report them.
 */
#include "http/client/conn_failure.h"

#include "http/endpoint_text.h"
#include "http/server/server.h"

namespace http {

namespace {

std::string connText(const boost::asio::ip::tcp::socket& s) {
  boost::system::error_code e1, e2;
  auto l = s.local_endpoint(e1), r = s.remote_endpoint(e2);
  if (e1 || e2) return "tcp";
  return "tcp " + endpointText(l) + "->" + endpointText(r);
}

}  // namespace

std::string ioFailure(const char* op, const boost::asio::ip::tcp::socket& s,
                      const boost::system::error_code& ec) {
  // Stays 0 for codes of other categories, whose own message is used instead.
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return std::string(op) + " " + connText(s) + ": " + op + ": " +
         (err ? errnoText(err) : ec.message());
}

}  // namespace http

/*
 * Turns error codes and a connection's two ends into failure texts: connEnds takes the addresses
 * from the socket, and ioFailure later joins them, through connText, with the reason from
 * errorText.
 */
#include "http/conn/io_failure.h"

#include <cstring>

#include "http/endpoint_text.h"
#include "http/message/ascii.h"

namespace http {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so its result is what
  // gets copied, not buf.
  std::string s = strerror_r(err, buf, sizeof buf);
  // "Connection refused" reads "connection refused"; an acronym ("ENOTSUP ...") keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = lowerAscii(s[0]);
  return s;
}

std::string errorText(const boost::system::error_code& ec) {
  // Only values of the system category are errno numbers; Asio's eof, for one, has a category of
  // its own and keeps its own message.
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return err ? errnoText(err) : ec.message();
}

ConnEnds connEnds(const runtime::TcpSocket::lowest_layer_type& s) {
  ConnEnds ends;
  boost::system::error_code e1, e2;
  ends.local = s.local_endpoint(e1);
  ends.remote = s.remote_endpoint(e2);
  // The lookups report through e1 and e2 instead of throwing; if either fails, connText falls back
  // to plain "tcp".
  ends.known = !e1 && !e2;
  return ends;
}

ConnEnds connEnds(const runtime::TcpSocket::lowest_layer_type& s,
                  const boost::asio::ip::tcp::endpoint& remote) {
  ConnEnds ends;
  boost::system::error_code ec;
  ends.local = s.local_endpoint(ec);
  ends.remote = remote;
  ends.known = !ec;
  return ends;
}

std::string connText(const ConnEnds& ends) {
  if (!ends.known) return "tcp";
  return "tcp " + endpointText(ends.local) + "->" + endpointText(ends.remote);
}

std::string ioFailure(std::string_view op, const ConnEnds& ends,
                      const boost::system::error_code& ec) {
  std::string text(op);
  text.append(" ").append(connText(ends)).append(": ").append(op).append(": ");
  return text + errorText(ec);
}

}  // namespace http

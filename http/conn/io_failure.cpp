/*
 * Builds failure texts in layers: errno wording feeds the error text, which follows the operation
 * and the connection's endpoints.
 */
#include "http/conn/io_failure.h"

#include <cstring>

#include "http/endpoint_text.h"
#include "http/message/ascii.h"

namespace http {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a text outside buf, so its result is copied, not buf.
  std::string s = strerror_r(err, buf, sizeof buf);
  // "Connection refused" reads "connection refused"; an acronym ("ENOTSUP ...") keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = lowerAscii(s[0]);
  return s;
}

std::string errorText(const boost::system::error_code& ec) {
  // Values of other categories are not errno numbers; they become 0 and use the error's own
  // message.
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return err ? errnoText(err) : ec.message();
}

std::string connText(const runtime::TcpSocket::lowest_layer_type& s) {
  // Error codes keep the lookups from throwing, so a disconnected socket still yields a text.
  boost::system::error_code e1, e2;
  auto l = s.local_endpoint(e1), r = s.remote_endpoint(e2);
  if (e1 || e2) return "tcp";
  return "tcp " + endpointText(l) + "->" + endpointText(r);
}

std::string ioFailure(std::string_view op, const runtime::TcpSocket::lowest_layer_type& s,
                      const boost::system::error_code& ec) {
  std::string text(op);
  text.append(" ").append(connText(s)).append(": ").append(op).append(": ");
  return text + errorText(ec);
}

}  // namespace http

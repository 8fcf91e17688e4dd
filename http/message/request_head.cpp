#include "http/message/request_head.h"

namespace http {

namespace {

// One field line, written straight from the stored value.
void appendFieldLine(std::string& h, std::string_view name, std::string_view value) {
  value = wireValue(value);
  h.append(name).append(": ");
  size_t from = h.size();
  h.append(value);
  for (size_t i = from; i < h.size(); ++i)
    if (h[i] == '\r' || h[i] == '\n') h[i] = ' ';
  h.append("\r\n");
}

}  // namespace

RequestFraming requestFraming(std::string_view method, bool hasBody) {
  if (!hasBody) {
    return method == "POST" || method == "PUT" || method == "PATCH" ? RequestFraming::zeroLength
                                                                     : RequestFraming::none;
  }
  return method == "CONNECT" ? RequestFraming::raw : RequestFraming::chunked;
}

std::string_view wireValue(std::string_view v) {
  size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

bool isNeverCopied(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

bool isCredentialField(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

std::string writeRequestHead(const OutgoingHead& o) {
  std::string h;
  h.reserve(256);
  h.append(o.method).append(" ").append(o.target).append(" HTTP/1.1\r\n");
  h.append("Host: ").append(o.hostPort).append("\r\n");
  if (HeaderValues ua = o.headers->values("User-Agent"); !ua.empty()) {
    // An empty User-Agent asks for none at all.
    if (!wireValue(ua.front()).empty()) appendFieldLine(h, "User-Agent", ua.front());
  } else {
    appendFieldLine(h, "User-Agent", kDefaultUserAgent);
  }
  if (o.framing == RequestFraming::zeroLength) h.append("Content-Length: 0\r\n");
  if (o.framing == RequestFraming::chunked) h.append("Transfer-Encoding: chunked\r\n");
  // The fields come sorted by name; the hop's Referer takes its place among them.
  bool refererWritten = false;
  for (const auto& f : *o.headers) {
    if (isNeverCopied(f.name) || (o.dropCredentials && isCredentialField(f.name))) continue;
    if (f.name > "Referer" && !refererWritten && !o.referer.empty()) {
      appendFieldLine(h, "Referer", o.referer);
      refererWritten = true;
    }
    if (f.name == "Referer" && !o.referer.empty()) continue;
    for (std::string_view v : f.values) appendFieldLine(h, f.name, v);
  }
  if (!refererWritten && !o.referer.empty()) appendFieldLine(h, "Referer", o.referer);
  if (o.acceptGzip) h.append("Accept-Encoding: gzip\r\n");
  if (!o.proxyAuthorization.empty())
    h.append("Proxy-Authorization: ").append(o.proxyAuthorization).append("\r\n");
  h.append("\r\n");
  return h;
}

}  // namespace http

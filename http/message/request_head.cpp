#include "http/message/request_head.h"

#include <algorithm>

#include "http/message/ascii.h"

namespace http {

namespace {

bool isWireTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies a value trimmed by wireValue to `to`, CR and LF made spaces; returns the end.
char* copyWireValue(char* to, std::string_view trimmed) {
  for (char c : trimmed) *to++ = c == '\r' || c == '\n' ? ' ' : c;
  return to;
}

// A value as it goes on the wire, appended to `out`: the ends trimmed, CR and LF made spaces.
void appendWireValue(std::string& out, std::string_view value) {
  std::string_view v = wireValue(value);
  size_t at = out.size();
  out.resize(at + v.size());
  copyWireValue(out.data() + at, v);
}

// One field line, written straight from the stored value: its length is known at once, so the
// line is made room for once and copied in one pass.
void appendFieldLine(std::string& h, std::string_view name, std::string_view value) {
  std::string_view v = wireValue(value);
  size_t at = h.size();
  h.resize(at + name.size() + 2 + v.size() + 2);
  char* p = h.data() + at;
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = copyWireValue(p, v);
  *p++ = '\r';
  *p = '\n';
}

constexpr std::string_view kZeroLength = "0";
constexpr std::string_view kChunked = "chunked";
constexpr std::string_view kGzip = "gzip";

// Every field of the head after Host, in the order they are written: User-Agent, the framing
// line, the request's own fields by name with the hop's Referer among them, Accept-Encoding,
// Proxy-Authorization. `f(name, value)` gets each value as stored, not trimmed yet.
template <typename F>
void forEachField(const OutgoingHead& o, F&& f) {
  if (HeaderValues ua = o.headers->values("User-Agent"); !ua.empty()) {
    // An empty User-Agent asks for none at all.
    if (!wireValue(ua.front()).empty()) f("User-Agent", ua.front());
  } else {
    f("User-Agent", kDefaultUserAgent);
  }
  if (o.framing == RequestFraming::zeroLength) f("Content-Length", kZeroLength);
  if (o.framing == RequestFraming::chunked) f("Transfer-Encoding", kChunked);
  // The fields come sorted by name; the hop's Referer takes its place among them.
  bool refererWritten = false;
  for (const auto& field : *o.headers) {
    if (isNeverCopied(field.name) || (o.dropCredentials && isCredentialField(field.name))) continue;
    if (field.name > "Referer" && !refererWritten && !o.referer.empty()) {
      f("Referer", o.referer);
      refererWritten = true;
    }
    if (field.name == "Referer" && !o.referer.empty()) continue;
    for (std::string_view v : field.values) f(field.name, v);
  }
  if (!refererWritten && !o.referer.empty()) f("Referer", o.referer);
  if (o.acceptGzip) f("Accept-Encoding", kGzip);
  if (!o.proxyAuthorization.empty()) f("Proxy-Authorization", o.proxyAuthorization);
}

// Fields that speak of the HTTP/1 connection itself, which an HTTP/2 request must not carry.
bool isConnectionSpecific(std::string_view name) {
  return name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" ||
         name == "Transfer-Encoding" || name == "Upgrade";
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
  while (!v.empty() && isWireTrimmed(v.front())) v.remove_prefix(1);
  while (!v.empty() && isWireTrimmed(v.back())) v.remove_suffix(1);
  return v;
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
  writeRequestHead(o, h);
  return h;
}

void writeRequestHead(const OutgoingHead& o, std::string& h) {
  h.clear();
  h.reserve(256);
  h.append(o.method).append(" ").append(o.target).append(" HTTP/1.1\r\n");
  h.append("Host: ").append(o.hostPort).append("\r\n");
  forEachField(
      o, [&h](std::string_view name, std::string_view value) { appendFieldLine(h, name, value); });
  h.append("\r\n");
}

std::vector<H2Field> h2RequestFields(const OutgoingHead& o, std::string_view scheme) {
  std::vector<H2Field> out;
  out.reserve(8 + o.headers->size());
  out.push_back({":method", std::string(o.method)});
  out.push_back({":scheme", std::string(scheme)});
  out.push_back({":authority", std::string(o.hostPort)});
  out.push_back({":path", std::string(o.target)});
  forEachField(o, [&out](std::string_view name, std::string_view value) {
    if (isConnectionSpecific(name)) return;
    std::string v;
    appendWireValue(v, value);
    // TE may only say that trailers are welcome.
    if (name == "Te" && !equalsIgnoreCase(v, "trailers")) return;
    out.push_back({toLower(name), std::move(v)});
  });
  return out;
}

}  // namespace http

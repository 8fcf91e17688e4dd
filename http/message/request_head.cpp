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

size_t fieldLineSize(std::string_view name, std::string_view value) {
  return name.size() + 2 + wireValue(value).size() + 2;
}

// One field line at `p`, fieldLineSize() bytes; returns its end.
char* writeFieldLine(char* p, std::string_view name, std::string_view value) {
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = copyWireValue(p, wireValue(value));
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

// One field line, written straight from the stored value: its length is known at once, so the
// line is made room for once and copied in one pass.
void appendFieldLine(std::string& h, std::string_view name, std::string_view value) {
  size_t at = h.size();
  h.resize(at + fieldLineSize(name, value));
  writeFieldLine(h.data() + at, name, value);
}

constexpr std::string_view kZeroLength = "0";
constexpr std::string_view kChunked = "chunked";
constexpr std::string_view kGzip = "gzip";

// The fields of the head after Host, in the order they are written: User-Agent, the framing
// line, the request's own fields by name with the hop's Referer among them, Accept-Encoding,
// Proxy-Authorization. Each `f(name, value)` gets each value as stored, not trimmed yet.
template <typename F>
void forUserAgent(HeaderValues ua, F&& f) {
  if (!ua.empty()) {
    // An empty User-Agent asks for none at all.
    if (!wireValue(ua.front()).empty()) f("User-Agent", ua.front());
  } else {
    f("User-Agent", kDefaultUserAgent);
  }
}

template <typename F>
void forFraming(const OutgoingHead& o, F&& f) {
  if (o.framing == RequestFraming::zeroLength) f("Content-Length", kZeroLength);
  if (o.framing == RequestFraming::chunked) f("Transfer-Encoding", kChunked);
}

template <typename F>
void forCopied(const OutgoingHead& o, F&& f) {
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
}

template <typename F>
void forClientsOwn(const OutgoingHead& o, F&& f) {
  if (o.acceptGzip) f("Accept-Encoding", kGzip);
  if (!o.proxyAuthorization.empty()) f("Proxy-Authorization", o.proxyAuthorization);
}

template <typename F>
void forEachField(const OutgoingHead& o, F&& f) {
  forUserAgent(o.headers->values("User-Agent"), f);
  forFraming(o, f);
  forCopied(o, f);
  forClientsOwn(o, f);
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

OutgoingFields::OutgoingFields(const HeaderMap& h) {
  // One pass over the fields finds what the head needs and measures the lines, so that they
  // are written once, where they stay.
  HeaderValues ua;
  size_t copied = 0;
  for (const auto& field : h) {
    std::string_view name = field.name;
    std::string_view first = field.values.front();
    if (name == "Accept-Encoding" || name == "Range") {
      callerCoding_ = callerCoding_ || !first.empty();
    } else if (name == "Expect") {
      expectContinue_ = headerValueHasToken(first, "100-continue");
    } else if (name == "Connection") {
      connectionClose_ = headerValueHasToken(first, "close");
    } else if (name == "Idempotency-Key" || name == "X-Idempotency-Key") {
      idempotencyKey_ = true;
    } else if (name == "Referer") {
      referer_ = true;
    } else if (name == "User-Agent") {
      ua = field.values;
    }
    if (isNeverCopied(name)) continue;
    for (std::string_view v : field.values) copied += fieldLineSize(name, v);
  }
  size_t uaSize = 0;
  forUserAgent(ua, [&](std::string_view n, std::string_view v) { uaSize += fieldLineSize(n, v); });
  char* p = inline_;
  if (uaSize + copied > kInlineBytes) {
    heap_ = std::make_unique_for_overwrite<char[]>(uaSize + copied);
    p = heap_.get();
  }
  lines_ = p;
  auto write = [&p](std::string_view n, std::string_view v) { p = writeFieldLine(p, n, v); };
  forUserAgent(ua, write);
  OutgoingHead unchanged;
  unchanged.headers = &h;
  forCopied(unchanged, write);
  uaEnd_ = uaSize;
  size_ = uaSize + copied;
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
  auto line = [&h](std::string_view name, std::string_view value) {
    appendFieldLine(h, name, value);
  };
  if (o.fields) {
    h.append(o.fields->userAgentLine());
  } else {
    forUserAgent(o.headers->values("User-Agent"), line);
  }
  forFraming(o, line);
  // The lines made once serve every hop that leaves the fields as they are.
  if (o.fields && o.referer.empty() && !o.dropCredentials) {
    h.append(o.fields->copiedLines());
  } else {
    forCopied(o, line);
  }
  forClientsOwn(o, line);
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

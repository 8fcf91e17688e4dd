#include "http/message/head_parser.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <forward_list>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "http/message/ascii.h"

namespace http {

namespace {

using RawField = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kHttpPrefix = "HTTP/";
constexpr size_t kVersionLength = 8;  // "HTTP/d.d"
constexpr size_t kStatusCodeLength = 3;
constexpr std::string_view kConnect = "CONNECT";
constexpr std::string_view kChunked = "chunked";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kContinueToken = "100-continue";

// Field lines kept in place up to this count; a head with more spills to the heap.
constexpr size_t kInlineFields = 64;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Every "%" is followed by two hex digits.
bool validEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
  }
  return true;
}

constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[c] = true;
  return t;
}();

bool validHostValue(std::string_view s) {
  for (unsigned char c : s) {
    if (!kHostChars[c]) return false;
  }
  return true;
}

// host[:port] of a URL authority or an authority-form target: host bytes, well-formed
// escapes, brackets only around an IP literal, digits after the port colon.
bool validHostPort(std::string_view hp, bool requirePort) {
  if (hp.empty() || !validHostValue(hp) || !validEscapes(hp)) return false;
  std::string_view host = hp;
  std::string_view port;
  bool hasPort = false;
  if (hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(0, close + 1);
    if (host.substr(1, host.size() - 2).find('[') != std::string_view::npos) return false;
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      port = after.substr(1);
    }
  } else {
    if (hp.find_first_of("[]") != std::string_view::npos) return false;
    if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      hasPort = true;
      port = hp.substr(colon + 1);
    }
  }
  if (requirePort) return !host.empty() && hasPort && allDigits(port);
  return !hasPort || port.empty() || allDigits(port);
}

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != kVersionLength || !v.starts_with(kHttpPrefix) || !isDigit(v[5]) || v[6] != '.' ||
      !isDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Lines of a head, each without its LF and one CR before it. The end of the input ends the
// last line, so a head cut right after its last field still parses.
class LineReader {
 public:
  explicit LineReader(std::string_view head) : rest_(head) {}

  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    size_t lf = rest_.find('\n');
    line = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }
  // What the lines not read yet span.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

enum class LineFault { none, folded, noColon, badName, spaceInName, badValue };

// Whether any of the eight bytes in `w` is below 0x20 or is 0x7f: the control bytes. Bytes
// from 0x80 up are none (their top bit masks them out of both tests).
constexpr bool anyControlByte(uint64_t w) {
  constexpr uint64_t ones = ~uint64_t{0} / 255;  // 0x0101...01
  constexpr uint64_t tops = ones * 0x80;
  uint64_t below20 = (w - ones * 0x20) & ~w & tops;
  uint64_t del = w ^ (ones * 0x7f);
  uint64_t is7f = (del - ones) & ~del & tops;
  return (below20 | is7f) != 0;
}

bool validValue(std::string_view v) {
  // Values are the bulk of a head: eight bytes are looked at together, and only a group that
  // holds a control byte (a tab, most likely) is looked at byte by byte.
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= v.size(); i += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, sizeof w);
    if (anyControlByte(w)) break;
  }
  for (unsigned char c : v.substr(i)) {
    if (isControl(c) && c != '\t') return false;
  }
  return true;
}

LineFault parseFieldLine(std::string_view line, RawField& out) {
  if (isSpaceOrTab(line.front())) return LineFault::folded;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return LineFault::noColon;
  std::string_view name = line.substr(0, colon);
  if (name.empty()) return LineFault::badName;
  // A space or tab is not a token character: only a name that fails the token check is
  // looked at again for the fault that has its own answer.
  if (!isToken(name)) {
    return name.find_first_of(" \t") != std::string_view::npos ? LineFault::spaceInName
                                                               : LineFault::badName;
  }
  std::string_view value = trimSpace(line.substr(colon + 1));
  if (!validValue(value)) return LineFault::badValue;
  out = {name, value};
  return LineFault::none;
}

// The field lines of one head as views into it, until they go into the map in one step.
class FieldList {
 public:
  FieldList() {}  // the room in place is left as it is: only the fields pushed are written
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  // `rest` is what is left of the head after this field's line.
  void push(RawField f, std::string_view rest) {
    if (size_ < kInlineFields) {
      new (&inPlace()[size_++]) RawField(f);
      return;
    }
    if (spill_.empty()) {
      // Room for every line still to come at once: no doubling, no copies of a long list.
      spill_.reserve(size_ + 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')));
      spill_.assign(inPlace(), inPlace() + kInlineFields);
    }
    spill_.push_back(f);
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  RawField& back() { return size_ <= kInlineFields ? inPlace()[size_ - 1] : spill_.back(); }
  std::span<RawField> all() {
    return size_ <= kInlineFields ? std::span<RawField>(inPlace(), size_)
                                  : std::span<RawField>(spill_);
  }

 private:
  RawField* inPlace() { return std::launder(reinterpret_cast<RawField*>(room_)); }

  // Room for kInlineFields fields, not initialised: a head parse would otherwise clear it all
  // for the few fields a head carries.
  alignas(RawField) std::byte room_[kInlineFields * sizeof(RawField)];
  size_t size_ = 0;
  std::vector<RawField> spill_;
};

bool splitPathQuery(std::string_view s, RequestHead& out) {
  size_t q = s.find('?');
  std::string_view path = s.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : s.substr(q + 1);
  if (!validEscapes(path) || !validEscapes(query)) return false;
  out.path = path;
  out.rawQuery = query;
  return true;
}

// "scheme://authority[/path][?query]"; the host (without user information) goes to out.host.
bool parseAbsoluteTarget(std::string_view t, RequestHead& out) {
  if (t.empty() || !isAlpha(t.front())) return false;
  size_t i = 1;
  while (i < t.size() &&
         (isAlpha(t[i]) || isDigit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  if (t.substr(i, 3) != "://") return false;
  std::string_view rest = t.substr(i + 3);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!validEscapes(authority.substr(0, at))) return false;
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && !validHostPort(authority, false)) return false;
  if (!splitPathQuery(rest, out)) return false;
  out.host = authority;
  return true;
}

HeadError parseRequestLine(std::string_view line, RequestHead& out) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadError::malformed;
  std::string_view method = line.substr(0, sp1);
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadError::malformed;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);

  if (!isToken(method) || target.empty()) return HeadError::malformed;
  for (unsigned char c : target) {
    if (isControl(c) || c == ' ' || c == '#') return HeadError::malformed;
  }
  if (!parseVersion(version, out.major, out.minor)) return HeadError::malformed;

  if (target == "*") {
    out.form = TargetForm::asterisk;
  } else if (target.front() == '/') {
    out.form = TargetForm::origin;
    if (!splitPathQuery(target, out)) return HeadError::malformed;
  } else if (method == kConnect) {
    out.form = TargetForm::authority;
    if (!validHostPort(target, true)) return HeadError::malformed;
    out.host = target;
  } else {
    out.form = TargetForm::absolute;
    if (!parseAbsoluteTarget(target, out)) return HeadError::malformed;
  }

  // The HTTP/2 connection preface parses so that the server can answer it itself.
  bool preface = method == "PRI" && target == "*" && out.major == 2 && out.minor == 0;
  if (out.major != 1 && !preface) return HeadError::unsupportedVersion;

  out.method = method;
  out.target = target;
  return HeadError::none;
}

HeadError applyHostRules(RequestHead& out) {
  HeaderMap& h = out.headers;
  HeaderValues hosts = h.values("Host");
  bool preface = out.major == 2;  // the only major version other than 1 that gets this far
  if (hosts.empty()) {
    if (out.atLeast11() && out.method != kConnect && !preface) return HeadError::missingHost;
    return HeadError::none;
  }
  if (hosts.size() > 1) return HeadError::malformed;
  if (!validHostValue(hosts.front())) return HeadError::malformedHost;
  // A host named by the target wins over the field.
  if (out.host.empty()) out.host = hosts.front();
  h.erase("Host");
  return HeadError::none;
}

// Repeated fields count as one length when every value is the same digit string; the map
// then holds that one value.
HeadError applyContentLength(RequestHead& out) {
  HeaderValues lengths = out.headers.values("Content-Length");
  if (lengths.empty()) return HeadError::none;
  uint64_t n = 0;
  if (parseContentLength(lengths, n) != ContentLengthError::none) return HeadError::malformed;
  // The value views one of those that set() replaces, which set() allows.
  if (lengths.size() > 1) out.headers.set("Content-Length", trimSpace(lengths.front()));
  out.contentLength = n;
  out.framing = n > 0 ? BodyFraming::length : BodyFraming::none;
  return HeadError::none;
}

HeadError applyTransferEncoding(RequestHead& out) {
  HeaderMap& h = out.headers;
  HeaderValues codings = h.values("Transfer-Encoding");
  if (codings.empty()) return HeadError::none;
  out.framingDoubtful = !out.atLeast11() || h.has("Content-Length");
  // Before 1.1 the field carries no meaning and is dropped.
  if (out.atLeast11()) {
    if (codings.size() != 1 || !equalsIgnoreCase(codings.front(), kChunked)) {
      return HeadError::unsupportedTE;
    }
    out.framing = BodyFraming::chunked;
    out.contentLength = 0;
    h.erase("Content-Length");
  }
  h.erase("Transfer-Encoding");
  return HeadError::none;
}

bool isTokenBoundary(char c) { return c == ' ' || c == '\t' || c == ','; }

// `token` occurs in `v` (letter case ignored) with a boundary or the end of `v` on each side.
bool hasBoundedToken(std::string_view v, std::string_view token) {
  for (size_t i = 0; i + token.size() <= v.size(); ++i) {
    if (i > 0 && !isTokenBoundary(v[i - 1])) continue;
    size_t end = i + token.size();
    if (end < v.size() && !isTokenBoundary(v[end])) continue;
    if (equalsIgnoreCase(v.substr(i, token.size()), token)) return true;
  }
  return false;
}

void applyFlags(RequestHead& out) {
  HeaderMap& h = out.headers;
  if (h.first("Pragma") == kNoCache && !h.has("Cache-Control")) h.add("Cache-Control", kNoCache);
  for (std::string_view v : h.values("Connection")) {
    out.connectionClose = out.connectionClose || headerValueHasToken(v, "close");
    out.connectionKeepAlive = out.connectionKeepAlive || headerValueHasToken(v, "keep-alive");
  }
  std::string_view expect = h.first("Expect");
  out.expectContinue = hasBoundedToken(expect, kContinueToken);
  out.expectUnsupported = !expect.empty() && !out.expectContinue;
}

}  // namespace

size_t findHeadEnd(std::string_view buf, size_t from) {
  // Only a line feed at or after `from` can be new, and deciding whether it ends an empty line
  // looks back at most two bytes, so a head arriving in many pieces is scanned once.
  const char* data = buf.data();
  for (size_t i = std::min(from, buf.size()); i < buf.size(); ++i) {
    const void* lf = std::memchr(data + i, '\n', buf.size() - i);
    if (lf == nullptr) break;
    i = static_cast<const char*>(lf) - data;
    if (i == 0 || data[i - 1] == '\n' || (data[i - 1] == '\r' && (i == 1 || data[i - 2] == '\n'))) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool isFieldLine(std::string_view line) {
  RawField f;
  return !line.empty() && parseFieldLine(line, f) == LineFault::none;
}

HeadError parseRequestHead(std::string_view head, RequestHead& out) {
  out = RequestHead{};
  LineReader lines(head);
  std::string_view line;
  if (!lines.next(line)) return HeadError::malformed;
  if (HeadError e = parseRequestLine(line, out); e != HeadError::none) return e;

  // The field lines, which the map keeps one copy of.
  const char* block = lines.rest().data();
  const char* blockEnd = block;
  FieldList fields;
  while (lines.next(line) && !line.empty()) {
    blockEnd = line.data() + line.size();
    RawField f;
    switch (parseFieldLine(line, f)) {
      case LineFault::none:
        fields.push(f, lines.rest());
        break;
      case LineFault::spaceInName:
        return HeadError::invalidHeaderName;
      default:
        return HeadError::malformed;
    }
  }
  out.headers.addAll(fields.all(), std::string_view(block, blockEnd - block));

  for (auto rule : {applyHostRules, applyContentLength, applyTransferEncoding}) {
    if (HeadError e = rule(out); e != HeadError::none) return e;
  }
  applyFlags(out);
  return HeadError::none;
}

ResponseHeadError parseResponseHead(std::string_view head, ResponseHead& out) {
  out = ResponseHead{};
  LineReader lines(head);
  std::string_view line;
  lines.next(line);

  size_t sp = line.find(' ');
  if (!line.starts_with(kHttpPrefix) || sp == std::string_view::npos)
    return {ResponseHeadFault::malformedResponse, line};
  std::string_view proto = line.substr(0, sp);
  std::string_view status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  size_t codeEnd = status.find(' ');
  std::string_view code = status.substr(0, codeEnd);
  if (code.size() != kStatusCodeLength || !allDigits(code) || code.front() == '0')
    return {ResponseHeadFault::malformedStatusCode, code};
  if (!parseVersion(proto, out.major, out.minor))
    return {ResponseHeadFault::malformedVersion, proto};
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (codeEnd != std::string_view::npos) out.reason = status.substr(codeEnd + 1);

  const char* block = lines.rest().data();
  const char* blockEnd = block;
  FieldList fields;
  std::forward_list<std::string> joined;  // owns values of folded lines
  while (lines.next(line) && !line.empty()) {
    blockEnd = line.data() + line.size();
    RawField f;
    LineFault fault = parseFieldLine(line, f);
    std::string_view more = trimSpace(line);
    if (fault == LineFault::folded && !fields.empty() && validValue(more)) {
      // A folded line continues the previous value, joined by one space.
      RawField& last = fields.back();
      std::string& v = joined.emplace_front(last.second);
      if (!more.empty()) {
        if (!v.empty()) v += ' ';
        v += more;
      }
      last.second = v;
      continue;
    }
    if (fault != LineFault::none) return {ResponseHeadFault::malformedFieldLine, line};
    fields.push(f, lines.rest());
  }
  out.headers.addAll(fields.all(), std::string_view(block, blockEnd - block),
                     HeaderMap::FieldUse::lookups);
  return {};
}

}  // namespace http

/*
 * Parses URL text into a Url, writes it back, resolves references against a base and normalises
 * request paths. parseUrl peels the text from the outside in (fragment, scheme, query, authority)
 * and what remains is the path; parseAuthority splits the user, host and port. User and password
 * are stored decoded and escaped again by format, while path, query and fragment stay in their
 * escaped form. A failure is a fault code plus a view into the parsed text, so that text must
 * still exist when urlErrorText builds the message.
 */
#include "http/message/url.h"

#include <cstdint>
#include <utility>

#include "http/message/ascii.h"
#include "http/message/text.h"

namespace http {

namespace {

constexpr std::string_view kRedactedPassword = "xxxxx";
// The escaped "%" that introduces the zone of a bracketed IPv6 literal.
constexpr std::string_view kZoneIntroducer = "%25";
constexpr std::size_t kEscapeLength = 3;  // "%" and two hex digits
constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr std::string_view kControlCharacterError = "invalid control character in URL";
constexpr std::string_view kMissingSchemeError = "missing protocol scheme";
constexpr std::string_view kColonInFirstSegmentError =
    "first path segment in URL cannot contain colon";
constexpr std::string_view kInvalidUserinfoError = "invalid userinfo";
constexpr std::string_view kMissingBracketError = "missing ']' in host";

bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  constexpr std::string_view kSubDelims = "!$&'()*+,;=";
  return kSubDelims.find(static_cast<char>(c)) != std::string_view::npos;
}
bool isSchemeChar(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}
void appendLower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(lowerAscii(c));
}

// The double-quoted form used in parse errors.
void appendQuoted(std::string& out, std::string_view s) { out.append(quote(s)); }

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, bytes above 0x7F would be negative and count as control bytes without
    // this cast.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Position of the first "%" not followed by two hex digits, or npos.
std::size_t findBadEscape(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    // Also catches a "%" too close to the end: in "a%4" it stands at 1, and 1 + 2 reaches the size
    // of 3.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return i;
  }
  return std::string_view::npos;
}

UrlError fault(UrlFault f, std::string_view piece = {}) { return UrlError{f, piece}; }

// Percent-decoding; a "%" without two hex digits after it stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // One pass, so decoded output is not decoded again: "%2541" becomes "%41", not "A". The loop's
    // own increment skips the third byte of the escape.
    if (s[i] == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// User names and passwords are stored decoded; escape what would break the authority.
void appendUserinfoPart(std::string& out, std::string_view s, bool colonAllowed) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // parseAuthority splits at the first colon, so a colon in a user name must be escaped ("a:b"
    // becomes "a%3Ab"), while one in the password can stand. "%" is in neither class and becomes
    // "%25", which lets the decoded value survive a round trip.
    if (isUnreserved(c) || isSubDelim(c) || (colonAllowed && c == ':')) {
      out.push_back(ch);
    } else {
      appendPercent(out, c);
    }
  }
}

// Paths and fragments keep their escapes; only bytes that may never stand literally in a URL
// (lenient parsing lets spaces and the like through) are escaped, so the text is fit for a
// request line.
void appendLenientPart(std::string& out, std::string_view s) {
  constexpr std::string_view kNeverLiteral = " \"<>\\^`{|}";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // "%" is left out of the list on purpose of keeping existing escapes whole: "/a%20b c" becomes
    // "/a%20b%20c", not "/a%2520b%20c".
    if (c < 0x20 || c >= 0x7F || kNeverLiteral.find(ch) != std::string_view::npos) {
      appendPercent(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

// A URL built by hand may set a host without the flag.
bool hasAuthorityPart(const Url& u) { return u.hasAuthority || !u.host.empty() || u.hasUser; }

UrlError invalidHostCharacter(std::string_view s, std::size_t at) {
  return fault(UrlFault::invalidHostCharacter, s.substr(at, 1));
}

// Checks the inside of "[...]": an IPv6 (or IPv4-embedding) address and an optional zone
// introduced by "%25".
UrlError checkIpLiteral(std::string_view inner) {
  std::size_t zone = inner.find(kZoneIntroducer);
  // Without a zone, `zone` is npos and substr takes the whole text as the address.
  std::string_view address = inner.substr(0, zone);
  for (std::size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    if (!isHexDigit(c) && c != ':' && c != '.') return invalidHostCharacter(address, i);
  }
  if (zone != std::string_view::npos) {
    std::string_view name = inner.substr(zone + kZoneIntroducer.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
      // "%" may stand in a zone name because parseUrl has already checked that it starts a
      // well-formed escape.
      if (!isUnreserved(name[i]) && name[i] != '%') return invalidHostCharacter(name, i);
    }
  }
  return {};
}

// Parses "[user[:password]@]host[:port]" into `u`. Escapes are already known to be well
// formed.
UrlError parseAuthority(std::string_view authority, Url& u) {
  u.hasAuthority = true;
  std::string_view hostPort = authority;
  // The last "@" ends the user part, so "a@b@c" has user "a@b" and host "c". This is why the check
  // below lets "@" through; format later writes it as "%40".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char ch : info) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@') {
        return fault(UrlFault::invalidUserinfo);
      }
    }
    u.hasUser = true;
    // The first colon ends the user name, so "u:p:q" has password "p:q". hasPassword keeps "u:@h",
    // with an empty password, apart from "u@h".
    std::size_t colon = info.find(':');
    u.user = unescape(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      u.hasPassword = true;
      u.password = unescape(info.substr(colon + 1));
    }
    hostPort = authority.substr(at + 1);
  }

  std::string_view host = hostPort;
  std::string_view colonPort;
  // The colons inside brackets belong to the address, so the search for a port must start after
  // the "]".
  bool literal = !hostPort.empty() && hostPort[0] == '[';
  if (literal) {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fault(UrlFault::missingBracket);
    host = hostPort.substr(0, close + 1);
    colonPort = hostPort.substr(close + 1);
  } else if (std::size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    colonPort = hostPort.substr(colon);
  }

  if (!colonPort.empty()) {
    // After a "]" anything may follow, so the colon itself needs checking: "[::1]x" fails with
    // piece "x". A lone ":" is valid and leaves the port empty.
    bool valid = colonPort[0] == ':';
    for (std::size_t i = 1; valid && i < colonPort.size(); ++i) valid = isDigit(colonPort[i]);
    if (!valid) return fault(UrlFault::invalidPort, colonPort);
    u.port = colonPort.substr(1);
  }

  if (literal) {
    std::string_view inner = host.substr(1, host.size() - 2);
    if (UrlError e = checkIpLiteral(inner); e.fault != UrlFault::none) return e;
    // Zone names are case sensitive; only the address is lowered.
    std::size_t zone = inner.find(kZoneIntroducer);
    u.host.reserve(host.size());
    u.host.push_back('[');
    appendLower(u.host, inner.substr(0, zone));
    if (zone != std::string_view::npos) u.host.append(inner.substr(zone));
    u.host.push_back(']');
    return {};
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    // Bytes above ASCII are taken as a raw internationalised name.
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && c < 0x80)
      return invalidHostCharacter(host, i);
  }
  // Kept in the letter case given; lowering is left to hostKey.
  u.host = host;
  return {};
}

// remove_dot_segments of RFC 3986 section 5.2.4, in one pass over the input.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // Cuts `out` back to before its last "/", or empties it when there is none, so a ".." at the
  // root has no further effect: "/../a" gives "/a".
  auto dropLastSegment = [&out] {
    std::size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  // Each round consumes a dot segment or moves one segment to `out`. For "/a/b/../c", "/a" and
  // "/b" are moved, "/../" drops "/b" and leaves "/c", and the result is "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two of the three bytes, since the remaining "/" begins the next segment. The
      // "/../" case keeps its last "/" in the same way.
      in.remove_prefix(2);
    } else if (in == "/.") {
      // A final dot segment still names a directory, so "/a/." ends as "/a/".
      out.push_back('/');
      break;
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      dropLastSegment();
      out.push_back('/');
      break;
    } else if (in == "." || in == "..") {
      break;
    } else {
      // Searching from 1 keeps the leading "/" with its segment and makes `end` at least 1, so the
      // loop advances each time. Empty segments, as in "a//b", are kept.
      std::size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// Replaces what follows the last "/" of the base path: "/a/b" with "c" gives "/a/c". A base with
// an authority but no path counts as "/", and one without any "/" contributes nothing.
std::string mergePaths(const Url& base, std::string_view refPath) {
  std::string merged;
  if (hasAuthorityPart(base) && base.path.empty()) {
    merged.reserve(refPath.size() + 1);
    merged.push_back('/');
  } else if (std::size_t slash = base.path.rfind('/'); slash != std::string::npos) {
    merged.reserve(slash + 1 + refPath.size());
    merged.append(base.path, 0, slash + 1);
  }
  merged.append(refPath);
  return merged;
}

std::string format(const Url& u, bool redact) {
  std::string out;
  out.reserve(u.scheme.size() + u.host.size() + u.path.size() + u.rawQuery.size() +
              u.fragment.size() + 16);
  if (!u.scheme.empty()) {
    out += u.scheme;
    out.push_back(':');
  }
  if (hasAuthorityPart(u)) {
    out += "//";
    if (u.hasUser) {
      appendUserinfoPart(out, u.user, false);
      if (u.hasPassword) {
        out.push_back(':');
        if (redact) {
          out += kRedactedPassword;
        } else {
          appendUserinfoPart(out, u.password, true);
        }
      }
      out.push_back('@');
    }
    out += u.host;
    if (!u.port.empty()) {
      out.push_back(':');
      out += u.port;
    }
    // parseUrl leaves such a path empty or starting with "/", but one set by hand may not; host
    // "h" and path "x" would otherwise run together as "//hx".
    if (!u.path.empty() && u.path[0] != '/') out.push_back('/');
  } else if (u.path.starts_with("//")) {
    // Without this the first segment would read as a host.
    out += "/.";
  } else if (u.scheme.empty()) {
    // Just the part before the first "/" matters: "a:b/c" is written as "./a:b/c", while "x/a:b"
    // needs no prefix.
    std::string_view first = std::string_view(u.path).substr(0, u.path.find('/'));
    // Without this the first segment would read as a scheme.
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  appendLenientPart(out, u.path);
  // Goes by the flag, not the text, so an empty query keeps its "?". The fragment has no flag, and
  // an empty one loses its "#".
  if (u.hasQuery) {
    out.push_back('?');
    out += u.rawQuery;
  }
  if (!u.fragment.empty()) {
    out.push_back('#');
    appendLenientPart(out, u.fragment);
  }
  return out;
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  // Brackets go first, then escapes: "[fe80::1%25eth0]" gives "fe80::1%eth0".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find('%') == std::string_view::npos) return std::string(h);
  return unescape(h);
}

std::string Url::hostKey() const {
  // An IPv6 literal is lowered already, but for its zone, an interface name whose case counts.
  if (host.starts_with('[')) return hostname();
  // Lowering comes after decoding, so that letters written as escapes are covered too: "%41"
  // becomes "A" and then "a".
  return toLower(hostname());
}

std::string Url::portOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == kHttpScheme) return std::string(kHttpDefaultPort);
  if (scheme == kHttpsScheme) return std::string(kHttpsDefaultPort);
  return {};
}

// Leaves out the fragment, which is not sent to a server. The query is copied unchanged, while the
// path has its literal spaces and the like escaped.
std::string Url::requestTarget() const {
  std::string out;
  out.reserve(path.size() + rawQuery.size() + 2);
  if (path.empty()) {
    out.push_back('/');
  } else {
    appendLenientPart(out, path);
  }
  if (hasQuery) {
    out.push_back('?');
    out += rawQuery;
  }
  return out;
}

std::string Url::toString() const { return format(*this, false); }

std::string Url::redacted() const { return format(*this, true); }

ParsedUrl parseUrl(std::string_view text) {
  // Returns a fresh Url, so fields filled in before the failure do not reach the caller.
  auto fail = [](UrlError e) { return ParsedUrl{Url{}, e}; };

  // Runs over the whole text before it is split, because the query gets no later check.
  if (hasControlByte(text)) return fail(fault(UrlFault::controlCharacter));

  ParsedUrl parsed;
  Url& u = parsed.url;
  std::string_view rest = text;
  std::string_view fragment;
  // The fragment is cut off first, since "?", ":" and "/" have no structural meaning inside it:
  // "a#b?c" has fragment "b?c" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  if (!rest.empty() && rest[0] == ':') return fail(fault(UrlFault::missingScheme));
  if (!rest.empty() && isAlpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && isSchemeChar(rest[i])) ++i;
    // A scheme counts as one when its run of characters ends at a colon. "a/b:c" stops at the "/"
    // and stays relative, while "localhost:80" reads as scheme "localhost" with path "80".
    if (i < rest.size() && rest[i] == ':') {
      appendLower(u.scheme, rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }

  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  // The query is taken as written, escapes and all; everything else must be well escaped.
  for (std::string_view part : {rest, fragment}) {
    if (std::size_t bad = findBadEscape(part); bad != std::string_view::npos)
      return fail(fault(UrlFault::invalidEscape, part.substr(bad, kEscapeLength)));
  }

  // A scheme cannot start with a digit, so "1a:b" gets here without one and is refused. "/a:b" and
  // "./a:b" pass, their colons not being in the first segment.
  if (u.scheme.empty() && !rest.starts_with('/')) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail(fault(UrlFault::colonInFirstSegment));
  }

  // A relative "///x" is kept as a path rather than read as an empty host.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    // Starts past the two slashes: in "//h/p" the next "/" is at 3, so the authority is "h" and
    // the path "/p". With no further "/" the path is empty.
    std::size_t end = rest.find('/', 2);
    if (end == std::string_view::npos) end = rest.size();
    if (UrlError e = parseAuthority(rest.substr(2, end - 2), u); e.fault != UrlFault::none)
      return fail(e);
    rest.remove_prefix(end);
  }

  u.path = rest;
  u.fragment = fragment;
  return parsed;
}

// `text` must be the string that was given to parseUrl; it is quoted whole, so unprintable bytes
// in it appear as escapes.
std::string urlErrorText(std::string_view text, const UrlError& error) {
  std::string out;
  out.reserve(text.size() + error.piece.size() + 64);
  out += "parse ";
  appendQuoted(out, text);
  out += ": ";
  switch (error.fault) {
    case UrlFault::none:
      break;
    case UrlFault::controlCharacter:
      out += kControlCharacterError;
      break;
    case UrlFault::missingScheme:
      out += kMissingSchemeError;
      break;
    case UrlFault::colonInFirstSegment:
      out += kColonInFirstSegmentError;
      break;
    case UrlFault::invalidEscape:
      out += "invalid URL escape ";
      appendQuoted(out, error.piece);
      break;
    case UrlFault::invalidUserinfo:
      out += kInvalidUserinfoError;
      break;
    case UrlFault::missingBracket:
      out += kMissingBracketError;
      break;
    case UrlFault::invalidPort:
      out += "invalid port ";
      appendQuoted(out, error.piece);
      out += " after host";
      break;
    case UrlFault::invalidHostCharacter:
      out += "invalid character ";
      appendQuoted(out, error.piece);
      out += " in host name";
      break;
  }
  return out;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  // A reference with its own scheme is absolute and takes nothing from the base.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  if (hasAuthorityPart(ref)) {
    t = ref;
    t.scheme = base.scheme;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t = base;
  // The fragment comes from the reference even when that is empty; the base's fragment is not
  // inherited.
  t.fragment = ref.fragment;
  // An empty path keeps the base path as it stands, and the base query too unless the reference
  // has one: "?y" against "/a?x" gives "/a?y", and "#f" gives "/a?x#f".
  if (ref.path.empty()) {
    if (ref.hasQuery) {
      t.hasQuery = true;
      t.rawQuery = ref.rawQuery;
    }
    return t;
  }
  t.path = ref.path.starts_with('/') ? removeDotSegments(ref.path)
                                     : removeDotSegments(mergePaths(base, ref.path));
  t.hasQuery = ref.hasQuery;
  t.rawQuery = ref.rawQuery;
  return t;
}

// Differs from removeDotSegments in collapsing empty segments and in adding no "/" after a final
// dot segment: "/a/b/.." gives "/a" here and "/a/" there.
std::string cleanPath(std::string_view path) {
  // `out` is "/" followed by the kept segments joined by "/", with no trailing "/" until the end.
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    // Steps over the "/"; after the last segment this passes path.size() and ends the loop.
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      std::size_t slash = out.rfind('/');
      // Keeps the root "/" in place: "/a/b" shrinks to "/a", and both "/a" and "/" become "/".
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  // The size test stops the root from becoming "//".
  if (path.ends_with('/') && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace http

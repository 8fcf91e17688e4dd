// URLs: parsing of absolute URLs and relative references, reference resolution, the
// canonical form of a request path, and the masked text form used in failure messages.
#pragma once

#include <string>
#include <string_view>

namespace http {

inline constexpr std::string_view kHttpScheme = "http";
inline constexpr std::string_view kHttpsScheme = "https";
inline constexpr std::string_view kHttpDefaultPort = "80";
inline constexpr std::string_view kHttpsDefaultPort = "443";

struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasUser = false;
  std::string user;  // unescaped
  bool hasPassword = false;
  std::string password;  // unescaped
  // As written, letter case included, so that texts and Host lines carry it unchanged; an
  // IPv6 literal in brackets, its address lowered. Compare it as a key without regard to
  // case (hostKey).
  std::string host;
  std::string port;           // digits, possibly empty
  bool hasAuthority = false;  // "//" present
  std::string path;           // escaped form, as written (e.g. "/a%20b")
  bool hasQuery = false;
  std::string rawQuery;  // without "?"
  std::string fragment;  // without "#"

  // host without brackets
  std::string hostname() const;
  // hostname() in lower case: how the host counts wherever it is matched or used as a key
  // (connection pool, proxy exclusions), since names are the same in any letter case.
  std::string hostKey() const;
  // the port, or the scheme's default (80 for http, 443 for https), or empty
  std::string portOrDefault() const;
  // "host:port" as used for Host lines (port only when present)
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
  // The origin-form request target: path ("/" when empty) plus "?query" when present.
  std::string requestTarget() const;
  // The full text form.
  std::string toString() const;
  // The full text form with any password replaced by "xxxxx".
  std::string redacted() const;

  bool operator==(const Url&) const = default;
};

// Why a text is no URL. The failures whose text quotes a piece of the input name it in
// UrlError::piece.
enum class UrlFault {
  none,
  controlCharacter,
  missingScheme,
  colonInFirstSegment,
  invalidEscape,  // piece: the "%" and at most two bytes after it
  invalidUserinfo,
  missingBracket,
  invalidPort,           // piece: all that follows the host
  invalidHostCharacter,  // piece: the byte
};

struct UrlError {
  UrlFault fault = UrlFault::none;
  std::string_view piece;  // a view into the parsed text
};

// What parseUrl gives: the URL, or why the text is none (and then an empty URL).
struct ParsedUrl {
  Url url;
  UrlError error;

  explicit operator bool() const { return error.fault == UrlFault::none; }
  Url& operator*() { return url; }
  const Url& operator*() const { return url; }
  Url* operator->() { return &url; }
  const Url* operator->() const { return &url; }
};

// Parses an absolute URL or a relative reference (RFC 3986). A failure allocates nothing;
// urlErrorText makes its text.
ParsedUrl parseUrl(std::string_view text);

// The text of a failure of parseUrl(text), such as: parse "h%zz://x": invalid URL escape "%zz".
std::string urlErrorText(std::string_view text, const UrlError& error);

// Resolves `ref` against the absolute URL `base` (RFC 3986 section 5.2, dot segments removed).
Url resolveReference(const Url& base, const Url& ref);

// The canonical form of an escaped request path: "/" for an empty path, a leading "/" added
// when missing, runs of "/" collapsed, "." segments removed, ".." segments removed together
// with the segment before them (at the root simply removed), a trailing "/" kept.
std::string cleanPath(std::string_view path);

}  // namespace http

// The head of a request as the client writes it: the request line, Host, User-Agent, the
// framing line, the request's own fields and what the hop changes in them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message/headers.h"

namespace http {

// The product token sent when the caller gave no User-Agent.
inline constexpr std::string_view kDefaultUserAgent = "fanout/1.1";

// How the request body is framed on the wire.
enum class RequestFraming {
  none,        // no body and no framing line
  zeroLength,  // "Content-Length: 0": a method that is expected to carry a body has none
  chunked,     // "Transfer-Encoding: chunked"
  raw,         // CONNECT: the bytes as they come, no framing line
};

// The framing of a request by its method and whether it carries a body stream.
RequestFraming requestFraming(std::string_view method, bool hasBody);

// What the heads of requests made from one set of fields need of those fields, looked up and
// interpreted once: the requests of a fan-out carry the same fields to every backend, and each
// would otherwise look up the same names and write the same field lines. Made from a map and
// never changed; it holds no view into the map.
class OutgoingFields {
 public:
  explicit OutgoingFields(const HeaderMap& h);
  // Its lines may lie inside it.
  OutgoingFields(const OutgoingFields&) = delete;
  OutgoingFields& operator=(const OutgoingFields&) = delete;

  // A non-empty first Accept-Encoding or Range: the caller deals with the coding itself, so
  // the client neither asks for gzip nor decodes it.
  bool callerCoding() const { return callerCoding_; }
  // The first Expect holds the token "100-continue".
  bool expectContinue() const { return expectContinue_; }
  // The first Connection holds the token "close".
  bool connectionClose() const { return connectionClose_; }
  bool idempotencyKey() const { return idempotencyKey_; }  // Idempotency-Key or X-Idempotency-Key
  bool referer() const { return referer_; }
  // The User-Agent line as the head carries it (the caller's first value, else the default),
  // empty when the caller asked for none.
  std::string_view userAgentLine() const { return {lines_, uaEnd_}; }
  // The lines of the copied fields, as a hop that changes none of them writes them (no Referer
  // of its own, credentials kept).
  std::string_view copiedLines() const { return {lines_ + uaEnd_, size_ - uaEnd_}; }

  // Lines of up to this many bytes in all are held inside the object: the fields of a usual
  // request cost no allocation of their own.
  static constexpr size_t kInlineBytes = 256;

 private:
  char inline_[kInlineBytes];
  std::unique_ptr<char[]> heap_;  // longer lines
  const char* lines_ = inline_;
  size_t size_ = 0;
  size_t uaEnd_ = 0;
  bool callerCoding_ = false;
  bool expectContinue_ = false;
  bool connectionClose_ = false;
  bool idempotencyKey_ = false;
  bool referer_ = false;
};

struct OutgoingHead {
  std::string_view method;
  std::string_view target;    // origin form, or the absolute URL towards an HTTP proxy
  std::string_view hostPort;  // the Host field
  // The request's own fields; the ones the client writes itself are not copied.
  const HeaderMap* headers = nullptr;
  RequestFraming framing = RequestFraming::none;
  std::string_view referer;             // replaces the request's own Referer when not empty
  bool dropCredentials = false;         // leave out Authorization, Cookie and their kin
  bool acceptGzip = false;              // ask for gzip: the client decodes it itself
  std::string_view proxyAuthorization;  // the Proxy-Authorization value, empty for none
  // The same fields' lines made once (OutgoingFields of `*headers`), or nullptr: the head
  // writes them from `headers`.
  const OutgoingFields* fields = nullptr;
};

// The whole head, ending in the empty line. Fields are written in name order, one line per
// value, with CR and LF in values turned into spaces and the ends trimmed.
std::string writeRequestHead(const OutgoingHead& h);
// The same into `into`, replacing what it held: a connection reuses its buffer for each head.
void writeRequestHead(const OutgoingHead& h, std::string& into);

// One field of an HTTP/2 request head: the name in lower case, the value as on the wire.
struct H2Field {
  std::string name;
  std::string value;
};

// The head of the same request over HTTP/2: the pseudo-header fields (method, scheme,
// authority, path), then the fields an HTTP/1 head would carry with their names in lower
// case, less those that belong to an HTTP/1 connection (Connection, Keep-Alive,
// Proxy-Connection, Transfer-Encoding, Upgrade, and TE other than "trailers").
std::vector<H2Field> h2RequestFields(const OutgoingHead& h, std::string_view scheme);

// A field the client writes itself (or never), whatever the request holds.
bool isNeverCopied(std::string_view name);

// A field that carries credentials for the host the request first went to.
bool isCredentialField(std::string_view name);

// A value as it goes on the wire: the ends trimmed of spaces, tabs, CR and LF.
std::string_view wireValue(std::string_view v);

}  // namespace http

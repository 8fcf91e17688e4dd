// Parsers of HTTP/1.x message heads (request and response) over a byte span. No I/O, no
// exceptions; the caller collects bytes until findHeadEnd reports a complete head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message/body_framing.h"
#include "http/message/headers.h"

namespace http {

// Position just past the empty line that ends a head in `buf` (lines end in CR LF or a bare
// LF), or std::string_view::npos when the head is not complete yet. `from` lets the caller
// resume the search where the previous call stopped; pass the previous buffer size (the
// function backs up as far as it needs to).
size_t findHeadEnd(std::string_view buf, size_t from = 0);

enum class HeadError {
  none,
  tooLarge,            // 431: the head budget was used up before the head was complete
  unsupportedTE,       // 501: Transfer-Encoding other than a single "chunked" (1.1 and later)
  unsupportedVersion,  // 505: major version other than 1 (not the HTTP/2 preface)
  missingHost,         // 400 "missing required Host header"
  malformedHost,       // 400 "malformed Host header"
  invalidHeaderName,   // 400 "invalid header name" (a name that holds a space)
  malformed,           // 400, no detail
};

enum class TargetForm { asterisk, origin, absolute, authority };

struct RequestHead {
  std::string method;  // as sent
  std::string target;  // the raw request target
  int major = 1;
  int minor = 1;
  TargetForm form = TargetForm::origin;
  std::string path;      // escaped, as spelled; empty for "*" and the authority form
  std::string rawQuery;  // without "?"
  std::string host;      // from an absolute target, else from the Host field
  HeaderMap headers;     // canonical names; no Host, no Transfer-Encoding; no
                         // Content-Length when chunked; Cache-Control added for Pragma
  BodyFraming framing = BodyFraming::none;
  uint64_t contentLength = 0;        // with BodyFraming::length (always above 0 then)
  bool connectionClose = false;      // the Connection field holds "close"
  bool connectionKeepAlive = false;  // the Connection field holds "keep-alive"
  bool expectContinue = false;       // the first Expect value holds "100-continue"
  bool expectUnsupported = false;    // a non-empty first Expect value without that token
  // Transfer-Encoding came with Content-Length, or on a request below 1.1 (where it is
  // dropped): a peer in front may have framed the body otherwise, so what follows it on the
  // connection cannot be trusted to be the next request.
  bool framingDoubtful = false;

  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

// A field line (without its line end): a token name right before the colon and a value free of
// control bytes other than tab. The rule of request heads, and of the trailers of a chunked body.
bool isFieldLine(std::string_view line);

// Parses one complete request head (request line, fields, empty line) as returned by
// findHeadEnd. On success returns HeadError::none and fills `out`.
HeadError parseRequestHead(std::string_view head, RequestHead& out);

struct ResponseHead {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  HeaderMap headers;  // canonical names, all fields as received
};

// Why a response head is malformed, with the piece of the head that shows it.
enum class ResponseHeadFault {
  none,
  malformedResponse,    // piece: the status line (not "HTTP/..." and a space)
  malformedStatusCode,  // piece: the status code
  malformedVersion,     // piece: the protocol version
  malformedFieldLine,   // piece: the field line
};

struct ResponseHeadError {
  ResponseHeadFault fault = ResponseHeadFault::none;
  std::string_view piece;  // a view into the head, without its line end
};

// Parses one complete response head into `out`; a malformed one gives its fault, allocating
// nothing for it; the code that reads reply heads off a connection makes its text.
ResponseHeadError parseResponseHead(std::string_view head, ResponseHead& out);

}  // namespace http

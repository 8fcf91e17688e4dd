// The header block of a reply the server writes: the status line, the handler's fields, Date,
// the length or chunked framing, the sniffed Content-Type and the Connection decision.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message/headers.h"

namespace http {

struct ReplyHead {
  int status = 200;
  const HeaderMap* fields = nullptr;  // the handler's fields, written first (sorted by name)
  std::string_view date;              // the Date value
  bool http11 = true;                 // the request was HTTP/1.1 or later
  bool headRequest = false;           // the reply carries no body bytes
  bool callerClose = false;           // the request's Connection field held "close"
  bool callerKeepAlive = false;       // the request's Connection field held "keep-alive"
  bool mustClose = false;             // the server's own rules end the connection
  // The whole body is known: it is `firstPiece`, and its length goes into Content-Length.
  bool complete = false;
  std::string_view firstPiece;  // the first body bytes, for the sniffed Content-Type
};

// The framing a written head announced, which the server then keeps to while sending the body.
struct WrittenFraming {
  bool close = false;    // the connection closes after this reply
  bool chunked = false;  // the body follows in chunked coding
};

// Appends the header block (with its empty line) to `out`; returns the framing it announced.
WrittenFraming writeReplyHead(const ReplyHead& r, std::string& out);

}  // namespace http

// How a reply's body is framed and what becomes of its connection, decided from the reply
// head and the request it answers.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/message/body_framing.h"
#include "http/message/head_parser.h"

namespace http {

// The one 1xx reply that is final: the connection has left HTTP behind.
inline constexpr int kSwitchingProtocols = 101;

struct ReplyFraming {
  BodyFraming body = BodyFraming::untilClose;  // none for HEAD, 1xx, 204 and 304
  uint64_t length = 0;                         // with BodyFraming::length
  bool keepAlive = false;  // the connection may carry another request after this reply
  bool gunzip = false;     // the body is gzip the client asked for, and is decoded
};

// What the request was, as far as the reply's framing depends on it.
struct AnsweredRequest {
  std::string_view method;
  bool connectionClose = false;  // the request asked to close the connection
  bool bodyCut = false;          // its body was not sent in full: the connection ends
  bool acceptGzip = false;       // the client asked for gzip itself
};

// Fills `out` from the head. Fails when the framing cannot be trusted: a Content-Length that
// is not one decimal number of at most kMaxReplyLengthDigits digits.
inline constexpr size_t kMaxReplyLengthDigits = 19;
ContentLengthError decideReplyFraming(const ResponseHead& head, const AnsweredRequest& req,
                                      ReplyFraming& out);

}  // namespace http

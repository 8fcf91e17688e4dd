#include "http/message/error_reply.h"

#include <string_view>

#include "http/message/text.h"

namespace http {

std::string rawErrorReply(HeadError e) {
  int code = 400;
  std::string_view detail;
  switch (e) {
    case HeadError::tooLarge:
      code = 431;
      break;
    case HeadError::unsupportedTE:
      code = 501;
      break;
    case HeadError::unsupportedVersion:
      code = 505;
      detail = "unsupported protocol version";
      break;
    case HeadError::missingHost:
      detail = "missing required Host header";
      break;
    case HeadError::malformedHost:
      detail = "malformed Host header";
      break;
    case HeadError::invalidHeaderName:
      detail = "invalid header name";
      break;
    case HeadError::malformed:
    case HeadError::none:
      break;
  }
  std::string status = std::to_string(code) + " " + std::string(statusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  std::string body = code == 501 ? "Unsupported transfer encoding" : status;
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace http

/*
 * Checks the complete reply text that rawErrorReply() gives for a request head that could not be
 * accepted. Each row pairs a HeadError with the expected bytes, which reply() builds from a status
 * and a body.
 */
#include "http/message/error_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using http::HeadError;

// The reply carries no Content-Length; with "Connection: close" the body ends where the connection
// does.
std::string reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

TEST(ErrorReply, EachHeadFailure) {
  // The detail after "400 Bad Request" appears in the status line as well as in the body. For
  // unsupportedTE the two texts differ.
  const std::string bad = "400 Bad Request";
  const std::vector<std::pair<HeadError, std::string>> cases = {
      {HeadError::tooLarge,
       reply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {HeadError::unsupportedTE, reply("501 Not Implemented", "Unsupported transfer encoding")},
      {HeadError::unsupportedVersion,
       reply("505 HTTP Version Not Supported: unsupported protocol version",
             "505 HTTP Version Not Supported: unsupported protocol version")},
      {HeadError::missingHost,
       reply(bad + ": missing required Host header", bad + ": missing required Host header")},
      {HeadError::malformedHost,
       reply(bad + ": malformed Host header", bad + ": malformed Host header")},
      {HeadError::invalidHeaderName,
       reply(bad + ": invalid header name", bad + ": invalid header name")},
      {HeadError::malformed, reply(bad, bad)},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(http::rawErrorReply(e), want) << want;
}

}  // namespace

#include "http/client/reply_head_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/task.h"
#include "tests/integration/stream_pair.h"

namespace {

constexpr size_t kLimit = 4096;

// A malformed reply head fails with the text that names its fault and quotes its piece, after
// any interim replies before it too.
TEST(ReplyHeadReader, MalformedHeadTexts) {
  struct Case {
    std::string wire;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"FOO 200 OK\r\n\r\n", R"(malformed HTTP response "FOO 200 OK")"},
      {"HTTP/1.1\r\n\r\n", R"(malformed HTTP response "HTTP/1.1")"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", R"(malformed HTTP status code "2x0")"},
      {"HTTP/1.1 \r\n\r\n", R"(malformed HTTP status code "")"},
      {"HTTP/1.x 200 OK\r\n\r\n", R"(malformed HTTP version "HTTP/1.x")"},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", "malformed MIME header line: No colon"},
      // The quoted pieces are escaped, the field line is not.
      {"HTTP/1.\x01 200 OK\r\n\r\n", R"(malformed HTTP version "HTTP/1.\x01")"},
      {"HTTP/1.1 200 OK\r\nA\x01: b\r\n\r\n", "malformed MIME header line: A\x01: b"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 OK\r\n\r\n", R"(malformed HTTP status code "OK")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wire));
    testing_peer::StreamPair p;
    p.peerSends(c.wire, false);
    http::BackendConn conn(std::move(*p.stream), "key");
    http::Result<http::ResponseHead> got = http::makeError("not read");
    p.run([&]() -> runtime::Task<void> { got = co_await http::readReplyHead(conn, kLimit); });
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(got.error().kind, http::Error::Kind::other);
  }
}

}  // namespace

#include "http/conn/head_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/conn/io_failure.h"
#include "runtime/task.h"
#include "tests/integration/stream_pair.h"

namespace {

namespace asio = boost::asio;

struct HeadCase {
  std::string name;
  std::string wire;
  bool close;
  size_t budget;
  size_t length;  // 0: fails
  http::Error::Kind kind = http::Error::Kind::other;
  std::string text;
};

TEST(HeadReader, BudgetAndEnds) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<HeadCase> cases = {
      {"complete, body after it stays", head + "body", false, 1000, head.size(), {}, ""},
      {"ends right at the budget", head, false, head.size(), head.size(), {}, ""},
      {"ends one byte past it", head, false, head.size() - 1, 0, http::Error::Kind::headTooLarge,
       ""},
      {"budget used up without an end", std::string(64, 'a'), false, 64, 0,
       http::Error::Kind::headTooLarge, ""},
      {"closed before a byte", "", true, 1000, 0, http::Error::Kind::closedBeforeReply,
       std::string(http::kEof)},
      {"closed inside a head", "GET / HT", true, 1000, 0, http::Error::Kind::readFailed,
       std::string(http::kUnexpectedEof)},
  };
  for (const auto& c : cases) {
    testing_peer::StreamPair p;
    p.peerSends(c.wire, c.close);
    http::Result<size_t> got = 0;
    p.run([&]() -> runtime::Task<void> {
      got = co_await http::readHeadInPlace(*p.stream, c.budget);
    });
    if (c.length) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.length) << c.name;
      EXPECT_EQ(p.stream->buffered().substr(0, c.length), c.wire.substr(0, c.length)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
  }
}

}  // namespace

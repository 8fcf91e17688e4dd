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

// A caller's pipelined heads: once the first read has brought them all, each next head comes
// from the buffer, with no read and no turn of the event loop of its own.
TEST(HeadReader, BufferedHeadsCostNoReadAndNoTurn) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  testing_peer::StreamPair p;
  p.peerSends(head + head + head + head, false);
  p.run([&]() -> runtime::Task<void> {
    auto first = co_await http::readHeadInPlace(*p.stream, 1000);
    EXPECT_TRUE(first && *first == head.size());
  });
  ASSERT_EQ(p.stream->buffered().size(), 4 * head.size());
  std::vector<size_t> got;
  size_t handlers = p.handlersToEnd([&]() -> runtime::Task<void> {
    for (int i = 0; i < 3; ++i) {
      p.stream->consume(head.size());
      auto r = co_await http::readHeadInPlace(*p.stream, 1000);
      got.push_back(r ? *r : 0);
    }
  });
  EXPECT_EQ(got, std::vector<size_t>(3, head.size()));
  EXPECT_EQ(handlers, 1u);  // the task's start, and nothing after it
  EXPECT_TRUE(p.stream->buffered() == head);
}

// Reads that complete from the buffer resume their task on the stack of the one before: a
// long run of them with no wait between (a caller's flood of pipelined requests) must not
// nest without bound.
TEST(HeadReader, ALongRunOfBufferedHeadsDoesNotDeepenTheStack) {
  constexpr int kReads = 200000;
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  testing_peer::StreamPair p;
  p.peerSends(head, false);
  int complete = 0;
  p.run([&]() -> runtime::Task<void> {
    for (int i = 0; i < kReads; ++i) {
      auto r = co_await http::readHeadInPlace(*p.stream, 1000);
      if (r && *r == head.size()) ++complete;
    }
  });
  EXPECT_EQ(complete, kReads);
}

#include "http/conn/body_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "http/conn/io_failure.h"
#include "runtime/task.h"
#include "tests/integration/stream_pair.h"

namespace {

namespace asio = boost::asio;
using http::BodyFraming;

struct Read {
  std::vector<std::string> pieces;
  std::string failure;  // empty: the body ended
};

// Reads the whole body, releasing each piece as the next read does.
runtime::Task<void> readAll(http::BodyReader& r, http::Stream& s, Read& out) {
  for (;;) {
    auto piece = co_await r.nextInPlace(s);
    if (!piece) {
      out.failure = piece.error().text;
      co_return;
    }
    if (piece->empty()) co_return;
    out.pieces.emplace_back(*piece);
  }
}

struct BodyCase {
  std::string name;
  BodyFraming framing;
  uint64_t length;
  std::string wire;
  bool close;
  std::vector<std::string> pieces;
  std::string failure;
  std::string left;  // what stays buffered for the next message
};

TEST(BodyReader, ByFraming) {
  const std::vector<BodyCase> cases = {
      {"length: the next message stays",
       BodyFraming::length,
       5,
       "helloNEXT",
       false,
       {"hello"},
       "",
       "NEXT"},
      {"length cut short",
       BodyFraming::length,
       10,
       "short",
       true,
       {"short"},
       std::string(http::kUnexpectedEof),
       ""},
      {"chunked: the buffered chunks are one piece",
       BodyFraming::chunked,
       0,
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT",
       false,
       {"abcde"},
       "",
       "NEXT"},
      {"chunked coding broken",
       BodyFraming::chunked,
       0,
       "zz\r\n",
       false,
       {},
       std::string(http::kMalformedChunked),
       ""},
      {"until close: the close is the end",
       BodyFraming::untilClose,
       0,
       "all of it",
       true,
       {"all of it"},
       "",
       ""},
      {"none: no byte is taken", BodyFraming::none, 0, "NEXT", false, {}, "", "NEXT"},
  };
  for (const auto& c : cases) {
    testing_peer::StreamPair p;
    p.peerSends(c.wire, c.close);
    http::BodyReader r(c.framing, c.length);
    Read got;
    p.run([&]() -> runtime::Task<void> {
      // The first byte is in before the body is read, as after a head read.
      co_await p.stream->fill();
      co_await readAll(r, *p.stream, got);
    });
    EXPECT_EQ(got.pieces, c.pieces) << c.name;
    EXPECT_EQ(got.failure, c.failure) << c.name;
    EXPECT_EQ(r.failed(), !c.failure.empty()) << c.name;
    EXPECT_EQ(r.ended(), c.failure.empty()) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(p.stream->buffered(), c.left) << c.name;
    }
  }
}

// The last piece copied out of the buffer outlives the buffer's next use: a connection can
// go to the next user while the piece is still being read.
TEST(BodyReader, OwnedPieceOutlivesTheBuffer) {
  for (BodyFraming f : {BodyFraming::length, BodyFraming::chunked}) {
    testing_peer::StreamPair p;
    std::string wire = f == BodyFraming::length ? "hello" : "5\r\nhello\r\n0\r\n\r\n";
    p.peerSends(wire + "NEXT", false);
    http::BodyReader r(f, 5);
    std::string_view owned;
    p.run([&]() -> runtime::Task<void> {
      co_await p.stream->fill();
      auto piece = co_await r.nextInPlace(*p.stream);
      EXPECT_TRUE(piece && r.ended());
      owned = r.own(*p.stream);
    });
    EXPECT_EQ(p.stream->buffered(), "NEXT");
    p.stream->consume(4);
    p.peerSends("overwrite", false);
    p.run([&]() -> runtime::Task<void> { co_await p.stream->fill(); });
    EXPECT_EQ(owned, "hello");
  }
}

TEST(BodyReader, DiscardStopsAtItsLimit) {
  testing_peer::StreamPair p;
  p.peerSends("0123456789NEXT", false);
  http::BodyReader r(BodyFraming::length, 10);
  uint64_t dropped = 0;
  p.run([&]() -> runtime::Task<void> {
    co_await p.stream->fill();
    dropped = co_await r.discard(*p.stream, 4);
  });
  EXPECT_EQ(dropped, 4u);
  EXPECT_FALSE(r.ended());
  EXPECT_EQ(r.remaining(), 6u);
  EXPECT_EQ(p.stream->buffered(), "456789NEXT");
}

}  // namespace

// The body's bytes came with the head's read: each framing hands out its piece, and the end
// after it, from the buffer, with no read and no turn of the event loop of its own.
TEST(BodyReader, BufferedPiecesCostNoReadAndNoTurn) {
  struct Case {
    BodyFraming framing;
    std::string wire;
    bool endBuffered;  // the end too is in the buffered bytes (not a close still to come)
  };
  const std::vector<Case> cases = {
      {BodyFraming::length, "helloNEXT", true},
      {BodyFraming::chunked, "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\nNEXT", true},
      {BodyFraming::untilClose, "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    testing_peer::StreamPair p;
    p.peerSends(c.wire, false);
    p.run([&]() -> runtime::Task<void> { co_await p.stream->fill(); });
    ASSERT_EQ(p.stream->buffered(), c.wire);
    http::BodyReader r(c.framing, 5);
    Read got;
    size_t handlers = p.handlersToEnd([&]() -> runtime::Task<void> {
      auto piece = co_await r.nextInPlace(*p.stream);
      if (piece) got.pieces.emplace_back(*piece);
      if (c.endBuffered) {
        auto end = co_await r.nextInPlace(*p.stream);
        EXPECT_TRUE(end && end->empty() && r.ended());
      }
    });
    EXPECT_EQ(got.pieces, std::vector<std::string>{"hello"});
    EXPECT_EQ(handlers, 1u);  // the task's start, and nothing after it
  }
}

// A read given up through its stop while it waits ends at once and leaves the body as it
// was: the bytes that come later are the next read's, none lost or taken for the end.
TEST(BodyReader, AReadGivenUpLeavesTheBodyToTheNextRead) {
  testing_peer::StreamPair p;
  http::BodyReader r(BodyFraming::length, 5);
  boost::asio::cancellation_signal stop;
  bool stopped = false;
  http::Result<std::string_view> given = std::string_view{};
  p.run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] {
      stopped = true;
      stop.emit(asio::cancellation_type::terminal);
    });
    given = co_await r.nextInPlace(*p.stream, http::ReadStop{stop.slot(), &stopped});
  });
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().text, "");
  EXPECT_FALSE(r.failed() || r.ended());
  EXPECT_FALSE(p.stream->readFailed() || p.stream->peerClosed());
  p.peerSends("helloNEXT", false);
  Read got;
  p.run([&]() -> runtime::Task<void> {
    auto piece = co_await r.nextInPlace(*p.stream);
    if (piece) got.pieces.emplace_back(*piece);
  });
  EXPECT_EQ(got.pieces, std::vector<std::string>{"hello"});
  EXPECT_TRUE(r.ended());
}

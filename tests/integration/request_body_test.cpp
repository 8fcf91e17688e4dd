// A caller's request body read into the reader's own storage gives what read() gives, piece by
// piece, and a close during such a read ends it as it ends a read().
#include "http/server/request_body.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "tests/integration/stream_pair.h"

namespace {

namespace asio = boost::asio;
using http::BodyFraming;

struct Read {
  std::vector<std::string> pieces;
  std::string failure;  // empty: the body ended
};

// Reads the whole body with read(), or into a room of the size the fan-out's shared body
// offers wherever the body allows it.
runtime::Task<void> readAll(http::RequestBody& body, bool into, Read& out) {
  std::vector<char> room(32 * 1024);
  for (;;) {
    if (auto direct = into ? body.readInto(room) : std::nullopt) {
      auto n = co_await std::move(*direct);
      if (!n) {
        out.failure = n.error().text;
        co_return;
      }
      out.pieces.emplace_back(room.data(), *n);
      continue;
    }
    auto piece = co_await body.read();
    if (!piece) {
      out.failure = piece.error().text;
      co_return;
    }
    if (piece->empty()) co_return;
    out.pieces.emplace_back(*piece);
  }
}

std::string letters(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(RequestBody, ReadIntoRoomGivesThePiecesReadGives) {
  const std::string large = letters(100000);
  struct Case {
    const char* name;
    uint64_t length;
    std::string withHead;  // buffered before the body is read, as the head's read leaves it
    std::string since;     // arrived after that, not read yet
    bool close;            // the caller closes its side after it
    std::string failure;
    std::string left;  // what stays buffered for the next request
  } cases[] = {
      {"all with the head, the next request behind", 5, "helloNEXT", "", false, "", "NEXT"},
      {"the rest arrived since the head: one piece", 8, "hello", "abcXY", false, "", ""},
      {"nothing with the head", 5, "", "hello", false, "", ""},
      {"cut short", 10, "hel", "lo", true, "unexpected EOF", ""},
      {"large, in pieces as the reads come", large.size(), large.substr(0, 16000),
       large.substr(16000), false, "", ""},
      {"large, nothing with the head", large.size(), "", large, false, "", ""},
  };
  for (const auto& c : cases) {
    Read want, got;
    for (bool into : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (into ? ", into a room" : ", read()"));
      testing_peer::StreamPair pair;
      std::shared_ptr<http::Stream> io(std::move(pair.stream));
      pair.peerSends(c.withHead, false);
      while (io->buffered().size() < c.withHead.size())
        pair.run([&]() -> runtime::Task<void> { co_await io->fill(); }());
      pair.peerSends(c.since, c.close);
      http::RequestBody body(io, BodyFraming::length, c.length);
      Read& r = into ? got : want;
      pair.run(readAll(body, into, r));
      std::string all;
      for (const auto& p : r.pieces) all += p;
      EXPECT_EQ(all, (c.withHead + c.since).substr(0, c.length));
      EXPECT_EQ(r.failure, c.failure);
      body.dropPending();
      EXPECT_EQ(io->buffered(), c.left);
    }
    EXPECT_EQ(got.pieces, want.pieces) << c.name;
  }
}

TEST(RequestBody, ACloseEndsAReadIntoRoomThatWaits) {
  testing_peer::StreamPair pair;
  std::shared_ptr<http::Stream> io(std::move(pair.stream));
  http::RequestBody body(io, BodyFraming::length, 5);
  std::vector<char> room(16);
  std::string failure;
  pair.run([&]() -> runtime::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] { body.close(); });
    auto n = co_await std::move(*body.readInto(room));
    failure = n ? "" : n.error().text;
  }());
  EXPECT_EQ(failure, http::kReadOnClosedBody);
  // Given up while it waited, the body is left for the server to deal with after the reply.
  EXPECT_FALSE(body.closed());
  EXPECT_FALSE(io->readFailed());
  EXPECT_FALSE(io->peerClosed());
  pair.peerSends("hello", false);
  uint64_t dropped = 0;
  pair.run([&]() -> runtime::Task<void> { dropped = co_await body.discard(5); }());
  EXPECT_EQ(dropped, 5u);
  EXPECT_TRUE(body.sawEof());
}

}  // namespace

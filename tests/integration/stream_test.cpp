// The stream over a real loopback connection: its sending side, and the look at an idle one.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <string>
#include <thread>

#include "stream_pair.h"

namespace {

namespace asio = boost::asio;

// Bytes that show where each one came from: a lost, doubled or reordered run changes them.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

// A peer that does not read: sendNow takes what fits and reports the rest, which a send
// then delivers in order once the peer reads, behind everything taken before.
TEST(StreamSend, SendNowStopsAtAFullSocketAndSendDeliversTheRest) {
  testing_peer::StreamPair p;
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kMaxPieces = 4096;  // far more than any socket buffer holds
  size_t taken = 0;
  std::string rest;
  for (int i = 0; i < kMaxPieces && rest.empty(); ++i) {
    std::string piece = pattern(taken, kPiece);
    size_t n = p.stream->sendNow(piece);
    taken += n;
    if (n < piece.size()) rest = piece.substr(n);
  }
  ASSERT_FALSE(rest.empty()) << "the socket never filled";
  EXPECT_EQ(p.stream->sendNow(rest), 0u);
  EXPECT_FALSE(p.stream->sendFailed());
  const std::string tail = pattern(taken + rest.size(), 1000);
  const size_t total = taken + rest.size() + tail.size();

  std::string received(total, '\0');
  std::thread reader([&] { asio::read(p.peer, asio::buffer(received)); });
  p.run([&]() -> runtime::Task<void> {
    auto a = co_await p.stream->send(rest);
    auto b = co_await p.stream->send(tail);
    EXPECT_TRUE(a && b);
  });
  reader.join();
  EXPECT_TRUE(received == pattern(0, total)) << "bytes lost, doubled or out of order";
}

// Waits until the kernel holds something to read for `fd` (bytes or the end), so a look
// that follows cannot miss it for timing; poll(2) leaves the event loop's state alone.
void awaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

// The look at an idle connection before reuse. What it must never miss: the peer's close
// right behind the last reply (read together with it, nothing more comes from the event loop
// for it), bytes that came after a look that found nothing, and bytes that came while the
// event loop ran. And a look that found nothing must not cost the next read its bytes.
TEST(StreamIdleLook, SeesWhateverArrivedSinceTheLastRead) {
  struct Case {
    const char* name;
    const char* reply;  // read by the stream before the first look ("" = none)
    bool closeAfterReply;
    const char* thenSends;  // sent after the first look (nullptr = nothing)
    bool closeThen;
    bool turnBetween;  // the event loop runs between the send and the second look
    bool firstLook, secondLook;
  };
  const Case cases[] = {
      {"silent", "HTTP/1.1 200 OK\r\n\r\n", false, nullptr, false, false, false, false},
      {"close behind the reply", "HTTP/1.1 200 OK\r\n\r\n", true, nullptr, false, false, true,
       true},
      {"bytes after an empty look", "HTTP/1.1 200 OK\r\n\r\n", false, "HTTP/1.1 408", false, false,
       false, true},
      {"close after an empty look", "", false, "", true, false, false, true},
      {"bytes while the loop ran", "", false, "x", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_peer::StreamPair p;
    const int fd = p.stream->socket().native_handle();
    if (*c.reply) {
      p.peerSends(c.reply, c.closeAfterReply);
      if (c.closeAfterReply) {
        // The close is in the kernel before the read, so the read takes it with the reply.
        p.peer.close();
        ::usleep(20000);
      }
      p.run([&]() -> runtime::Task<void> {
        co_await p.stream->fill();
        p.stream->consume(p.stream->buffered().size());
      });
    }
    EXPECT_EQ(p.stream->inputWaiting(), c.firstLook);
    if (c.thenSends) {
      p.peerSends(c.thenSends, c.closeThen);
      awaitReadable(fd);
      if (c.turnBetween) {
        boost::asio::post(p.ctx, [] {});
        p.ctx.poll();
        p.ctx.restart();
      }
    }
    EXPECT_EQ(p.stream->inputWaiting(), c.secondLook);
  }
}

// After a look that found nothing, the read that waits for the reply gets it.
TEST(StreamIdleLook, AnEmptyLookLeavesTheNextReadItsBytes) {
  testing_peer::StreamPair p;
  EXPECT_FALSE(p.stream->inputWaiting());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.peerSends("HTTP/1.1 200 OK\r\n\r\n", false);
  });
  size_t got = 0;
  p.run([&]() -> runtime::Task<void> { got = co_await p.stream->fill(); });
  later.join();
  EXPECT_EQ(got, 19u);
  EXPECT_EQ(p.stream->buffered(), "HTTP/1.1 200 OK\r\n\r\n");
}

}  // namespace

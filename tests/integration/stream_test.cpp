// The stream's sending side over a real loopback connection.
#include <gtest/gtest.h>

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

}  // namespace

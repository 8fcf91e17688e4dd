// One caller body streamed to several readers: every reader gets every byte, a reader that
// stops early holds nobody up, and a fast reader never runs more than a window ahead.
#include "fanout/shared_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <span>
#include <vector>

#include "runtime/task.h"

namespace {

namespace asio = boost::asio;

// A source that yields `pieces` pieces of `size` bytes each, yielding to the executor before
// each piece, and records the furthest any reader got ahead of the slowest.
class CountingSource final : public http::Body {
 public:
  CountingSource(size_t pieces, size_t size) : left_(pieces), size_(size) {}

  // The returned view points into piece_, which the next read overwrites, so a caller must copy
  // the bytes before it reads again.
  runtime::Task<http::Result<std::string_view>> read() override {
    if (closed_) co_return http::makeError(std::string(http::kReadOnClosedBody));
    co_await asio::post(co_await asio::this_coro::executor, runtime::kUseTask);
    // failAfter_ counts down once per piece: failAfter(3) lets three pieces through and fails the
    // fourth read. It then stays at 0, so later reads fail too, while the default of -1 passes
    // both checks and never fails.
    if (failAfter_ == 0) co_return http::makeError("unexpected EOF");
    if (failAfter_ > 0) --failAfter_;
    // An empty view marks the end of the body, and consume() stops on it.
    if (left_ == 0) co_return std::string_view{};
    --left_;
    // The letter depends on the piece's index alone, so piece 26 is 'a' again. expected() repeats
    // this formula and must change with it.
    piece_.assign(size_, static_cast<char>('a' + (served_++ % 26)));
    co_return std::string_view(piece_);
  }
  void close() override { closed_ = true; }

  bool closed() const { return closed_; }
  size_t served() const { return served_; }
  void failAfter(int n) { failAfter_ = n; }

 private:
  size_t left_;
  size_t size_;
  size_t served_ = 0;
  int failAfter_ = -1;
  bool closed_ = false;
  std::string piece_;
};

// A source of known length that reads into the room it is given, `sizes` bytes at a time
// (bounded by the room), yielding to the executor before each read.
class DirectSource final : public http::Body {
 public:
  explicit DirectSource(std::vector<size_t> sizes) : sizes_(std::move(sizes)) {
    for (size_t n : sizes_) left_ += n;
  }

  runtime::Task<http::Result<std::string_view>> read() override {
    if (left_ > 0) co_return http::makeError("read() while readInto() could");
    co_return std::string_view{};
  }
  std::optional<runtime::Task<http::Result<size_t>>> readInto(std::span<char> room) override {
    if (left_ == 0) return std::nullopt;
    return into(room);
  }
  int64_t sizeHint() const override { return static_cast<int64_t>(left_); }
  void close() override {}

 private:
  runtime::Task<http::Result<size_t>> into(std::span<char> room) {
    co_await asio::post(co_await asio::this_coro::executor, runtime::kUseTask);
    size_t n = std::min(sizes_[next_], room.size());
    if ((sizes_[next_] -= n) == 0) ++next_;
    for (size_t i = 0; i < n; ++i) room[i] = static_cast<char>('a' + served_++ % 26);
    left_ -= n;
    co_return n;
  }

  std::vector<size_t> sizes_;
  size_t next_ = 0;
  size_t left_ = 0;
  size_t served_ = 0;
};

// An empty error with finished set means a clean end or an early stop. A reader still suspended
// when run() returns leaves finished false.
struct ReaderResult {
  std::string bytes;
  std::string error;
  bool finished = false;
};

// Reads up to `limit` bytes (then closes early), yielding `delay` times after each piece.
runtime::Task<void> consume(std::shared_ptr<http::Body> body, ReaderResult& out, size_t limit,
                            int delay) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto piece = co_await body->read();
    if (!piece) {
      // Bytes collected before the failure stay in out.bytes, so a test can check both what
      // arrived and why it ended.
      out.error = piece.error().text;
      break;
    }
    if (piece->empty()) break;
    out.bytes.append(*piece);
    // The limit is checked after the whole piece is appended, so a limit of 1 on 1000-byte pieces
    // yields 1000 bytes.
    if (out.bytes.size() >= limit) break;
    for (int i = 0; i < delay; ++i) co_await asio::post(ex, runtime::kUseTask);
  }
  // Reached after the end, a failure or an early stop alike, so a reader run by consume() is
  // closed whichever way its loop ends.
  body->close();
  out.finished = true;
}

// Reads the whole body through each reader of `shared` at once, reader i yielding delays[i]
// times after each piece, and runs `io` until every reader is done. The test's own reference
// goes first, as the fan-out's does.
std::vector<ReaderResult> readAll(asio::io_context& io, std::shared_ptr<fanout::SharedBody> shared,
                                  const std::vector<int>& delays) {
  std::vector<ReaderResult> results(delays.size());
  for (size_t i = 0; i < delays.size(); ++i)
    asio::co_spawn(io, consume(shared->reader(i), results[i], SIZE_MAX, delays[i]), asio::detached);
  shared.reset();
  io.run();
  return results;
}

std::string expected(size_t pieces, size_t size) {
  std::string s;
  for (size_t i = 0; i < pieces; ++i) s.append(size, static_cast<char>('a' + i % 26));
  return s;
}

TEST(SharedBody, EveryReaderGetsEveryByteAtItsOwnPace) {
  asio::io_context io;
  auto source = std::make_shared<CountingSource>(200, 1000);
  auto shared = std::make_shared<fanout::SharedBody>(source, 3, 8 * 1024);
  std::vector<ReaderResult> results = readAll(io, std::move(shared), {0, 3, 7});
  for (const auto& r : results) {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.bytes, expected(200, 1000));
  }
  EXPECT_TRUE(source->closed());
}

TEST(SharedBody, AReaderThatStopsEarlyHoldsNobodyUp) {
  asio::io_context io;
  auto source = std::make_shared<CountingSource>(100, 1000);
  auto shared = std::make_shared<fanout::SharedBody>(source, 3, 4 * 1024);
  std::vector<ReaderResult> results(3);
  // With a limit of 1 this reader closes after its first piece, while the other two still have 99
  // pieces to come.
  asio::co_spawn(io, consume(shared->reader(0), results[0], 1, 0), asio::detached);
  asio::co_spawn(io, consume(shared->reader(1), results[1], SIZE_MAX, 0), asio::detached);
  asio::co_spawn(io, consume(shared->reader(2), results[2], SIZE_MAX, 2), asio::detached);
  shared.reset();
  io.run();
  EXPECT_EQ(results[0].bytes.size(), 1000u);
  EXPECT_EQ(results[1].bytes, expected(100, 1000));
  EXPECT_EQ(results[2].bytes, expected(100, 1000));
  EXPECT_TRUE(source->closed());
}

// Reads to the end, keeping every piece with the handle that holds it, then closes.
runtime::Task<void> readHolding(
    std::shared_ptr<http::Body> body,
    std::vector<std::pair<std::string_view, std::shared_ptr<const void>>>& held) {
  for (;;) {
    auto piece = co_await body->read();
    if (!piece || piece->empty()) break;
    held.emplace_back(*piece, body->holdLastPiece());
  }
  body->close();
}

TEST(SharedBody, AHeldPieceOutlivesLaterReadsAndTheClose) {
  // What a request writer relies on to send the pieces from where the body keeps them.
  asio::io_context io;
  auto source = std::make_shared<CountingSource>(20, 1000);
  auto shared = std::make_shared<fanout::SharedBody>(source, 1, 4 * 1024);
  std::vector<std::pair<std::string_view, std::shared_ptr<const void>>> held;
  asio::co_spawn(io, readHolding(shared->reader(0), held), asio::detached);
  shared.reset();
  io.run();
  std::string all;
  for (const auto& [piece, holder] : held) {
    EXPECT_TRUE(holder);
    all.append(piece);
  }
  EXPECT_EQ(all, expected(20, 1000));
  EXPECT_TRUE(source->closed());
}

TEST(SharedBody, ASourceOfKnownLengthIsReadIntoTheChunks) {
  // Short reads and reads longer than one chunk's room alike.
  asio::io_context io;
  auto source = std::make_shared<DirectSource>(
      std::vector<size_t>{10, 40000, 1, fanout::SharedBody::kReadRoom, 3000});
  auto shared = std::make_shared<fanout::SharedBody>(source, 3, 64 * 1024);
  std::vector<ReaderResult> results = readAll(io, std::move(shared), {0, 1, 2});
  std::string want;
  for (size_t i = 0; i < 10 + 40000 + 1 + fanout::SharedBody::kReadRoom + 3000; ++i)
    want += static_cast<char>('a' + i % 26);
  for (const auto& r : results) {
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.bytes == want);
  }
}

TEST(SharedBody, TheSourceIsClosedOnlyWhenEveryReaderIsDone) {
  asio::io_context io;
  auto source = std::make_shared<CountingSource>(10, 10);
  auto shared = std::make_shared<fanout::SharedBody>(source, 2);
  auto a = shared->reader(0);
  auto b = shared->reader(1);
  // Closed before anything was read. The source must stay open, since the other reader still needs
  // all of it.
  a->close();
  EXPECT_FALSE(source->closed());
  ReaderResult rb;
  asio::co_spawn(io, consume(b, rb, SIZE_MAX, 0), asio::detached);
  io.run();
  EXPECT_EQ(rb.bytes, expected(10, 10));
  EXPECT_TRUE(source->closed());
  // A closed reader fails its reads.
  ReaderResult ra;
  asio::co_spawn(io, consume(a, ra, SIZE_MAX, 0), asio::detached);
  // The first run() left the context stopped when it ran out of work. Without restart() the next
  // run() would return at once and the coroutine queued above would not execute.
  io.restart();
  io.run();
  EXPECT_EQ(ra.error, http::kReadOnClosedBody);
}

TEST(SharedBody, ASourceFailureReachesEveryReader) {
  asio::io_context io;
  auto source = std::make_shared<CountingSource>(10, 100);
  source->failAfter(3);
  auto shared = std::make_shared<fanout::SharedBody>(source, 3);
  std::vector<ReaderResult> results = readAll(io, std::move(shared), {0, 1, 2});
  for (const auto& r : results) {
    EXPECT_EQ(r.bytes, expected(3, 100));
    EXPECT_EQ(r.error, "unexpected EOF");
  }
}

TEST(SharedBody, AFastReaderStaysWithinTheWindow) {
  asio::io_context io;
  constexpr size_t kWindow = 4096;
  auto source = std::make_shared<CountingSource>(1000, 100);
  auto shared = std::make_shared<fanout::SharedBody>(source, 2, kWindow);
  ReaderResult fast, slow;
  size_t maxLead = 0;
  asio::co_spawn(io, consume(shared->reader(0), fast, SIZE_MAX, 0), asio::detached);
  asio::co_spawn(io, consume(shared->reader(1), slow, SIZE_MAX, 5), asio::detached);
  shared.reset();
  // run_one() executes a single handler, so the lead is sampled between steps and a short peak is
  // not missed. It returns 0 once no work is left, which ends the loop.
  while (io.run_one()) {
    // The sizes are unsigned, so a plain subtraction would wrap to a huge lead whenever the slow
    // reader is in front.
    size_t lead = fast.bytes.size() > slow.bytes.size() ? fast.bytes.size() - slow.bytes.size() : 0;
    maxLead = std::max(maxLead, lead);
  }
  EXPECT_EQ(fast.bytes, expected(1000, 100));
  EXPECT_EQ(slow.bytes, expected(1000, 100));
  // Pieces are 100 bytes and 4096 is no multiple of that, so one piece may cross the edge of the
  // window: the bound is 4196.
  EXPECT_LE(maxLead, kWindow + 100);
}

}  // namespace

/*
 * Checks that reading a reply body whole either yields all its bytes or fails with a text naming
 * the bound it broke, and that the budget's count follows the bytes held. A scripted body feeds
 * pieces to http::readBody through readHeld, which runs one read to its end on an event loop of
 * its own. The first test goes through the bound for one body case by case; the second has several
 * bodies draw on one budget. The budget is declared before the bodies that count against it, so it
 * outlives them.
 */
#include "http/client/held_body.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

// A body that hands out scripted pieces, then its end (or a failure).
class ScriptedBody final : public http::Body {
 public:
  ScriptedBody(std::vector<std::string> pieces, int64_t hint = -1,
               std::optional<std::string> failure = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), hint_(hint), failure_(std::move(failure)) {}

  // The read that reports the end or the failure counts too: one piece "abc" followed by a failure
  // makes two reads.
  runtime::Task<http::Result<std::string_view>> read() override {
    ++reads;
    if (pieces_.empty()) {
      if (failure_) co_return http::makeError(*failure_);
      co_return std::string_view{};
    }
    // The returned view points into current_, so the piece stays readable after pop_front, but
    // only until the next read replaces it.
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    co_return std::string_view(current_);
  }
  int64_t sizeHint() const override { return hint_; }
  void close() override { ++closes; }

  int reads = 0;
  int closes = 0;

 private:
  std::deque<std::string> pieces_;
  std::string current_;
  int64_t hint_;
  std::optional<std::string> failure_;
};

http::Result<http::HeldBody> readHeld(http::Body& body, http::ReplyBudget& budget) {
  boost::asio::io_context ctx;
  std::optional<http::Result<http::HeldBody>> out;
  boost::asio::co_spawn(
      ctx,
      [&]() -> runtime::Task<void> {
        http::HeldBody held(budget);
        auto read = co_await http::readBody(body, held);
        if (read) {
          out.emplace(std::move(held));
        } else {
          // A failed read must leave nothing in the caller's body, not even the pieces that came
          // before the failure.
          EXPECT_TRUE(held.empty());
          out.emplace(read.error());
        }
      },
      [](std::exception_ptr e) {
        // Passes an exception from the coroutine out through ctx.run(), so out is not dereferenced
        // while still empty.
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  return std::move(*out);
}

// Repeats every 23 characters, so index 23 gives the base again; lost or reordered bytes would
// usually show in a comparison.
std::string pattern(size_t n, char base) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(base + i % 23));
  return s;
}

TEST(HeldBody, ReadWholeWithinItsBoundsOrFailedNamingTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int64_t hint;
    std::optional<std::string> failure;
    std::string wantError;  // "" for a body read whole
    int wantReads;          // -1: not checked
  };
  // The budget: 1 MiB for all bodies, 300000 bytes for one.
  const std::string big = pattern(299990, 'a');
  // The large piece plus ten digits makes 299990 + 10 = 300000, which still fits; one more byte
  // fails on the third read. A declared 300001 fails with zero reads.
  const std::vector<Case> cases = {
      {"small", {"hello", " world"}, -1, std::nullopt, "", -1},
      {"many pieces over several blocks",
       {pattern(3000, 'a'), pattern(9000, 'b'), big.substr(0, 70000)},
       -1,
       std::nullopt,
       "",
       -1},
      {"exactly the bound", {big, "0123456789"}, -1, std::nullopt, "", -1},
      {"one byte over the bound",
       {big, "0123456789", "x"},
       -1,
       std::nullopt,
       "reply body too large: over the bound of 300000 bytes for one reply",
       3},
      {"declared length within the bound", {big}, 299990, std::nullopt, "", -1},
      {"declared length over the bound, nothing read",
       {big},
       300001,
       std::nullopt,
       "reply body too large: over the bound of 300000 bytes for one reply",
       0},
      {"a failing read", {"abc"}, -1, std::string("unexpected EOF"), "unexpected EOF", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::ReplyBudget budget(1 << 20, 300000);
    ScriptedBody body(tc.pieces, tc.hint, tc.failure);
    auto held = readHeld(body, budget);
    // Holds for each outcome, including a body refused by its declared length before any read.
    EXPECT_EQ(body.closes, 1);
    if (tc.wantReads >= 0) {
      EXPECT_EQ(body.reads, tc.wantReads);
    }
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().text, tc.wantError);
      EXPECT_EQ(budget.held(), 0u);
      continue;
    }
    ASSERT_TRUE(held) << held.error().text;
    std::string joined;
    for (const auto& p : tc.pieces) joined += p;
    EXPECT_EQ(held->size(), joined.size());
    EXPECT_TRUE(held->str() == joined);
    // Counted while held, but for the few bytes a body keeps in itself.
    if (joined.size() > 1000) {
      EXPECT_GE(budget.held(), joined.size());
    }
    // Replacing the held body destroys its storage, which must bring the count back to zero.
    held = http::HeldBody();
    EXPECT_EQ(budget.held(), 0u);
  }
}

// What bodies hold together is bounded too, and what a body gave back is there for the next.
TEST(HeldBody, BodiesHeldAtOnceShareOneBound) {
  // Each body of 350000 is under its own bound of 400000, but two make 700000, over the shared
  // 600000.
  http::ReplyBudget budget(600000, 400000);
  ScriptedBody first({pattern(350000, 'a')});
  auto a = readHeld(first, budget);
  ASSERT_TRUE(a);
  ScriptedBody second({pattern(350000, 'b')});
  auto b = readHeld(second, budget);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text,
            "reply body too large: over the bound of 600000 bytes for all replies held at once");
  // Gives back the first body's bytes; the third fits only if the failed second one left nothing
  // counted either.
  a = http::HeldBody();
  ScriptedBody third({pattern(350000, 'c')});
  auto c = readHeld(third, budget);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->str() == pattern(350000, 'c'));
}

}  // namespace

/*
 * Checks the chunked body decoder and the writer of chunk size lines. The decode() helper drives a
 * decoder over an input cut into pieces and gathers the body, the final state and the bytes
 * consumed. The table tests decode an input whole, check the outcome, then have
 * expectSplitInvariant() decode it again at other cuts, because the result must not depend on how
 * the bytes arrive. Further tests call next() directly to check a single step, and a round-trip
 * test decodes randomly built encodings.
 */
#include "http/message/chunked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using http::ChunkedDecoder;
using State = ChunkedDecoder::State;

struct Decoded {
  std::string body;
  State state = State::more;
  // Total over all pieces, so it is an offset into the whole input.
  size_t consumed = 0;
};

// Feeds `input` to a fresh decoder in pieces that end at the offsets in `cuts` (ascending),
// calling next() until each piece is used up or the decoder stops.
Decoded decode(std::string_view input, const std::vector<size_t>& cuts = {}) {
  ChunkedDecoder d;
  Decoded out;
  size_t begin = 0;
  // The loop runs once more than there are cuts: the last round takes the bytes from the last cut
  // to the end. With no cuts, the whole input is one piece.
  for (size_t k = 0; k <= cuts.size() && out.state == State::more; ++k) {
    size_t end = k < cuts.size() ? cuts[k] : input.size();
    std::string piece(input.substr(begin, end - begin));  // own copy: views must point into it
    std::string_view rest = piece;
    while (!rest.empty() && out.state == State::more) {
      ChunkedDecoder::Step s = d.next(rest);
      EXPECT_LE(s.consumed, rest.size());
      // An empty view need not point into the piece, so only a run with bytes in it has its
      // position checked.
      if (!s.data.empty()) {
        EXPECT_GE(s.data.data(), rest.data());
        // The data must lie inside the bytes reported as consumed; otherwise the next call would
        // be given part of it again.
        EXPECT_LE(s.data.data() + s.data.size(), rest.data() + s.consumed);
      }
      // Copies the bytes now, because `s.data` points into `piece`, which is gone after this
      // round.
      out.body += s.data;
      out.state = s.state;
      out.consumed += s.consumed;
      EXPECT_EQ(s.state, d.state());
      // `rest` is not empty here, so a step that asks for more but takes nothing would repeat
      // forever.
      if (s.state == State::more && s.consumed == 0) {
        ADD_FAILURE() << "no progress";
        return out;
      }
      rest.remove_prefix(s.consumed);
    }
    begin = end;
  }
  return out;
}

// For n = 4 the cuts are 1, 2 and 3, and the fourth byte is the piece after the last cut. An input
// of 0 or 1 bytes gets no cuts.
std::vector<size_t> everyByte(size_t n) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

// Pieces are 1 to 7 bytes long, apart from a last one that may be cut short. The offsets rise
// strictly and stay below n, as decode() needs.
std::vector<size_t> randomCuts(size_t n, std::mt19937& rng) {
  std::vector<size_t> cuts;
  if (n < 2) return cuts;
  std::uniform_int_distribution<size_t> step(1, 7);
  for (size_t at = step(rng); at < n; at += step(rng)) cuts.push_back(at);
  return cuts;
}

// Checks that whole, byte-by-byte and randomly split decoding agree.
void expectSplitInvariant(std::string_view input, const Decoded& whole) {
  // The fixed seed makes a failing split come back on the next run.
  std::mt19937 rng(42);
  std::vector<std::vector<size_t>> splits = {everyByte(input.size())};
  for (int i = 0; i < 5; ++i) splits.push_back(randomCuts(input.size(), rng));
  for (const auto& cuts : splits) {
    Decoded d = decode(input, cuts);
    EXPECT_EQ(d.state, whole.state);
    // After an error only the state has to agree. How much body was handed out before the fault
    // was found is left open.
    if (whole.state == State::done) {
      EXPECT_EQ(d.body, whole.body);
      EXPECT_EQ(d.consumed, whole.consumed);
    }
  }
}

struct ValidCase {
  const char* name;
  std::string input;
  std::string body;
  std::string after;  // bytes of a following message, never consumed
};

// The two longest-length rows sit exactly on the limit of 4096 bytes without the line end: "1;"
// plus 4094 bytes, and "T: " plus 4093. The malformed table has the same lines one byte longer.
TEST(ChunkedDecoder, ValidBodiesAtAnySplit) {
  const std::vector<ValidCase> cases = {
      {"empty body", "0\r\n\r\n", "", ""},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
      {"upper and lower hex", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
       "01234567890123456789a", ""},
      {"bare LF ending the lines", "3\nabc\r\n0\nA: b\n\n", "abc", ""},
      {"extensions and blanks before them", "3 \t;name=value;x\r\nabc\r\n0;last\r\n\r\n", "abc",
       ""},
      {"blank after the size", "3 \r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"blanks around ';' and '='", "3 ; a = b ;c\t=\t\"\" \r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"quoted extension values", "3;a=\"q;r\\\"\\\\ \t\x80\";b=\"\"\r\nabc\r\n0\r\n\r\n", "abc",
       ""},
      {"trailer values empty, with tabs and high bytes", "0\r\nA:\r\nB: x\ty\xe9\r\n\r\n", "", ""},
      {"leading zeros do not count", "0000000000000000000003\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"data holding CR LF and hex", "4\r\n\r\n0\n\r\n0\r\n\r\n", "\r\n0\n", ""},
      {"trailers dropped", "1\r\nx\r\n0\r\nExpires: never\r\nX-A: b\r\n\r\n", "x", ""},
      {"next message stays", "2\r\nok\r\n0\r\n\r\n", "ok", "GET / HTTP/1.1\r\n\r\n"},
      {"next message after trailers", "0\r\nA: b\r\n\r\n", "", "\r\n0\r\n\r\n"},
      {"size line of the longest length", "1;" + std::string(4094, 'e') + "\r\nz\r\n0\r\n\r\n", "z",
       ""},
      {"trailer of the longest length", "0\r\nT: " + std::string(4093, 'v') + "\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The following message is in the buffer from the start, so a decoder that reads past its own
    // end shows up in the consumed count.
    std::string input = c.input + c.after;
    Decoded whole = decode(input);
    EXPECT_EQ(whole.state, State::done);
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(whole.consumed, c.input.size());
    expectSplitInvariant(input, whole);
  }
}

// A bare LF may end a size or trailer line, but the data of a chunk must be followed by CR LF. The
// 5000 zeros have no line end at all, so the length limit has to act while the line is still
// incomplete. The NUL row gives its length, 18, because the literal would otherwise stop at the
// NUL.
TEST(ChunkedDecoder, MalformedAtAnySplit) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty size line", "\r\n"},
      {"non-hex digit", "5g\r\nhello\r\n0\r\n\r\n"},
      {"hex prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
      {"sign", "-1\r\nx\r\n0\r\n\r\n"},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n"},
      {"garbage after blanks", "5 x\r\nhello\r\n0\r\n\r\n"},
      {"bare CR in the size line", "5\rx\r\nhello\r\n0\r\n\r\n"},
      {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n"},
      {"size above 64 bits", "10000000000000000\r\n"},
      {"data longer than declared", "5\r\nhelloX\r\n0\r\n\r\n"},
      {"CR without LF after data", "5\r\nhello\rX\n0\r\n\r\n"},
      {"two CRs after data", "5\r\nhello\r\r\n0\r\n\r\n"},
      {"size line too long", "1;" + std::string(4095, 'e') + "\r\nz\r\n0\r\n\r\n"},
      {"size line too long, no end", std::string(5000, '0')},
      {"trailer line too long", "0\r\nT: " + std::string(4094, 'v') + "\r\n\r\n"},
      {"bare CR in a trailer", "0\r\nA: b\rc\r\n\r\n"},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n"},
      {"request line in the trailers", "0\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"trailer without a colon", "0\r\nX-A b\r\n\r\n"},
      {"trailer without a name", "0\r\n: b\r\n\r\n"},
      {"trailer name with a space", "0\r\nX-A : b\r\n\r\n"},
      {"trailer name not a token", "0\r\nX(A): b\r\n\r\n"},
      {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n"},
      {"control byte in a trailer", "0\r\nA: b\x01\r\n\r\n"},
      {"extension without a name", "5;\r\nhello\r\n0\r\n\r\n"},
      {"extension value missing", "5;a=\r\nhello\r\n0\r\n\r\n"},
      {"extension name with a space", "5;a b\r\nhello\r\n0\r\n\r\n"},
      {"extension value not a token", "5;a=b=c\r\nhello\r\n0\r\n\r\n"},
      {"extension quote not closed", "5;a=\"q\r\nhello\r\n0\r\n\r\n"},
      {"extension text after a quote", "5;a=\"q\"r\r\nhello\r\n0\r\n\r\n"},
      {"extension quote escaping its end", "5;a=\"q\\\"\r\nhello\r\n0\r\n\r\n"},
      {"control byte in a quoted extension", "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n"},
      {"extension with a NUL", std::string("5;a\0\r\nhello\r\n0\r\n\r\n", 18)},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    Decoded whole = decode(input);
    EXPECT_EQ(whole.state, State::error);
    expectSplitInvariant(input, whole);
  }
}

TEST(ChunkedDecoder, LargestSizeAndRemainingCount) {
  ChunkedDecoder d;
  auto s = d.next("ffffffffffffffff\r\nab");
  EXPECT_EQ(s.state, State::more);
  EXPECT_EQ(s.data, "ab");
  // The size is 2^64 - 1, the largest that fits, and two data bytes have been taken, so the count
  // must be 2^64 - 3 without wrapping.
  EXPECT_EQ(d.remainingInChunk(), std::numeric_limits<uint64_t>::max() - 2);
}

TEST(ChunkedDecoder, StopsAtEachRunOfData) {
  ChunkedDecoder d;
  std::string_view in = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nrest";
  auto s = d.next(in);
  // Framing around the first run is consumed, up to the next run.
  EXPECT_EQ(s.data, "abc");
  // The first call takes 11 bytes: the size line (3), "abc" (3), its CR LF (2) and the next size
  // line (3).
  EXPECT_EQ(in.substr(s.consumed), "de\r\n0\r\n\r\nrest");
  in.remove_prefix(s.consumed);
  s = d.next(in);
  EXPECT_EQ(s.data, "de");
  // The last data and the done state arrive in the same step, so a caller must use the data before
  // acting on the state.
  EXPECT_EQ(s.state, State::done);
  EXPECT_EQ(in.substr(s.consumed), "rest");
  // Once done, nothing more is taken.
  s = d.next("0\r\n\r\n");
  EXPECT_EQ(s.consumed, 0u);
  EXPECT_EQ(s.state, State::done);
  EXPECT_TRUE(s.data.empty());
}

TEST(ChunkedDecoder, RandomEncodingsRoundTrip) {
  std::mt19937 rng(7);
  // Gives a number from 0 to n - 1, so `pick(3) == 0` holds about one time in three.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 200; ++round) {
    std::string body, wire;
    int chunks = pick(6);
    for (int i = 0; i < chunks; ++i) {
      // At least one byte, since a chunk of size 0 would end the body.
      size_t n = 1 + pick(300);
      std::string data;
      for (size_t k = 0; k < n; ++k) data += static_cast<char>(pick(256));
      body += data;
      std::string size = http::chunkHeader(n);
      // Drops the CR LF that chunkHeader() appends, so the size can be altered first. For n = 10,
      // "a" may become "00a ;ext=7".
      size.resize(size.size() - 2);
      if (pick(2)) size = "00" + size;
      if (pick(3) == 0) size += " ;ext=" + std::to_string(pick(1000));
      std::string eol = pick(4) == 0 ? "\n" : "\r\n";
      // The random line end applies to the size line only; the one after the data stays CR LF.
      wire += size + eol + data + "\r\n";
    }
    wire += "0\r\n";
    if (pick(2)) wire += "Trailer-Field: value\r\n";
    wire += "\r\n";
    std::string input = wire + "NEXT";
    Decoded whole = decode(input);
    ASSERT_EQ(whole.state, State::done);
    ASSERT_EQ(whole.body, body);
    ASSERT_EQ(whole.consumed, wire.size());
    Decoded split = decode(input, randomCuts(input.size(), rng));
    ASSERT_EQ(split.state, State::done);
    ASSERT_EQ(split.body, body);
    ASSERT_EQ(split.consumed, wire.size());
  }
}

// 2049 is 8 * 256 + 1, hence "801" with its inner zero kept. The last row expects sixteen digits,
// which holds where size_t has 64 bits.
TEST(ChunkHeader, LowercaseHexThenCrLf) {
  const std::vector<std::pair<size_t, std::string>> cases = {
      {1, "1\r\n"},
      {255, "ff\r\n"},
      {2049, "801\r\n"},
      {0xABCDEF, "abcdef\r\n"},
      {std::numeric_limits<size_t>::max(), "ffffffffffffffff\r\n"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(http::chunkHeader(n), want) << n;
}

}  // namespace

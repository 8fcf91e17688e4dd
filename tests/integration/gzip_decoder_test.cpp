#include "http/client/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using http::GzipDecoder;
using State = GzipDecoder::State;

constexpr unsigned char kFlagText = 0x01;
constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
// The five defined bits, 0x1f together; the other three bits of the byte are reserved, and a
// header that sets one must be refused. The text flag adds no field.
constexpr unsigned char kAllFlags =
    kFlagText | kFlagHeaderCrc | kFlagExtra | kFlagName | kFlagComment;

// Writes the low byte first, as gzip stores its numbers: 300 in two bytes becomes 0x2c 0x01.
// `bytes` may not exceed 4, since a 32-bit value can't be shifted by 32.
void appendLe(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Compresses with zlib: windowBits -MAX_WBITS gives raw deflate, 16 + MAX_WBITS a whole gzip
// member written by zlib itself.
std::string deflateWith(std::string_view payload, int windowBits, int level = 6) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // A single deflate call has to take the whole payload, so the buffer must hold the worst case;
  // with too little room Z_FINISH would not reach Z_STREAM_END.
  std::string out(deflateBound(&s, static_cast<uLong>(payload.size())) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  s.avail_in = static_cast<uInt>(payload.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct MemberOptions {
  unsigned char flags = 0;
  int level = 6;
  std::string extra = std::string("ab\x01\x00xyz", 7);
  std::string name = "file.txt";
  std::string comment = "a comment";
};

std::string header(const MemberOptions& o) {
  // Two magic bytes and the method, 8 for deflate; the flags follow at offset 3. The fixed part is
  // 10 bytes, which the tests' byte offsets rely on.
  std::string m = "\x1f\x8b\x08";
  m.push_back(static_cast<char>(o.flags));
  m += std::string("\x01\x02\x03\x04\x00\x03", 6);  // mtime, extra flags, OS
  // The format fixes this order of the optional fields. The extra field has a two-byte length, so
  // it holds at most 65535 bytes, while name and comment end at a zero byte.
  if (o.flags & kFlagExtra) {
    appendLe(m, static_cast<uint32_t>(o.extra.size()), 2);
    m += o.extra;
  }
  if (o.flags & kFlagName) m += o.name + '\0';
  if (o.flags & kFlagComment) m += o.comment + '\0';
  // Covers the header bytes written so far, so it has to come last. The low 16 bits of the CRC-32
  // are kept.
  if (o.flags & kFlagHeaderCrc) appendLe(m, crcOf(m) & 0xffff, 2);
  return m;
}

// Wraps deflate data in a header and a trailer that fits `payload`.
std::string memberAround(std::string_view deflateData, std::string_view payload = {},
                         const MemberOptions& o = {}) {
  std::string m = header(o);
  m += deflateData;
  // With the default empty payload both trailer fields are 0, which is enough for corrupt deflate
  // data that fails before the trailer.
  appendLe(m, crcOf(payload), 4);
  appendLe(m, static_cast<uint32_t>(payload.size()), 4);
  return m;
}

// A gzip member assembled by hand around zlib's raw deflate data, so the header fields can be
// chosen.
std::string member(std::string_view payload, const MemberOptions& o = {}) {
  return memberAround(deflateWith(payload, -MAX_WBITS, o.level), payload, o);
}

struct Decoded {
  std::string out;
  State state = State::more;
  std::string error;
};

// Feeds `input` in pieces that end at the offsets in `cuts` (ascending), then finishes.
Decoded decode(std::string_view input, const std::vector<size_t>& cuts = {}) {
  GzipDecoder d;
  Decoded r;
  size_t begin = 0;
  // One more piece than there are cuts, the last running to the end: cuts {1, 3} over 5 bytes give
  // 0-1, 1-3 and 3-5. A failure ends the feeding early.
  for (size_t k = 0; k <= cuts.size() && r.state == State::more; ++k) {
    size_t end = k < cuts.size() ? cuts[k] : input.size();
    std::string piece(input.substr(begin, end - begin));  // own copy: no reading past its end
    r.state = d.feed(piece, r.out);
    begin = end;
  }
  // The decoder can't know by itself that no further member follows, so the end of input has to be
  // announced.
  if (r.state == State::more) r.state = d.finish();
  r.error = d.error();
  return r;
}

std::vector<size_t> everyByte(size_t n) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

struct RoundTripCase {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(GzipDecoder, DecodesWholeAndByteByByte) {
  const std::string text = "hello, hello, hello world\n";
  MemberOptions all;
  all.flags = kAllFlags;
  MemberOptions longFields = all;
  longFields.extra = std::string(300, 'e');
  longFields.name = std::string(500, 'n');
  MemberOptions stored;
  stored.level = 0;
  const RoundTripCase cases[] = {
      {"plain header", member(text), text},
      {"every optional header field", member(text, all), text},
      {"long extra field and name", member(text, longFields), text},
      {"stored blocks", member(text, stored), text},
      {"empty payload", member(""), ""},
      {"written by zlib", deflateWith(text, 16 + MAX_WBITS), text},
      {"three members, one empty", member("one ") + member("", all) + member("three"), "one three"},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ", whole"));
      Decoded r = decode(c.input, byteByByte ? everyByte(c.input.size()) : std::vector<size_t>{});
      EXPECT_EQ(r.state, State::done) << r.error;
      EXPECT_EQ(r.out, c.expected);
    }
  }
}

TEST(GzipDecoder, LargePayloadInRandomPieces) {
  std::mt19937 rng(20240611);
  // Runs of random bytes and repeated text, so the deflate data mixes literals, matches and
  // output that exceeds the window and the decoder's output chunk many times over.
  std::string payload;
  while (payload.size() < 3'000'000) {
    size_t run = rng() % 5000;
    if (rng() % 2) {
      for (size_t i = 0; i < run; ++i) payload.push_back(static_cast<char>(rng()));
    } else {
      payload += std::string(run, static_cast<char>('a' + rng() % 26));
    }
  }
  const std::string half1 = payload.substr(0, payload.size() / 3);
  const std::string half2 = payload.substr(half1.size());
  MemberOptions all;
  all.flags = kAllFlags;
  const std::string input = member(half1) + member(half2, all);

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<size_t> cuts;
    // Small pieces in one round, large ones in the others; repeated cuts make empty pieces.
    size_t maxPiece = round == 0 ? 7 : 70'000;
    // The first cut is at 0, so decoding begins with an empty piece. Steps run from 0 to maxPiece
    // - 1, so at most 6 bytes in the first round.
    for (size_t at = 0; at < input.size(); at += rng() % maxPiece) cuts.push_back(at);
    Decoded r = decode(input, cuts);
    ASSERT_EQ(r.state, State::done) << r.error;
    // A plain truth check keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(r.out == payload);
  }
}

struct FaultCase {
  const char* what;
  std::string input;
  std::string error;
};

void expectFault(const FaultCase& c) {
  for (bool byteByByte : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ", whole"));
    Decoded r = decode(c.input, byteByByte ? everyByte(c.input.size()) : std::vector<size_t>{});
    EXPECT_EQ(r.state, State::error);
    EXPECT_EQ(r.error, c.error);
  }
}

std::string withByte(std::string s, size_t at, unsigned char value) {
  s[at] = static_cast<char>(value);
  return s;
}

TEST(GzipDecoder, RejectsBadHeaders) {
  const std::string good = member("data");
  MemberOptions crc;
  crc.flags = kFlagHeaderCrc | kFlagName;
  const std::string withCrc = member("data", crc);
  // Right after the name, as neither extra field nor comment is set: 10 + 8 + 1 = 19. Flipping a
  // bit there is sure to change the byte.
  const size_t crcAt = 10 + crc.name.size() + 1;
  const std::string bad = "gzip: invalid header";
  const FaultCase cases[] = {
      {"first magic byte", withByte(good, 0, 0x1e), bad},
      {"second magic byte", withByte(good, 1, 0x8c), bad},
      {"method other than deflate", withByte(good, 2, 7), bad},
      {"reserved flag 0x20", withByte(good, 3, 0x20), bad},
      {"reserved flag 0x40", withByte(good, 3, 0x40), bad},
      {"reserved flag 0x80", withByte(good, 3, 0x80), bad},
      {"header CRC", withByte(withCrc, crcAt, withCrc[crcAt] ^ 1), bad},
      {"second member's magic", good + withByte(good, 1, 0), bad},
      // Stray bytes after a member are not a truncated member: one byte is enough to fail.
      {"one stray byte after a member", good + "\n", bad},
      {"stray zero bytes after a member", good + std::string(16, '\0'), bad},
  };
  for (const auto& c : cases) expectFault(c);
}

TEST(GzipDecoder, RejectsCorruptDeflateDataWithItsOffset) {
  // Hand-made deflate data: 0x07 opens a final block of the reserved type 3; 0x00 opens a
  // stored block, followed by LEN, NLEN (the complement of LEN) and LEN bytes.
  const std::string reservedType = "\x07";
  // LEN is 5, so NLEN would have to be 0xfffa, but it is 0. The mismatch shows once the block's
  // first byte and the four length bytes are read, hence offset 5.
  const std::string badNlen("\x01\x05\x00\x00\x00", 5);
  // LEN is 0x64 = 100 and NLEN its complement 0xff9b. The block isn't final, so decoding goes on
  // to the byte after it, and the fault is reported at 5 + 100 + 1 = 106.
  std::string storedBlock("\x00\x64\x00\x9b\xff", 5);
  storedBlock += std::string(100, 's');
  const std::string corrupt = "flate: corrupt input before offset ";
  const FaultCase cases[] = {
      {"reserved block type", memberAround(reservedType), corrupt + "1"},
      {"stored length mismatch", memberAround(badNlen), corrupt + "5"},
      {"fault after a good block", memberAround(storedBlock + reservedType), corrupt + "106"},
      // The offset counts from the start of the current member's deflate data.
      {"fault in a second member", member("first") + memberAround(reservedType), corrupt + "1"},
      {"after optional header fields", memberAround(reservedType, {}, {.flags = kAllFlags}),
       corrupt + "1"},
  };
  for (const auto& c : cases) expectFault(c);
}

TEST(GzipDecoder, RejectsTrailerMismatch) {
  const std::string payload = "payload bytes";
  const std::string good = member(payload);
  const size_t trailer = good.size() - 8;
  // Stored blocks carry the payload verbatim, so a flipped data byte gets past inflate and
  // only the CRC can catch it.
  const std::string stored = member(payload, MemberOptions{.level = 0});
  // The last payload byte, just before the trailer. Flipping 0x20 turns 's' into 'S' and leaves
  // the length at 13.
  const size_t dataAt = stored.size() - 8 - 1;
  const std::string bad = "gzip: invalid checksum";
  const FaultCase cases[] = {
      {"CRC field", withByte(good, trailer, good[trailer] ^ 0x10), bad},
      {"ISIZE field", withByte(good, trailer + 4, good[trailer + 4] + 1), bad},
      {"ISIZE high byte", withByte(good, good.size() - 1, 1), bad},
      {"payload byte in a stored block", withByte(stored, dataAt, stored[dataAt] ^ 0x20), bad},
      {"second member", good + withByte(good, trailer, good[trailer] ^ 1), bad},
  };
  for (const auto& c : cases) expectFault(c);
}

TEST(GzipDecoder, EndOfInputOnlyBetweenMembers) {
  const std::string first = member("first ", MemberOptions{.flags = kAllFlags});
  const std::string input = first + member("second");
  // Tries each prefix, the empty one included, which counts as a cut-off member and not as an
  // empty result.
  for (size_t n = 0; n <= input.size(); ++n) {
    SCOPED_TRACE(n);
    Decoded r = decode(input.substr(0, n));
    if (n == first.size() || n == input.size()) {
      EXPECT_EQ(r.state, State::done) << r.error;
    } else {
      EXPECT_EQ(r.state, State::error);
      EXPECT_EQ(r.error, "unexpected EOF");
    }
  }
}

TEST(GzipDecoder, StaysInItsFinalState) {
  const std::string good = member("data");
  std::string out;

  GzipDecoder failed;
  EXPECT_EQ(failed.feed("\x1f\x8b\x09", out), State::error);
  EXPECT_EQ(failed.feed(good, out), State::error);
  EXPECT_EQ(failed.finish(), State::error);
  EXPECT_EQ(failed.error(), "gzip: invalid header");
  EXPECT_EQ(out, "");

  GzipDecoder ended;
  // Still more after a complete member, because another could follow; finish turns that into done.
  // Later input is then ignored, so `out` holds one "data", not two.
  EXPECT_EQ(ended.feed(good, out), State::more);
  EXPECT_EQ(ended.finish(), State::done);
  EXPECT_EQ(ended.feed(good, out), State::done);
  EXPECT_EQ(ended.finish(), State::done);
  EXPECT_EQ(out, "data");
  EXPECT_EQ(ended.error(), "");
}

}  // namespace

namespace {

// Runs GunzipPieces over `raw` given in pieces of `rawPiece` bytes; the decoded bytes, the
// largest piece it handed out, and its failure text ("" when it reached the end).
struct Pieced {
  std::string out;
  size_t largest = 0;
  std::string failure;
};
Pieced throughPieces(std::string_view raw, size_t rawPiece) {
  http::GunzipPieces g;
  Pieced r;
  for (;;) {
    auto step = g.next();
    using Kind = http::GunzipPieces::Step::Kind;
    if (step.kind == Kind::end) return r;
    if (step.kind == Kind::failed) {
      r.failure = g.error();
      return r;
    }
    if (step.kind == Kind::needRaw) {
      std::string_view next = raw.substr(0, rawPiece);
      raw.remove_prefix(next.size());
      g.give(next);
      continue;
    }
    r.largest = std::max(r.largest, step.data.size());
    r.out.append(step.data);
  }
}

}  // namespace

// However far a few bytes expand, each piece is bounded, and nothing held back is lost at the
// end of the input (the whole stream in one raw piece holds most of its output back).
TEST(GunzipPieces, ABombComesInBoundedPiecesAndWhole) {
  const std::string zeros(32 << 20, '\0');
  std::string bomb = deflateWith(zeros, 16 + MAX_WBITS, 9);
  ASSERT_LT(bomb.size(), 64u * 1024);
  const std::string text = "a line of text\n" + std::string(100000, 'q') + "end";
  std::string twoMembers = deflateWith(text, 16 + MAX_WBITS) + deflateWith(text, 16 + MAX_WBITS);
  struct Case {
    const char* name;
    std::string raw;
    size_t rawPiece;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bomb in one raw piece", bomb, bomb.size(), zeros},
      {"bomb byte by byte", bomb, 1, zeros},
      {"bomb in 16 KiB pieces", bomb, 16 * 1024, zeros},
      {"two members in one piece", twoMembers, twoMembers.size(), text + text},
      {"two members in 7-byte pieces", twoMembers, 7, text + text},
      {"no byte at all", "", 1, ""},
  };
  // One output chunk of the decoder beyond the piece at most.
  const size_t bound = http::GunzipPieces::kPiece + 16 * 1024;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = throughPieces(tc.raw, tc.rawPiece);
    EXPECT_EQ(r.failure, "");
    EXPECT_LE(r.largest, bound);
    EXPECT_EQ(r.out.size(), tc.want.size());
    EXPECT_TRUE(r.out == tc.want);
  }
}

TEST(GunzipPieces, FailuresAsTheDecoderTellsThem) {
  const std::string text(200000, 'z');
  std::string good = deflateWith(text, 16 + MAX_WBITS, 9);
  std::string cut = good.substr(0, good.size() - 3);
  std::string badCrc = good;
  badCrc[badCrc.size() - 8] ^= 1;
  EXPECT_EQ(throughPieces(cut, cut.size()).failure, "unexpected EOF");
  EXPECT_EQ(throughPieces(badCrc, 5).failure, "gzip: invalid checksum");
  EXPECT_EQ(throughPieces("not gzip", 3).failure, "gzip: invalid header");
}

// Steps of the smallest room each give one output chunk at most, and lose nothing.
TEST(GzipDecoder, BoundedStepsLoseNothing) {
  const std::string zeros(8 << 20, '\0');
  const std::string bomb = deflateWith(zeros, 16 + MAX_WBITS, 9);
  GzipDecoder d;
  std::string_view in = bomb;
  std::string out;
  size_t steps = 0;
  while (!in.empty() && steps < zeros.size()) {
    size_t before = out.size();
    ASSERT_EQ(d.feedSome(in, out, 1), State::more);
    EXPECT_LE(out.size() - before, 16u * 1024);
    ++steps;
  }
  EXPECT_EQ(d.finish(), State::done);
  EXPECT_EQ(out.size(), zeros.size());
  EXPECT_TRUE(out == zeros);
}

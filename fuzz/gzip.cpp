// Gzip decoding: feeding an input whole, in pieces, or in steps of bounded output gives the
// same output, state and error;
// data compressed by zlib (one or two members, with or without the optional header fields)
// decodes back to itself however it is cut.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/client/gzip_decoder.h"

namespace {

using http::GzipDecoder;
using State = GzipDecoder::State;

// zlib's window bits for a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = MAX_WBITS + 16;
constexpr int kMemLevel = 8;

// What one decoding run leaves behind; two runs over the same bytes count as equal when all four
// fields match.
struct Decoded {
  std::string out;
  State fed = State::more;       // the state after the last feed
  State finished = State::more;  // the state after finish()
  std::string error;
};

// The cuts must be ascending and lie inside the input, since each piece starts where the previous
// one ended. With cuts 3 and 7 over 10 bytes the decoder is fed bytes 0-2, 3-6 and 7-9; without
// cuts the last feed takes everything.
Decoded decode(std::string_view in, const std::vector<size_t>& cuts) {
  GzipDecoder d;
  Decoded r;
  size_t at = 0;
  for (size_t cut : cuts) {
    r.fed = d.feed(in.substr(at, cut - at), r.out);
    at = cut;
    // A decoder that has stopped gets no further input, but finish() is still called on it below.
    if (r.fed != State::more) break;
  }
  if (r.fed == State::more) r.fed = d.feed(in.substr(at), r.out);
  // Another gzip member may follow the one that just ended, so only finish() can tell that the
  // data is complete.
  FUZZ_REQUIRE(r.fed != State::done, "feed reported done before the input ended");
  r.finished = d.finish();
  FUZZ_REQUIRE(r.finished != State::more, "finish left the state open");
  FUZZ_REQUIRE(r.fed != State::error || r.finished == State::error, "finish cleared an error");
  r.error = d.error();
  // Fails both for an error without text and for text without an error.
  FUZZ_REQUIRE((r.finished == State::error) != r.error.empty(), "error text and state disagree");
  return r;
}

// The same input fed whole, but decoded in steps of at most `room` bytes of output each.
Decoded decodeInSteps(std::string_view in, size_t room) {
  GzipDecoder d;
  Decoded r;
  while (r.fed == State::more && !in.empty()) {
    size_t before = in.size();
    size_t made = r.out.size();
    r.fed = d.feedSome(in, r.out, room);
    FUZZ_REQUIRE(r.fed != State::more || in.size() < before || r.out.size() > made,
                 "a step made no progress");
  }
  r.finished = d.finish();
  r.error = d.error();
  return r;
}

bool same(const Decoded& a, const Decoded& b) {
  return a.out == b.out && a.fed == b.fed && a.finished == b.finished && a.error == b.error;
}

void checkSplits(std::string_view in) {
  Decoded whole = decode(in, {});
  std::vector<size_t> points = fuzz::splitPoints(in, 24, 16);
  for (size_t p : points) {
    Decoded split = decode(in, {p});
    if (!same(split, whole)) {
      std::fprintf(stderr, "cut at %zu: whole \"%s\" (%zu out), split \"%s\" (%zu out)\n", p,
                   whole.error.c_str(), whole.out.size(), split.error.c_str(), split.out.size());
      FUZZ_REQUIRE(false, "a split changes the result");
    }
  }
  FUZZ_REQUIRE(same(decode(in, points), whole), "byte pieces change the result");
  FUZZ_REQUIRE(same(decodeInSteps(in, 1 + in.size() % 97), whole),
               "bounded steps change the result");
}

// One gzip member of `data`, written by zlib, with header fields chosen by the input.
std::string compress(FuzzedDataProvider& p, const std::string& data) {
  int level = p.ConsumeIntegralInRange(0, 9);
  z_stream s{};
  FUZZ_REQUIRE(
      deflateInit2(&s, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK,
      "deflateInit2");
  gz_header h{};
  std::string extra = p.ConsumeRandomLengthString(20);
  std::string name = p.ConsumeRandomLengthString(20);
  std::string comment = p.ConsumeRandomLengthString(20);
  // zlib writes these as C strings.
  name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
  comment.erase(std::find(comment.begin(), comment.end(), '\0'), comment.end());
  // One bit per header option: 13 (8 + 4 + 1) sets the text flag and writes the extra field and
  // the name, but no header checksum and no comment.
  uint8_t fields = p.ConsumeIntegral<uint8_t>();
  h.text = fields & 1;
  h.hcrc = (fields >> 1) & 1;
  // zlib keeps the pointers, not copies, so the header struct and these strings must live until
  // deflate has written the header.
  if (fields & 4) {
    h.extra = reinterpret_cast<Bytef*>(extra.data());
    h.extra_len = static_cast<uInt>(extra.size());
  }
  if (fields & 8) h.name = reinterpret_cast<Bytef*>(name.data());
  if (fields & 16) h.comment = reinterpret_cast<Bytef*>(comment.data());
  h.os = 3;
  FUZZ_REQUIRE(deflateSetHeader(&s, &h) == Z_OK, "deflateSetHeader");

  // Asked after deflateSetHeader so that the bound counts the header fields; the single deflate
  // call below needs room for the whole member.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 256, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  FUZZ_REQUIRE(deflate(&s, Z_FINISH) == Z_STREAM_END, "deflate did not finish");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void checkRoundTrip(FuzzedDataProvider& p) {
  bool twoMembers = p.ConsumeBool();
  std::string first = p.ConsumeRandomLengthString(4096);
  // May be empty even with two members, in which case an empty member is still appended.
  std::string second = twoMembers ? p.ConsumeRandomLengthString(4096) : std::string();
  std::string wire = compress(p, first);
  if (twoMembers) wire += compress(p, second);
  std::string body = first + second;

  Decoded whole = decode(wire, {});
  FUZZ_REQUIRE(whole.finished == State::done, "a compressed body does not decode");
  FUZZ_REQUIRE(whole.out == body, "a compressed body decodes to other bytes");
  FUZZ_REQUIRE(same(decode(wire, fuzz::splitPoints(wire, 12, 8)), whole),
               "pieces of a compressed body decode differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkSplits(in);
  // The same bytes serve twice: above as a gzip stream to decode, here as the source of choices
  // and data to compress.
  FuzzedDataProvider p(data, size);
  checkRoundTrip(p);
  return 0;
}

// Chunked coding: decoding an input whole and in pieces gives the same body, state and consumed
// count; each step keeps its promises (data views the input, consumption stops once done); and a
// body framed with chunkHeader, kChunkEnd and kLastChunk decodes back to itself.
#include "http/message/chunked.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"

namespace {

using http::ChunkedDecoder;
using State = ChunkedDecoder::State;

struct Decoded {
  std::string body;
  State state = State::more;
  size_t consumed = 0;  // bytes of the whole input used
};

// Feeds `piece` until the decoder has used it all or stopped.
void feed(ChunkedDecoder& d, std::string_view piece, Decoded& r) {
  while (!piece.empty() && r.state == State::more) {
    ChunkedDecoder::Step s = d.next(piece);
    FUZZ_REQUIRE(s.consumed <= piece.size(), "consumed more than offered");
    FUZZ_REQUIRE(s.consumed > 0, "a step on non-empty input made no progress");
    FUZZ_REQUIRE(s.data.empty() || (s.data.data() >= piece.data() &&
                                    s.data.data() + s.data.size() <= piece.data() + s.consumed),
                 "step data does not view the consumed input");
    FUZZ_REQUIRE(s.state == d.state(), "step state differs from decoder state");
    FUZZ_REQUIRE(s.state != State::more || s.consumed == piece.size() || !s.data.empty(),
                 "a step stopped early without data");
    r.body.append(s.data);
    r.state = s.state;
    r.consumed += s.consumed;
    piece.remove_prefix(s.consumed);
  }
}

Decoded decode(std::string_view in, const std::vector<size_t>& cuts) {
  ChunkedDecoder d;
  Decoded r;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (r.state != State::more) break;
    size_t used = r.consumed;
    feed(d, in.substr(at, cut - at), r);
    // Bytes not taken by a piece that stopped the decoder are not offered again.
    if (r.state == State::more)
      FUZZ_REQUIRE(r.consumed - used == cut - at, "a piece was not used up");
    at = cut;
  }
  if (r.state == State::more) feed(d, in.substr(at), r);
  if (r.state == State::more) FUZZ_REQUIRE(r.consumed == in.size(), "input left over while more");
  return r;
}

void checkSplits(std::string_view in) {
  Decoded whole = decode(in, {});
  if (whole.state == State::done) {
    FUZZ_REQUIRE(whole.consumed <= in.size(), "consumed past the input");
  }
  std::vector<size_t> points = fuzz::splitPoints(in);
  // One cut at each point, then all the points at once.
  for (size_t p : points) {
    Decoded split = decode(in, {p});
    FUZZ_REQUIRE(split.state == whole.state, "split changes the final state");
    FUZZ_REQUIRE(split.body == whole.body, "split changes the body");
    // A line that grows too long is noticed once it passes the limit, which with a split comes
    // before its line feed: the consumed count of a failed input may differ.
    FUZZ_REQUIRE(whole.state == State::error || split.consumed == whole.consumed,
                 "split changes the consumed count");
  }
  Decoded many = decode(in, points);
  FUZZ_REQUIRE(many.state == whole.state && many.body == whole.body,
               "byte pieces change the result");
  FUZZ_REQUIRE(whole.state == State::error || many.consumed == whole.consumed,
               "byte pieces change the consumed count");
}

// A body built from the input, framed by the encoder pieces, with a trailer and stray bytes
// after it.
void checkRoundTrip(FuzzedDataProvider& p) {
  std::string body;
  std::string wire;
  int chunks = p.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < chunks; ++i) {
    std::string data = p.ConsumeRandomLengthString(300);
    if (data.empty()) continue;
    wire += http::chunkHeader(data.size());
    wire += data;
    wire += http::kChunkEnd;
    body += data;
  }
  bool trailer = p.ConsumeBool();
  if (trailer) {
    wire += "0\r\nX-Trailer: ";
    wire += std::to_string(body.size());
    wire += "\r\n\r\n";
  } else {
    wire += http::kLastChunk;
  }
  size_t framed = wire.size();
  wire += p.ConsumeRemainingBytesAsString();

  Decoded d = decode(wire, fuzz::splitPoints(wire, 4, 8));
  FUZZ_REQUIRE(d.state == State::done, "an encoded body does not decode");
  FUZZ_REQUIRE(d.body == body, "an encoded body decodes to other bytes");
  FUZZ_REQUIRE(d.consumed == framed, "decoding an encoded body stops elsewhere than its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkSplits(in);
  FuzzedDataProvider p(data, size);
  checkRoundTrip(p);

  size_t n = size == 0 ? 1 : size * 2654435761u;
  std::string h = http::chunkHeader(n);
  FUZZ_REQUIRE(h.ends_with("\r\n") && std::stoull(h.substr(0, h.size() - 2), nullptr, 16) == n,
               "chunkHeader does not spell the size in hex");
  return 0;
}

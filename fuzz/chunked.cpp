// Chunked coding: decoding an input whole and in pieces gives the same body, state and consumed
// count; each step keeps its promises (data views the input, consumption stops once done); a
// body framed with chunkHeader and kChunkEnd, with extensions and trailer fields, decodes back
// to itself; and the same body with a bare LF after data, a line that is no field among the
// trailers, or an extension that does not parse is refused.
#include "http/message/chunked.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/message/headers.h"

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

// A token of up to 8 characters picked from the input (never empty).
std::string tokenFrom(FuzzedDataProvider& p) {
  std::string t;
  for (unsigned char c : p.ConsumeRandomLengthString(8))
    if (http::isTokenChar(c)) t += static_cast<char>(c);
  return t.empty() ? "t" : t;
}

// Bytes of the input that may stand in a field value or a quoted string: no control bytes
// other than tab.
std::string textFrom(FuzzedDataProvider& p, size_t max) {
  std::string t;
  for (unsigned char c : p.ConsumeRandomLengthString(max))
    if (!((c < 0x20 && c != '\t') || c == 0x7f)) t += static_cast<char>(c);
  return t;
}

std::string quotedFrom(FuzzedDataProvider& p) {
  std::string q = "\"";
  for (char c : textFrom(p, 16)) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + '"';
}

// Zero to three chunk extensions, with or without values, blanks around ';' and '='.
std::string extensionsFrom(FuzzedDataProvider& p) {
  std::string e;
  for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    e += p.ConsumeBool() ? " ; " : ";";
    e += tokenFrom(p);
    switch (p.ConsumeIntegralInRange(0, 2)) {
      case 1:
        e += (p.ConsumeBool() ? " = " : "=") + tokenFrom(p);
        break;
      case 2:
        e += "=" + quotedFrom(p);
        break;
      default:
        break;
    }
  }
  return e;
}

// The ways a body framed by the encoder is broken on purpose; each must be refused.
enum class Fault { none, bareLfAfterData, lineInTrailers, badExtension, last };

// A body built from the input, framed by the encoder pieces with extensions and trailer
// fields, and stray bytes after it; or the same with one fault that makes it malformed.
void checkRoundTrip(FuzzedDataProvider& p) {
  auto fault = static_cast<Fault>(p.ConsumeIntegralInRange(0, static_cast<int>(Fault::last) - 1));
  std::string body;
  std::string wire;
  int chunks = p.ConsumeIntegralInRange(0, 8);
  bool broken = false;
  for (int i = 0; i < chunks; ++i) {
    std::string data = p.ConsumeRandomLengthString(300);
    if (data.empty()) continue;
    std::string head = http::chunkHeader(data.size());
    head.resize(head.size() - 2);
    head += extensionsFrom(p);
    if (fault == Fault::badExtension && !broken) {
      // A ';' without a name, or a name with '=' and nothing after it.
      head += p.ConsumeBool() ? ";" : ";" + tokenFrom(p) + "=";
      broken = true;
    }
    wire += head + "\r\n" + data;
    bool bareLf = fault == Fault::bareLfAfterData && !broken;
    wire += bareLf ? std::string_view("\n") : http::kChunkEnd;
    broken = broken || bareLf;
    body += data;
  }
  wire += "0" + extensionsFrom(p) + "\r\n";
  for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n)
    wire += tokenFrom(p) + (p.ConsumeBool() ? ": " : ":") + textFrom(p, 40) + "\r\n";
  if (fault == Fault::lineInTrailers) {
    // No colon: a request line, say, that a reader must not take for a trailer.
    wire += tokenFrom(p) + " /" + tokenFrom(p) + " HTTP/1.1\r\n";
    broken = true;
  }
  wire += "\r\n";
  size_t framed = wire.size();
  wire += p.ConsumeRemainingBytesAsString();

  Decoded d = decode(wire, fuzz::splitPoints(wire, 4, 8));
  if (broken) {
    FUZZ_REQUIRE(d.state == State::error, "a malformed body decodes");
    return;
  }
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

// Request heads: findHeadEnd agrees with a line-by-line reading however the bytes arrive, the
// parser ignores what follows the head, keeps its header map well formed, and a head it accepts,
// written back out in canonical form, parses to the same result.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/head_text.h"
#include "http/message/head_parser.h"

namespace {

using http::HeadError;
using http::RequestHead;
constexpr size_t kNotFound = std::string_view::npos;
constexpr size_t kMaxLfSplits = 64;

// The end of the head read one line at a time: a line ends at LF, and an empty line (nothing,
// or a single CR, before its LF) ends the head.
size_t headEndByLines(std::string_view buf) {
  size_t start = 0;
  while (true) {
    size_t lf = buf.find('\n', start);
    if (lf == kNotFound) return kNotFound;
    std::string_view line = buf.substr(start, lf - start);
    if (line.empty() || line == "\r") return lf + 1;
    start = lf + 1;
  }
}

void checkHeadEnd(std::string_view in) {
  size_t whole = http::findHeadEnd(in);
  FUZZ_REQUIRE(whole == headEndByLines(in), "findHeadEnd differs from a line-by-line reading");

  // Resuming where a shorter buffer stopped: the positions around each line feed are where a
  // resumed search has to look back, the others come from fuzz::splitPoints.
  std::vector<size_t> splits = fuzz::splitPoints(in);
  size_t lfs = 0;
  for (size_t i = in.find('\n'); i != kNotFound && lfs < kMaxLfSplits; i = in.find('\n', i + 1)) {
    ++lfs;
    for (size_t k : {i - 1, i, i + 1, i + 2}) {
      if (k > 0 && k < in.size()) splits.push_back(k);
    }
  }
  for (size_t k : splits) {
    size_t early = http::findHeadEnd(in.substr(0, k));
    if (early != kNotFound) {
      FUZZ_REQUIRE(early == whole, "a prefix ends the head elsewhere than the whole buffer");
      continue;
    }
    FUZZ_REQUIRE(http::findHeadEnd(in, k) == whole, "resumed findHeadEnd differs from whole");
  }

  // Arrival in many pieces, each search resuming at the previous size.
  size_t have = 0;
  size_t found = kNotFound;
  for (size_t k : fuzz::splitPoints(in, 0, 8)) {
    found = http::findHeadEnd(in.substr(0, k), have);
    if (found != kNotFound) break;
    have = k;
  }
  if (found == kNotFound) found = http::findHeadEnd(in, have);
  FUZZ_REQUIRE(found == whole, "piecewise findHeadEnd differs from whole");
}

void checkHeaderMap(const http::HeaderMap& h) {
  bool firstField = true;
  std::string_view prev;
  for (const http::HeaderField& f : h) {
    FUZZ_REQUIRE(!f.values.empty(), "a field without values");
    FUZZ_REQUIRE(http::canonicalHeaderKey(f.name) == f.name, "a stored name is not canonical");
    FUZZ_REQUIRE(firstField || prev < f.name, "field names not strictly sorted");
    std::string lower;
    for (char c : f.name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    FUZZ_REQUIRE(h.values(lower).begin() == f.values.begin(),
                 "lookup by a lower-case name misses the field");
    firstField = false;
    prev = f.name;
  }
}

bool sameHeaders(const http::HeaderMap& a, const http::HeaderMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->name != j->name || i->values != j->values) return false;
  }
  return true;
}

bool same(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.major == b.major && a.minor == b.minor &&
         a.form == b.form && a.path == b.path && a.rawQuery == b.rawQuery && a.host == b.host &&
         sameHeaders(a.headers, b.headers) && a.framing == b.framing &&
         a.contentLength == b.contentLength && a.connectionClose == b.connectionClose &&
         a.connectionKeepAlive == b.connectionKeepAlive && a.expectContinue == b.expectContinue &&
         a.expectUnsupported == b.expectUnsupported;
}

// The head written back: request line, the host (which the parser takes out of the map), the
// framing field it takes out, then every field of the map in its order.
std::string serialise(const RequestHead& r) {
  std::string out = r.method + " " + r.target + " HTTP/" + std::to_string(r.major) + "." +
                    std::to_string(r.minor) + "\r\n";
  out += "Host: " + r.host + "\r\n";
  if (r.framing == http::BodyFraming::chunked) out += "Transfer-Encoding: chunked\r\n";
  fuzz::appendFieldBlock(out, r.headers);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkHeadEnd(in);

  RequestHead first;
  HeadError e = http::parseRequestHead(in, first);
  if (size_t end = http::findHeadEnd(in); end != kNotFound) {
    RequestHead cut;
    FUZZ_REQUIRE(http::parseRequestHead(in.substr(0, end), cut) == e,
                 "bytes after the head change the verdict");
    FUZZ_REQUIRE(e != HeadError::none || same(first, cut),
                 "bytes after the head change the result");
  }
  if (e != HeadError::none) return 0;

  checkHeaderMap(first.headers);
  FUZZ_REQUIRE(!first.headers.has("Host") && !first.headers.has("Transfer-Encoding"),
               "Host or Transfer-Encoding left in the map");
  FUZZ_REQUIRE((first.framing == http::BodyFraming::length) == (first.contentLength > 0),
               "length framing and content length disagree");

  std::string again = serialise(first);
  FUZZ_REQUIRE(http::findHeadEnd(again) == again.size(),
               "the written head does not end where it should");
  RequestHead second;
  HeadError e2 = http::parseRequestHead(again, second);
  if (e2 != HeadError::none || !same(first, second)) {
    std::fprintf(stderr, "written head: \"%s\"\n", fuzz::escaped(again).c_str());
    FUZZ_REQUIRE(e2 == HeadError::none, "the written head is refused");
    FUZZ_REQUIRE(false, "the written head parses differently");
  }
  return 0;
}

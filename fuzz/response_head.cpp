// Response heads: the parser ignores what follows the head, and a head it accepts, written
// back out (status line, then one line per value, folded lines already joined), parses to the
// same result.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/head_text.h"
#include "http/message/head_parser.h"

namespace {

using http::ResponseHead;

// Headers are compared in map order, so the same fields in a different order count as a
// difference.
bool same(const ResponseHead& a, const ResponseHead& b) {
  if (a.major != b.major || a.minor != b.minor || a.status != b.status || a.reason != b.reason ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  // Only i is tested against its end; the size comparison above is what keeps j from running past
  // b's last field.
  for (auto i = a.headers.begin(), j = b.headers.begin(); i != a.headers.end(); ++i, ++j) {
    if (i->name != j->name || i->values != j->values) return false;
  }
  return true;
}

std::string serialise(const ResponseHead& r) {
  std::string out = "HTTP/" + std::to_string(r.major) + "." + std::to_string(r.minor) + " " +
                    std::to_string(r.status);
  // An empty reason leaves out the space too: status 200 of version 1.1 gives "HTTP/1.1 200" and
  // then CRLF, which the parser has to accept and read back as an empty reason.
  if (!r.reason.empty()) out += " " + r.reason;
  out += "\r\n";
  fuzz::appendFieldBlock(out, r.headers);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ResponseHead first;
  http::ResponseHeadError error = http::parseResponseHead(in, first);
  bool ok = error.fault == http::ResponseHeadFault::none;
  // A non-empty piece must be a view into the input buffer itself, hence the pointer comparison;
  // an equal string stored elsewhere would fail.
  FUZZ_REQUIRE(
      error.piece.empty() || (!ok && error.piece.data() >= in.data() &&
                              error.piece.data() + error.piece.size() <= in.data() + in.size()),
      "a failure's piece that is not a piece of the head, or one on success");

  if (size_t end = http::findHeadEnd(in); end != std::string_view::npos) {
    ResponseHead cut;
    http::ResponseHeadError cutError = http::parseResponseHead(in.substr(0, end), cut);
    FUZZ_REQUIRE(cutError.fault == error.fault && cutError.piece == error.piece,
                 "bytes after the head change the verdict");
    // After a failure only the fault and piece are compared, not whatever the parser had put in
    // the two heads.
    FUZZ_REQUIRE(!ok || same(first, cut), "bytes after the head change the result");
  }
  if (!ok) return 0;

  // serialise() writes the status without padding, so a value such as 99 would come out as two
  // digits.
  FUZZ_REQUIRE(first.status >= 100 && first.status <= 999, "status outside three digits");
  for (const http::HeaderField& f : first.headers) {
    FUZZ_REQUIRE(!f.values.empty(), "a field without values");
    FUZZ_REQUIRE(http::canonicalHeaderKey(f.name) == f.name, "a stored name is not canonical");
  }

  // Must outlive error2, whose piece may point into this string and is printed below.
  std::string again = serialise(first);
  ResponseHead second;
  http::ResponseHeadError error2 = http::parseResponseHead(again, second);
  bool ok2 = error2.fault == http::ResponseHeadFault::none;
  if (!ok2 || !same(first, second)) {
    std::fprintf(stderr, "written head: \"%s\" (fault %d at \"%s\")\n",
                 fuzz::escaped(again).c_str(), static_cast<int>(error2.fault),
                 fuzz::escaped(error2.piece).c_str());
    // Aborts on a refusal, so the next check is reached only when both heads parsed but differ.
    FUZZ_REQUIRE(ok2, "the written head is refused");
    FUZZ_REQUIRE(false, "the written head parses differently");
  }
  return 0;
}

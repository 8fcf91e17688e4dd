// Shared helpers of the fuzz targets: a property check that aborts with a readable message
// (libFuzzer then saves the input), and a cheap deterministic choice of split points.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property of the code under test; a macro so that the report names the failing line.
#define FUZZ_REQUIRE(ok, what)                           \
  do {                                                   \
    if (!(ok)) ::fuzz::fail((what), __FILE__, __LINE__); \
  } while (false)

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

// The input bytes with C escapes for bytes outside printable ASCII, for failure messages.
inline std::string escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Split points derived from the input itself, so that a saved input replays the same splits:
// every position in the first bytes (where the framing usually sits), then a spread of
// positions chosen by a hash of the input. Sorted, unique, all in [1, size).
inline std::vector<size_t> splitPoints(std::string_view in, size_t dense = 16, size_t sparse = 16) {
  std::vector<size_t> out;
  if (in.size() < 2) return out;
  for (size_t i = 1; i < in.size() && i <= dense; ++i) out.push_back(i);
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : in) h = (h ^ c) * 1099511628211ull;
  for (size_t k = 0; k < sparse; ++k) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    out.push_back(1 + static_cast<size_t>(h % (in.size() - 1)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace fuzz

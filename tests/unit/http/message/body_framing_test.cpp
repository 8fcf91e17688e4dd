/*
 * Checks how the values of a Content-Length field become one number or an error. Each case adds
 * its values to a fresh HeaderMap, reads them back as a list and passes them to parseContentLength
 * along with a cap on digits.
 */
#include "http/message/body_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using http::ContentLengthError;

struct LengthCase {
  std::vector<std::string> values;  // the field's values in order
  ContentLengthError want;
  // Compared only when `want` is none, so error rows can leave it out.
  uint64_t length = 0;
  // At 19 digits no value can overflow, since 9999999999999999999 is below 2^64. The 20-character
  // row is worth just 1 and still fails under that cap.
  size_t maxDigits = http::kAnyDigits;
};

TEST(BodyFraming, ParseContentLength) {
  const std::vector<LengthCase> cases = {
      {{"0"}, ContentLengthError::none, 0},
      {{"12"}, ContentLengthError::none, 12},
      {{" \t7\t "}, ContentLengthError::none, 7},
      {{"007"}, ContentLengthError::none, 7},
      {{"18446744073709551615"}, ContentLengthError::none, UINT64_MAX},
      // Repeated values count as one when they are the same digit string.
      {{"5", " 5"}, ContentLengthError::none, 5},
      {{"5", "6"}, ContentLengthError::malformed},
      {{"5", "05"}, ContentLengthError::malformed},
      {{"5, 5"}, ContentLengthError::malformed},
      {{""}, ContentLengthError::malformed},
      {{"-1"}, ContentLengthError::malformed},
      {{"+1"}, ContentLengthError::malformed},
      {{"0x10"}, ContentLengthError::malformed},
      {{"1 2"}, ContentLengthError::malformed},
      {{"18446744073709551616"}, ContentLengthError::malformed},
      // A digit cap counts the digits as written, leading zeros too.
      {{"9999999999999999999"}, ContentLengthError::none, 9999999999999999999u, 19},
      {{"00000000000000000001"}, ContentLengthError::malformed, 0, 19},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (const auto& v : c.values) h.add("Content-Length", v);
    uint64_t n = 0;
    EXPECT_EQ(http::parseContentLength(h.values("Content-Length"), n, c.maxDigits), c.want)
        << c.values.front();
    // After an error the test makes no claim about `n`.
    if (c.want == ContentLengthError::none) {
      EXPECT_EQ(n, c.length) << c.values.front();
    }
  }
}

}  // namespace

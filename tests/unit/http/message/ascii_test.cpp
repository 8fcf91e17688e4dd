/*
 * Checks the small ASCII helpers, mostly with tables that pair an input with its expected result.
 * Rows are independent, and a failing row prints its input (for the case comparison, the first of
 * its two strings).
 */
#include "http/message/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

TEST(Ascii, CaseHelpers) {
  // The last two bytes are one UTF-8 letter (a capital E with an accent); bytes above 0x7F pass
  // through unchanged.
  EXPECT_EQ(http::toLower("Content-TYPE 123 \xC3\x89"), "content-type 123 \xC3\x89");
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"chunked", "CHUNKED", true},
      {"Chunked", "chunked", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"chunked ", "chunked", false},
      // Only ASCII letters fold: '@' and '`' differ from their letters by the case bit too.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(http::equalsIgnoreCase(a, b), want) << a;
}

TEST(Ascii, TrimSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},       {" \t ", ""},
      {"x", "x"},     {" \t100-continue\t ", "100-continue"},
      {"a b", "a b"}, {"\r\nx\r\n", "\r\nx\r\n"},
  };
  // Only spaces and tabs are stripped, so the CR LF row comes back unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(http::trimSpace(in), want) << in;
}

TEST(Ascii, HexValue) {
  const std::vector<std::pair<char, int>> cases = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(http::hexValue(c), want) << c;
    // Zero is a valid digit value; -1 is the "not hex" answer.
    EXPECT_EQ(http::isHexDigit(c), want >= 0) << c;
  }
  // Value 14 indexes 'e', so the digit table is lowercase.
  EXPECT_EQ(http::kHexDigits[http::hexValue('e')], 'e');
}

TEST(Ascii, AllDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true}, {"0123456789", true}, {"", false}, {" 1", false}, {"1a", false}, {"-1", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::allDigits(in), want) << in;
}

}  // namespace

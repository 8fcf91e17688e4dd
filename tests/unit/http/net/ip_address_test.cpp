// The text form of an address: dotted decimal for IPv4-mapped ones, else the shortest form
// (lower case, the longest run of zero groups written "::").
#include "http/net/ip_address.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(AddressText, ShortestForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longer run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // of equal runs, the first
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"ABCD:EF::", "abcd:ef::"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(http::addressText(*http::parseAddress(in)), out) << in;
}

}  // namespace

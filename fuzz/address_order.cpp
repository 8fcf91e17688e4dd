// The order of one name's addresses: any set of destinations and sources comes back as a
// permutation, and ordering that order again leaves it as it is (the rules make one order).
#include "http/net/address_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"

namespace {

// Byte patterns that reach every row of the policy table and every scope.
http::Address addressFrom(uint8_t kind, const uint8_t* b) {
  http::Address a{};
  static const uint8_t kPrefixes[][2] = {{0x20, 0x01}, {0x20, 0x02}, {0xfc, 0x00}, {0xfe, 0x80},
                                         {0xfe, 0xc0}, {0x3f, 0xfe}, {0xff, 0x02}, {0, 0}};
  std::copy(b, b + 16, a.begin());
  const auto& p = kPrefixes[kind % 8];
  if (p[0] || p[1]) {
    a[0] = p[0];
    a[1] = p[1];
  }
  if (kind & 8) {
    std::fill(a.begin(), a.begin() + 12, 0);
    if (kind & 16) {
      a[10] = a[11] = 0xff;  // IPv4-mapped
    } else {
      std::fill(a.begin() + 12, a.end(), 0);  // ::1
      a[15] = 1;
    }
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kEntry = 1 + 16 + 1 + 16;
  std::vector<http::Destination> d;
  for (size_t at = 0; at + kEntry <= size && d.size() < 16; at += kEntry) {
    const uint8_t* e = data + at;
    http::Destination x;
    x.v4 = (e[0] & 0x20) && !(e[0] & 8);
    x.address = x.v4 ? http::mapIpv4({e[1], e[2], e[3], e[4]}) : addressFrom(e[0], e + 1);
    if (e[17] & 1) {
      x.source =
          x.v4 ? http::mapIpv4({e[18], e[19], e[20], e[21]}) : addressFrom(e[17] >> 1, e + 18);
    }
    d.push_back(x);
  }
  std::vector<size_t> order = http::orderDestinations(d);
  std::vector<size_t> seen = order;
  std::sort(seen.begin(), seen.end());
  for (size_t i = 0; i < seen.size(); ++i) FUZZ_REQUIRE(seen[i] == i, "not a permutation");
  FUZZ_REQUIRE(order.size() == d.size(), "not a permutation");
  std::vector<http::Destination> sorted;
  for (size_t i : order) sorted.push_back(d[i]);
  std::vector<size_t> again = http::orderDestinations(sorted);
  for (size_t i = 0; i < again.size(); ++i) FUZZ_REQUIRE(again[i] == i, "order not stable");
  return 0;
}

#include "http/net/address_order.h"

#include <algorithm>
#include <numeric>

namespace http {

namespace {

// Scopes of RFC 4007 as the sort compares them.
constexpr int kScopeLinkLocal = 0x02;
constexpr int kScopeSiteLocal = 0x05;
constexpr int kScopeGlobal = 0x0e;

bool hasPrefix(const Address& a, std::initializer_list<uint8_t> bytes, int bits) {
  int i = 0;
  for (uint8_t b : bytes) {
    int n = std::min(8, bits - 8 * i);
    if (n <= 0) break;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - n));
    if ((a[i] & mask) != (b & mask)) return false;
    ++i;
  }
  return true;
}

bool isLoopback6(const Address& a) {
  return std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; }) && a[15] == 1;
}

int scope(const Address& a, bool v4) {
  if (v4) {
    uint8_t b0 = a[kIpv4Offset], b1 = a[kIpv4Offset + 1];
    return b0 == 127 || (b0 == 169 && b1 == 254) ? kScopeLinkLocal : kScopeGlobal;
  }
  if (a[0] == 0xff) return a[1] & 0x0f;  // multicast: its own scope field
  if (isLoopback6(a) || hasPrefix(a, {0xfe, 0x80}, 10)) return kScopeLinkLocal;
  if (hasPrefix(a, {0xfe, 0xc0}, 10)) return kScopeSiteLocal;
  return kScopeGlobal;
}

// The default policy table of RFC 6724, section 2.1: precedence and label of an address.
struct Policy {
  int precedence;
  int label;
};

Policy policy(const Address& a, bool v4) {
  if (v4 || hasPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return {35, 4};
  if (isLoopback6(a)) return {50, 0};
  if (hasPrefix(a, {0x20, 0x02}, 16)) return {30, 2};                         // 6to4
  if (hasPrefix(a, {0x20, 0x01, 0, 0}, 32)) return {5, 5};                    // Teredo
  if (hasPrefix(a, {0xfc}, 7)) return {3, 13};                                // unique local
  if (hasPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return {1, 3};  // IPv4-compatible
  if (hasPrefix(a, {0xfe, 0xc0}, 10)) return {1, 11};                         // site-local
  if (hasPrefix(a, {0x3f, 0xfe}, 16)) return {1, 12};                         // 6bone
  return {40, 1};
}

int commonPrefixBits(const Address& a, const Address& b) {
  int bits = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    if (x == 0) {
      bits += 8;
      continue;
    }
    while (!(x & 0x80)) {
      ++bits;
      x = static_cast<uint8_t>(x << 1);
    }
    break;
  }
  return bits;
}

bool isIpv6Proper(const Destination& d) {
  return !d.v4 && !hasPrefix(d.address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96);
}

// Whether `a` goes before `b`.
bool before(const Destination& a, const Destination& b) {
  // Rule 1: avoid unusable destinations.
  if (a.source.has_value() != b.source.has_value()) return a.source.has_value();
  int scopeA = scope(a.address, a.v4), scopeB = scope(b.address, b.v4);
  Policy policyA = policy(a.address, a.v4), policyB = policy(b.address, b.v4);
  if (a.source && b.source) {
    // Rule 2: prefer matching scope.
    bool matchA = scopeA == scope(*a.source, a.v4), matchB = scopeB == scope(*b.source, b.v4);
    if (matchA != matchB) return matchA;
    // Rule 5: prefer matching label.
    matchA = policyA.label == policy(*a.source, a.v4).label;
    matchB = policyB.label == policy(*b.source, b.v4).label;
    if (matchA != matchB) return matchA;
  }
  // Rule 6: prefer higher precedence.
  if (policyA.precedence != policyB.precedence) return policyA.precedence > policyB.precedence;
  // Rule 8: prefer smaller scope.
  if (scopeA != scopeB) return scopeA < scopeB;
  // Rule 9: use the longest matching prefix, among IPv6 addresses. (IPv4-mapped ones are left
  // out, with IPv4: they tie with IPv4 addresses up to here, and the order must stay one.)
  if (isIpv6Proper(a) && isIpv6Proper(b) && a.source && b.source) {
    int bitsA = commonPrefixBits(a.address, *a.source);
    int bitsB = commonPrefixBits(b.address, *b.source);
    if (bitsA != bitsB) return bitsA > bitsB;
  }
  return false;  // Rule 10: leave the order unchanged.
}

}  // namespace

std::vector<size_t> orderDestinations(const std::vector<Destination>& d) {
  std::vector<size_t> order(d.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&d](size_t x, size_t y) { return before(d[x], d[y]); });
  return order;
}

}  // namespace http

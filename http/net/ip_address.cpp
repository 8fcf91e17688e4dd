/*
 * Turns address text into 16 bytes and back. parseAddress picks the reader by whether the text has
 * a colon: parseIpv4, widened by mapIpv4, or parseIpv6 with the zone cut off. The IPv6 reader
 * gathers the groups before and after "::" separately and places them once their count is known.
 * Malformed text comes back as nullopt; addressText goes the other way and tells IPv4 by its
 * mapped prefix.
 */
#include "http/net/ip_address.h"

#include <algorithm>
#include <string>
#include <vector>

#include "http/message/ascii.h"

namespace http {

namespace {
constexpr int kIpv6Groups = 8;
constexpr size_t kMaxGroupDigits = 4;
constexpr int kMaxOctet = 255;
constexpr size_t kMaxOctetDigits = 3;
}  // namespace

Address mapIpv4(const std::array<uint8_t, 4>& v4) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::copy(v4.begin(), v4.end(), a.begin() + kIpv4Offset);
  return a;
}

std::optional<std::array<uint8_t, 4>> parseIpv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    bool last = i + 1 == out.size();
    size_t dot = s.find('.');
    // Each part but the last must have a dot after it and the last must not, so "1.2.3" and
    // "1.2.3.4.5" both fail here.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (!allDigits(part) || part.size() > kMaxOctetDigits || (part.size() > 1 && part[0] == '0'))
      return std::nullopt;
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    if (v > kMaxOctet) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    if (!last) s.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<Address> parseIpv6(std::string_view s) {
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  std::optional<std::array<uint8_t, 4>> v4;
  if (s.starts_with("::")) {
    compressed = true;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    auto& groups = compressed ? tail : head;
    // Dotted text counts as IPv4 only where no colon follows it, which keeps it in the last 32
    // bits.
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      v4 = parseIpv4(group);
      if (!v4) return std::nullopt;
      s = {};
      break;
    }
    if (group.empty() || group.size() > kMaxGroupDigits) return std::nullopt;
    uint16_t v = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = static_cast<uint16_t>(v * 16 + h);
    }
    groups.push_back(v);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // One colon is already consumed, so another one here makes "::". "1::" therefore ends the loop
    // normally, while "1:" is refused below.
    if (s.starts_with(":")) {
      if (compressed) return std::nullopt;
      compressed = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  int total = static_cast<int>(head.size() + tail.size()) + (v4 ? 2 : 0);
  // "::" has to stand for at least one group, so at most 7 may be written beside it; without it
  // exactly 8 are needed. An IPv4 tail counts as two.
  if (compressed ? total >= kIpv6Groups : total != kIpv6Groups) return std::nullopt;
  Address a{};
  size_t at = 0;
  for (uint16_t g : head) {
    a[at++] = static_cast<uint8_t>(g >> 8);
    a[at++] = static_cast<uint8_t>(g & 0xff);
  }
  at = a.size() - 2 * tail.size() - (v4 ? 4 : 0);
  for (uint16_t g : tail) {
    a[at++] = static_cast<uint8_t>(g >> 8);
    a[at++] = static_cast<uint8_t>(g & 0xff);
  }
  if (v4) std::copy(v4->begin(), v4->end(), a.begin() + kIpv4Offset);
  return a;
}

std::optional<Address> parseAddress(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseIpv4(s);
    if (!v4) return std::nullopt;
    return mapIpv4(*v4);
  }
  return parseIpv6(s.substr(0, s.find('%')));
}

std::string addressText(const Address& a) {
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                a[10] == 0xff && a[11] == 0xff;
  std::string out;
  if (mapped) {
    for (size_t i = kIpv4Offset; i < a.size(); ++i) {
      if (i > kIpv4Offset) out += '.';
      out += std::to_string(a[i]);
    }
    return out;
  }
  std::array<unsigned, kIpv6Groups> g{};
  for (int i = 0; i < kIpv6Groups; ++i) g[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];
  // Starting at 1 and replacing only on a longer run leaves a lone zero group as "0" and lets the
  // first of equal runs win.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < kIpv6Groups;) {
    int j = i;
    while (j < kIpv6Groups && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  for (int i = 0; i < kIpv6Groups; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the lowest digit is always written, so a zero group gives
      // "0".
      if (d || started || shift == 0) out += kHexDigits[d], started = true;
    }
  }
  return out;
}

}  // namespace http

// IP address literals in their text forms: dotted-decimal IPv4 and RFC 4291 IPv6, held as 16
// bytes with IPv4 in its IPv4-mapped IPv6 form, so one comparison serves both families.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

using Address = std::array<uint8_t, 16>;

// An IPv4 address sits in the last four bytes of its IPv4-mapped IPv6 form ::ffff:a.b.c.d.
inline constexpr size_t kIpv4Offset = 12;

Address mapIpv4(const std::array<uint8_t, 4>& v4);

// Dotted decimal, four parts; a part with a leading zero is refused, since some readers take
// it as octal and the text would then name another address than it seems to.
std::optional<std::array<uint8_t, 4>> parseIpv4(std::string_view s);

// RFC 4291 text form: groups of up to four hex digits, at most one "::", optionally an IPv4
// address in the last 32 bits.
std::optional<Address> parseIpv6(std::string_view s);

// An address written bare: IPv4, or IPv6 (a zone after "%" is ignored).
std::optional<Address> parseAddress(std::string_view s);

// The text form: dotted decimal for an IPv4-mapped address, else RFC 5952 (lower case, the
// longest run of two or more zero groups, the first of equals, written "::").
std::string addressText(const Address& a);

}  // namespace http

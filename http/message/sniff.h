// Content-type sniffing for a resource whose type is not given.
#pragma once

#include <string_view>

namespace http {

inline constexpr size_t kSniffLength = 512;

// The sniffed type of `data` (only its first 512 bytes are looked at). Text types carry
// "; charset=utf-8"; the fallback is "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace http

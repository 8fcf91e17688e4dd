/*
 * Reduces the values of a Content-Length field to one number, accepting repeats only when their
 * trimmed text is identical; `length` is written only on success.
 */
#include "http/message/body_framing.h"

#include <limits>

#include "http/message/ascii.h"

namespace http {

ContentLengthError parseContentLength(HeaderValues values, uint64_t& length, size_t maxDigits) {
  if (values.empty()) return ContentLengthError::malformed;
  std::string_view first = trimSpace(values.front());
  if (!allDigits(first) || first.size() > maxDigits) return ContentLengthError::malformed;
  for (std::string_view v : values)
    if (trimSpace(v) != first) return ContentLengthError::malformed;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : first) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap: 18446744073709551615 passes,
    // 18446744073709551616 is refused.
    if (n > (kMax - d) / 10) return ContentLengthError::malformed;
    n = n * 10 + d;
  }
  length = n;
  return ContentLengthError::none;
}

}  // namespace http

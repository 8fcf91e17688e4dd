// How a message body is delimited on an HTTP/1 connection, and the Content-Length rule that
// both the request and the reply side apply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/message/headers.h"

namespace http {

enum class BodyFraming {
  none,        // no body at all
  length,      // exactly Content-Length bytes
  chunked,     // the chunked transfer coding
  untilClose,  // everything until the peer closes (replies only)
};

// The failures of the pure message code are enums like this one: `none` first, the value in
// an out-parameter. Failures of I/O are http::Error values instead.
enum class ContentLengthError { none, malformed };

// The length that the values of a present Content-Length field give: each value a decimal
// digit string (spaces and tabs around it ignored) of at most `maxDigits` digits that fits in
// 64 bits, all values the same string. A list ("5, 5") is no decimal number.
inline constexpr size_t kAnyDigits = static_cast<size_t>(-1);
ContentLengthError parseContentLength(HeaderValues values, uint64_t& length,
                                      size_t maxDigits = kAnyDigits);

}  // namespace http

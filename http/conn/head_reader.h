// Collects one complete message head in a stream's buffer, within a byte budget.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "http/conn/stream.h"
#include "http/error.h"

namespace http {

// Reads until the buffered bytes hold a whole head (request or reply) and returns its length;
// the head stays in the buffer for the parser. Everything read for the head counts against
// `budget`: a head that cannot end within it fails with Error::Kind::headTooLarge (and no
// text: each side words that failure itself). A peer that closes its side first fails with
// kEof (Kind closedBeforeReply) when nothing was buffered, kUnexpectedEof (Kind readFailed)
// when a part of a head was; a failed read with its text (Kind readFailed).
boost::asio::awaitable<Result<size_t>> readHead(Stream& s, size_t budget);

}  // namespace http

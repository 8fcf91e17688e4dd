// The raw replies to request heads that fail to parse: written as they are, with no Date and
// no length, and the connection closed after them.
#pragma once

#include <string>

#include "http/message/head_parser.h"

namespace http {

// The whole reply to a head that failed with `e` (431, 501, 505 or 400 with its detail).
std::string rawErrorReply(HeadError e);

}  // namespace http

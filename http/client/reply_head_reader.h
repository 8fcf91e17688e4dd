// Reading a reply head off a backend connection, past the interim (1xx) replies before it.
#pragma once

#include <cstddef>

#include "http/client/backend_conn.h"
#include "http/error.h"
#include "http/message/head_parser.h"
#include "runtime/task.h"

namespace http {

// 1xx replies skipped per request before the final one, on either protocol.
inline constexpr int kMaxInterimReplies = 5;
// The failures of a reply head over its size limit, and of one after too many 1xx replies.
Error replyHeadTooLarge(size_t limit);
Error tooManyInterimReplies();
// The failure of a malformed reply head (parseResponseHead's fault), such as
// `malformed HTTP status code "abc"`; a proxy's reply to CONNECT fails the same way.
Error malformedReplyHead(const ResponseHeadError& e);

// The next final reply head (or "100 Continue" with `stopAtContinue`), at most `limit` bytes
// each. With `peek`, the head returned stays in the buffer (interim replies skipped on the
// way are consumed): a read that races another task can then lose the race without losing
// the reply. A connection that ends before any byte of a reply fails with
// Error::Kind::closedBeforeReply, one that ends or fails later with Error::Kind::readFailed.
runtime::Task<Result<ResponseHead>> readReplyHead(BackendConn& c, size_t limit,
                                                  bool stopAtContinue = false, bool peek = false);

}  // namespace http

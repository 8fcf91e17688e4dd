// The look at an idle TCP connection before it carries a request: has anything arrived since
// it was last read (the peer's close, an unasked reply, stray bytes)?
//
// The answer is a peek at the socket, as it has to be: a read that took fewer bytes than it
// had room for does not prove the socket empty, since the peer's FIN may lie right behind
// the bytes, with no news from the event loop to come for it. What the look adds: it runs as
// an operation of the socket's reactor, inside the reactor's own start of it, so a peek that
// finds the socket empty also tells the reactor so. The reply to the request about to go out
// cannot be there yet, and the read that waits for it then goes straight to the event loop
// instead of trying first and failing with EAGAIN: one system call less per request.
//
// Reached through the socket's protected implementation, as a class derived from it may,
// and the reactor's operation interface, which the socket's own reads use.
#pragma once

#include "runtime/task.h"

namespace http {

// Whether bytes or the end of the stream wait unread on `s`. No read may be under way on it.
bool idleInputArrived(runtime::TcpSocket& s);

}  // namespace http

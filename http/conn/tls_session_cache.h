// The client's TLS sessions, kept per peer for the next connection to it: a re-dial then
// resumes the session (an abbreviated handshake, no new key exchange) instead of running a
// full handshake again.
//
// A session is kept under the client context that made it, the peer's host and port as the
// URL names them, and whether HTTP/2 was offered: it is offered again only towards the same
// name it was verified for, with the same trust store. Sessions come from the library's
// new-session callback, which fires at the end of a TLS 1.2 handshake and for each TLS 1.3
// ticket, however long after the handshake that arrives; so the peer's key lives with the
// connection's SSL object. The latest session per peer is kept, for a fixed number of peers,
// process-wide, under one lock. A TLS 1.2 session is resumed with TLS 1.2 alone on offer,
// which spares the key share a TLS 1.3 offer makes, until the peer declines to resume it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string_view>

namespace http {

// How many peers keep a session; the one stored or used longest ago goes first.
inline constexpr size_t kTlsSessionPeers = 256;

// Makes the connections of `ctx` hand their sessions to the cache. Once, when the context is
// made, before any connection uses it.
void keepClientSessions(SSL_CTX* ctx);

// Before the handshake on `ssl`: ties it to `peer` ("host:port"), and sets the session kept
// for the peer, if any, to be resumed. Nothing happens for a context that keeps no sessions.
void resumeSession(SSL* ssl, std::string_view peer, bool offerH2);

// After a failed handshake on `ssl`: the peer's session is dropped, and `ssl` keeps none
// that arrives later.
void forgetSession(SSL* ssl);

}  // namespace http

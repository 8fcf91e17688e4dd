// TLS towards servers: the process's client context and the client handshake over a connected
// Stream, with the certificate checked against the trust store and the host name.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/conn/stream.h"
#include "http/error.h"
#include "runtime/task.h"

namespace http {

// How long a handshake may take, from the first byte sent to the peer's last.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

// A client context: TLS 1.2 at the lowest, the peer's certificate chain verified against
// OpenSSL's default trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR), plus the
// certificates in `caFile` when it is not empty. Its connections keep their sessions for the
// next connection to the same peer.
boost::asio::ssl::context makeClientTlsContext(const std::string& caFile = {});

// The process's client context, made at the first call (safe from several threads at once)
// and shared by every connection after it.
boost::asio::ssl::context& clientTlsContext();

// Runs the client handshake on `s`, a connected TCP stream or one TLS session (a tunnel
// through an HTTPS proxy), which has one TLS layer more from then on. `host`
// is the URL's host without brackets: sent as the server name unless it is an IP address, and
// checked against the certificate's names. Failures read "tls: failed to verify certificate:
// x509: ...", "tls: handshake timeout", or "tls: handshake failed: ..." (the peer's alert as
// "remote error: ...", "EOF" when it closed, else the connection's or the library's reason).
// With `offerH2` the client offers "h2" and "http/1.1" by ALPN (towards a backend; a proxy is
// spoken to in HTTP/1.1 only). With `peer`, the host and port as the URL names them, a context
// made by makeClientTlsContext resumes the session of an earlier connection to that peer, and
// keeps this one's (tls_session_cache.h); a resumed session passes the same checks.
runtime::Task<Result<void>> tlsHandshake(
    Stream& s, boost::asio::ssl::context& ctx, std::string_view host,
    std::chrono::steady_clock::duration limit = kTlsHandshakeTimeout, bool offerH2 = false,
    std::string_view peer = {});

// Whether the handshake on `s` agreed on HTTP/2.
bool negotiatedH2(Stream& s);

}  // namespace http

#include "http/conn/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <memory>

#include "http/conn/io_failure.h"
#include "http/conn/tls_session_cache.h"
#include "http/net/cert_name.h"

namespace http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kVerifyFailed = "tls: failed to verify certificate: ";
constexpr std::string_view kHandshakeFailed = "tls: handshake failed: ";
constexpr std::string_view kHandshakeTimeout = "tls: handshake timeout";
constexpr std::string_view kRemoteError = "remote error: ";
constexpr std::string_view kUnknownAuthority = "x509: certificate signed by unknown authority";
constexpr std::string_view kOutOfDate = "x509: certificate has expired or is not yet valid";
constexpr size_t kIpv4Length = 4;

// Why the chain did not verify, in words a user can act on.
std::string verifyFailure(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return std::string(kUnknownAuthority);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return std::string(kOutOfDate);
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}

// The names the host check looks at: the DNS and IP entries of subjectAltName.
CertNames certNames(X509* cert) {
  CertNames names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      names.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      const unsigned char* p = ASN1_STRING_get0_data(s);
      size_t len = static_cast<size_t>(ASN1_STRING_length(s));
      if (len == kIpv4Length) {
        names.addresses.push_back(mapIpv4({p[0], p[1], p[2], p[3]}));
      } else if (len == Address{}.size()) {
        Address a;
        std::copy(p, p + len, a.begin());
        names.addresses.push_back(a);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// The cause of a handshake that the library or the connection ended.
std::string handshakeFailure(Stream& s, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
    return std::string(kHandshakeFailed) + std::string(kEof);
  if (ec.category() == asio::error::get_ssl_category()) {
    auto packed = static_cast<unsigned long>(ec.value());
    int reason = ERR_GET_REASON(packed);
    // The peer's alert arrives as a reason of its own, offset by the alert's number.
    if (ERR_GET_LIB(packed) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET &&
        reason < SSL_AD_REASON_OFFSET + 256) {
      std::string alert = SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
      std::transform(alert.begin(), alert.end(), alert.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return std::string(kHandshakeFailed) + std::string(kRemoteError) + alert;
    }
    const char* text = ERR_reason_error_string(packed);
    return std::string(kHandshakeFailed) + (text ? text : ec.message());
  }
  return std::string(kHandshakeFailed) + ioFailure("read", s.ends(), ec);
}

template <typename Layer>
runtime::Task<boost::system::error_code> runHandshake(Layer& t) {
  boost::system::error_code ec;
  // The error is redirected into a value because || waits for the first operand that succeeds: a
  // thrown failure would leave the caller waiting until the timer ran out.
  co_await t.async_handshake(ssl::stream_base::client, asio::redirect_error(runtime::kUseTask, ec));
  co_return ec;
}

// The handshake under its time limit and the checks of the peer's certificate after it. A
// resumed session brings the verify result and the certificate of the handshake that made it,
// and meets the same checks.
runtime::Task<Result<void>> runChecked(Stream& s, std::string_view host,
                                       std::chrono::steady_clock::duration limit) {
  SSL* ssl = s.tlsSession();
  runtime::SteadyTimer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code tec;
  auto outcome = co_await (s.withTls([](auto& t) { return runHandshake(t); }) ||
                           timer.async_wait(asio::redirect_error(runtime::kUseTask, tec)));
  if (outcome.index() == 1) co_return makeError(std::string(kHandshakeTimeout));
  boost::system::error_code ec = std::get<0>(outcome);
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK)
    co_return makeError(std::string(kVerifyFailed) + verifyFailure(verified));
  if (ec) co_return makeError(handshakeFailure(s, ec));

  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
  if (!cert) co_return makeError(std::string(kVerifyFailed) + "x509: no certificate");
  if (auto named = checkCertName(certNames(cert.get()), host); !named)
    co_return makeError(std::string(kVerifyFailed) + named.error().text);
  co_return Result<void>{};
}

}  // namespace

ssl::context makeClientTlsContext(const std::string& caFile) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (!caFile.empty()) ctx.load_verify_file(caFile, ec);
  ctx.set_verify_mode(ssl::verify_peer);
  // Idle pooled connections keep no read and write buffers of their own.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  keepClientSessions(ctx.native_handle());
  return ctx;
}

ssl::context& clientTlsContext() {
  // Initialised once, on first use; connections share the returned reference, so later changes to
  // the context would reach new sessions made from it.
  static ssl::context ctx = makeClientTlsContext();
  return ctx;
}

runtime::Task<Result<void>> tlsHandshake(Stream& s, ssl::context& ctx, std::string_view host,
                                         std::chrono::steady_clock::duration limit, bool offerH2,
                                         std::string_view peer) {
  s.startTls(ctx);
  SSL* ssl = s.tlsSession();
  std::string name(host);
  if (!parseAddress(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (offerH2) {
    // Protocol names in ALPN's wire form, each after its length; the first is preferred.
    static constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, kProtocols, sizeof kProtocols - 1);
  }
  resumeSession(ssl, peer, offerH2);

  Result<void> checked = co_await runChecked(s, host, limit);
  // A session the peer's checks refused, or the library's one that went with a failed
  // handshake, is not offered again.
  if (!checked) forgetSession(ssl);
  co_return checked;
}

bool negotiatedH2(Stream& s) {
  SSL* ssl = s.tlsSession();
  if (!ssl) return false;
  const unsigned char* name = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &name, &len);
  // Without an agreed protocol the name is null and the length 0, which compares unequal.
  return std::string_view(reinterpret_cast<const char*>(name), name ? len : 0) == "h2";
}

}  // namespace http

// https URLs through the client: TLS connections kept in the pool and reused (one handshake
// for many requests), redirects from http to https and back (no Referer on the way down to
// plain HTTP), and a failed handshake in the client's failure form.
#include <gtest/gtest.h>

#include "http/conn/tls.h"
#include "tests/integration/client_fixture.h"
#include "tests/integration/test_tls.h"

namespace {

using namespace testing_client;
using testing_tls::PeerMode;
using testing_tls::TlsPeer;

class ClientTlsTest : public ClientFixture {
 protected:
  testing_tls::TestCa ca;
  asio::ssl::context trusting = http::makeClientTlsContext(ca.file);

  void SetUp() override { clientSettings.dial.tlsContext = &trusting; }

  static Req get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Req r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  }

  std::string httpsUrl(const TlsPeer& p, std::string_view path = "/api") {
    return "https://localhost:" + std::to_string(p.port()) + std::string(path);
  }
};

TEST_F(ClientTlsTest, PooledConnectionsServeLaterRequestsWithoutANewHandshake) {
  TlsPeer peer(ca.leaf("DNS:localhost"), PeerMode::serve);
  for (int i = 0; i < 10; ++i) {
    auto o = run(get(httpsUrl(peer)));
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "hello");
  }
  EXPECT_EQ(peer.handshakes(), 1);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(pool().idleCount(), 1u);
}

TEST_F(ClientTlsTest, RedirectsFromHttpToHttpsAndBack) {
  ScriptedPeer plain(answering([](const std::string&) { return lengthReply("plain"); }));
  TlsPeer secure(ca.leaf("DNS:localhost"), PeerMode::serve,
                 "HTTP/1.1 302 Found\r\nLocation: " + plain.url("/down") +
                     "\r\nContent-Length: 0\r\n\r\n");
  ScriptedPeer entry(answering([&](const std::string&) {
    return "HTTP/1.1 301 Moved\r\nLocation: " + httpsUrl(secure, "/up") +
           "\r\nContent-Length: 0\r\n\r\n";
  }));
  auto o = run(get(entry.url(), {{"Authorization", "Basic eA=="}}));
  EXPECT_EQ(o.sendError.value_or(""), "");
  EXPECT_EQ(o.body, "plain");
  auto heads = secure.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /up HTTP/1.1\r\nHost: localhost:")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nReferer: " + entry.url() + "\r\n"), std::string::npos) << heads[0];
  // 127.0.0.1 and localhost are different hosts: the credentials stay behind on both hops.
  EXPECT_EQ(heads[0].find("Authorization"), std::string::npos) << heads[0];
  auto down = plain.received();
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].starts_with("GET /down HTTP/1.1\r\n")) << down[0];
  EXPECT_EQ(down[0].find("Referer"), std::string::npos) << down[0];
}

TEST_F(ClientTlsTest, UntrustedCertificateFailsTheSend) {
  TlsPeer peer(testing_tls::issue("localhost", "", nullptr, true), PeerMode::serve);
  auto o = run(get(httpsUrl(peer)));
  EXPECT_EQ(o.sendError.value_or(""),
            "Get \"" + httpsUrl(peer) +
                "\": tls: failed to verify certificate: x509: certificate signed by unknown "
                "authority");
}

}  // namespace

// https URLs through the client: TLS connections kept in the pool and reused (one handshake
// for many requests), also after moving to another executor; redirects from http to https and
// back (no Referer on the way down to plain HTTP); a failed handshake in the client's failure
// form; tunnels through an HTTP proxy (CONNECT), an HTTPS proxy (CONNECT inside TLS to the
// proxy) and a SOCKS5 proxy with TLS inside them, and an HTTP proxy reached over TLS.
// Re-dialled connections resume their sessions, the proxy's and the backend's in its tunnel.
#include <gtest/gtest.h>

#include "http/config/proxy_config.h"
#include "tests/integration/client_tls_fixture.h"
#include "tests/integration/test_tls.h"

namespace {

using namespace testing_client;
using testing_tls::PeerMode;
using testing_tls::TlsPeer;

class ClientTlsTest : public ClientTlsFixture {
 protected:
  // A request that is never sent twice: a connection found closed fails it.
  static Req postOnce(std::string url) {
    Req r = get(std::move(url));
    r.method = "POST";
    r.body = std::make_shared<PiecesBody>(std::vector<std::string>{"data"});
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
  TlsPeer secure(
      ca.leaf("DNS:localhost"), PeerMode::serve,
      "HTTP/1.1 302 Found\r\nLocation: " + plain.url("/down") + "\r\nContent-Length: 0\r\n\r\n");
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

TEST_F(ClientTlsTest, TlsConnectionMovedToAnotherExecutorKeepsItsSession) {
  TlsPeer peer(ca.leaf("DNS:localhost"), PeerMode::serve);
  asio::io_context other;
  EXPECT_EQ(run(get(httpsUrl(peer))).body, "hello");
  // The idle connection lives on `io`; a request on `other` takes it over, then one on `io`
  // takes it back.
  auto moved = run(get(httpsUrl(peer)), &other);
  EXPECT_EQ(moved.sendError.value_or(""), "");
  EXPECT_EQ(moved.body, "hello");
  EXPECT_EQ(run(get(httpsUrl(peer))).body, "hello");
  EXPECT_EQ(peer.handshakes(), 1);
  EXPECT_EQ(peer.connections(), 1);
  // Nothing of the pool may outlive `other`.
  transport.reset();
}

TEST_F(ClientTlsTest, RedialledConnectionsResumeTheirSession) {
  // Each reply ends its connection, so each request dials again.
  TlsPeer peer(ca.leaf("DNS:localhost"), PeerMode::serve,
               "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(get(httpsUrl(peer))).body, "hello");
  EXPECT_EQ(peer.connections(), 3);
  EXPECT_EQ(peer.resumed(), (std::vector<bool>{false, true, true}));
}

TEST_F(ClientTlsTest, CloseAlertBehindAReplyKeepsTheConnectionFromReuse) {
  // The alert arrives with the reply's last record, so the TLS layer holds it unread: a later
  // request, one that is never sent twice, must go on a new connection and not into a closed
  // one, also when the connection moved to another executor in between.
  asio::io_context other;
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "on another executor" : "on the same executor");
    TlsPeer peer(ca.leaf("DNS:localhost"), PeerMode::alertAfterReply);
    EXPECT_EQ(run(get(httpsUrl(peer))).body, "hello");
    auto o = run(postOnce(httpsUrl(peer)), moved ? &other : nullptr);
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "hello");
    EXPECT_EQ(peer.connections(), 2);
    transport.reset();
  }
}

TEST_F(ClientTlsTest, BodyUntilCloseIsWholeOnlyWhenTheCloseAlertEndsIt) {
  // Anyone on the path can end the TCP connection: only the peer's close alert says that a
  // body framed by the close is whole. A body framed otherwise says so itself, and a close
  // without the alert after it is only the end of the connection, to be noticed in the pool.
  const std::string untilClose = "HTTP/1.1 200 OK\r\n\r\nall of it";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nall of it\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    PeerMode mode;
    std::string reply;
    std::string readError;  // empty: the body reads whole
    bool kept;              // the connection may serve a second request
  };
  const std::vector<Case> cases = {
      {"until close, cut without the alert", PeerMode::cutAfterReply, untilClose, "unexpected EOF",
       false},
      {"until close, ended by the alert", PeerMode::alertAfterReply, untilClose, "", false},
      {"length, whole before the cut", PeerMode::cutAfterReply, lengthReply("all of it"), "", true},
      {"chunked, whole before the cut", PeerMode::cutAfterReply, chunked, "", true},
      {"length, cut short", PeerMode::cutAfterReply,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nall of it", "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(ca.leaf("DNS:localhost"), c.mode, c.reply);
    auto o = run(get(httpsUrl(peer)));
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.readError.value_or(""), c.readError);
    EXPECT_EQ(o.body, c.readError.empty() ? "all of it" : "");
    if (c.kept) {
      // The connection went back to the pool and ended there: a request that is never sent
      // twice must find it closed and go on a new one.
      auto next = run(postOnce(httpsUrl(peer)));
      EXPECT_EQ(next.sendError.value_or(""), "");
      EXPECT_EQ(next.readError.value_or(""), "");
      EXPECT_EQ(next.body, "all of it");
      EXPECT_EQ(peer.connections(), 2);
    }
    transport.reset();
  }
}

// Proxies for the tests below: the backend's name resolves nowhere, so only a proxy reaches it.
const std::string kBackendUrl = "https://backend.test/api";
const std::string kBackendCert = "DNS:backend.test";

class ClientTlsProxyTest : public ClientTlsTest {
 protected:
  http::ProxyConfig config;

  void useProxy(std::string httpsProxy, std::string httpProxy = {}) {
    http::ProxyEnv env;
    env.httpProxy = std::move(httpProxy);
    env.httpsProxy = std::move(httpsProxy);
    config = http::makeProxyConfig(env);
    proxies = &config;
  }

  static std::string connectHead(const std::string& credentials) {
    return "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n"
           "Proxy-Authorization: Basic " +
           credentials + "\r\n\r\n";
  }

  // The backend saw `count` requests in one session of its own, named in its handshake, and
  // none of them carries the proxy's credentials.
  static void expectTunnelled(TlsPeer& backend, size_t count) {
    EXPECT_EQ(backend.handshakes(), 1);
    EXPECT_EQ(backend.serverNames(), std::vector<std::string>{"backend.test"});
    auto heads = backend.heads();
    ASSERT_EQ(heads.size(), count);
    for (auto& h : heads) {
      EXPECT_TRUE(h.starts_with("GET /api HTTP/1.1\r\nHost: backend.test\r\n")) << h;
      EXPECT_EQ(h.find("Proxy-Authorization"), std::string::npos) << h;
    }
  }
};

TEST_F(ClientTlsProxyTest, HttpProxyTunnelsWithConnectThenTlsToTheBackend) {
  TlsPeer backend(ca.leaf(kBackendCert), PeerMode::serve);
  ScriptedPeer proxy([&](PeerConn& c) {
    if (!c.readUntil("\r\n\r\n")) return;
    c.send("HTTP/1.1 200 Connection established\r\n\r\n");
    c.relay(backend.port());
  });
  useProxy("http://alice:s3cret@" + proxy.hostPort());
  for (int i = 0; i < 2; ++i) {
    auto o = run(get(kBackendUrl));
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "hello");
  }
  // One tunnel, one handshake, both requests inside it.
  EXPECT_EQ(proxy.received(), std::vector<std::string>{connectHead("YWxpY2U6czNjcmV0")});
  expectTunnelled(backend, 2);
}

TEST_F(ClientTlsProxyTest, ProxyRefusingTheTunnelFailsWithItsStatus) {
  for (bool overTls : {false, true}) {
    for (std::string status : {"407 Proxy Authentication Required", "403 Forbidden"}) {
      SCOPED_TRACE(status + (overTls ? " from an https proxy" : " from an http proxy"));
      std::string refusal =
          "HTTP/1.1 " + status + "\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n";
      ScriptedPeer plain([&](PeerConn& c) {
        if (!c.readUntil("\r\n\r\n")) return;
        c.send(refusal);
        c.stall(1s);
      });
      TlsPeer secure(ca.leaf("DNS:localhost"), PeerMode::tunnel, refusal);
      useProxy(overTls ? "https://localhost:" + std::to_string(secure.port())
                       : "http://" + plain.hostPort());
      auto o = run(get(kBackendUrl));
      EXPECT_EQ(o.sendError.value_or(""), "Get \"" + kBackendUrl +
                                              "\": proxyconnect tcp: proxy refused CONNECT to "
                                              "backend.test:443: " +
                                              status);
      EXPECT_EQ(pool().idleCount(), 0u);
    }
  }
}

TEST_F(ClientTlsProxyTest, HttpsProxyCarriesTheBackendsTlsInsideItsOwn) {
  TlsPeer backend(ca.leaf(kBackendCert), PeerMode::serve);
  TlsPeer proxy(ca.leaf("DNS:localhost"), PeerMode::tunnel, std::string(TlsPeer::kTunnelOpen),
                backend.port());
  useProxy("https://carol:pw@localhost:" + std::to_string(proxy.port()));
  asio::io_context other;
  // The third request takes the pooled connection over onto another executor, both sessions
  // with it, and the fourth takes it back.
  for (int i = 0; i < 4; ++i) {
    auto o = run(get(kBackendUrl), i == 2 ? &other : nullptr);
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "hello");
  }
  EXPECT_EQ(proxy.handshakes(), 1);
  EXPECT_EQ(proxy.serverNames(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{connectHead("Y2Fyb2w6cHc=")});
  expectTunnelled(backend, 4);
  transport.reset();
}

TEST_F(ClientTlsProxyTest, BackendSilentInsideTheTunnelTimesOutItsHandshake) {
  // The limit reaches the handshake whose reads wait on the proxy's layer.
  TlsPeer backend(ca.leaf(kBackendCert), PeerMode::silent);
  TlsPeer proxy(ca.leaf("DNS:localhost"), PeerMode::tunnel, std::string(TlsPeer::kTunnelOpen),
                backend.port());
  useProxy("https://localhost:" + std::to_string(proxy.port()));
  clientSettings.dial.tlsHandshakeTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto o = run(get(kBackendUrl));
  EXPECT_EQ(o.sendError.value_or(""), "Get \"" + kBackendUrl + "\": tls: handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(proxy.handshakes(), 1);
  EXPECT_EQ(pool().idleCount(), 0u);
}

TEST_F(ClientTlsProxyTest, Socks5TunnelThenTlsToTheBackend) {
  TlsPeer backend(ca.leaf(kBackendCert), PeerMode::serve);
  using namespace std::string_literals;
  const std::string greeting = "\x05\x01\x00"s;
  const std::string connect = "\x05\x01\x00\x03\x0c"s + "backend.test" + "\x01\xbb"s;
  ScriptedPeer socks([&](PeerConn& c) {
    if (!c.readUntil(greeting)) return;
    c.send("\x05\x00"s);
    if (!c.readUntil(greeting + connect)) return;
    c.send("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"s);
    c.relay(backend.port());
  });
  useProxy("socks5://" + socks.hostPort());
  auto o = run(get(kBackendUrl));
  EXPECT_EQ(o.sendError.value_or(""), "");
  EXPECT_EQ(o.body, "hello");
  EXPECT_EQ(socks.received(), std::vector<std::string>{greeting + connect});
  expectTunnelled(backend, 1);
}

TEST_F(ClientTlsProxyTest, BackendsCloseAlertInsideTheTunnelKeepsTheConnectionFromReuse) {
  // The relay passes the backend's reply and alert on in one record of the proxy's session,
  // so the backend's layer holds the alert unread, behind the reply.
  asio::io_context other;
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "on another executor" : "on the same executor");
    TlsPeer backend(ca.leaf(kBackendCert), PeerMode::alertAfterReply);
    TlsPeer proxy(ca.leaf("DNS:localhost"), PeerMode::tunnel, std::string(TlsPeer::kTunnelOpen),
                  backend.port());
    useProxy("https://localhost:" + std::to_string(proxy.port()));
    EXPECT_EQ(run(get(kBackendUrl)).body, "hello");
    auto o = run(postOnce(kBackendUrl), moved ? &other : nullptr);
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "hello");
    EXPECT_EQ(backend.connections(), 2);
    EXPECT_EQ(proxy.handshakes(), 2);
    transport.reset();
  }
}

TEST_F(ClientTlsProxyTest, RedialsResumeTheProxysAndTheBackendsSessions) {
  // The backend ends each connection after its reply: each request opens a new tunnel.
  TlsPeer backend(ca.leaf(kBackendCert), PeerMode::alertAfterReply);
  TlsPeer proxy(ca.leaf("DNS:localhost"), PeerMode::tunnel, std::string(TlsPeer::kTunnelOpen),
                backend.port());
  useProxy("https://localhost:" + std::to_string(proxy.port()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(get(kBackendUrl)).body, "hello");
  EXPECT_EQ(proxy.resumed(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(backend.resumed(), (std::vector<bool>{false, true, true}));
}

TEST_F(ClientTlsProxyTest, HttpsProxyIsReachedOverTlsAndSentTheWholeUrl) {
  TlsPeer proxy(ca.leaf("DNS:localhost"), PeerMode::serve);
  useProxy({}, "https://bob:pw@localhost:" + std::to_string(proxy.port()));
  for (int i = 0; i < 2; ++i) {
    auto o = run(get("http://backend.test/api?q=1"));
    EXPECT_EQ(o.sendError.value_or(""), "");
    EXPECT_EQ(o.body, "hello");
  }
  EXPECT_EQ(proxy.handshakes(), 1);
  EXPECT_EQ(proxy.serverNames(), std::vector<std::string>{"localhost"});
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(
      heads[0].starts_with("GET http://backend.test/api?q=1 HTTP/1.1\r\nHost: backend.test\r\n"))
      << heads[0];
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic Ym9iOnB3\r\n"), std::string::npos)
      << heads[0];
}

TEST_F(ClientTlsProxyTest, HttpsProxyWithAnUntrustedCertificateIsRefused) {
  TlsPeer proxy(testing_tls::issue("localhost", "DNS:localhost", nullptr, false), PeerMode::serve);
  std::string proxyUrl = "https://localhost:" + std::to_string(proxy.port());
  useProxy({}, proxyUrl);
  auto o = run(get("http://backend.test/api"));
  EXPECT_EQ(o.sendError.value_or(""),
            "Get \"http://backend.test/api\": proxyconnect tcp: tls: failed to verify "
            "certificate: x509: certificate signed by unknown authority");
  EXPECT_TRUE(proxy.heads().empty());
}

}  // namespace

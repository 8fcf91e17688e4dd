// The client handshake over a Stream against a TLS peer on loopback: a trusted certificate by
// name and by address (with and without SNI), and each failure with its exact text: wrong
// name, expired, unknown CA, a peer that never answers, a peer that closes in the handshake,
// a peer that speaks no version from TLS 1.2 on.
// After a good handshake the same Stream carries a request and its reply.
// Sessions kept per peer: resumed by the next connection to the same host and port with the
// same context, over TLS 1.2 and TLS 1.3, and checked like a full handshake when resumed; a
// TLS 1.2 session resumed with TLS 1.2 alone on offer.
#include "http/conn/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "tests/integration/test_tls.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_tls::PeerMode;
using testing_tls::TlsPeer;

struct Outcome {
  std::string failure;  // empty: the handshake succeeded
  std::string reply;    // what came back for one request after it
};

// `peer`: the key of the session kept for the next handshake ("" keeps none).
Outcome handshakeWith(unsigned short port, asio::ssl::context& ctx, const std::string& host,
                      std::chrono::milliseconds limit = 5000ms, const std::string& peer = "") {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        runtime::TcpSocket sock(io);
        sock.connect({asio::ip::address_v4::loopback(), port});
        http::Stream s(std::move(sock));
        auto r = co_await http::tlsHandshake(s, ctx, host, limit, false, peer);
        if (!r) {
          out.failure = r.error().text;
          co_return;
        }
        co_await s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // g++ 12 runs a co_await inside && even when the left side is false: one test a line.
        while (s.buffered().find("hello") == std::string_view::npos) {
          if (co_await s.fill() == 0) break;
        }
        out.reply = std::string(s.buffered());
      },
      asio::detached);
  io.run();
  return out;
}

struct Fixture {
  testing_tls::TestCa ca;
  asio::ssl::context trusting = http::makeClientTlsContext(ca.file);
};

TEST(TlsHandshake, TrustedByNameAndAddressWithServerNameOnlyForNames) {
  Fixture f;
  TlsPeer peer(f.ca.leaf("DNS:localhost,DNS:*.test.example,IP:127.0.0.1,IP:::1"), PeerMode::serve);
  for (const char* host : {"localhost", "LocalHost.", "a.test.example", "127.0.0.1", "::1"}) {
    auto o = handshakeWith(peer.port(), f.trusting, host);
    EXPECT_EQ(o.failure, "") << host;
    EXPECT_NE(o.reply.find("\r\n\r\nhello"), std::string::npos) << host;
  }
  EXPECT_EQ(peer.serverNames(),
            (std::vector<std::string>{"localhost", "LocalHost.", "a.test.example", "", ""}));
}

TEST(TlsHandshake, VersionsBelowTls12AreRefused) {
  // Also where the local OpenSSL configuration lowered the security level that refuses them
  // by default.
  Fixture f;
  SSL_CTX_set_security_level(f.trusting.native_handle(), 0);
  TlsPeer peer(f.ca.leaf("DNS:localhost"), PeerMode::serve);
  peer.offerAtMost(TLS1_1_VERSION);
  EXPECT_EQ(handshakeWith(peer.port(), f.trusting, "localhost").failure,
            "tls: handshake failed: remote error: protocol version");
  EXPECT_EQ(peer.handshakes(), 0);
}

struct FailureCase {
  std::string name;
  std::string san;
  testing_tls::Validity validity;
  bool trustCa;
  std::string host;
  std::string failure;
};

TEST(TlsHandshake, CertificateFailures) {
  Fixture f;
  const std::string verify = "tls: failed to verify certificate: x509: ";
  const std::vector<FailureCase> cases = {
      {"wrong name",
       "DNS:a.example",
       {},
       true,
       "b.example",
       verify + "certificate is valid for a.example, not b.example"},
      {"wildcard one level only",
       "DNS:*.example.test",
       {},
       true,
       "a.b.example.test",
       verify + "certificate is valid for *.example.test, not a.b.example.test"},
      {"address not listed",
       "DNS:localhost,IP:127.0.0.2",
       {},
       true,
       "127.0.0.1",
       verify + "certificate is valid for localhost, 127.0.0.2, not 127.0.0.1"},
      {"expired",
       "DNS:localhost",
       {-7200, -3600},
       true,
       "localhost",
       verify + "certificate has expired or is not yet valid"},
      {"not yet valid",
       "DNS:localhost",
       {3600, 7200},
       true,
       "localhost",
       verify + "certificate has expired or is not yet valid"},
      {"unknown authority",
       "DNS:localhost",
       {},
       false,
       "localhost",
       verify + "certificate signed by unknown authority"},
  };
  auto untrusting = http::makeClientTlsContext();
  for (const auto& c : cases) {
    TlsPeer peer(f.ca.leaf(c.san, c.validity), PeerMode::serve);
    auto o = handshakeWith(peer.port(), c.trustCa ? f.trusting : untrusting, c.host);
    EXPECT_EQ(o.failure, c.failure) << c.name;
  }
}

TEST(TlsHandshake, SelfSignedServerIsUnknownAuthority) {
  Fixture f;
  auto self = testing_tls::issue("localhost", "", nullptr, true);
  TlsPeer peer(self, PeerMode::serve);
  EXPECT_EQ(handshakeWith(peer.port(), f.trusting, "localhost").failure,
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST(TlsHandshake, PeerThatNeverAnswersTimesOut) {
  Fixture f;
  TlsPeer peer(f.ca.leaf("DNS:localhost"), PeerMode::silent);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handshakeWith(peer.port(), f.trusting, "localhost", 200ms).failure,
            "tls: handshake timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(TlsHandshake, PeerThatClosesInTheHandshake) {
  Fixture f;
  TlsPeer peer(f.ca.leaf("DNS:localhost"), PeerMode::closeAfterHello);
  EXPECT_EQ(handshakeWith(peer.port(), f.trusting, "localhost").failure,
            "tls: handshake failed: EOF");
}

// One handshake and one request, then the connection ends; its session is kept under the
// name the test gives.
struct Dial {
  std::string host;
  std::string peer;
  bool otherContext = false;  // a context of its own, trusting the same CA
  std::string failure;
};

TEST(TlsSessions, ResumedOnlyTowardsTheSamePeerWithTheSameContext) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Fixture f;
    auto other = http::makeClientTlsContext(f.ca.file);
    TlsPeer peer(f.ca.leaf("DNS:localhost,IP:127.0.0.1"), PeerMode::serve);
    peer.offerAtMost(version);
    std::string port = std::to_string(peer.port());
    const std::vector<Dial> dials = {
        {"localhost", "localhost:" + port, false, ""},
        {"localhost", "localhost:" + port, false, ""},
        {"127.0.0.1", "127.0.0.1:" + port, false, ""},
        {"127.0.0.1", "127.0.0.1:" + port, false, ""},
        {"localhost", "localhost:" + port, true, ""},
        {"localhost", "localhost:" + port, false, ""},
    };
    for (const auto& d : dials) {
      auto o =
          handshakeWith(peer.port(), d.otherContext ? other : f.trusting, d.host, 5000ms, d.peer);
      EXPECT_EQ(o.failure, "") << version << " " << d.host;
      EXPECT_NE(o.reply.find("\r\n\r\nhello"), std::string::npos) << version << " " << d.host;
    }
    EXPECT_EQ(peer.resumed(), (std::vector<bool>{false, true, false, true, false, true}))
        << version;
  }
}

TEST(TlsSessions, ResumedSessionMeetsTheNameCheckAndIsForgottenWhenItFails) {
  // The same key for two host names, which only a caller that mixes them up would give: the
  // second connection resumes, and still fails the name check as a full handshake does.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    Fixture f;
    TlsPeer peer(f.ca.leaf("DNS:localhost"), PeerMode::serve);
    peer.offerAtMost(version);
    const std::string key = "localhost:" + std::to_string(peer.port());
    const std::vector<Dial> dials = {
        {"localhost", key, false, ""},
        {"127.0.0.1", key, false,
         "tls: failed to verify certificate: x509: certificate is valid for localhost, not "
         "127.0.0.1"},
        {"localhost", key, false, ""},
    };
    for (const auto& d : dials)
      EXPECT_EQ(handshakeWith(peer.port(), f.trusting, d.host, 5000ms, d.peer).failure, d.failure)
          << version << " " << d.host;
    EXPECT_EQ(peer.resumed(), (std::vector<bool>{false, true, false})) << version;
  }
}

TEST(TlsSessions, Tls12SessionIsResumedOfferingTls12AloneUntilThePeerDeclines) {
  // One name, served first by a peer of TLS 1.2 only, then by one that speaks TLS 1.3 and
  // knows none of the first one's sessions (a server upgraded, say).
  Fixture f;
  TlsPeer old(f.ca.leaf("DNS:localhost"), PeerMode::serve);
  old.offerAtMost(TLS1_2_VERSION);
  TlsPeer upgraded(f.ca.leaf("DNS:localhost"), PeerMode::serve);
  const std::string key = "localhost:443";
  for (TlsPeer* p : {&old, &old, &upgraded, &upgraded, &upgraded})
    EXPECT_EQ(handshakeWith(p->port(), f.trusting, "localhost", 5000ms, key).failure, "");
  EXPECT_EQ(old.versions(), (std::vector<int>{TLS1_2_VERSION, TLS1_2_VERSION}));
  EXPECT_EQ(old.resumed(), (std::vector<bool>{false, true}));
  // TLS 1.2 alone is offered while a TLS 1.2 session is kept; the full handshake it ends in
  // drops the session, and the next connection offers TLS 1.3 again.
  EXPECT_EQ(upgraded.versions(),
            (std::vector<int>{TLS1_2_VERSION, TLS1_3_VERSION, TLS1_3_VERSION}));
  EXPECT_EQ(upgraded.resumed(), (std::vector<bool>{false, false, true}));
}

}  // namespace

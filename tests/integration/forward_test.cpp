// One forward in-process, against scripted backends on loopback: the one result line it
// queues (a backend's body unchanged, or the failure's text), its single count on the wait
// group, queued before the count drops, and the log line of the step that failed.
#include "fanout/forward.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "http/config/proxy_config.h"
#include "tests/integration/client_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace testing_client;

// A line's text as the handler writes it: its lead, then the body's pieces.
std::string render(const fanout::ResultLine& line) {
  std::string s(line.lead());
  line.body.forEachPiece([&](std::string_view p) { s.append(p); });
  return s;
}

struct Forwarded {
  bool finished = false;
  // What the wait group's waiter found queued when the count reached zero.
  bool woke = false;
  size_t queuedAtWake = 0;
  int countAfter = 0;
  std::vector<std::string> lines;
  std::string log;
};

class ForwardTest : public ClientFixture {
 protected:
  Forwarded forward(std::string_view backend, const http::Request& req,
                    std::shared_ptr<http::Body> body = nullptr) {
    Forwarded out;
    auto wg = std::make_shared<runtime::WaitGroup>();
    auto responses = std::make_shared<fanout::ResultQueue>(3);
    auto client = std::make_shared<http::Client>(pool(), noProxies_);
    wg->add(1);
    asio::co_spawn(
        io,
        [](std::shared_ptr<runtime::WaitGroup> wg, std::shared_ptr<fanout::ResultQueue> q,
           Forwarded& out) -> runtime::Task<void> {
          co_await wg->wait(asio::deferred);
          out.woke = true;
          out.queuedAtWake = q->size();
        }(wg, responses, out),
        asio::detached);
    testing::internal::CaptureStderr();
    asio::co_spawn(
        io,
        fanout::forwardRequestToBackend(wg, client, backend, req, responses, std::move(body),
                                        std::make_shared<http::OutgoingFields>(req.headers)),
        [&](std::exception_ptr) { out.finished = true; });
    EXPECT_TRUE(runUntil([&] { return out.finished; }, kExchangeLimit));
    out.log = testing::internal::GetCapturedStderr();
    out.countAfter = wg->count();
    responses->close();
    while (auto line = responses->take()) out.lines.push_back(render(*line));
    return out;
  }

  http::ProxyConfig noProxies_;
};

// The one line the logger wrote for `message`, with its date and time in front.
::testing::AssertionResult isLogOf(const std::string& log, const std::string& message) {
  static const std::regex stamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  std::smatch m;
  if (std::regex_search(log, m, stamp) && log.substr(m.length(0)) == message + "\n")
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "log: [" << log << "] wanted: [" << message << "]";
}

TEST_F(ForwardTest, OneLineOneCountAndTheLogLineOfTheFailedStep) {
  const std::string big = largeBody();
  const uint16_t closed = [] {
    ScriptedPeer p([](PeerConn&) {});
    uint16_t port = p.port();
    p.stop();
    return port;
  }();
  const std::string closedHost = "127.0.0.1:" + std::to_string(closed);
  const std::string closedUrl = "http://" + closedHost + "/api";

  struct Case {
    const char* name;
    std::string method;
    std::string url;    // empty: the peer's URL
    std::string reply;  // raw bytes; the connection is closed after them
    // "{url}" stands for the backend text, "{why}" for the client's reason; an empty log:
    // nothing may be logged.
    std::string line;
    std::string log;
  };
  const std::string refused =
      "Get \"" + closedUrl + "\": dial tcp " + closedHost + ": connect: connection refused";
  const std::vector<Case> cases = {
      {"body with line feeds, status 500", "GET", "",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\none\ntwo\n\nthree",
       "Response from {url}: one\ntwo\n\nthree", ""},
      {"empty body", "GET", "", kNoContent, "Response from {url}: ", ""},
      {"1 MiB in many chunks", "GET", "", chunkedReply(big), "Response from {url}: " + big, ""},
      {"body cut short", "GET", "", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "Error: unexpected EOF", "Error reading response from {url}: unexpected EOF"},
      {"connection refused", "GET", closedUrl, "", "Error: " + refused,
       "Error forwarding to {url}: " + refused},
      {"method that is not a token", "BAD METHOD", "", "", "Error: {why}",
       "Error creating request for {url}: {why}"},
      {"URL that does not parse", "GET", "http://[::1/api", "", "Error: {why}",
       "Error creating request for {url}: {why}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply;
    ScriptedPeer peer([&reply](PeerConn& conn) {
      if (!conn.readRequest().empty()) conn.send(reply);
      conn.close();
    });
    std::string url = c.url.empty() ? peer.url() : c.url;
    // The reason a request cannot be made, as the client gives it.
    std::string why;
    if (auto made = http::Client::newRequest(c.method, url, nullptr); !made)
      why = made.error().text;
    auto fill = [&](std::string s) {
      return replace(replace(std::move(s), "{url}", url), "{why}", why);
    };

    http::Request req;
    req.method = c.method;
    Forwarded f = forward(url, req);
    ASSERT_TRUE(f.finished);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_TRUE(f.lines[0] == fill(c.line))
        << f.lines[0].substr(0, 200) << " (" << f.lines[0].size() << " bytes)";
    EXPECT_TRUE(f.woke && f.queuedAtWake == 1) << "the line is queued before the count drops";
    EXPECT_EQ(f.countAfter, 0);
    if (c.log.empty()) {
      EXPECT_EQ(f.log, "");
    } else {
      EXPECT_TRUE(isLogOf(f.log, fill(c.log)));
    }
    if (!why.empty()) {
      EXPECT_EQ(peer.accepted(), 0u);
    }
  }
}

// The caller's method and fields go to the backend as they are, with the body stream the
// forward was given, and the stream is closed when the forward is done with it.
TEST_F(ForwardTest, SendsTheCallersMethodFieldsAndBody) {
  ScriptedPeer peer(answering([](const std::string&) { return lengthReply("ok"); }));
  http::Request req;
  req.method = "PUT";
  req.headers.add("X-Caller", "7");
  req.headers.add("Authorization", "Basic eDp5");
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"hel", "lo"});
  Forwarded f = forward(peer.url(), req, body);
  ASSERT_EQ(f.lines, std::vector<std::string>{"Response from " + peer.url() + ": ok"});
  EXPECT_TRUE(body->closed());
  auto reqs = splitRequests(peer.allReceived());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(requestLine(reqs[0]), "PUT /api HTTP/1.1");
  EXPECT_TRUE(hasLine(reqs[0], "X-Caller: 7")) << reqs[0];
  EXPECT_TRUE(hasLine(reqs[0], "Authorization: Basic eDp5")) << reqs[0];
  EXPECT_TRUE(reqs[0].ends_with("\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n") ||
              reqs[0].ends_with("\r\n\r\n5\r\nhello\r\n0\r\n\r\n"))
      << reqs[0];
}

}  // namespace

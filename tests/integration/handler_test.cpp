// The fan-out handler in-process, routed on a server on loopback. Its backends are the fixed
// list, which this process reaches through a scripted HTTP proxy that HTTP_PROXY names: the
// proxy sees each forward's whole URL and answers as the backend it names would. The
// process's proxy settings are read once, at the first forward, so these tests run in a
// process of their own with their own main(). The server, like the program's, serves the
// whole process: the shared connection pool keeps backend connections from one test to the
// next, and those belong to the server's executors.
#include "fanout/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fanout/backends.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "runtime/executor_pool.h"
#include "tests/integration/client_fixture.h"
#include "tests/integration/raw_client.h"
#include "tests/integration/scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using testing_client::chunkedReply;
using testing_client::largeBody;
using testing_client::lengthReply;
using testing_peer::PeerConn;
using testing_peer::ScriptedPeer;
using testing_support::RawClient;

// How the proxy answers for one backend: after `delay`, `bytes`; then the connection is
// closed when `close` is set.
struct Answer {
  std::chrono::milliseconds delay{0};
  std::string bytes;
  bool close = false;
};

// The proxy's answers by backend URL, and the requests it got, set and read by the tests.
struct ProxyState {
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> requests;

  void reset(std::map<std::string, Answer> a) {
    std::lock_guard lock(mu);
    answers = std::move(a);
    requests.clear();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu);
    return requests;
  }
};

ProxyState proxyState;

// The target of a request line sent to a proxy: "GET http://backend1/api HTTP/1.1".
std::string targetOf(const std::string& req) {
  size_t from = req.find(' ') + 1;
  return req.substr(from, req.find(' ', from) - from);
}

void proxyScript(PeerConn& c) {
  for (;;) {
    std::string req = c.readRequest();
    if (req.empty()) return;
    Answer a;
    {
      std::lock_guard lock(proxyState.mu);
      proxyState.requests.push_back(req);
      auto it = proxyState.answers.find(targetOf(req));
      if (it == proxyState.answers.end()) return;
      a = it->second;
    }
    std::this_thread::sleep_for(a.delay);
    c.send(a.bytes);
    if (a.close) {
      c.close();
      return;
    }
  }
}

const std::string kBackend1(fanout::backends[0]);
const std::string kBackend2(fanout::backends[1]);
const std::string kBackend3(fanout::backends[2]);

// Far enough apart that the forwards finish in the order of their delays.
constexpr auto kStep = 250ms;

// The program's server with its one route, on an ephemeral loopback port.
struct FrontEnd {
  FrontEnd() {
    router.handle("/", fanout::handler);
    if (auto listening = server.listen(0); !listening) {
      std::fprintf(stderr, "listen: %s\n", listening.error().text.c_str());
      std::abort();
    }
    boost::asio::co_spawn(pool.at(0), server.serve(), boost::asio::detached);
    pool.start();
  }
  ~FrontEnd() { pool.stop(); }

  runtime::ExecutorPool pool{2};
  http::Router router;
  http::Server server{pool, router};
};

FrontEnd* frontEnd = nullptr;

class HandlerTest : public ::testing::Test {
 protected:
  static uint16_t port() { return frontEnd->server.port(); }

  struct Reply {
    std::string head;
    std::string body;
    std::string log;
  };

  // One HTTP/1.0 exchange: the reply's body is unframed and ends with the connection.
  Reply exchange(const std::string& request) {
    testing::internal::CaptureStderr();
    RawClient c(port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    std::string raw = c.readUntilClose(10s);
    Reply r;
    r.log = testing::internal::GetCapturedStderr();
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "no reply head: " << raw.substr(0, 200);
      return r;
    }
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    return r;
  }
};

// The message of each log line, without its date and time, in order.
std::vector<std::string> logMessages(const std::string& log) {
  static const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([^\n]*)\n");
  std::vector<std::string> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

TEST_F(HandlerTest, OneLinePerBackendInTheOrderTheForwardsFinished) {
  const std::string big = largeBody();
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"in list order",
       {{kBackend1, {0 * kStep, lengthReply("one")}},
        {kBackend2, {1 * kStep, lengthReply("two\nlines\n")}},
        {kBackend3, {2 * kStep, lengthReply("")}}},
       "Response from " + kBackend1 + ": one\nResponse from " + kBackend2 +
           ": two\nlines\n\nResponse from " + kBackend3 + ": \n"},
      {"third, first, then second with 1 MiB",
       {{kBackend3, {0 * kStep, lengthReply("three")}},
        {kBackend1, {1 * kStep, lengthReply("a\nb")}},
        {kBackend2, {2 * kStep, chunkedReply(big)}}},
       "Response from " + kBackend3 + ": three\nResponse from " + kBackend1 +
           ": a\nb\nResponse from " + kBackend2 + ": " + big + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxyState.reset(c.answers);
    Reply r = exchange(
        "POST /x/y?q=1 HTTP/1.0\r\nHost: x\r\nX-Caller: 7\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK\r\n")) << r.head;
    EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 300) << " (" << r.body.size() << " bytes)";
    EXPECT_EQ(r.log, "");

    // Each backend got the caller's method and fields, and the whole body, once.
    std::vector<std::string> targets;
    for (const auto& req : proxyState.received()) {
      std::string target = targetOf(req);
      targets.push_back(target);
      SCOPED_TRACE(target);
      EXPECT_TRUE(req.starts_with("POST " + target + " HTTP/1.1\r\n")) << req;
      EXPECT_NE(req.find("\r\nX-Caller: 7\r\n"), std::string::npos) << req;
      EXPECT_TRUE(req.ends_with("\r\n\r\n5\r\nhello\r\n0\r\n\r\n")) << req;
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{kBackend1, kBackend2, kBackend3}));
  }
}

TEST_F(HandlerTest, AFailedForwardGivesItsErrorLineAndLogLine) {
  proxyState.reset({
      {kBackend3, {0 * kStep, lengthReply("fine")}},
      {kBackend2, {1 * kStep, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}},
      {kBackend1, {2 * kStep, "", true}},
  });
  Reply r = exchange("GET / HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.head.starts_with("HTTP/1.0 200 OK\r\n")) << r.head;

  // The first backend's connection ends without a reply: its line holds the client's text
  // for that, and so does its log line.
  const std::string first = "Response from " + kBackend3 + ": fine\nError: unexpected EOF\n";
  ASSERT_TRUE(r.body.starts_with(first + "Error: Get \"" + kBackend1 + "\": ")) << r.body;
  std::string why1 = r.body.substr(first.size() + std::string_view("Error: ").size());
  ASSERT_EQ(std::count(why1.begin(), why1.end(), '\n'), 1) << r.body;
  ASSERT_TRUE(why1.ends_with("\n")) << r.body;
  why1.pop_back();
  EXPECT_EQ(logMessages(r.log), (std::vector<std::string>{
                                    "Error reading response from " + kBackend2 + ": unexpected EOF",
                                    "Error forwarding to " + kBackend1 + ": " + why1}))
      << r.log;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ScriptedPeer proxy(proxyScript);
  // Before the first forward, which reads the process's proxy settings once.
  ::setenv("HTTP_PROXY", ("http://" + proxy.hostPort()).c_str(), 1);
  for (const char* name : {"NO_PROXY", "no_proxy", "REQUEST_METHOD"}) ::unsetenv(name);
  FrontEnd front;
  frontEnd = &front;
  return RUN_ALL_TESTS();
}

// The SOCKS5 client handshake against a scripted proxy: the exact bytes of greeting,
// credentials and CONNECT, the reply's bound address, the failure texts, and that nothing
// of the tunnelled stream is swallowed.
#include "http/client/socks5.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/task.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds each wait for more bytes, not a whole read: a peer that trickles data renews it with
// every chunk.
constexpr auto kPeerReadLimit = 5s;
constexpr auto kRunLimit = 10s;

// One-connection proxy on an ephemeral loopback port; its script reads exact byte counts
// and answers. Reads give up after a limit so that a broken client cannot hang the test.
class SocksPeer {
 public:
  class Conn {
   public:
    // Borrows the descriptor: the proxy thread that accepted it closes it after the script has
    // ended.
    explicit Conn(int fd) : fd_(fd) {}
    // Exactly n bytes, or fewer when the client closed or the limit passed.
    std::string read(size_t n) {
      std::string out;
      while (out.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPeerReadLimit).count())) <= 0)
          break;
        char buf[512];
        // Asking for no more than is still missing leaves later bytes in the socket, so the
        // script's next read starts exactly where this one stopped.
        ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
      }
      return out;
    }
    // Without MSG_NOSIGNAL, writing to a client that has already gone would raise SIGPIPE and end
    // the whole test process.
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Shuts the connection down but keeps the descriptor valid, because the proxy thread still
    // reads from it and closes it afterwards.
    void close() { ::shutdown(fd_, SHUT_RDWR); }

   private:
    int fd_;
  };
  using Script = std::function<void(Conn&)>;

  explicit SocksPeer(Script script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started only after listen and with port_ already set: a client may connect before accept
    // runs, since the connection waits in the backlog.
    thread_ = std::thread([this, script = std::move(script)] {
      // Fails when join() shuts the listening socket down before any client came, which lets the
      // thread end instead of blocking forever.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Conn c(fd);
      script(c);
      // Holds the connection until the client is done with it.
      c.read(1);
      ::close(fd);
    });
  }
  ~SocksPeer() {
    join();
    ::close(listenFd_);
  }
  // Waits for the script to end, so that what it recorded may be read.
  void join() {
    ::shutdown(listenFd_, SHUT_RDWR);
    // The check allows a second call: handshake() joins first, and the destructor joins again.
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Takes ints so that values above 127, such as 0xff, need no cast at the call; zero bytes are
// kept, which a C string literal would cut off.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Version 5, one method offered, method 0 (no authentication).
const std::string kGreetingNoAuth = bytes({5, 1, 0});
// Two methods offered, 0 and 2 (username/password), so a proxy may still choose to skip the
// credentials.
const std::string kGreetingWithAuth = bytes({5, 2, 0, 2});
// CONNECT backend1:80 by name.
const std::string kConnectBackend1 = bytes({5, 1, 0, 3, 8}) + "backend1" + bytes({0, 80});
// Succeeded, bound to 10.0.0.5:4242.
const std::string kReplyOk = bytes({5, 0, 0, 1, 10, 0, 0, 5, 0x10, 0x92});

// The result has two layers: an empty optional means the coroutine never got an answer, while a
// filled one holds either the bound address or the handshake's error.
struct Outcome {
  std::optional<http::Result<http::Socks5Bound>> result;
  std::string after;  // the first bytes read from the tunnel after the handshake
};

// Runs the client on the calling thread while the peer's script runs on its own. `proxyUserInfo`
// is pasted into the URL as is, so it must bring its own "@" or be empty. `limit` is handed to the
// handshake alone; connecting and the read after it are bounded by kRunLimit.
Outcome handshake(SocksPeer& peer, const std::string& proxyUserInfo, const std::string& host,
                  const std::string& port, std::chrono::milliseconds limit = 5000ms,
                  size_t readAfter = 0) {
  const std::string proxyText =
      "socks5h://" + proxyUserInfo + "127.0.0.1:" + std::to_string(peer.port());
  auto proxy = http::parseUrl(proxyText);
  EXPECT_TRUE(proxy) << http::urlErrorText(proxyText, proxy.error);
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> runtime::Task<void> {
        runtime::TcpSocket s(io);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), peer.port()},
                                 runtime::kUseTask);
        out.result = co_await http::socks5Connect(s, *proxy, host, port, limit);
        // Reads the tunnel only after a successful handshake. If the handshake had consumed bytes
        // past the reply, this read would come up short or start in the wrong place.
        if (*out.result && readAfter > 0) {
          out.after.resize(readAfter);
          co_await asio::async_read(s, asio::buffer(out.after), runtime::kUseTask);
        }
      },
      [](std::exception_ptr e) {
        if (e) ADD_FAILURE() << "the handshake threw";
      });
  // Returns as soon as the coroutine ends; the limit matters only when something hangs.
  io.run_for(kRunLimit);
  EXPECT_TRUE(out.result) << "the handshake did not finish";
  // By now the finished coroutine has destroyed its socket, so the peer's last read sees the close
  // and its thread ends. Only after this join may a test look at the strings its script filled.
  peer.join();
  return out;
}

std::string prefixFor(const SocksPeer& peer, const std::string& target) {
  return "socks connect tcp 127.0.0.1:" + std::to_string(peer.port()) + "->" + target + ": ";
}

TEST(Socks5Test, NoAuthConnectByNameLeavesTunnelBytesUnread) {
  std::string greeting, connect;
  SocksPeer peer([&](SocksPeer::Conn& c) {
    greeting = c.read(3);
    c.send(bytes({5, 0}));
    connect = c.read(kConnectBackend1.size());
    // The reply and the first tunnelled bytes in one segment.
    c.send(kReplyOk + "HTTP/1.1");
  });
  // The 8 is the length of "HTTP/1.1", the text sent right behind the reply.
  auto out = handshake(peer, "", "backend1", "80", 5000ms, 8);
  EXPECT_EQ(greeting, kGreetingNoAuth);
  EXPECT_EQ(connect, kConnectBackend1);
  ASSERT_TRUE(out.result && *out.result) << (*out.result).error().text;
  EXPECT_EQ((*out.result)->host, "10.0.0.5");
  EXPECT_EQ((*out.result)->port, 4242);
  EXPECT_EQ(out.after, "HTTP/1.1");
}

TEST(Socks5Test, UserPasswordAuthThenBoundNameAndIpv6) {
  std::string greeting, auth, connect;
  SocksPeer peer([&](SocksPeer::Conn& c) {
    greeting = c.read(4);
    c.send(bytes({5, 2}));
    // Version, name length, "alice", password length and "s:cret": 14 bytes. The password counts 6
    // because "%3A" in the URL must arrive as a single colon.
    auth = c.read(1 + 1 + 5 + 1 + 6);
    c.send(bytes({1, 0}));
    connect = c.read(4 + 16 + 2);
    // The bound address comes as a name here: type 3, length 5, then the port high byte first,
    // 0x1f90 = 31 * 256 + 144 = 8080.
    c.send(bytes({5, 0, 0, 3, 5}) + "relay" + bytes({0x1f, 0x90}));
  });
  auto out = handshake(peer, "alice:s%3Acret@", "[2001:db8::1]", "8080");
  EXPECT_EQ(greeting, kGreetingWithAuth);
  EXPECT_EQ(auth, bytes({1, 5}) + "alice" + bytes({6}) + "s:cret");
  // The brackets of the host are gone and the address travels as type 4 with 16 raw bytes, not as
  // a name.
  EXPECT_EQ(connect, bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                            0, 0, 0, 0, 0,    0,    0,    0,    1, 0x1f, 0x90}));
  ASSERT_TRUE(out.result && *out.result) << (*out.result).error().text;
  EXPECT_EQ((*out.result)->host, "relay");
  EXPECT_EQ((*out.result)->port, 8080);
}

TEST(Socks5Test, Ipv4LiteralGoesAsAddress) {
  std::string connect;
  SocksPeer peer([&](SocksPeer::Conn& c) {
    c.read(3);
    c.send(bytes({5, 0}));
    // Four bytes of head, four of address, two of port.
    connect = c.read(10);
    c.send(kReplyOk);
  });
  auto out = handshake(peer, "", "192.0.2.7", "80");
  EXPECT_EQ(connect, bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 80}));
  EXPECT_TRUE(out.result && *out.result);
}

TEST(Socks5Test, ProxyMaySkipAuthOffered) {
  SocksPeer peer([&](SocksPeer::Conn& c) {
    c.read(4);
    // Picks no authentication although credentials were offered; the client must then go straight
    // to CONNECT.
    c.send(bytes({5, 0}));
    c.read(kConnectBackend1.size());
    c.send(kReplyOk);
  });
  auto out = handshake(peer, "alice:pw@", "backend1", "80");
  EXPECT_TRUE(out.result && *out.result);
}

struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique and made of characters
  // GoogleTest accepts there.
  const char* name;
  std::string userInfo;
  std::function<void(SocksPeer::Conn&)> script;
  // Only the part after the prefix that prefixFor() builds.
  std::string reason;
};

// Shown by GoogleTest with a failure; without it the case prints as a dump of its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name << ": " << c.reason; }

class Socks5FailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(Socks5FailureTest, NamesProxyTargetAndReason) {
  const auto& c = GetParam();
  SocksPeer peer(c.script);
  // The short limit serves the "stalled" case: its script ends after the greeting, but the peer
  // then holds the connection open for up to 5 s, so the client meets silence rather than a close
  // and gives up first, after 500 ms.
  auto out = handshake(peer, c.userInfo, "backend1", "80", 500ms);
  ASSERT_TRUE(out.result);
  ASSERT_FALSE(*out.result) << "the handshake succeeded";
  EXPECT_EQ((*out.result).error().text, prefixFor(peer, "backend1:80") + c.reason);
}

// A proxy that accepts no authentication and answers CONNECT with `code`.
std::function<void(SocksPeer::Conn&)> connectReply(int code) {
  // Captures the code by value, since the script runs long after connectReply() has returned.
  return [code](SocksPeer::Conn& c) {
    c.read(3);
    c.send(bytes({5, 0}));
    c.read(kConnectBackend1.size());
    c.send(bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
  };
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Socks5FailureTest,
    testing::Values(
        FailureCase{"refused", "", connectReply(5), "connection refused"},
        FailureCase{"general", "", connectReply(1), "general SOCKS server failure"},
        FailureCase{"ruleset", "", connectReply(2), "connection not allowed by ruleset"},
        FailureCase{"unknownCode", "", connectReply(0x42), "unknown reply code 66"},
        FailureCase{"authRejected", "alice:wrong@",
                    [](SocksPeer::Conn& c) {
                      c.read(4);
                      c.send(bytes({5, 2}));
                      // As in the successful login, but "wrong" has 5 letters: 13 bytes in all.
                      c.read(1 + 1 + 5 + 1 + 5);
                      // Any status but 0 in the second byte means the login was refused.
                      c.send(bytes({1, 1}));
                    },
                    "username/password authentication failed"},
        FailureCase{"noAcceptableMethod", "",
                    [](SocksPeer::Conn& c) {
                      c.read(3);
                      // 0xff is the protocol's answer for "none of the offered methods".
                      c.send(bytes({5, 0xff}));
                    },
                    "no acceptable authentication methods"},
        // Asked for credentials it was not offered.
        FailureCase{"methodNotOffered", "",
                    [](SocksPeer::Conn& c) {
                      c.read(3);
                      c.send(bytes({5, 2}));
                    },
                    "unsupported authentication method 2"},
        FailureCase{"notSocks5", "",
                    [](SocksPeer::Conn& c) {
                      c.read(3);
                      // The client takes the first byte for the version: 'H' is 72.
                      c.send("HTTP/1.1 400 Bad Request\r\n\r\n");
                    },
                    "unexpected protocol version 72"},
        FailureCase{"closedMidReply", "",
                    [](SocksPeer::Conn& c) {
                      c.read(3);
                      c.send(bytes({5, 0}));
                      c.read(kConnectBackend1.size());
                      // Half of a 10-byte reply: the head promises an IPv4 address, but the stream
                      // ends after its first byte.
                      c.send(bytes({5, 0, 0, 1, 10}));
                      c.close();
                    },
                    "read: unexpected EOF"},
        FailureCase{"stalled", "", [](SocksPeer::Conn& c) { c.read(3); }, "i/o timeout"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace

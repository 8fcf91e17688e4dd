// The resolver against a scripted DNS server on a loopback port of its own, and against a
// stand-in for getaddrinfo: answers and failure texts, the caller's deadline bounding a
// lookup whose server never answers (and ending its traffic), and a slow name delaying no
// other name while its one lookup is shared by every caller.
#include "http/client/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunLimit = 10s;
// What the scripted server does with the queries of a name, when it is not an address.
const std::string kSilent = "silent";         // no answer ever
const std::string kNonexistent = "nxdomain";  // NXDOMAIN
const std::string kServfail = "servfail";     // SERVFAIL
const std::string kRefused = "refused";       // REFUSED
const std::string kEmpty = "empty";           // NOERROR without an address
// Over UDP an empty answer with the truncation bit; over TCP the address that follows.
const std::string kTruncated = "truncated:";

constexpr uint8_t kRcodeServfail = 2;
constexpr uint8_t kRcodeNxdomain = 3;
constexpr uint8_t kRcodeRefused = 5;
constexpr uint8_t kFlagTruncated = 0x02;
constexpr uint16_t kTypeA = 1;

// Answers A queries of its names as the names say (an address, or one of the outcomes above),
// over UDP and over TCP on the same port; every name it does not know does not exist. Counts
// the queries per name, and those over TCP apart.
class DnsPeer {
 public:
  explicit DnsPeer(std::map<std::string, std::string> names) : names_(std::move(names)) {
    // The TCP port is taken first: a free TCP port whose UDP twin is taken is tried again.
    for (int i = 0; i < 20 && udp_ < 0; ++i) {
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(0);
      ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(tcp_, 8);
      socklen_t len = sizeof a;
      ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(udp_);
        ::close(tcp_);
        udp_ = tcp_ = -1;
      }
    }
    udpThread_ = std::thread([this] { serveUdp(); });
    tcpThread_ = std::thread([this] { serveTcp(); });
  }
  ~DnsPeer() {
    stop_ = true;
    udpThread_.join();
    tcpThread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  uint16_t port() const { return port_; }
  int queries(const std::string& name) {
    std::lock_guard lock(m_);
    return counts_[name];
  }
  int tcpQueries(const std::string& name) {
    std::lock_guard lock(m_);
    return tcpCounts_[name];
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  // The reply to one query, or nothing.
  std::optional<std::string> answer(const unsigned char* msg, size_t n, bool tcp) {
    if (n < 12) return std::nullopt;
    std::string name;
    size_t at = 12;
    while (at < n && msg[at]) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(msg + at + 1), msg[at]);
      at += 1 + msg[at];
    }
    at += 1;
    if (at + 4 > n) return std::nullopt;
    uint16_t qtype = static_cast<uint16_t>(msg[at] << 8 | msg[at + 1]);
    {
      std::lock_guard lock(m_);
      ++counts_[name];
      if (tcp) ++tcpCounts_[name];
    }
    auto it = names_.find(name);
    std::string what = it == names_.end() ? kNonexistent : it->second;
    if (what == kSilent) return std::nullopt;
    uint8_t flags = 0, rcode = 0;
    if (what.starts_with(kTruncated)) {
      if (tcp) {
        what = what.substr(kTruncated.size());
      } else {
        flags = kFlagTruncated;
        what = kEmpty;
      }
    }
    if (what == kNonexistent) rcode = kRcodeNxdomain;
    if (what == kServfail) rcode = kRcodeServfail;
    if (what == kRefused) rcode = kRcodeRefused;
    bool address = rcode == 0 && what != kEmpty;
    std::string reply(reinterpret_cast<const char*>(msg), at + 4);
    reply[2] = static_cast<char>(0x81 | flags);  // a reply, recursion desired
    reply[3] = static_cast<char>(0x80 | rcode);  // recursion available
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (address && qtype == kTypeA) {
      reply[7] = 1;
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
      in_addr addr{};
      ::inet_pton(AF_INET, what.c_str(), &addr);
      reply.append(reinterpret_cast<char*>(&addr), 4);
    }
    return reply;
  }

  void serveUdp() {
    while (!stop_) {
      if (!readable(udp_)) continue;
      unsigned char msg[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (auto reply = answer(msg, static_cast<size_t>(n), false))
        ::sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // One connection at a time: each message framed by its two-byte length.
  void serveTcp() {
    while (!stop_) {
      if (!readable(tcp_)) continue;
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      while (!stop_) {
        if (!readable(c)) continue;
        char buf[512];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        while (in.size() >= 2) {
          size_t len = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
          if (in.size() < 2 + len) break;
          auto reply = answer(reinterpret_cast<const unsigned char*>(in.data() + 2), len, true);
          in.erase(0, 2 + len);
          if (!reply) continue;
          std::string framed{static_cast<char>(reply->size() >> 8),
                             static_cast<char>(reply->size() & 0xff)};
          framed += *reply;
          ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> names_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, int> counts_, tcpCounts_;
  std::thread udpThread_, tcpThread_;
};

// A loopback port that nothing listens on (nor answers from) for a while.
uint16_t closedUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Name-service files of the test's own: DNS only (the machine's hosts file stays out).
class NameFiles {
 public:
  explicit NameFiles(const std::string& options) {
    char tmpl[] = "/tmp/fanout-resolver-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/nsswitch.conf") << "hosts: dns\n";
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions " << options << "\n";
  }
  ~NameFiles() { std::filesystem::remove_all(dir_); }
  http::ResolverSettings settings(uint16_t dnsPort, bool viaGetaddrinfo) const {
    http::ResolverSettings s;
    s.nsswitchPath = dir_ + "/nsswitch.conf";
    s.resolvConfPath = dir_ + "/resolv.conf";
    s.dnsPort = dnsPort;
    s.getenv = [viaGetaddrinfo](const char* name) -> const char* {
      return viaGetaddrinfo && std::string_view(name) == "RES_OPTIONS" ? "" : nullptr;
    };
    return s;
  }

 private:
  std::string dir_;
};

struct Outcome {
  std::string host;
  std::string text;  // the first address, or the failure
  Clock::time_point at;
};

// Resolves every name at once on `io`, each with its own deadline, and gives the outcomes in
// the order they came. The event loop runs for `linger` at least, so work left behind shows.
std::vector<Outcome> resolveAll(asio::io_context& io, http::Resolver& r,
                                const std::vector<std::pair<std::string, Clock::duration>>& names,
                                Clock::duration linger = 0s) {
  io.restart();
  runtime::SteadyTimer keep(io, linger);
  keep.async_wait([](boost::system::error_code) {});
  std::vector<Outcome> out;
  for (const auto& [host, limit] : names) {
    asio::co_spawn(
        io,
        [&, host = host, limit = limit]() -> runtime::Task<void> {
          auto got = co_await r.resolve(io.get_executor(), host, 80, Clock::now() + limit);
          out.push_back(
              {host, got ? got->front().address().to_string() : got.error().text, Clock::now()});
        },
        asio::detached);
  }
  io.run_for(kRunLimit);
  return out;
}

std::vector<Outcome> resolveAll(http::Resolver& r,
                                const std::vector<std::pair<std::string, Clock::duration>>& names,
                                Clock::duration linger = 0s) {
  asio::io_context io;
  return resolveAll(io, r, names, linger);
}

TEST(ResolverTest, DirectAnswersAndFailures) {
  DnsPeer dns({{"fast.test", "127.0.0.7"}, {"silent.test", kSilent}});
  NameFiles files("timeout:1 attempts:1");
  http::Resolver r(files.settings(dns.port(), false));
  const std::string on = " on 127.0.0.1:" + std::to_string(dns.port()) + ": ";
  std::map<std::string, std::string> want{
      {"fast.test", "127.0.0.7"},
      {"gone.test", "lookup gone.test" + on + "no such host"},
      // The resolver's own retries (one second, one attempt) end first.
      {"silent.test", "lookup silent.test" + on + "i/o timeout"},
      {"127.0.0.9", "127.0.0.9"},
  };
  auto got =
      resolveAll(r, {{"fast.test", 5s}, {"gone.test", 5s}, {"silent.test", 5s}, {"127.0.0.9", 5s}});
  std::map<std::string, std::string> texts;
  for (const auto& o : got) texts[o.host] = o.text;
  EXPECT_EQ(texts, want);
}

// Every outcome of a DNS lookup and the reason that names it, as the system's own lookup
// failures read; each answer is asked for twice (two attempts), so a retried failure reads
// the same as a first one. A truncated answer is asked for again over TCP.
TEST(ResolverTest, EveryDnsOutcomeHasItsOwnReason) {
  DnsPeer dns({{"nx.test", kNonexistent},
               {"servfail.test", kServfail},
               {"refused.test", kRefused},
               {"empty.test", kEmpty},
               {"silent.test", kSilent},
               {"truncated.test", kTruncated + "127.0.0.8"},
               {"tcp-servfail.test", kTruncated + kServfail}});
  const uint16_t closed = closedUdpPort();
  NameFiles files("timeout:1 attempts:2");
  http::Resolver r(files.settings(dns.port(), false));
  http::Resolver toClosed(files.settings(closed, false));
  auto on = [](uint16_t port) { return " on 127.0.0.1:" + std::to_string(port) + ": "; };
  struct Case {
    std::string host;
    http::Resolver* resolver;
    std::string want;  // the address, or the whole failure
  };
  const std::vector<Case> cases = {
      {"nx.test", &r, "lookup nx.test" + on(dns.port()) + "no such host"},
      {"servfail.test", &r, "lookup servfail.test" + on(dns.port()) + "server misbehaving"},
      {"refused.test", &r, "lookup refused.test" + on(dns.port()) + "server misbehaving"},
      {"empty.test", &r, "lookup empty.test" + on(dns.port()) + "no such host"},
      {"silent.test", &r, "lookup silent.test" + on(dns.port()) + "i/o timeout"},
      {"truncated.test", &r, "127.0.0.8"},
      {"tcp-servfail.test", &r, "lookup tcp-servfail.test" + on(dns.port()) + "server misbehaving"},
      // Nothing listens: the server's port says so, and only then is it a refusal.
      {"any.test", &toClosed, "lookup any.test" + on(closed) + "connection refused"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = resolveAll(io, *c.resolver, {{c.host, 8s}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, c.want);
  }
  for (const char* name : {"truncated.test", "tcp-servfail.test"})
    EXPECT_GT(dns.tcpQueries(name), 0) << name << ": the truncated answer was not asked again";
}

TEST(ResolverTest, DeadlineEndsADirectLookupAndItsTraffic) {
  DnsPeer dns({{"silent.test", kSilent}});
  // Retried for a minute by the resolver's own settings.
  NameFiles files("timeout:1 attempts:5");
  http::Resolver r(files.settings(dns.port(), false));
  auto got = resolveAll(r, {{"silent.test", 300ms}}, 2500ms);
  ASSERT_EQ(got.size(), 1u) << "the lookup did not end at its deadline";
  EXPECT_EQ(got[0].text,
            "lookup silent.test on 127.0.0.1:" + std::to_string(dns.port()) + ": i/o timeout");
  // The first try (an A and an AAAA query) went out; nothing was retried after the
  // caller gave up, although retries were due a second after the first try.
  EXPECT_EQ(dns.queries("silent.test"), 2);
}

// A name that never answers, looked up by two callers at once, and a name that answers.
class SlowNameTest : public testing::TestWithParam<bool> {};

TEST_P(SlowNameTest, DelaysNoOtherNameAndIsLookedUpOnce) {
  const bool viaGetaddrinfo = GetParam();
  DnsPeer dns({{"fast.test", "127.0.0.7"}, {"silent.test", kSilent}});
  NameFiles files("timeout:5 attempts:2");
  auto settings = files.settings(dns.port(), viaGetaddrinfo);
  // Stands in for getaddrinfo: the silent name blocks its worker until released.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> silentCalls{0};
  std::atomic<int> silentDone{0};
  settings.systemLookup = [&](const std::string& host) -> http::Result<http::Addresses> {
    if (host != "silent.test") return http::Addresses{asio::ip::make_address("127.0.0.7")};
    ++silentCalls;
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, kRunLimit, [&] { return released; });
    }
    ++silentDone;
    return http::makeError("no such host");
  };
  http::Resolver r(settings);
  auto got = resolveAll(r, {{"silent.test", 1s}, {"silent.test", 1s}, {"fast.test", 5s}});
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  // The blocked worker is let go and has left the lookup before the test's state (the lock it
  // waits on) goes away with the test.
  for (int i = 0; i < 500 && silentDone.load() < silentCalls.load(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(silentDone.load(), silentCalls.load());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].host, "fast.test") << "the slow name's lookup held the other one back";
  EXPECT_EQ(got[0].text, "127.0.0.7");
  const std::string on =
      viaGetaddrinfo ? std::string() : " on 127.0.0.1:" + std::to_string(dns.port());
  for (size_t i = 1; i < 3; ++i)
    EXPECT_EQ(got[i].text, "lookup silent.test" + on + ": i/o timeout");
  if (viaGetaddrinfo) {
    EXPECT_EQ(silentCalls.load(), 1);
  } else {
    EXPECT_EQ(dns.queries("silent.test"), 2);  // one A and one AAAA query for both callers
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SlowNameTest, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "getaddrinfo" : "direct"; });

}  // namespace

namespace {

// The process's descriptors used up for a while, but for `left` of them: the soft limit
// lowered to a few above the highest descriptor in use and the rest taken, all given back at
// the end.
class DescriptorsUsedUp {
 public:
  static constexpr int kSpare = 8;
  explicit DescriptorsUsedUp(int left = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + kSpare);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i <= highest + kSpare; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    for (; left > 0 && !held_.empty(); --left) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsUsedUp() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool usedUp() const {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EMFILE;
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Name-service files that consult the hosts file first, then DNS, unless `hostsLine` says
// otherwise.
class HostsFiles {
 public:
  explicit HostsFiles(const std::string& hostsLine = "hosts: files dns") {
    char tmpl[] = "/tmp/fanout-resolver-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/nsswitch.conf") << hostsLine << "\n";
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    writeHosts("127.0.0.21 backend.test\n");
  }
  ~HostsFiles() { std::filesystem::remove_all(dir_); }
  void writeHosts(const std::string& text) { std::ofstream(dir_ + "/hosts") << text; }
  http::ResolverSettings settings(uint16_t dnsPort) const {
    http::ResolverSettings s;
    s.nsswitchPath = dir_ + "/nsswitch.conf";
    s.resolvConfPath = dir_ + "/resolv.conf";
    s.hostsPath = dir_ + "/hosts";
    s.dnsPort = dnsPort;
    s.getenv = [](const char*) -> const char* { return nullptr; };
    return s;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string firstText(asio::io_context& io, http::Resolver& r, const std::string& host) {
  auto got = resolveAll(io, r, {{host, 5s}});
  return got.size() == 1 ? got[0].text : "no outcome";
}

// The hosts file that cannot be read for want of descriptors keeps answering as last read:
// it never becomes an empty file that sends the name to DNS.
TEST(ResolverDescriptorsTest, HostsFileKeepsAnsweringWhenItCannotBeOpened) {
  DnsPeer dns(std::map<std::string, std::string>{});
  HostsFiles files;
  auto settings = files.settings(dns.port());
  settings.reloadInterval = 0s;  // every lookup reads the files again
  http::Resolver r(settings);
  asio::io_context io;
  runtime::SteadyTimer reactor(io);  // the event loop's own descriptors, made beforehand
  EXPECT_EQ(firstText(io, r, "backend.test"), "127.0.0.21");
  {
    DescriptorsUsedUp out;
    ASSERT_TRUE(out.usedUp());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(firstText(io, r, "backend.test"), "127.0.0.21") << i;
  }
  EXPECT_EQ(dns.queries("backend.test"), 0);
  // Readable again, the file's edits count again.
  files.writeHosts("127.0.0.22 backend.test\n");
  EXPECT_EQ(firstText(io, r, "backend.test"), "127.0.0.22");
}

// Before any good reading, a lookup fails with the reason; the next one, once descriptors
// are back, reads the files at once rather than after the reload interval.
TEST(ResolverDescriptorsTest, FirstLookWithoutDescriptorsFailsWithTheReason) {
  DnsPeer dns(std::map<std::string, std::string>{});
  HostsFiles files;
  http::Resolver r(files.settings(dns.port()));
  asio::io_context io;
  runtime::SteadyTimer reactor(io);
  {
    DescriptorsUsedUp out;
    ASSERT_TRUE(out.usedUp());
    EXPECT_EQ(firstText(io, r, "backend.test"), "lookup backend.test: too many open files");
  }
  EXPECT_EQ(firstText(io, r, "backend.test"), "127.0.0.21");
  EXPECT_EQ(dns.queries("backend.test"), 0);
}

// A file that does not exist is no failure: without a hosts file every name but "localhost"
// goes to DNS, and without resolv.conf to the local name server.
TEST(ResolverDescriptorsTest, MissingFilesAreNoFailure) {
  DnsPeer dns(std::map<std::string, std::string>{{"dns.test", "127.0.0.7"}});
  HostsFiles files;
  std::filesystem::remove(files.path("hosts"));
  http::Resolver r(files.settings(dns.port()));
  asio::io_context io;
  EXPECT_EQ(firstText(io, r, "dns.test"), "127.0.0.7");
  EXPECT_EQ(firstText(io, r, "backend.test"),
            "lookup backend.test on 127.0.0.1:" + std::to_string(dns.port()) + ": no such host");
  // "localhost" is the loopback addresses (in the order the host's routes give) all the same.
  EXPECT_THAT(firstText(io, r, "localhost"), testing::AnyOf("::1", "127.0.0.1"));
  EXPECT_THAT(firstText(io, r, "LocalHost"), testing::AnyOf("::1", "127.0.0.1"));
  EXPECT_EQ(dns.queries("localhost") + dns.queries("LocalHost"), 0);
  std::filesystem::remove(files.path("resolv.conf"));
  auto settings = files.settings(dns.port());
  http::Resolver fresh(settings);
  EXPECT_EQ(firstText(io, fresh, "dns.test"), "127.0.0.7");
}

// A DNS lookup that cannot open its socket fails with that reason, not as a refusal; one
// descriptor is enough for an answer.
TEST(ResolverDescriptorsTest, DnsWithoutDescriptorsSaysSo) {
  DnsPeer dns(std::map<std::string, std::string>{{"dns.test", "127.0.0.7"}});
  HostsFiles files;
  auto settings = files.settings(dns.port());
  const std::string on = " on 127.0.0.1:" + std::to_string(dns.port()) + ": ";
  for (int left : {0, 1}) {
    SCOPED_TRACE(left);
    http::Resolver r(settings);
    asio::io_context io;
    runtime::SteadyTimer reactor(io);
    EXPECT_EQ(firstText(io, r, "backend.test"), "127.0.0.21");  // the files are read
    {
      DescriptorsUsedUp out(left);
      EXPECT_EQ(firstText(io, r, "dns.test"),
                left ? "127.0.0.7" : "lookup dns.test" + on + "too many open files");
    }
    EXPECT_EQ(firstText(io, r, "dns.test"), "127.0.0.7");
  }
}

// The files' readings are kept across lookups: callers on several threads that find no
// reading yet all read at once, and each gets the file's answer.
TEST(ResolverDescriptorsTest, FirstLookupsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  DnsPeer dns(std::map<std::string, std::string>{});
  HostsFiles files;
  for (int round = 0; round < 20; ++round) {
    http::Resolver r(files.settings(dns.port()));
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        asio::io_context io;
        got[i] = firstText(io, r, "backend.test");
      });
    for (auto& t : threads) t.join();
    for (const auto& text : got) EXPECT_EQ(text, "127.0.0.21") << "round " << round;
  }
}

// A failure names a name server only when one was asked: with the hosts file alone, a name
// it lacks is no server's answer.
TEST(ResolverSourcesTest, FailureNamesTheServerOnlyWhenDnsWasAsked) {
  DnsPeer dns(std::map<std::string, std::string>{});
  const std::string on = " on 127.0.0.1:" + std::to_string(dns.port());
  struct Case {
    std::string hostsLine;
    std::string host;
    std::string want;  // the address, or the whole failure
    bool asksDns;
  };
  const std::vector<Case> cases = {
      {"hosts: files", "backend.test", "127.0.0.21", false},
      {"hosts: files", "nosuch.test", "lookup nosuch.test: no such host", false},
      {"hosts: files dns", "nosuch.test", "lookup nosuch.test" + on + ": no such host", true},
      {"hosts: dns files", "backend.test", "127.0.0.21", true},
      {"hosts: dns files", "nosuch.test", "lookup nosuch.test" + on + ": no such host", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostsLine + " / " + c.host);
    HostsFiles files(c.hostsLine);
    http::Resolver r(files.settings(dns.port()));
    asio::io_context io;
    int before = dns.queries(c.host);
    EXPECT_EQ(firstText(io, r, c.host), c.want);
    EXPECT_EQ(dns.queries(c.host) > before, c.asksDns);
  }
}

}  // namespace

#include "http/client/dns_lookup.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace http {

namespace asio = boost::asio;

namespace {

// The reason when a server answered, but with no answer to the question.
constexpr std::string_view kServerMisbehaving = "server misbehaving";

// Where the response code stands in a DNS message: the low bits of the fourth byte; the
// third byte's high bit marks a response.
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kFlagsByte = 2;
constexpr size_t kCodeByte = 3;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kCodeMask = 0x0f;
constexpr uint8_t kCodeServerFailure = 2;
constexpr uint8_t kCodeNotImplemented = 4;
constexpr uint8_t kCodeRefused = 5;
// Over TCP every message comes after its length in two bytes.
constexpr size_t kTcpLengthSize = 2;

// A server that answers with one of these codes declines the query. The library then asks
// the next server (or the same one again) and, when every try ends so, reports the lookup as
// refused, as it does when no server could be reached at all.
bool declines(uint8_t code) {
  return code == kCodeServerFailure || code == kCodeNotImplemented || code == kCodeRefused;
}

std::string failureReason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return std::string(kNoSuchHost);
    case ARES_ETIMEOUT:
      return std::string(kLookupTimeout);
    case ARES_ECONNREFUSED:
      return errnoText(ECONNREFUSED);
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return std::string(kServerMisbehaving);
    default:
      return ares_strerror(status);
  }
}

// Follows the messages of one TCP connection through reads of any size, for their headers.
struct TcpMessages {
  size_t at = 0;      // bytes of the current message read, its length bytes included
  size_t length = 0;  // of the current message, once its length bytes are in
  uint8_t flags = 0, code = 0;

  // Calls `seen(flags, code)` for every message whose header has arrived whole.
  template <typename Seen>
  void feed(const uint8_t* p, size_t n, Seen&& seen) {
    for (size_t i = 0; i < n; ++i) {
      if (at < kTcpLengthSize) {
        length = length << 8 | p[i];
      } else {
        size_t inMessage = at - kTcpLengthSize;
        if (inMessage == kFlagsByte) flags = p[i];
        if (inMessage == kCodeByte) code = p[i];
        if (inMessage + 1 == kDnsHeaderSize) seen(flags, code);
      }
      if (++at == kTcpLengthSize + length) at = length = 0;
    }
  }
};

}  // namespace

class DnsLookup : public std::enable_shared_from_this<DnsLookup> {
 public:
  DnsLookup(runtime::Executor ex, DnsDone done)
      : strand_(asio::make_strand(ex)), timer_(strand_), done_(std::move(done)) {}

  ~DnsLookup() {
    // Only when the event loop itself goes away with the lookup still running.
    finished_ = true;
    // The members still exist in the destructor's body, which matters because ares_destroy calls
    // back into socketState, and that erases from watches_.
    if (channel_) ares_destroy(channel_);
  }

  void start(const std::string& host, const DnsSetup& setup) {
    asio::post(strand_, [self = shared_from_this(), host, setup] { self->begin(host, setup); });
  }

  void cancel() {
    // Posting puts the change on the strand, so the caller may be on another thread. With
    // finished_ set before close, no later answer reaches done_.
    asio::post(strand_, [self = shared_from_this()] {
      self->finished_ = true;
      self->close();
    });
  }

 private:
  // A socket of the lookup, watched for what the library wants to do with it.
  struct Watch {
    Watch(asio::strand<runtime::Executor>& s, int fd) : fd(fd), d(s, fd) {}
    // The library owns the socket and closes it itself.
    ~Watch() {
      if (d.is_open()) d.release();
    }
    int fd;
    asio::posix::stream_descriptor d;
    // reading and writing mark a wait in flight, so that rearm does not start a second one. gone
    // marks a socket the library has given up.
    bool wantRead = false, wantWrite = false, reading = false, writing = false, gone = false;
  };

  void begin(const std::string& host, const DnsSetup& setup) {
    if (finished_) return;
    ares_options o{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
               ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST |
               ARES_OPT_SOCK_STATE_CB | (setup.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
    // Everything comes from the setup, so the library reads no configuration of its own.
    o.flags = 0;
    o.timeout = setup.timeoutSeconds * 1000;
    o.tries = setup.attempts;
    o.ndots = setup.ndots;
    o.nservers = 0;  // set with their ports below
    std::vector<char*> domains;
    for (const auto& d : setup.search) domains.push_back(const_cast<char*>(d.c_str()));
    o.domains = domains.data();
    o.ndomains = static_cast<int>(domains.size());
    // DNS alone: the hosts file is looked at by the resolver, before or after this lookup.
    char order[] = "b";
    o.lookups = order;
    o.nsort = 0;
    o.sock_state_cb = &DnsLookup::socketState;
    o.sock_state_cb_data = this;
    int status = ares_init_options(&channel_, &o, mask);
    if (status == ARES_SUCCESS) {
      ares_set_socket_functions(channel_, &kSocketFunctions, this);
      status = setServers(setup.servers);
    }
    if (status != ARES_SUCCESS) {
      finish(makeError(ares_strerror(status)));
      close();
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &DnsLookup::answered, this);
    rearm();
  }

  int setServers(const std::vector<DnsServer>& servers) {
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      auto& n = nodes[i];
      // The list links point into the vector itself, which is why it gets its full size up front:
      // growing it would leave them dangling.
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      n.udp_port = n.tcp_port = servers[i].port;
      if (servers[i].address.is_v4()) {
        n.family = AF_INET;
        auto b = servers[i].address.to_v4().to_bytes();
        std::memcpy(&n.addr.addr4, b.data(), b.size());
      } else {
        n.family = AF_INET6;
        auto b = servers[i].address.to_v6().to_bytes();
        std::memcpy(&n.addr.addr6, b.data(), b.size());
      }
    }
    return ares_set_servers_ports(channel_, nodes.empty() ? nullptr : nodes.data());
  }

  // The library's own socket calls, but for what it reports: a socket that cannot be made,
  // like a server that declines every try, makes it try the next server and, when none is
  // left, report "connection refused". The failure of the latest socket call, and the codes
  // of the answers that came in, tell those apart. (With calls of its own the library leaves
  // the sockets as they come: they are made non-blocking and close-on-exec here.)
  static ares_socket_t openSocket(int domain, int type, int protocol, void* data) {
    auto* self = static_cast<DnsLookup*>(data);
    int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    self->socketErr_ = fd < 0 ? errno : 0;
    if (fd >= 0 && type == SOCK_STREAM) self->tcp_[fd] = TcpMessages{};
    return fd;
  }
  static int closeSocket(ares_socket_t fd, void* data) {
    static_cast<DnsLookup*>(data)->tcp_.erase(fd);
    return ::close(fd);
  }
  static int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
    return ::connect(fd, addr, len);
  }
  static ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                              ares_socklen_t* fromLen, void* data) {
    ares_ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromLen);
    if (n > 0) static_cast<DnsLookup*>(data)->heard(fd, static_cast<const uint8_t*>(buf), n);
    return n;
  }
  static ares_ssize_t send(ares_socket_t fd, const iovec* iov, int count, void*) {
    return ::writev(fd, iov, count);
  }
  static constexpr ares_socket_functions kSocketFunctions{&openSocket, &closeSocket, &connectSocket,
                                                          &receive, &send};

  // Notes the answers of `n` bytes that came in on `fd`: a datagram is one message, a TCP
  // connection a stream of them.
  void heard(ares_socket_t fd, const uint8_t* p, ares_ssize_t n) {
    auto note = [this](uint8_t flags, uint8_t code) {
      if ((flags & kResponseBit) && declines(code & kCodeMask)) declined_ = true;
    };
    if (auto it = tcp_.find(fd); it != tcp_.end()) {
      it->second.feed(p, static_cast<size_t>(n), note);
    } else if (static_cast<size_t>(n) >= kDnsHeaderSize) {
      note(p[kFlagsByte], p[kCodeByte]);
    }
  }

  // Runs inside calls into the library and only records what it wants; rearm starts the waits once
  // the call has returned.
  static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<DnsLookup*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      // The library is about to close the socket: stop watching it, leave closing to it.
      if (it == self->watches_.end()) return;
      // A wait still in flight shares ownership of the Watch, so the object outlives the erase
      // below, and this flag stops ready from using a descriptor number that may by then belong to
      // another socket.
      it->second->gone = true;
      it->second->d.release();  // its waits end with operation_aborted
      self->watches_.erase(it);
      return;
    }
    if (it == self->watches_.end())
      it = self->watches_.emplace(fd, std::make_shared<Watch>(self->strand_, fd)).first;
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
  }

  static void answered(void* arg, int status, int, ares_addrinfo* ai) {
    auto* self = static_cast<DnsLookup*>(arg);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      // The lookup is being closed; whoever closes it has finished it already.
      if (ai) ares_freeaddrinfo(ai);
      return;
    }
    if (status == ARES_SUCCESS) {
      std::vector<asio::ip::address> addrs;
      for (auto* n = ai->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          addrs.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
        } else if (n->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sa->sin6_addr, b.size());
          addrs.push_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
      }
      ares_freeaddrinfo(ai);
      if (addrs.empty())
        self->finish(makeError(std::string(kNoSuchHost)));
      else
        self->finish(std::move(addrs));
    } else {
      if (ai) ares_freeaddrinfo(ai);
      std::string reason = failureReason(status);
      if (status == ARES_ECONNREFUSED && self->socketErr_ != 0) {
        reason = errnoText(self->socketErr_);
      } else if (status == ARES_ECONNREFUSED && self->declined_) {
        reason = kServerMisbehaving;
      }
      self->finish(makeError(std::move(reason)));
    }
    // The channel may not be destroyed from inside its own callback.
    asio::post(self->strand_, [s = self->shared_from_this()] { s->close(); });
  }

  // Lets one result through at most: a call after an earlier result or a cancellation is dropped.
  void finish(Result<std::vector<asio::ip::address>> r) {
    if (finished_) return;
    finished_ = true;
    done_(std::move(r));
  }

  void close() {
    timer_.cancel();
    if (channel_) {
      // channel_ is cleared first so that late handlers see there is nothing left to drive, and a
      // second close skips the destruction.
      ares_channel c = channel_;
      channel_ = nullptr;
      ares_destroy(c);  // calls back: ignored, the lookup has finished
    }
    watches_.clear();
  }

  // Watches the sockets and the library's next timeout after every call into it.
  void rearm() {
    if (!channel_ || finished_) return;
    for (auto& [fd, w] : watches_) {
      if (w->wantRead && !w->reading) waitFor(w, true);
      if (w->wantWrite && !w->writing) waitFor(w, false);
    }
    timeval tv{};
    // With no upper bound given, a null result means that no query is waiting for a timeout.
    if (!ares_timeout(channel_, nullptr, &tv)) {
      timer_.cancel();
      return;
    }
    // A new expiry cancels the previous wait, whose handler returns on the error, so one timeout
    // is active at a time. A tv of 1 s and 500000 us waits 1.5 s.
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->channel_ || self->finished_) return;
      // With no socket given, the library only deals with queries whose time has run out.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->rearm();
    });
  }

  void waitFor(const std::shared_ptr<Watch>& w, bool read) {
    (read ? w->reading : w->writing) = true;
    // The wait reports readiness once and moves no data. Its handler clears the flag before
    // calling ready, so that the rearm there can wait again.
    w->d.async_wait(read ? asio::posix::stream_descriptor::wait_read
                         : asio::posix::stream_descriptor::wait_write,
                    [self = shared_from_this(), w, read](const boost::system::error_code& ec) {
                      (read ? w->reading : w->writing) = false;
                      self->ready(*w, ec, read);
                    });
  }

  void ready(Watch& w, const boost::system::error_code& ec, bool read) {
    if (ec || w.gone || !channel_ || finished_) return;
    // Only the direction that became ready gets the descriptor. The call may drop this Watch from
    // watches_; the handler's shared pointer keeps w valid.
    ares_process_fd(channel_, read ? w.fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : w.fd);
    rearm();
  }

  asio::strand<runtime::Executor> strand_;
  asio::steady_timer timer_;  // on the strand, as every step of the lookup
  DnsDone done_;
  ares_channel channel_ = nullptr;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
  bool finished_ = false;
  int socketErr_ = 0;      // errno of the latest socket that could not be made, else 0
  bool declined_ = false;  // a server answered with a code that declines the query
  std::unordered_map<int, TcpMessages> tcp_;  // the lookup's TCP sockets
};

std::shared_ptr<DnsLookup> startDnsLookup(runtime::Executor ex, const std::string& host,
                                          const DnsSetup& setup, DnsDone done) {
  static std::once_flag libraryReady;
  // The library's global setup must come before any channel, and call_once keeps concurrent first
  // lookups from running it twice.
  std::call_once(libraryReady, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto l = std::make_shared<DnsLookup>(ex, std::move(done));
  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  l->start(host, setup);
  return l;
}

void cancelDnsLookup(const std::shared_ptr<DnsLookup>& lookup) {
  if (lookup) lookup->cancel();
}

}  // namespace http

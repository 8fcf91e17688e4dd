#include "http/client/socks5.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "http/config/proxy_config.h"
#include "http/conn/io_failure.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kUserPassOk = 0;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kReserved = 0;
constexpr uint8_t kReplySucceeded = 0;
constexpr uint8_t kAddrIpv4 = 1;
constexpr uint8_t kAddrName = 3;
constexpr uint8_t kAddrIpv6 = 4;
constexpr size_t kMaxField = 255;  // one length byte
constexpr unsigned long kMaxPort = 65535;
constexpr size_t kReplyHeadBytes = 4;  // version, reply, reserved, address type
constexpr size_t kPortBytes = 2;

std::string ioFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return std::string(kUnexpectedEof);
  return errorText(ec);
}

runtime::Task<Result<void>> writeAll(runtime::TcpSocket& s, const std::string& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(runtime::kUseTask, ec));
  if (ec) co_return makeError("write: " + ioFailure(ec));
  co_return Result<void>{};
}

// Reads exactly `n` bytes, never more: what follows the reply belongs to the tunnelled stream.
runtime::Task<Result<void>> readExact(runtime::TcpSocket& s, std::string& into, size_t n) {
  into.resize(n);
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(into), asio::redirect_error(runtime::kUseTask, ec));
  if (ec) co_return makeError("read: " + ioFailure(ec));
  co_return Result<void>{};
}

std::string byteText(uint8_t b) { return std::to_string(static_cast<unsigned>(b)); }

// Where char is signed, a raw 0xff would compare as -1 and never equal kNoAcceptableMethod; the
// cast keeps bytes in 0 to 255.
uint8_t byteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

runtime::Task<Result<Socks5Bound>> handshake(runtime::TcpSocket& s, const Url& proxy,
                                             const std::string& host, const std::string& port,
                                             const std::string& prefix) {
  auto fail = [&](const std::string& reason) { return makeError(prefix + reason); };

  std::string portDigits(port);
  bool portValid = !portDigits.empty() && portDigits.size() <= 5 &&
                   portDigits.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(portDigits) <= kMaxPort;
  if (!portValid) co_return fail("invalid port " + port);
  auto portNumber = static_cast<uint16_t>(std::stoul(portDigits));

  bool offerUserPass = proxy.hasUser && !proxy.user.empty();
  if (offerUserPass && (proxy.user.size() > kMaxField || proxy.password.size() > kMaxField))
    co_return fail("user name or password longer than 255 bytes");

  // The target's address field, built before anything is sent so that a bad target costs
  // no exchange with the proxy.
  std::string address;
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(std::string(bare), aec);
  if (!aec && ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    address.push_back(static_cast<char>(kAddrIpv4));
    address.append(b.begin(), b.end());
  } else if (!aec && ip.is_v6()) {
    auto b = ip.to_v6().to_bytes();
    address.push_back(static_cast<char>(kAddrIpv6));
    address.append(b.begin(), b.end());
  } else {
    if (bare.empty() || bare.size() > kMaxField) co_return fail("host name too long or empty");
    address.push_back(static_cast<char>(kAddrName));
    address.push_back(static_cast<char>(bare.size()));
    address.append(bare);
  }

  std::string greeting{static_cast<char>(kVersion)};
  if (offerUserPass) {
    greeting += {2, static_cast<char>(kMethodNoAuth), static_cast<char>(kMethodUserPass)};
  } else {
    greeting += {1, static_cast<char>(kMethodNoAuth)};
  }
  if (auto r = co_await writeAll(s, greeting); !r) co_return fail(r.error().text);

  std::string in;
  if (auto r = co_await readExact(s, in, 2); !r) co_return fail(r.error().text);
  if (byteAt(in, 0) != kVersion)
    co_return fail("unexpected protocol version " + byteText(byteAt(in, 0)));
  uint8_t method = byteAt(in, 1);
  if (method == kNoAcceptableMethod) co_return fail("no acceptable authentication methods");
  if (method == kMethodUserPass && offerUserPass) {
    std::string auth{static_cast<char>(kUserPassVersion), static_cast<char>(proxy.user.size())};
    auth += proxy.user;
    auth.push_back(static_cast<char>(proxy.password.size()));
    auth += proxy.password;
    if (auto r = co_await writeAll(s, auth); !r) co_return fail(r.error().text);
    if (auto r = co_await readExact(s, in, 2); !r) co_return fail(r.error().text);
    if (byteAt(in, 0) != kUserPassVersion || byteAt(in, 1) != kUserPassOk)
      co_return fail("username/password authentication failed");
  } else if (method != kMethodNoAuth) {
    co_return fail("unsupported authentication method " + byteText(method));
  }

  std::string request{static_cast<char>(kVersion), static_cast<char>(kCommandConnect),
                      static_cast<char>(kReserved)};
  request += address;
  request.push_back(static_cast<char>(portNumber >> 8));
  request.push_back(static_cast<char>(portNumber & 0xff));
  if (auto r = co_await writeAll(s, request); !r) co_return fail(r.error().text);

  if (auto r = co_await readExact(s, in, kReplyHeadBytes); !r) co_return fail(r.error().text);
  if (byteAt(in, 0) != kVersion)
    co_return fail("unexpected protocol version " + byteText(byteAt(in, 0)));
  if (byteAt(in, 1) != kReplySucceeded) co_return fail(socks5ReplyText(byteAt(in, 1)));

  Socks5Bound bound;
  uint8_t type = byteAt(in, 3);
  if (type == kAddrIpv4) {
    if (auto r = co_await readExact(s, in, 4 + kPortBytes); !r) co_return fail(r.error().text);
    asio::ip::address_v4::bytes_type b;
    std::copy(in.begin(), in.begin() + 4, b.begin());
    bound.host = asio::ip::address_v4(b).to_string();
  } else if (type == kAddrIpv6) {
    if (auto r = co_await readExact(s, in, 16 + kPortBytes); !r) co_return fail(r.error().text);
    asio::ip::address_v6::bytes_type b;
    std::copy(in.begin(), in.begin() + 16, b.begin());
    bound.host = asio::ip::address_v6(b).to_string();
  } else if (type == kAddrName) {
    if (auto r = co_await readExact(s, in, 1); !r) co_return fail(r.error().text);
    size_t len = byteAt(in, 0);
    if (auto r = co_await readExact(s, in, len + kPortBytes); !r) co_return fail(r.error().text);
    bound.host = in.substr(0, len);
  } else {
    co_return fail("unknown address type " + byteText(type));
  }
  bound.port = static_cast<uint16_t>((byteAt(in, in.size() - 2) << 8) | byteAt(in, in.size() - 1));
  co_return bound;
}

}  // namespace

std::string socks5ReplyText(uint8_t code) {
  static constexpr std::array<std::string_view, 9> kTexts{
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < kTexts.size()) return std::string(kTexts[code]);
  return "unknown reply code " + byteText(code);
}

runtime::Task<Result<Socks5Bound>> socks5Connect(runtime::TcpSocket& s, const Url& proxy,
                                                 const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::duration limit) {
  std::string target =
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
  std::string prefix = "socks connect tcp " + proxy.host + ":" + proxyPort(proxy) + "->" + target +
                       ":" + port + ": ";
  runtime::SteadyTimer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code tec;
  auto outcome = co_await (handshake(s, proxy, host, port, prefix) ||
                           timer.async_wait(asio::redirect_error(runtime::kUseTask, tec)));
  if (outcome.index() == 1) co_return makeError(prefix + std::string(kIoTimeout));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace http

/*
 * Opens a tunnel through an HTTP proxy by sending a CONNECT request on the given stream and
 * judging the proxy's reply head. The exchange runs as one coroutine raced against a timer, so a
 * single limit spans both the write and the wait for the reply. On success nothing is left
 * buffered, and the next bytes read are the backend's.
 */
#include "http/client/connect_tunnel.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include "http/client/reply_head_reader.h"
#include "http/conn/head_reader.h"
#include "http/conn/io_failure.h"
#include "http/message/head_parser.h"

namespace http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A proxy's answer to CONNECT is a status line and a few fields.
constexpr size_t kConnectReplyLimit = 64 * 1024;
constexpr int kSuccessClass = 2;

runtime::Task<Result<void>> askForTunnel(Stream& s, const std::string& authority,
                                         const std::string& authorization) {
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!authorization.empty()) head += "Proxy-Authorization: " + authorization + "\r\n";
  head += "\r\n";
  if (auto sent = co_await s.send(head); !sent) co_return sent.error();
  auto end = co_await readHeadInPlace(s, kConnectReplyLimit);
  if (!end) {
    if (end.error().kind == Error::Kind::headTooLarge)
      co_return makeError("proxy reply to CONNECT exceeded " + std::to_string(kConnectReplyLimit) +
                          " bytes");
    co_return end.error();
  }
  ResponseHead reply;
  if (auto e = parseResponseHead(s.buffered().substr(0, *end), reply);
      e.fault != ResponseHeadFault::none)
    co_return malformedReplyHead(e);
  // Comes after the parse, which reads the head out of this buffer, and before the check below,
  // which counts whatever is still buffered as sent too early.
  s.consume(*end);
  // Integer division keeps the status class: 200 and 204 give 2 and pass, 407 gives 4 and is
  // refused.
  if (reply.status / 100 != kSuccessClass)
    co_return makeError("proxy refused CONNECT to " + authority + ": " +
                        std::to_string(reply.status) + " " + reply.reason);
  // The tunnel's first bytes are the backend's: anything the proxy sent after its head is not.
  if (!s.buffered().empty()) co_return makeError("proxy sent data after its reply to CONNECT");
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> connectTunnel(Stream& s, const std::string& authority,
                                          const std::string& authorization,
                                          std::chrono::steady_clock::duration limit) {
  runtime::SteadyTimer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code tec;
  // A failed exchange is a returned value, not an exception, so it also wins the race at once,
  // with index 0.
  auto outcome = co_await (askForTunnel(s, authority, authorization) ||
                           timer.async_wait(asio::redirect_error(runtime::kUseTask, tec)));
  if (outcome.index() == 1) co_return makeError(std::string(kIoTimeout));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace http

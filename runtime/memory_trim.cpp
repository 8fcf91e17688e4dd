#include "runtime/memory_trim.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace {

boost::asio::awaitable<void> trimLoop(std::chrono::seconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    // Every arena, not just the top of the main heap: the freed blocks of many threads lie
    // between blocks still in use.
    malloc_trim(0);
  }
}

}  // namespace

void trimMemoryPeriodically(boost::asio::io_context& io, std::chrono::seconds interval) {
  boost::asio::co_spawn(io, trimLoop(interval), boost::asio::detached);
}

}  // namespace runtime

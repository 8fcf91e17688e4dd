/*
 * Gives up long-quiet reads with one timer coroutine per context, which start() launches when none
 * is running and which ends once both lists are empty.
 */
#include "http/server/quiet_reads.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

namespace http {

namespace asio = boost::asio;

void QuietReads::start(Read& r) {
  linkAfter(young_, r);
  if (sweeping_) return;
  sweeping_ = true;
  asio::co_spawn(ex_, sweep(), asio::detached);
}

runtime::Task<void> QuietReads::sweep() {
  runtime::SteadyTimer timer(ex_);
  while (!empty(young_) || !empty(old_)) {
    timer.expires_after(kQuietGrace);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(runtime::kUseTask, ec));
    while (!empty(old_)) {
      Read& r = *old_.next;
      // Unlinking first advances the loop and makes the connection's later end() do nothing.
      r.unlink();
      r.stopped = true;
      r.stream->socket().cancel(ec);
    }
    // Splicing an empty list would leave old_ pointing at young_ itself.
    if (!empty(young_)) {
      old_.next = young_.next;
      old_.prev = young_.prev;
      old_.next->prev = &old_;
      old_.prev->next = &old_;
      young_.prev = young_.next = &young_;
    }
  }
  sweeping_ = false;
}

}  // namespace http

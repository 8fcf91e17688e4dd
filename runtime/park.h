// Parking a task until something else resumes it: `co_await runtime::park(slot)` suspends the
// task with its completion handler held in `slot` (a Resumer), and whoever resumes that slot
// later resumes the task, through its own executor.
//
// Each form is an operation awaited in place: no coroutine frame, no turn of the event loop,
// and no allocation beyond the Resumer's own (from the thread's stock).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <utility>

#include "runtime/resumer.h"

namespace runtime {

// Suspends the awaiting task; `place` is given its Resumer and keeps it (in a slot or a list,
// under the lock that guards them) or resumes it at once, when what the task waits for has
// come meanwhile. `place` is copied into the operation: it should capture plain pointers and
// references only, as g++ 12 destroys the captures of an operation made inside a co_await
// expression twice.
template <typename Place>
auto parkWith(Place place) {
  return boost::asio::async_initiate<decltype(boost::asio::deferred), void()>(
      [place](auto handler) mutable { place(Resumer(std::move(handler))); }, boost::asio::deferred);
}

// The same for a wait that the awaiting task's cancellation may end: `cancel` runs on the
// task's executor when the cancellation comes while the task is parked, and should resume
// the Resumer that `place` kept (under the same lock), unless that is done already. The
// completion clears the cancellation slot before the task goes on, so no cancellation reaches
// a wait that has ended.
template <typename Place, typename Cancel>
auto parkWith(Place place, Cancel cancel) {
  return boost::asio::async_initiate<decltype(boost::asio::deferred), void()>(
      [place, cancel](auto handler) mutable {
        auto cs = boost::asio::get_associated_cancellation_slot(handler);
        if (!cs.is_connected()) {
          place(Resumer(std::move(handler)));
          return;
        }
        // The completion runs on the task's executor, where the cancellation is emitted too:
        // once it has cleared the slot, no cancellation can reach this wait.
        auto ex = boost::asio::get_associated_executor(handler);
        Resumer r(boost::asio::bind_executor(ex, [cs, h = std::move(handler)]() mutable {
          cs.clear();
          std::move(h)();
        }));
        cs.assign([cancel](boost::asio::cancellation_type) mutable { cancel(); });
        place(std::move(r));
      },
      boost::asio::deferred);
}

// Suspends the awaiting task until `slot` is resumed.
inline auto park(Resumer& slot) {
  return parkWith([&slot](Resumer r) { slot = std::move(r); });
}

}  // namespace runtime

// How an asynchronous operation is awaited in place inside a coroutine.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

namespace runtime {

// The operation's error code and results come back as a tuple, with no exception, and the
// operation starts no coroutine frame of its own (use_awaitable starts one per operation,
// which on a hot path is an allocation each time once the per-thread frame cache is used up).
inline constexpr auto kAwaitOp = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace runtime

// Gives freed heap memory back to the system from time to time, so that the resident size
// falls again after a burst of large requests instead of staying at its peak.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace runtime {

inline constexpr std::chrono::seconds kMemoryTrimInterval{10};

// Starts a timer on `io` that trims the heap every `interval`, for the life of `io`.
void trimMemoryPeriodically(boost::asio::io_context& io,
                            std::chrono::seconds interval = kMemoryTrimInterval);

}  // namespace runtime

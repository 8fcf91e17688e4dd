// The fixed list of backends every request is sent to, in this order.
#pragma once

#include <array>
#include <string_view>

namespace fanout {

inline constexpr std::array<std::string_view, 3> backends = {
    "http://backend1/api",
    "http://backend2/api",
    "http://backend3/api",
};

}  // namespace fanout

/*
 * Matches a path by scanning every registered route.
 */
#include "http/server/router.h"

namespace http {

void Router::handle(std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(pattern), std::move(h)});
}

// The result points into routes_, so a later handle() can invalidate it.
const Handler* Router::match(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    bool hit = r.pattern.ends_with('/') ? path.starts_with(r.pattern) : path == r.pattern;
    // Between equal patterns, the one registered first stays.
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best ? &best->handler : nullptr;
}

}  // namespace http

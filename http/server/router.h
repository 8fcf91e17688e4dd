// Routes a request path to a handler. Patterns ending in "/" match every path below them;
// other patterns match exactly. The longest matching pattern wins.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/server/request.h"
#include "runtime/task.h"

namespace http {

class ResponseWriter;
using Handler = std::function<runtime::Task<void>(ResponseWriter& w, Request& req)>;

class Router {
 public:
  void handle(std::string pattern, Handler h);
  // The handler for `path`, or nullptr when no pattern matches.
  const Handler* match(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace http

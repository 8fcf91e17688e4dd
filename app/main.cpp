// fanout: listens on port 8080 and sends every request to the three backends at once.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "fanout/handler.h"
#include "http/server/router.h"
#include "http/server/server.h"
#include "runtime/descriptor_budget.h"
#include "runtime/executor_pool.h"
#include "runtime/fatal.h"
#include "runtime/logger.h"
#include "runtime/memory_trim.h"

namespace {
constexpr uint16_t kPort = 8080;

[[noreturn]] void serverFailed(const std::string& text) {
  runtime::logLine("Server failed: " + text);
  std::_Exit(1);
}

}  // namespace

// SIGPIPE keeps its default action: socket writes never raise it (they are sent with
// MSG_NOSIGNAL and fail with EPIPE), while a write to a standard output or error whose reader
// has gone still ends the process.
int main() {
  const uint64_t nofile = runtime::raiseDescriptorLimit();
  runtime::settleLogTimeZone();
  runtime::installFatalHandlers();
  http::Router router;
  router.handle("/", fanout::handler);

  static const char kStartLine[] = "Starting server on :8080...\n";
  ssize_t ignored = ::write(STDOUT_FILENO, kStartLine, sizeof kStartLine - 1);
  (void)ignored;

  const runtime::RuntimeSize size = runtime::sizeRuntime(runtime::usableCpuCount(), nofile);
  runtime::ExecutorPool pool(size.threads);
  http::Server server(pool, router);
  if (auto listening = server.listen(kPort, size.listeners); !listening)
    serverFailed(listening.error().text);

  boost::asio::co_spawn(pool.at(0), server.serve(),
                        [](std::exception_ptr e, http::Result<void> served) {
                          if (e) serverFailed(std::string(http::kServingFault));
                          serverFailed(served.error().text);  // it ends only with one
                        });
  runtime::trimMemoryPeriodically(pool.at(0));
  pool.run();
  return 1;
}

#include "fanout/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "fanout/backends.h"
#include "fanout/forward.h"
#include "fanout/shared_body.h"

namespace fanout {

namespace asio = boost::asio;

runtime::Task<void> handler(http::ResponseWriter& w, http::Request& req) {
  auto client = std::make_shared<http::Client>();
  auto wg = std::make_shared<runtime::WaitGroup>();
  auto responses = std::make_shared<ResultQueue>(backends.size());
  // Every backend gets the whole body: it is read once and streamed to all forwards.
  std::shared_ptr<SharedBody> shared;
  if (req.body) shared = std::make_shared<SharedBody>(req.body, backends.size());

  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < backends.size(); ++i) {
    wg->add(1);
    asio::co_spawn(ex,
                   forwardRequestToBackend(wg, client, backends[i], req, responses,
                                           shared ? shared->reader(i) : nullptr),
                   asio::detached);
  }
  co_await wg->wait(asio::deferred);
  responses->close();
  while (auto response = responses->take()) {
    response->push_back('\n');
    co_await w.write(*response);
  }
}

}  // namespace fanout

#include "fanout/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include "fanout/backends.h"
#include "fanout/forward.h"
#include "fanout/shared_body.h"
#include "runtime/block_stock.h"

namespace fanout {

namespace asio = boost::asio;

namespace {

// What the handler and its forwards share, in one block: the forwards hold it through
// pointers to its parts, and the last one out frees it.
struct FanOut {
  explicit FanOut(const http::HeaderMap& h) : fields(h) {}
  // What the heads need of the caller's fields, the same for every forward: worked out once.
  const http::OutgoingFields fields;
  http::Client client;
  runtime::WaitGroup wg;
  ResultQueue responses{backends.size()};
};

}  // namespace

runtime::Task<void> handler(http::ResponseWriter& w, http::Request& req) {
  auto state = std::allocate_shared<FanOut>(runtime::StockAllocator<FanOut>(), req.headers);
  std::shared_ptr<http::Client> client(state, &state->client);
  std::shared_ptr<runtime::WaitGroup> wg(state, &state->wg);
  std::shared_ptr<ResultQueue> responses(state, &state->responses);
  std::shared_ptr<const http::OutgoingFields> fields(state, &state->fields);
  // Every backend gets the whole body: it is read once and streamed to all forwards.
  std::shared_ptr<SharedBody> shared;
  if (req.body)
    shared = std::allocate_shared<SharedBody>(runtime::StockAllocator<SharedBody>(), req.body,
                                              backends.size());

  auto ex = co_await asio::this_coro::executor;
  for (size_t i = 0; i < backends.size(); ++i) {
    wg->add(1);
    asio::co_spawn(ex,
                   forwardRequestToBackend(wg, client, backends[i], req, responses,
                                           shared ? shared->reader(i) : nullptr, fields),
                   asio::detached);
  }
  co_await wg->wait(asio::deferred);
  responses->close();
  // Each line goes out as one write: its text, the body from where it was read, the line feed.
  boost::container::small_vector<std::string_view, 8> pieces;
  while (auto response = responses->take()) {
    pieces.clear();
    pieces.push_back(response->lead());
    response->body.forEachPiece([&](std::string_view p) { pieces.push_back(p); });
    pieces.push_back("\n");
    if (!w.writeNow(pieces)) co_await w.write(pieces);
  }
}

}  // namespace fanout

#include "runtime/executor_pool.h"

#include <sched.h>

namespace runtime {

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

ExecutorPool::ExecutorPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is only ever run by its own thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

ExecutorPool::~ExecutorPool() { stop(); }

void ExecutorPool::start() {
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

void ExecutorPool::run() {
  for (size_t i = 1; i < contexts_.size(); ++i)
    threads_.emplace_back([c = contexts_[i].get()] { c->run(); });
  contexts_[0]->run();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ExecutorPool::stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  // Once stop returns no handler runs any more, so what the handlers use may go: every
  // thread but the caller's own has ended.
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace runtime

// The process's executors: one io_context per usable CPU, each run by one thread, or fewer
// where the descriptor limit is small (descriptor_budget.h).
//
// Why one io_context per thread rather than one shared by all threads: everything that
// belongs to one caller connection (its request, the handler, the forwards and the shared
// request body) then runs on a single thread, so per-request state needs neither locks nor
// strands, and the reactor and its queues are not contended between cores. Only the
// backend connection pool and the logger are shared, each behind one short lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {

// CPUs this process may run on (sched_getaffinity), so that taskset limits the threads.
unsigned usableCpuCount();

class ExecutorPool {
 public:
  explicit ExecutorPool(unsigned threads);
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& at(unsigned i) { return *contexts_[i]; }

  // Runs every context on its own thread; the calling thread runs context 0. Returns when all
  // contexts have stopped.
  void run();
  // Runs the contexts on background threads and returns at once (tests).
  void start();
  // Stops every context and waits for their threads (but the caller's own) to end.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace runtime

/*
 * Queues jobs under one mutex and runs them on detached threads started on demand. Workers take
 * jobs oldest first and run them unlocked. One that waits idleLife without work ends.
 */
#include "runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace runtime {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t maxWorkers;
  std::chrono::milliseconds idleLife;
  size_t workers = 0;
  size_t idle = 0;
};

BlockingPool::BlockingPool(size_t maxWorkers, std::chrono::milliseconds idleLife)
    : state_(new State) {
  state_->maxWorkers = maxWorkers;
  state_->idleLife = idleLife;
}

void BlockingPool::run(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // A notified worker counts as idle until it wakes, hence the comparison with the queue length:
  // one idle worker and two queued jobs (1 < 2) start another thread.
  if (state_->idle >= state_->jobs.size() || state_->workers >= state_->maxWorkers) {
    state_->wake.notify_one();
    return;
  }
  // Counted before unlocking, so concurrent callers cannot exceed maxWorkers.
  ++state_->workers;
  lock.unlock();
  State* st = state_;
  std::thread([st] {
    std::unique_lock l(st->mutex);
    for (;;) {
      if (st->jobs.empty()) {
        ++st->idle;
        // The predicate is rechecked on timeout, so a job queued just then is still taken.
        bool got = st->wake.wait_for(l, st->idleLife, [st] { return !st->jobs.empty(); });
        --st->idle;
        if (!got) break;
      }
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      l.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      l.lock();
    }
    --st->workers;
  }).detach();
}

size_t BlockingPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

}  // namespace runtime

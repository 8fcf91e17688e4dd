#include "http/client/transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Moves a socket onto another executor's reactor; a no-op when it is there already.
void adopt(BackendConn& c, const asio::any_io_executor& ex) {
  if (c.socket.get_executor() == ex) return;
  boost::system::error_code ec;
  auto protocol = c.socket.local_endpoint(ec).protocol();
  int fd = c.socket.release(ec);
  asio::ip::tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  c.socket = std::move(moved);
}

void closeAll(std::list<std::unique_ptr<BackendConn>>& conns) {
  for (auto& c : conns) {
    boost::system::error_code ec;
    c->socket.close(ec);
  }
  conns.clear();
}

}  // namespace

Transport::~Transport() {
  std::lock_guard lock(mu_);
  for (auto& [key, list] : idle_) closeAll(list);
}

Transport& Transport::shared() {
  // Never destroyed: forwards may still run while the process exits.
  static Transport* pool = new Transport();
  return *pool;
}

void Transport::expireLocked(Clock::time_point now, IdleList& doomed) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front()->idleSince >= settings_.idleTimeout) {
      doomed.splice(doomed.end(), list, list.begin());
      --idleTotal_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::unique_ptr<BackendConn> Transport::takeIdle(const std::string& key,
                                                 asio::any_io_executor ex) {
  std::unique_ptr<BackendConn> found;
  IdleList doomed;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto& list = it->second;
      auto now = Clock::now();
      // Newest first: the most recently used connection is the least likely to be stale.
      // Prefer one that already lives on the caller's executor.
      auto pick = list.end();
      for (auto c = list.rbegin(); c != list.rend(); ++c) {
        if (now - (*c)->idleSince >= settings_.idleTimeout) break;
        if ((*c)->socket.get_executor() == ex) {
          pick = std::prev(c.base());
          break;
        }
        if (pick == list.end()) pick = std::prev(c.base());
      }
      if (pick != list.end()) {
        found = std::move(*pick);
        list.erase(pick);
        --idleTotal_;
      }
      if (list.empty()) idle_.erase(it);
    }
    expireLocked(Clock::now(), doomed);
  }
  closeAll(doomed);
  if (found) adopt(*found, ex);
  return found;
}

asio::awaitable<Result<std::unique_ptr<BackendConn>>> Transport::dial(asio::any_io_executor ex,
                                                                      const std::string& key,
                                                                      const std::string& host,
                                                                      const std::string& port) {
  auto s = co_await dialTcp(ex, host, port, settings_.dial);
  if (!s) co_return s.error();
  co_return std::make_unique<BackendConn>(std::move(*s), key);
}

void Transport::release(std::unique_ptr<BackendConn> conn) {
  if (!conn->buffered().empty()) {
    // Bytes the backend sent beyond its reply: the connection is out of step.
    boost::system::error_code ec;
    conn->socket.close(ec);
    return;
  }
  conn->reused = true;
  conn->idleSince = Clock::now();
  conn->shrink();
  auto ex = conn->socket.get_executor();
  IdleList doomed;
  bool startSweep = false;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[conn->key];
    if (list.size() >= settings_.maxIdlePerKey) {
      doomed.push_back(std::move(conn));
    } else {
      list.push_back(std::move(conn));
      ++idleTotal_;
      if (idleTotal_ > settings_.maxIdle) {
        // Close the connection idle longest, whatever its key.
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
          if (!it->second.empty() &&
              (oldest == idle_.end() ||
               it->second.front()->idleSince < oldest->second.front()->idleSince))
            oldest = it;
        doomed.splice(doomed.end(), oldest->second, oldest->second.begin());
        --idleTotal_;
        if (oldest->second.empty()) idle_.erase(oldest);
      }
    }
    if (!sweepScheduled_ && idleTotal_ > 0) {
      sweepScheduled_ = true;
      startSweep = true;
    }
  }
  closeAll(doomed);
  if (startSweep) scheduleSweep(ex);
}

void Transport::scheduleSweep(asio::any_io_executor ex) {
  // One timer closes idle connections when their time is up, even when nothing else
  // touches the pool; it stops while the pool is empty.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  Clock::time_point next;
  {
    std::lock_guard lock(mu_);
    next = Clock::now() + settings_.idleTimeout;
    for (auto& [key, list] : idle_)
      if (!list.empty()) next = std::min(next, list.front()->idleSince + settings_.idleTimeout);
  }
  timer->expires_at(next);
  timer->async_wait([this, timer, ex](boost::system::error_code) {
    IdleList doomed;
    bool again;
    {
      std::lock_guard lock(mu_);
      expireLocked(Clock::now(), doomed);
      again = idleTotal_ > 0;
      sweepScheduled_ = again;
    }
    closeAll(doomed);
    if (again) scheduleSweep(ex);
  });
}

size_t Transport::idleCount() {
  std::lock_guard lock(mu_);
  return idleTotal_;
}

size_t Transport::idleCount(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace http

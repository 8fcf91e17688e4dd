#include "http/client/h2_pool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "http/client/h2_session.h"
#include "runtime/park.h"

namespace http {

// The sessions of one pool, by key; outlives every session that still runs.
struct H2Sessions::Registry final : H2SessionHome {
  explicit Registry(PoolSettings s) : H2SessionHome(s.idleTimeout), settings(std::move(s)) {}
  struct Key {
    std::vector<std::shared_ptr<H2Session>> sessions;
    bool dialing = false;
    bool dialFailed = false;                          // the last dial failed
    bool http1 = false;                               // the last connection opened spoke HTTP/1.1
    std::chrono::steady_clock::time_point http1Seen;  // when a request last learnt it
    std::vector<runtime::Resumer> waiters;
  };
  using Keys = std::unordered_map<std::string, Key>;
  void idle(H2Session& s) override;
  void gone(H2Session& s) override;
  // Removes the entry of a key that has nothing left: no session, no dial, no waiter. That a
  // key speaks HTTP/1.1 is kept for the pool's idle time after it was last needed, which
  // spares the requests of a burst a wait for one dial.
  void dropIfUnusedLocked(Keys::iterator it, std::chrono::steady_clock::time_point now);
  // Every few new keys (amortised), the entries of keys no longer used go.
  void sweepLocked();

  const PoolSettings settings;
  std::mutex mu;  // taken before any session's lock, never the other way round
  Keys keys;
  // The pool's idle HTTP/1 connections: the overall idle limit counts them with the idle
  // sessions. Read without the lock.
  const std::atomic<size_t>* http1Idle = nullptr;
  size_t sweepAt = kFirstSweep;
  static constexpr size_t kFirstSweep = 64;
};

void H2Sessions::Registry::idle(H2Session& s) {
  std::shared_ptr<H2Session> doomed;
  {
    std::lock_guard lock(mu);
    auto it = keys.find(s.key());
    if (it == keys.end()) return;
    auto& list = it->second.sessions;
    size_t idleHere = 0;
    for (auto& x : list) idleHere += x->idle() && !x->dead();
    // Idle limits count connections, per key and in all, HTTP/1 ones included.
    size_t total = idleSessions + (http1Idle ? http1Idle->load() : 0);
    if (idleHere <= settings.maxIdlePerKey && total <= settings.maxIdle) return;
    auto pos = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.get() == &s; });
    if (pos == list.end()) return;
    doomed = std::move(*pos);
    list.erase(pos);
  }
  doomed->terminate();
}

void H2Sessions::Registry::gone(H2Session& s) {
  std::shared_ptr<H2Session> last;  // released outside the lock
  std::lock_guard lock(mu);
  auto it = keys.find(s.key());
  if (it == keys.end()) return;
  auto& list = it->second.sessions;
  auto pos = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.get() == &s; });
  if (pos == list.end()) return;
  last = std::move(*pos);
  list.erase(pos);
  dropIfUnusedLocked(it, std::chrono::steady_clock::now());
}

void H2Sessions::Registry::dropIfUnusedLocked(Keys::iterator it,
                                              std::chrono::steady_clock::time_point now) {
  const Key& k = it->second;
  if (!k.sessions.empty() || k.dialing || !k.waiters.empty()) return;
  if (k.http1 && now - k.http1Seen < settings.idleTimeout) return;
  keys.erase(it);
}

void H2Sessions::Registry::sweepLocked() {
  if (keys.size() < sweepAt) return;
  auto now = std::chrono::steady_clock::now();
  for (auto it = keys.begin(); it != keys.end();) dropIfUnusedLocked(it++, now);
  sweepAt = std::max(kFirstSweep, 2 * keys.size());
}

H2Sessions::H2Sessions(const PoolSettings& settings) : reg_(std::make_shared<Registry>(settings)) {}

H2Sessions::~H2Sessions() {
  std::vector<std::shared_ptr<H2Session>> all;
  {
    std::lock_guard lock(reg_->mu);
    for (auto& [key, k] : reg_->keys)
      for (auto& s : k.sessions) all.push_back(std::move(s));
    reg_->keys.clear();
  }
  for (auto& s : all) s->terminate();
}

std::optional<H2Sessions::Lease> H2Sessions::tryLease(const std::string& key,
                                                      const H2Session* avoid, bool waited) {
  Registry* reg = reg_.get();
  std::lock_guard lock(reg->mu);
  auto it = reg->keys.find(key);
  // The entry goes when a dial failed and nothing else was left.
  bool failedDial = waited && (it == reg->keys.end() || it->second.dialFailed);
  if (it == reg->keys.end()) {
    reg->sweepLocked();
    it = reg->keys.try_emplace(key).first;
  }
  auto& k = it->second;
  for (auto& s : k.sessions)
    if (s.get() != avoid && s->tryTake()) return Lease{s, false};
  if (k.http1) {
    k.http1Seen = std::chrono::steady_clock::now();
    return Lease{};
  }
  // After a failed dial each request dials on its own, so that an unreachable backend does
  // not make them fail one after another.
  if (failedDial) {
    reg->dropIfUnusedLocked(it, {});
    return Lease{};
  }
  if (!k.dialing) {
    k.dialing = true;
    return Lease{nullptr, true};
  }
  return std::nullopt;
}

std::optional<H2Sessions::Lease> H2Sessions::leaseNow(const std::string& key,
                                                      const H2Session* avoid) {
  return tryLease(key, avoid, false);
}

runtime::Task<H2Sessions::Lease> H2Sessions::lease(const std::string& key, const H2Session* avoid) {
  Registry* reg = reg_.get();
  for (bool waited = false;; waited = true) {
    if (auto got = tryLease(key, avoid, waited)) co_return std::move(*got);
    // Another request is opening the first connection: its outcome decides.
    const std::string* kp = &key;
    co_await runtime::parkWith([reg, kp](runtime::Resumer r) {
      std::lock_guard lock(reg->mu);
      auto it = reg->keys.find(*kp);
      if (it == reg->keys.end() || !it->second.dialing) {
        r.resume();
      } else {
        it->second.waiters.push_back(std::move(r));
      }
    });
  }
}

void H2Sessions::dialed(const std::string& key, Dialed outcome) {
  std::vector<runtime::Resumer> wake;
  {
    std::lock_guard lock(reg_->mu);
    auto it = reg_->keys.find(key);
    if (it == reg_->keys.end()) return;
    auto& k = it->second;
    k.dialing = false;
    k.dialFailed = outcome == Dialed::failed;
    auto now = std::chrono::steady_clock::now();
    if (outcome != Dialed::failed) {
      k.http1 = outcome == Dialed::http1;
      k.http1Seen = now;
    }
    wake.swap(k.waiters);
    // The waiters look again, and make it anew if they need it.
    reg_->dropIfUnusedLocked(it, now);
  }
  for (auto& r : wake) r.resume();
}

std::shared_ptr<H2Session> H2Sessions::adopt(std::unique_ptr<BackendConn> conn, bool take) {
  std::shared_ptr<H2Session> s = makeH2Session(std::move(conn), reg_);
  if (take) s->tryTake();
  {
    std::lock_guard lock(reg_->mu);
    reg_->keys[s->key()].sessions.push_back(s);
  }
  s->start(take);
  return s;
}

void H2Sessions::countIdleWith(const std::atomic<size_t>& http1Idle) {
  reg_->http1Idle = &http1Idle;
}

size_t H2Sessions::idleSessions() const { return reg_->idleSessions; }

size_t H2Sessions::keyCount() {
  std::lock_guard lock(reg_->mu);
  return reg_->keys.size();
}

size_t H2Sessions::sessionCount(const std::string& key) {
  std::lock_guard lock(reg_->mu);
  auto it = reg_->keys.find(key);
  if (it == reg_->keys.end()) return 0;
  size_t n = 0;
  for (auto& s : it->second.sessions) n += !s->dead();
  return n;
}

}  // namespace http

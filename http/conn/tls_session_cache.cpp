#include "http/conn/tls_session_cache.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace http {

namespace {

// The latest session of each peer, the one stored or used most recently first. Nodes are
// made and freed outside the lock (taken in and out by splicing), sessions freed outside it
// too: under it only pointers move.
class SessionCache {
 public:
  // The session kept for `key` with a reference of the caller's own, or nullptr.
  SSL_SESSION* take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    SSL_SESSION_up_ref(it->second->session);
    return it->second->session;
  }

  // Keeps `session`, whose reference it takes, for `key` in place of the one before.
  void put(const std::string& key, SSL_SESSION* session) {
    std::list<Entry> node;
    node.push_back({key, session});
    std::list<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      if (auto it = byKey_.find(key); it != byKey_.end()) {
        std::swap(it->second->session, node.front().session);
        order_.splice(order_.begin(), order_, it->second);
        dropped.splice(dropped.end(), node);
      } else {
        order_.splice(order_.begin(), node);
        byKey_.emplace(order_.front().key, order_.begin());
        if (order_.size() > kTlsSessionPeers) {
          byKey_.erase(order_.back().key);
          dropped.splice(dropped.end(), order_, std::prev(order_.end()));
        }
      }
    }
    for (auto& e : dropped) SSL_SESSION_free(e.session);
  }

  void forget(const std::string& key) {
    std::list<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      auto it = byKey_.find(key);
      if (it == byKey_.end()) return;
      dropped.splice(dropped.end(), order_, it->second);
      byKey_.erase(it);
    }
    SSL_SESSION_free(dropped.front().session);
  }

 private:
  struct Entry {
    std::string key;
    SSL_SESSION* session;
  };
  std::mutex mu_;
  std::list<Entry> order_;
  // Keys point into the entries of order_.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byKey_;
};

// Never destroyed: a connection may still hand over a session while the process exits.
SessionCache& cache() {
  static auto* c = new SessionCache;
  return *c;
}

// What an SSL object keeps of its peer.
struct PeerKey {
  std::string key;
  // Offered TLS 1.2 only, to resume a TLS 1.2 session.
  bool tls12Only = false;
};

// The peer's key on an SSL object, freed with it. A connection that ends without our close
// alert leaves its session resumable: a close is no failure (a fatal alert has dropped the
// session already). The library frees an object's ex_data before it looks at whether a close
// alert went out, and without one it would mark the session, which the cache shares, as not
// resumable.
void freeKey(void* ssl, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  if (!key) return;
  auto* s = static_cast<SSL*>(ssl);
  SSL_set_shutdown(s, SSL_get_shutdown(s) | SSL_SENT_SHUTDOWN);
  delete static_cast<PeerKey*>(key);
}

int keyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeKey);
  return index;
}

// A number of each context that keeps sessions, never used again for another: a context made
// where a freed one was must not resume what that one verified.
int contextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

PeerKey* keyOf(SSL* ssl) { return static_cast<PeerKey*>(SSL_get_ex_data(ssl, keyIndex())); }

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  PeerKey* peer = keyOf(ssl);
  if (!peer) return 0;
  // A new session where TLS 1.2 alone was offered: the peer did not resume. It may speak
  // TLS 1.3 by now, and the next connection offers every version again.
  if (peer->tls12Only) {
    cache().forget(peer->key);
    return 0;
  }
  cache().put(peer->key, session);
  return 1;
}

}  // namespace

void keepClientSessions(SSL_CTX* ctx) {
  static std::atomic<uintptr_t> contexts{0};
  SSL_CTX_set_ex_data(ctx, contextIndex(), reinterpret_cast<void*>(++contexts));
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
}

void resumeSession(SSL* ssl, std::string_view peer, bool offerH2) {
  auto context =
      reinterpret_cast<uintptr_t>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
  if (context == 0 || peer.empty()) return;
  auto key = std::make_unique<PeerKey>();
  key->key.append(std::to_string(context)).append("|").append(peer);
  key->key.append(offerH2 ? "|h2" : "|http/1.1");
  if (SSL_SESSION* kept = cache().take(key->key)) {
    // A TLS 1.2 session is resumed with TLS 1.2 alone on offer. Offering TLS 1.3 too, the
    // library would make a key share for it, on the group the session's key exchange used
    // (P-384 from some servers): the costliest step of a full handshake, for a peer that then
    // resumes in TLS 1.2 and never uses it.
    if (SSL_SESSION_get_protocol_version(kept) == TLS1_2_VERSION) {
      SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
      key->tls12Only = true;
    }
    SSL_set_session(ssl, kept);
    SSL_SESSION_free(kept);
  }
  if (SSL_set_ex_data(ssl, keyIndex(), key.get())) key.release();
}

void forgetSession(SSL* ssl) {
  std::unique_ptr<PeerKey> key(keyOf(ssl));
  if (!key) return;
  SSL_set_ex_data(ssl, keyIndex(), nullptr);
  cache().forget(key->key);
}

}  // namespace http

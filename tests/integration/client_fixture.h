// The client test fixture shared by the client's integration tests: requests run on the
// test's own io_context and pool, bounded in time, against scripted peers; helpers to build
// replies and to take apart the bytes a peer received.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/client/client.h"
#include "runtime/task.h"
#include "tests/integration/scripted_peer.h"

namespace testing_client {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_peer::PeerConn;
using testing_peer::ScriptedPeer;

// Longest time one exchange may take before the test calls it a hang.
inline constexpr auto kExchangeLimit = 10s;

inline const std::string kNoContent = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

inline std::string replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// "{host}" and "{url}" stand for the peer's address and its /api URL.
inline std::string expand(std::string s, const ScriptedPeer& peer) {
  return replace(replace(std::move(s), "{host}", peer.hostPort()), "{url}", peer.url());
}

inline std::string lengthReply(std::string_view body, std::string_view extraHead = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extraHead) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// 1 MiB that no misplaced or repeated block leaves unchanged.
inline std::string largeBody() {
  std::string s;
  s.reserve(1 << 20);
  for (size_t i = 0; s.size() < (1u << 20); ++i) s += std::to_string(i) + ',';
  s.resize(1 << 20);
  return s;
}

// A reply with `body` in chunks of 100,000 bytes.
inline std::string chunkedReply(std::string_view body) {
  std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t p = 0; p < body.size(); p += 100000) {
    std::string_view piece = body.substr(p, 100000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    r.append(size).append("\r\n").append(piece).append("\r\n");
  }
  return r + "0\r\n\r\n";
}

// A request body stream of fixed pieces that records whether the client closed it.
class PiecesBody final : public http::Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  runtime::Task<http::Result<std::string_view>> read() override {
    if (closed_) co_return http::makeError(std::string(http::kReadOnClosedBody));
    if (next_ == pieces_.size()) co_return std::string_view{};
    co_return std::string_view(pieces_[next_++]);
  }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool closed_ = false;
};

struct Req {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<http::Body> body;
};

struct Outcome {
  bool finished = false;
  bool threw = false;
  std::optional<std::string> sendError;
  int status = 0;
  http::HeaderMap headers;
  std::optional<std::string> readError;
  std::string body;
};

// A peer that answers every request on a connection with `reply(index, request)`, keeping
// the connection open, until the client closes it.
inline ScriptedPeer::Script answering(std::function<std::string(const std::string&)> reply) {
  return [reply](PeerConn& c) {
    for (;;) {
      std::string req = c.readRequest();
      if (req.empty()) return;
      c.send(reply(req));
    }
  };
}

// The request line of a raw request.
inline std::string requestLine(const std::string& req) { return req.substr(0, req.find("\r\n")); }
inline bool hasLine(const std::string& req, std::string_view line) {
  return req.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}
inline bool hasField(const std::string& req, std::string_view name) {
  return req.find("\r\n" + std::string(name) + ": ") != std::string::npos;
}

// Splits the bytes a connection received into requests.
inline std::vector<std::string> splitRequests(const std::string& bytes) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < bytes.size()) {
    size_t end = bytes.find("\r\n\r\n", p);
    if (end == std::string::npos) break;
    end += 4;
    std::string head = bytes.substr(p, end - p);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      size_t last = bytes.find("0\r\n\r\n", end);
      end = last == std::string::npos ? bytes.size() : last + 5;
    } else if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
      end += std::stoul(head.substr(cl + 16));
    }
    out.push_back(bytes.substr(p, end - p));
    p = end;
  }
  return out;
}

class ClientFixture : public ::testing::Test {
 protected:
  // Changed by a test before its first exchange.
  http::PoolSettings settings;
  http::ClientSettings clientSettings;
  // The proxy settings of the requests; the process's when null.
  const http::ProxyConfig* proxies = nullptr;
  asio::io_context io;
  std::unique_ptr<http::Transport> transport;  // destroyed before io

  http::Transport& pool() {
    if (!transport) transport = std::make_unique<http::Transport>(settings);
    return *transport;
  }

  static runtime::Task<void> exchange(http::Transport& t, const http::ClientSettings& s,
                                      const http::ProxyConfig* proxies, Req r, Outcome& out) {
    auto created = http::Client::newRequest(r.method, r.url, r.body);
    if (!created) {
      out.sendError = "newRequest: " + created.error().text;
      out.finished = true;
      co_return;
    }
    for (auto& [n, v] : r.headers) created->headers.add(n, v);
    http::Client client = proxies ? http::Client(t, *proxies, s) : http::Client(t, s);
    auto resp = co_await client.send(std::move(*created));
    if (!resp) {
      out.sendError = resp.error().text;
      out.finished = true;
      co_return;
    }
    out.status = resp->status;
    out.headers = resp->headers;
    auto body = co_await http::readAll(*resp->body);
    if (body)
      out.body = std::move(*body);
    else
      out.readError = body.error().text;
    out.finished = true;
  }

  // Runs `on` (the fixture's io_context unless given) until `done` holds or `limit` passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                asio::io_context* on = nullptr) {
    asio::io_context& ctx = on ? *on : io;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ctx.restart();
      if (ctx.run_for(10ms) == 0) std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Sends all requests at once on `on` (the fixture's io_context unless given) and waits for
  // every outcome.
  std::deque<Outcome> runAll(std::vector<Req> reqs, asio::io_context* on = nullptr) {
    std::deque<Outcome> outs(reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      Outcome& o = outs[i];
      asio::co_spawn(on ? *on : io,
                     exchange(pool(), clientSettings, proxies, std::move(reqs[i]), o),
                     [&o](std::exception_ptr e) {
                       if (e) {
                         o.threw = true;
                         o.finished = true;
                       }
                     });
    }
    bool done = runUntil(
        [&] {
          for (auto& o : outs)
            if (!o.finished) return false;
          return true;
        },
        kExchangeLimit, on);
    EXPECT_TRUE(done) << "the client did not finish in time";
    for (auto& o : outs) EXPECT_FALSE(o.threw) << "an exchange threw";
    return outs;
  }

  Outcome run(Req r, asio::io_context* on = nullptr) {
    return std::move(runAll({std::move(r)}, on).front());
  }
};

}  // namespace testing_client

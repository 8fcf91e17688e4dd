// Request-head parsing: locating the end of the head, then parsing it into a RequestHead, the
// way a connection does for every request it reads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/micro/micro_benchmarks.h"
#include "http/message/head_parser.h"

namespace {

struct HeadCase {
  std::string name;
  std::string head;
  http::BodyFraming framing;  // what the parse must find, so a broken fixture is caught
};

// A head of about 2 KiB in about 20 fields: a browser request carrying a long session cookie
// and a bearer token, as heads near the large end of ordinary traffic do.
std::string largeHead() {
  std::string h =
      "GET /api/v2/accounts/84512/orders?page=3&per_page=50&sort=-created HTTP/1.1\r\n"
      "Host: shop.example.com\r\n"
      "User-Agent: ExampleBrowser/121.0 (X11; Linux x86_64) Engine/20100101\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-GB,en;q=0.8,de;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Referer: https://shop.example.com/accounts/84512/orders\r\n"
      "Origin: https://shop.example.com\r\n"
      "Connection: keep-alive\r\n"
      "Sec-Fetch-Dest: empty\r\n"
      "Sec-Fetch-Mode: cors\r\n"
      "Sec-Fetch-Site: same-origin\r\n"
      "Pragma: no-cache\r\n"
      "Cache-Control: no-cache\r\n"
      "X-Requested-With: XMLHttpRequest\r\n"
      "X-Request-Id: 7f3c2a9e-41d8-4b6f-9c1e-2d5a8b0f6e13\r\n"
      "X-Forwarded-For: 203.0.113.7, 198.51.100.23\r\n"
      "If-None-Match: W/\"5e8f-1a2b3c4d5e6f\"\r\n"
      "Authorization: Bearer ";
  h.append(480, 'T');
  h.append("\r\nCookie: session=");
  h.append(900, 'c');
  h.append("; theme=dark; consent=analytics:0,ads:0\r\n\r\n");
  return h;
}

std::vector<HeadCase> headCases() {
  return {
      {"minimalGet", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", http::BodyFraming::none},
      {"browserGet",
       "GET /index.html HTTP/1.1\r\n"
       "Host: www.example.com\r\n"
       "User-Agent: ExampleBrowser/121.0 (X11; Linux x86_64) Engine/20100101\r\n"
       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
       "Accept-Language: en-US,en;q=0.5\r\n"
       "Accept-Encoding: gzip, deflate, br\r\n"
       "Connection: keep-alive\r\n"
       "Upgrade-Insecure-Requests: 1\r\n"
       "Sec-Fetch-Dest: document\r\n"
       "Sec-Fetch-Mode: navigate\r\n"
       "Cookie: session=3b9f1c0a7d2e4f6a; theme=dark\r\n"
       "\r\n",
       http::BodyFraming::none},
      {"postContentLength",
       "POST /api/items HTTP/1.1\r\n"
       "Host: api.example.com\r\n"
       "User-Agent: example-client/2.4\r\n"
       "Accept: application/json\r\n"
       "Content-Type: application/json\r\n"
       "Content-Length: 16384\r\n"
       "\r\n",
       http::BodyFraming::length},
      {"postChunked",
       "POST /upload HTTP/1.1\r\n"
       "Host: api.example.com\r\n"
       "User-Agent: example-client/2.4\r\n"
       "Content-Type: application/octet-stream\r\n"
       "Transfer-Encoding: chunked\r\n"
       "Expect: 100-continue\r\n"
       "\r\n",
       http::BodyFraming::chunked},
      {"large2KiB", largeHead(), http::BodyFraming::none},
  };
}

// Fails the run when the fixture is not a complete, valid head of the expected framing: a
// figure for the error path would otherwise pass for the parser's ordinary cost.
bool checkFixture(benchmark::State& state, const HeadCase& c) {
  http::RequestHead parsed;
  if (http::findHeadEnd(c.head) != c.head.size() ||
      http::parseRequestHead(c.head, parsed) != http::HeadError::none ||
      parsed.framing != c.framing) {
    state.SkipWithError("fixture is not a valid complete head");
    return false;
  }
  return true;
}

void setThroughput(benchmark::State& state, const HeadCase& c) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.head.size()));
  state.counters["headBytes"] = static_cast<double>(c.head.size());
}

// The head arrived whole: one search, then the parse into a fresh RequestHead.
void findAndParse(benchmark::State& state, const HeadCase& c) {
  if (!checkFixture(state, c)) return;
  for (auto _ : state) {
    size_t end = http::findHeadEnd(c.head);
    http::RequestHead parsed;
    auto err = http::parseRequestHead(std::string_view(c.head).substr(0, end), parsed);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(parsed);
  }
  setThroughput(state, c);
}

// The search alone, the head arriving in this many reads: each call resumes from the size of
// the buffer at the previous call, as the connection's read loop does.
constexpr size_t kPieces = 4;

void findInPieces(benchmark::State& state, const HeadCase& c) {
  if (!checkFixture(state, c)) return;
  std::string_view head = c.head;
  for (auto _ : state) {
    size_t from = 0;
    size_t end = std::string_view::npos;
    for (size_t k = 1; k <= kPieces; ++k) {
      size_t have = head.size() * k / kPieces;
      end = http::findHeadEnd(head.substr(0, have), from);
      from = have;
    }
    benchmark::DoNotOptimize(end);
  }
  setThroughput(state, c);
}

// The search alone over the whole head, for comparison with the search in pieces.
void findWhole(benchmark::State& state, const HeadCase& c) {
  if (!checkFixture(state, c)) return;
  for (auto _ : state) benchmark::DoNotOptimize(http::findHeadEnd(c.head));
  setThroughput(state, c);
}

}  // namespace

void registerHeadParserBenchmarks() {
  for (const auto& c : headCases()) {
    benchmark::RegisterBenchmark(("ParseHead/" + c.name).c_str(), findAndParse, c);
    benchmark::RegisterBenchmark(("FindHeadEnd/whole/" + c.name).c_str(), findWhole, c);
    benchmark::RegisterBenchmark(
        ("FindHeadEnd/" + std::to_string(kPieces) + "pieces/" + c.name).c_str(), findInPieces, c);
  }
}

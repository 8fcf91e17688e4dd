// The reply writer: one whole reply per iteration (a ResponseWriter made, a couple of header
// fields set, the body written piece by piece, finish()), as a handler produces it.
//
// Two variants:
//  - socket: the writer sends over a connected loopback TCP socket. The figure per reply
//    includes the send system call(s) and the kernel's loopback delivery into the peer's
//    receive queue, plus Asio dispatching the completion of each send through the
//    io_context. It excludes the peer's reads, which a separate thread does.
//  - head: the header block alone, as writeReplyHead builds it for the same reply (fields,
//    Date, framing, sniffed type, Connection), with no writer, coroutine or socket around it.
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench/micro/micro_benchmarks.h"
#include "http/conn/stream.h"
#include "http/message/reply_head_writer.h"
#include "http/server/response_writer.h"
#include "runtime/task.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ReplyCase {
  std::string name;
  std::vector<std::string> pieces;  // the body, in the writes that make it

  int64_t bodySize() const {
    int64_t n = 0;
    for (const auto& p : pieces) n += static_cast<int64_t>(p.size());
    return n;
  }
};

constexpr size_t kLargePiece = 1024;
constexpr size_t kLargePieces = 64;        // 64 KiB: far past the buffer, so chunked
constexpr size_t kFullBufferPiece = 1000;  // two of them just fit the buffer

std::vector<ReplyCase> replyCases() {
  static_assert(2 * kFullBufferPiece <= http::ResponseWriter::kBufferSize);
  std::vector<ReplyCase> cases;
  // The product's ordinary reply: one line per backend, each written on its own.
  cases.push_back({"threeLines", {}});
  for (int i = 1; i <= 3; ++i)
    cases.back().pieces.push_back("Response from http://backend" + std::to_string(i) +
                                  "/api: {\"ok\":true}\n");
  cases.push_back({"fullBuffer", std::vector<std::string>(2, std::string(kFullBufferPiece, 'a'))});
  cases.push_back(
      {"chunked64KiB", std::vector<std::string>(kLargePieces, std::string(kLargePiece, 'b'))});
  return cases;
}

runtime::Task<http::ResponseWriter::Head> settleNothing() {
  co_return http::ResponseWriter::Head{};
}

// The whole timed loop runs inside one coroutine on the io_context, so that spawning and
// running the io_context are not part of the figure per reply.
runtime::Task<void> writeReplies(benchmark::State& state, http::Stream& io, const ReplyCase& c) {
  for (auto _ : state) {
    http::ResponseWriter w(io, /*http11=*/true, /*headRequest=*/false, /*callerClose=*/false,
                           /*callerKeepAlive=*/false, settleNothing);
    w.header().set("Cache-Control", "no-store");
    w.header().set("X-Request-Id", "7f3c2a9e-41d8-4b6f-9c1e-2d5a8b0f6e13");
    for (const auto& p : c.pieces) co_await w.write(p);
    co_await w.finish();
  }
}

// Runs the loop to its end; a failure is reported as the run's error rather than thrown
// through the benchmark library.
void runReplies(benchmark::State& state, asio::io_context& ctx, http::Stream& io,
                const ReplyCase& c, std::string& error) {
  std::exception_ptr failure;
  asio::co_spawn(ctx, writeReplies(state, io, c), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
}

void setThroughput(benchmark::State& state, const ReplyCase& c) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * c.bodySize());
}

void replyOverSocket(benchmark::State& state, const ReplyCase& c) {
  asio::io_context ctx;
  runtime::TcpAcceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  // The reading end has an io_context of its own: only the drain thread ever touches it.
  asio::io_context peerCtx;
  runtime::TcpSocket peer(peerCtx);
  peer.connect(acceptor.local_endpoint());
  runtime::TcpSocket served = acceptor.accept();
  served.set_option(tcp::no_delay(true));  // as every connection of the server has it

  // Blocking reads until the writer shuts its side, so the socket never fills.
  size_t drained = 0;
  std::thread drain([&] {
    std::array<char, 64 * 1024> buf;
    boost::system::error_code ec;
    while (true) {
      size_t n = peer.read_some(asio::buffer(buf), ec);
      if (ec) break;
      drained += n;
    }
  });

  http::Stream io(std::move(served));
  std::string error;
  runReplies(state, ctx, io, c, error);
  boost::system::error_code ec;
  io.socket().shutdown(runtime::TcpSocket::shutdown_send, ec);
  drain.join();

  if (!error.empty()) return state.SkipWithError(error.c_str());
  if (io.sendFailed()) return state.SkipWithError("a send failed");
  setThroughput(state, c);
  // Bytes on the wire per reply: shows what the framing adds to the body.
  if (state.iterations() > 0)
    state.counters["wireBytes"] =
        static_cast<double>(drained) / static_cast<double>(state.iterations());
}

void replyHeadOnly(benchmark::State& state, const ReplyCase& c) {
  http::HeaderMap fields;
  fields.set("Cache-Control", "no-store");
  fields.set("X-Request-Id", "7f3c2a9e-41d8-4b6f-9c1e-2d5a8b0f6e13");
  // The writer's view of the reply: a body that fits its buffer is complete at the header
  // block, a longer one goes chunked from its first buffer-full.
  std::string body;
  for (const auto& p : c.pieces) body += p;
  bool complete = body.size() <= http::ResponseWriter::kBufferSize;
  if (!complete) body.resize(http::ResponseWriter::kBufferSize);
  http::ReplyHead h;
  h.fields = &fields;
  h.date = "Sun, 06 Nov 1994 08:49:37 GMT";
  h.complete = complete;
  h.firstPiece = body;
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(http::writeReplyHead(h, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["headBytes"] = static_cast<double>(out.size());
}

}  // namespace

void registerResponseWriterBenchmarks() {
  for (const auto& c : replyCases()) {
    benchmark::RegisterBenchmark(("Reply/socket/" + c.name).c_str(), replyOverSocket, c);
    benchmark::RegisterBenchmark(("Reply/head/" + c.name).c_str(), replyHeadOnly, c);
  }
}

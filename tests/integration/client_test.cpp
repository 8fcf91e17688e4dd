// The HTTP client against scripted peers on loopback: the bytes it writes, how it reads
// replies, its failure texts, the connection pool and redirects. Every exchange runs on the
// test's own io_context and pool, bounded in time, so a fault shows as a failure, not a hang.
#include "http/client/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <map>

#include "tests/integration/client_fixture.h"

namespace {

using namespace testing_client;

// Compresses the whole payload in a single deflate call and returns the stream in gzip format,
// header and trailer included, so the tests below can damage or cut known parts of it.
std::string gzipOf(std::string_view payload) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib ones. The tests that flip the checksum or cut off the tail count on that trailer.
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The buffer takes the worst case for this stream, so one call with Z_FINISH can complete.
  // deflateBound needs the initialized stream, which is why it comes after deflateInit2.
  std::string out(deflateBound(&s, static_cast<uLong>(payload.size())) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  s.avail_in = static_cast<uInt>(payload.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // Without this cut, the unused zero bytes of the buffer would follow the gzip trailer and be
  // counted in the Content-Length of the reply built from it.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A redirect reply without a body. The zero length tells the client where the reply ends without
// waiting for a close, so the next hop can use the same connection. The reason phrase stays
// "Moved" for any status.
std::string movedTo(const std::string& location, int status = 302) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}

// Adds nothing to the fixture and only gives the tests their suite name. `run`, `pool`,
// `transport` and the settings used below come from the base class.
class ClientTest : public ClientFixture {};

// ---------------------------------------------------------------------------------------
// The request head on the wire.

TEST_F(ClientTest, WritesTheRequestHeadByteForByte) {
  // `expected` is a template: the peer's port is known only once the peer exists, so `expand`
  // fills in "{host}" for each case just before the comparison.
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> body;  // pieces of a body stream
    bool hasBody;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"get without body: no framing line",
       "GET",
       {},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"post without body: zero length",
       "POST",
       {},
       {},
       false,
       "POST /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\nContent-Length: 0\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"put and patch without body: zero length",
       "PATCH",
       {},
       {},
       false,
       "PATCH /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\nContent-Length: 0\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"delete without body: no framing line",
       "DELETE",
       {},
       {},
       false,
       "DELETE /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"post with a body stream: chunked, caller's length dropped",
       "POST",
       {{"Content-Length", "11"}, {"Content-Type", "text/plain"}},
       {"hello", " world"},
       true,
       "POST /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\nAccept-Encoding: gzip\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"fields sorted by name, one line per value, credentials and hop-by-hop kept",
       "GET",
       {{"X-Zeta", "z"},
        {"accept", "a/b"},
        {"X-Multi", "one"},
        {"Cookie", "c=1"},
        {"X-Multi", "two"},
        {"Authorization", "Bearer t"},
        {"Connection", "keep-alive"},
        {"Te", "trailers"}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "Accept: a/b\r\nAuthorization: Bearer t\r\nConnection: keep-alive\r\nCookie: c=1\r\n"
       "Te: trailers\r\nX-Multi: one\r\nX-Multi: two\r\nX-Zeta: z\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"CR and LF in a value become spaces, ends trimmed",
       "GET",
       {{"X-Folded", " \t a\r\nb \t\r\n"}, {"X-Lf", "x\ny"}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "X-Folded: a  b\r\nX-Lf: x y\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"fields never copied: Host, Transfer-Encoding, Trailer",
       "GET",
       {{"Host", "elsewhere"}, {"Trailer", "X-T"}, {"Transfer-Encoding", "chunked"}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"caller's User-Agent, first value only",
       "GET",
       {{"User-Agent", "probe/2"}, {"User-Agent", "second"}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: probe/2\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"empty User-Agent: no line",
       "GET",
       {{"User-Agent", ""}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"caller's Accept-Encoding: copied, none added",
       "GET",
       {{"Accept-Encoding", "br"}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
       "Accept-Encoding: br\r\n\r\n"},
      {"Range: no Accept-Encoding added",
       "GET",
       {{"Range", "bytes=0-1"}},
       {},
       false,
       "GET /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\nRange: bytes=0-1\r\n\r\n"},
      {"HEAD: no Accept-Encoding added",
       "HEAD",
       {},
       {},
       false,
       "HEAD /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case keeps `allReceived` down to the bytes of that case. The reply only
    // has to end the exchange; its status is read back as 200 below.
    ScriptedPeer peer(answering([](const std::string&) { return kNoContent; }));
    // A null pointer stands for a request without a body, which is where the methods differ: POST
    // and PATCH then announce a zero length, while GET, HEAD and DELETE write no framing line.
    auto body = c.hasBody ? std::make_shared<PiecesBody>(c.body) : nullptr;
    Outcome o = run({c.method, peer.url(), c.headers, body});
    EXPECT_FALSE(o.sendError) << *o.sendError;
    EXPECT_EQ(o.status, 200);
    // The whole stream is compared, chunked body included, so a changed order, letter case or an
    // extra line fails. The two body pieces come out as one chunk each: "hello" under size 5 and "
    // world" under size 6.
    EXPECT_EQ(peer.allReceived(), expand(c.expected, peer));
    if (body) {
      EXPECT_TRUE(body->closed()) << "the client must close the body it was given";
    }
  }
}

// A body of long pieces, each handed out without waiting, so that the writer gathers several
// before a write. `Reuse` keeps one buffer for every piece, as a connection's read buffer
// does, and cannot keep a piece past the next read; `Hold` keeps each piece for whoever holds
// it, and overwrites the storage of a piece nobody holds any more for a later one.
class LongPiecesBody final : public http::Body {
 public:
  enum class Keeping { reuse, hold };
  LongPiecesBody(Keeping k, size_t pieces, size_t size) : keeping_(k), left_(pieces), size_(size) {}

  // Hands out `left_` pieces of `size_` bytes and then an empty view, which marks the end of the
  // body. For that reason `size_` must not be zero: the first piece would already look like the
  // end.
  runtime::Task<http::Result<std::string_view>> read() override {
    if (left_ == 0) co_return std::string_view{};
    --left_;
    // The letter follows the piece number: piece 0 is all 'a', piece 25 all 'z', piece 26 'a'
    // again. The test builds its expected chunks by the same rule, so a lost, swapped or
    // overwritten piece shows as a wrong letter.
    const char fill = static_cast<char>('a' + served_++ % 26);
    if (keeping_ == Keeping::reuse) {
      // Writes over the bytes that the view from the previous read points to. A writer that kept
      // that view instead of copying the piece would send the later letter twice.
      one_.assign(size_, fill);
      co_return std::string_view(one_);
    }
    // The body's own reference has to go first. With it in place the latest piece would count two
    // owners, this member and the pool, and could not be found free below even when nobody else
    // holds it.
    last_.reset();
    // A count of one means that only the pool still owns the string. When several are free, each
    // match replaces the one before, and the last free string in the pool is used.
    for (auto& p : pool_)
      if (p.use_count() == 1) last_ = p;
    // With every string still held, the pool grows by one. A growing vector moves the shared
    // pointers but not the strings they own, so views of held pieces stay valid.
    if (!last_) last_ = pool_.emplace_back(std::make_shared<std::string>());
    // This overwrites a string whose holder has let go. If the writer dropped its hold before the
    // piece was fully written, the later letter would reach the wire and the comparison in the
    // test would fail.
    last_->assign(size_, fill);
    co_return std::string_view(*last_);
  }
  // Gives shared ownership of the piece from the latest read, or null when the piece cannot
  // outlive the next read and has to be copied. It must be called before the next read, since that
  // read points `last_` at another piece.
  std::shared_ptr<const void> holdLastPiece() override {
    if (keeping_ == Keeping::reuse) return nullptr;
    return last_;
  }
  void close() override {}

 private:
  Keeping keeping_;
  size_t left_;
  size_t size_;
  // Counts the pieces handed out so far and thereby picks the letter of the next one.
  size_t served_ = 0;
  std::string one_;
  // The piece of the latest read when pieces are held. This reference keeps it from counting as
  // free until the next read begins.
  std::shared_ptr<std::string> last_;
  // Every string made so far, whether held or free. It grows only when a read finds none free, so
  // its size shows how many pieces were kept at the same time.
  std::vector<std::shared_ptr<std::string>> pool_;
};

// Sends 30 pieces of 5000 bytes, 150,000 in all, once from a single reused buffer and once from
// held pieces. Both ways must put the same chunks on the wire.
TEST_F(ClientTest, LongBodyPiecesGoOutExactWhereverTheBodyKeepsThem) {
  // More than one gathered write's worth, so that pieces are also gathered while one is out.
  constexpr size_t kPieces = 30, kSize = 5000;
  std::string chunks;
  // 5000 is 1388 in hexadecimal (4096 + 768 + 128 + 8). Each piece is expected as a chunk of its
  // own, however many of them the writer gathers into one write.
  for (size_t i = 0; i < kPieces; ++i)
    chunks.append("1388\r\n").append(kSize, static_cast<char>('a' + i % 26)).append("\r\n");
  // The zero-sized chunk and the empty line after it end a chunked body that has no trailer.
  chunks.append("0\r\n\r\n");
  for (auto keeping : {LongPiecesBody::Keeping::reuse, LongPiecesBody::Keeping::hold}) {
    SCOPED_TRACE(keeping == LongPiecesBody::Keeping::reuse ? "one buffer" : "pieces held");
    ScriptedPeer peer(answering([](const std::string&) { return kNoContent; }));
    auto body = std::make_shared<LongPiecesBody>(keeping, kPieces, kSize);
    Outcome o = run({"POST", peer.url(), {}, body});
    EXPECT_FALSE(o.sendError) << *o.sendError;
    std::string got = peer.allReceived();
    // The first blank line ends the head. The four bytes of that mark are skipped below, so only
    // the chunked body is compared.
    size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // Comparing inside EXPECT_TRUE makes a mismatch print the short message rather than two texts
    // of over 150,000 bytes each.
    EXPECT_TRUE(got.substr(headEnd + 4) == chunks) << "the body went out changed";
  }
}

// ---------------------------------------------------------------------------------------
// Reading replies.

TEST_F(ClientTest, ReadsReplyBodiesByTheirFraming) {
  const std::string zipped = gzipOf("hello, decompressed world");
  const std::string large = largeBody();
  std::string badCrc = zipped;
  // A gzip stream ends in four bytes of CRC and four bytes of length, so the eighth byte from the
  // end is the first of the CRC. Flipping all its bits surely changes it, while the compressed
  // data and the length stay right and only the checksum can fail.
  badCrc[badCrc.size() - 8] = static_cast<char>(badCrc[badCrc.size() - 8] ^ 0xff);
  // Each case sets either `body` or `readError`. The checks below dereference `readError` whenever
  // `body` is unset, so a case with neither would read an empty optional.
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reply;
    bool closeAfter;                       // the peer closes once the reply is out
    std::optional<std::string> body;       // expected body, or
    std::optional<std::string> readError;  // the expected read failure
    size_t idleAfter;                      // connections kept by the pool afterwards
  };
  const std::vector<Case> cases = {
      {"content length", "GET", {}, lengthReply("hello"), false, "hello", {}, 1},
      {"status plays no part",
       "GET",
       {},
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       false,
       "oops",
       {},
       1},
      {"chunked with extension and trailer",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;x=1\r\ndefg\r\n"
       "0\r\nX-T: 1\r\n\r\n",
       false,
       "abcdefg",
       {},
       1},
      {"until close",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\n\r\nall of it\nand more",
       true,
       "all of it\nand more",
       {},
       0},
      {"HTTP/1.0 reply is not kept",
       "GET",
       {},
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false,
       "ok",
       {},
       0},
      {"Connection: close reply is not kept",
       "GET",
       {},
       lengthReply("ok", "Connection: close\r\n"),
       false,
       "ok",
       {},
       0},
      {"HEAD reply has no body whatever its length",
       "HEAD",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       false,
       "",
       {},
       1},
      {"204 has no body", "GET", {}, "HTTP/1.1 204 No Content\r\n\r\n", false, "", {}, 1},
      {"cut before the declared length",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       true,
       {},
       "unexpected EOF",
       0},
      // Most of a large body is read past the connection's buffer, straight where it is kept.
      {"large body of known length", "GET", {}, lengthReply(large), false, large, {}, 1},
      {"large body cut before its length",
       "GET",
       {},
       lengthReply(large).substr(0, 600000),
       true,
       {},
       "unexpected EOF",
       0},
      {"cut inside a chunk",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       true,
       {},
       "unexpected EOF",
       0},
      {"bad chunk size",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       false,
       {},
       "malformed chunked encoding",
       0},
      {"chunk data without its CRLF",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
       false,
       {},
       "malformed chunked encoding",
       0},
      {"gzip decompressed when the client asked for it",
       "GET",
       {},
       lengthReply(zipped, "Content-Encoding: gzip\r\n"),
       false,
       "hello, decompressed world",
       {},
       1},
      {"gzip in chunks decompressed",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             std::string s;
             // Cuts the stream into chunks of at most seven bytes. The ten-byte gzip header
             // therefore spans two chunks, and the decompressor has to carry its state from one
             // chunk to the next.
             for (size_t i = 0; i < zipped.size(); i += 7) {
               std::string piece = zipped.substr(i, 7);
               char size[8];
               // Chunk sizes are written in hexadecimal without a prefix. The last piece may be
               // shorter than seven bytes, so the size is taken from the piece itself.
               std::snprintf(size, sizeof size, "%zx", piece.size());
               s += std::string(size) + "\r\n" + piece + "\r\n";
             }
             return s + "0\r\n\r\n";
           }(),
       false,
       "hello, decompressed world",
       {},
       1},
      {"gzip passed through when the caller asked for it",
       "GET",
       {{"Accept-Encoding", "gzip"}},
       lengthReply(zipped, "Content-Encoding: gzip\r\n"),
       false,
       zipped,
       {},
       1},
      {"gzip passed through after a Range request",
       "GET",
       {{"Range", "bytes=0-"}},
       lengthReply(zipped, "Content-Encoding: gzip\r\n"),
       false,
       zipped,
       {},
       1},
      {"empty gzip reply is an empty body",
       "GET",
       {},
       lengthReply("", "Content-Encoding: gzip\r\n"),
       false,
       "",
       {},
       1},
      {"empty gzip reply in chunks is an empty body",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false,
       "",
       {},
       1},
      {"empty gzip reply ended by close is an empty body",
       "GET",
       {},
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
       true,
       "",
       {},
       0},
      {"101 is the final reply and its connection speaks HTTP no more",
       "GET",
       {},
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: other\r\n\r\n",
       false,
       "",
       {},
       0},
      {"not gzip at all",
       "GET",
       {},
       lengthReply("plain text", "Content-Encoding: gzip\r\n"),
       false,
       {},
       "gzip: invalid header",
       0},
      {"gzip with a wrong checksum",
       "GET",
       {},
       lengthReply(badCrc, "Content-Encoding: gzip\r\n"),
       false,
       {},
       "gzip: invalid checksum",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&c](PeerConn& conn) {
      if (conn.readRequest().empty()) return;
      conn.send(c.reply);
      // The close is part of the reply in these cases: it ends a body that has no declared length,
      // or cuts one short of the length or chunk it announced.
      if (c.closeAfter) {
        conn.close();
        return;
      }
      // Otherwise the connection stays open until the client closes it. A client that waited for a
      // close instead of going by the framing would get stuck here, and an idle count of zero can
      // then only come from the client's own decision.
      conn.waitForEof(ScriptedPeer::kReadLimit);
    });
    // Starts each case without the connections of the case before. The idle count below is a
    // total, and earlier peers' connections would be included in it.
    transport.reset();
    Outcome o = run({c.method, peer.url(), c.headers, nullptr});
    // Even a reply whose body is cut or corrupt must get past this point. The send is over once
    // the head has been read, and faults in the body belong to the read.
    ASSERT_FALSE(o.sendError) << *o.sendError;
    if (c.body) {
      EXPECT_FALSE(o.readError) << *o.readError;
      EXPECT_EQ(o.body, *c.body);
    } else {
      // With the placeholder text, a read that wrongly succeeds shows up as a plain mismatch
      // instead of a dereferenced empty optional.
      EXPECT_EQ(o.readError.value_or("<no read error>"), *c.readError);
    }
    EXPECT_EQ(pool().idleCount(), c.idleAfter);
  }
}

// Whatever the framing, and also when the body is empty, a reply the client decompressed
// no longer claims its coding or its compressed length.
TEST_F(ClientTest, DecompressedReplyLosesItsCodingFields) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"compressed body", lengthReply(gzipOf("abc"), "Content-Encoding: gzip\r\n")},
      {"empty body by length", lengthReply("", "Content-Encoding: gzip\r\n")},
      {"empty body in chunks",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    ScriptedPeer peer(answering([&](const std::string&) { return reply; }));
    Outcome o = run({"GET", peer.url(), {}, nullptr});
    ASSERT_FALSE(o.sendError) << *o.sendError;
    EXPECT_FALSE(o.readError) << *o.readError;
    // The name decides the expected body here, so renaming the first case without changing this
    // line would make its check look for an empty body.
    EXPECT_EQ(o.body, name == "compressed body" ? "abc" : "");
    EXPECT_FALSE(o.headers.has("Content-Encoding"));
    // The length field, where the peer sent one, counted compressed bytes. Left in place, it would
    // disagree with the decompressed body handed to the caller.
    EXPECT_FALSE(o.headers.has("Content-Length"));
  }
}

// ---------------------------------------------------------------------------------------
// Failure texts of send.

// A loopback port with nothing listening: bound, then closed again.
uint16_t closedPort() {
  ScriptedPeer p([](PeerConn&) {});
  uint16_t port = p.port();
  p.stop();
  return port;
}

// Compares the complete failure text. The URL holds a numeric address, so the address dialed is
// the same text as the host in the URL, with no name lookup in between.
TEST_F(ClientTest, RefusedConnectionNamesOperationUrlAndAddress) {
  const uint16_t port = closedPort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://" + host + "/api";
  struct Case {
    std::string method;
    // The method as the failure text spells it: the first letter is kept and the rest lowered. GET
    // becomes Get, MKcol becomes Mkcol, and a lone x stays x.
    std::string word;
    bool hasBody;
  };
  const std::vector<Case> cases = {
      {"GET", "Get", false},           {"POST", "Post", true},    {"DELETE", "Delete", false},
      {"PROPFIND", "Propfind", false}, {"MKcol", "Mkcol", false}, {"x", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto body =
        c.hasBody ? std::make_shared<PiecesBody>(std::vector<std::string>{"data"}) : nullptr;
    Outcome o = run({c.method, url, {}, body});
    EXPECT_EQ(o.sendError.value_or("<no send error>"),
              c.word + " \"" + url + "\": dial tcp " + host + ": connect: connection refused");
    // No byte of the body can have been sent when the connection was refused, yet the client has
    // taken the body over and still has to close it.
    if (body) {
      EXPECT_TRUE(body->closed()) << "an unreachable backend closes the body at once";
    }
  }
}

TEST_F(ClientTest, ConnectionResetNamesBothEndsOfTheConnection) {
  // Once reset, a socket no longer knows its peer: the text names the ends the connection had
  // when it was opened. The peer resets it as soon as the request's head (or the TLS hello,
  // or the first line of a large head) is in.
  struct Case {
    const char* name;
    bool https;
    bool largeHead;
    std::function<void(PeerConn&)> answer;  // before the reset
    bool readFails;                         // the reply body's read fails, not the send
    std::string text;                       // "{url}" for the URL, "{ends}" for "CLIENT->PEER"
  };
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome";
  const std::string reset = "read tcp {ends}: read: connection reset by peer";
  const std::vector<Case> cases = {
      {"before any reply", false, false, [](PeerConn&) {}, false, "Get \"{url}\": " + reset},
      {"while the body is awaited", false, false,
       [&](PeerConn& c) {
         c.send(partial);
         // Gives the client time to read the head and the first four body bytes, so that the reset
         // arrives while it is waiting for the other 96.
         std::this_thread::sleep_for(50ms);
       },
       true, reset},
      // The reset may come in before the client looks for more body: its first read after
      // the buffered bytes fails, and a later one finds only the end.
      {"right behind part of the body", false, false, [&](PeerConn& c) { c.send(partial); }, true,
       reset},
      {"during the TLS handshake", true, false, [](PeerConn&) {}, false,
       "Get \"{url}\": tls: handshake failed: " + reset},
      // A head larger than the socket's buffers: its write is under way when the reset comes.
      {"while the request head is written", false, true, [](PeerConn&) {}, false,
       "Get \"{url}\": write tcp {ends}: write: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    // Carries the client's address from the peer's script to the test. A promise takes its value
    // only once and a second `set_value` throws, so no more than one connection per case may get
    // that far.
    std::promise<std::string> client;
    ScriptedPeer peer([&](PeerConn& conn) {
      // A TLS hello begins with a handshake record's type and version.
      std::string_view awaited = c.https       ? std::string_view("\x16\x03", 2)
                                 : c.largeHead ? "\r\n"
                                               : "\r\n\r\n";
      // When the awaited bytes never come, the promise stays unset, and the readiness check after
      // the run reports that the peer saw no request.
      if (!conn.readUntil(awaited)) return;
      // Set before the reset on purpose: once the client has seen the failure, the value is surely
      // there, and the test can ask for it without waiting.
      client.set_value(conn.clientHostPort());
      c.answer(conn);
      conn.reset();
    });
    std::string url = (c.https ? "https://" : "http://") + peer.hostPort() + "/api";
    std::vector<std::pair<std::string, std::string>> fields;
    // A field value of 16 MiB (16 << 20 bytes). The peer waits only for the end of the request
    // line and then resets, leaving the client with most of the head still to write.
    if (c.largeHead) fields.emplace_back("X-Large", std::string(16 << 20, 'a'));
    Outcome o = run({"GET", url, fields, nullptr});
    ASSERT_TRUE(o.finished);
    auto ends = client.get_future();
    // Asking with a zero wait keeps a missing value from becoming a hang, as `get` would block on
    // a promise that nobody sets.
    ASSERT_EQ(ends.wait_for(0s), std::future_status::ready) << "the peer saw no request";
    const std::string endsText = ends.get() + "->" + peer.hostPort();
    const std::string want = replace(replace(c.text, "{url}", url), "{ends}", endsText);
    // The two kinds of failure differ in form: a failed read of the body gives the bare text,
    // while a failed send puts the operation and the URL in front of it.
    if (c.readFails) {
      EXPECT_FALSE(o.sendError) << *o.sendError;
      EXPECT_EQ(o.readError.value_or("<no read error>"), want);
    } else {
      EXPECT_EQ(o.sendError.value_or("<no send error>"), want);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The connection pool.

TEST_F(ClientTest, ReplyReadToTheEndLeavesItsConnectionForTheNext) {
  ScriptedPeer peer(answering([](const std::string&) { return lengthReply("x"); }));
  for (int i = 0; i < 2; ++i) {
    Outcome o = run({"GET", peer.url(), {}, nullptr});
    ASSERT_FALSE(o.sendError) << *o.sendError;
    EXPECT_EQ(o.body, "x");
  }
  // Two requests over one accepted connection show that the second one took the pooled connection
  // rather than opening its own.
  EXPECT_EQ(peer.accepted(), 1u);
  EXPECT_EQ(pool().idleCount(), 1u);
}

// A script that answers the first request of each connection with "x" only once `n`
// connections are open, so that none of them can serve another's request; then runs `after`.
// `self` is set by the test once the peer exists.
ScriptedPeer::Script answerOnceAllOpen(size_t n, ScriptedPeer* const& self,
                                       std::function<void(PeerConn&)> after) {
  // `self` is captured by reference because it is still null when the script is made: the peer is
  // built from this script and cannot be named before. The caller's variable must therefore
  // outlive the peer, which holds when it is declared first.
  return [n, &self, after](PeerConn& c) {
    while (!self) std::this_thread::sleep_for(1ms);
    // Holding back every answer until `n` connections are accepted forces concurrent requests onto
    // separate connections. An early answer could free a connection for a request that had not
    // started yet.
    self->waitForAccepted(n);
    if (c.readRequest().empty()) return;
    c.send(lengthReply("x"));
    after(c);
  };
}

TEST_F(ClientTest, KeepsAtMostTwoIdleConnectionsPerBackend) {
  // Counted by the peer's scripts while the test reads it, hence atomic.
  std::atomic<int> closedByClient{0};
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer(answerOnceAllOpen(3, self, [&](PeerConn& c) {
    if (c.waitForEof(ScriptedPeer::kReadLimit)) ++closedByClient;
  }));
  // Releases the scripts, which wait for this pointer. It has to be set before the requests start,
  // or none of them would be answered.
  self = &peer;
  auto outs = runAll({{"GET", peer.url(), {}, nullptr},
                      {"GET", peer.url(), {}, nullptr},
                      {"GET", peer.url(), {}, nullptr}});
  for (auto& o : outs) EXPECT_EQ(o.body, "x");
  EXPECT_EQ(peer.accepted(), 3u);
  // Two is the limit when `settings.maxIdlePerKey` is left alone. Three connections come back and
  // the one beyond the limit has to be closed.
  EXPECT_EQ(pool().idleCount(), 2u);
  EXPECT_TRUE(runUntil([&] { return closedByClient >= 1; }, 3000ms))
      << "the third connection must be closed on release";
  // The condition is never true, so this simply keeps the client running for another 100 ms. A
  // second connection closed by mistake would be counted in that time and fail the next check.
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(closedByClient, 1);
}

TEST_F(ClientTest, IdleConnectionIsClosedWhenItsTimeIsUp) {
  // Long enough for the check right after the reply to find the connection still pooled, and short
  // enough to run out well within the three seconds allowed below.
  settings.idleTimeout = 200ms;
  std::atomic<bool> closedByClient{false};
  ScriptedPeer peer([&](PeerConn& c) {
    if (c.readRequest().empty()) return;
    c.send(lengthReply("x"));
    closedByClient = c.waitForEof(ScriptedPeer::kReadLimit);
  });
  Outcome o = run({"GET", peer.url(), {}, nullptr});
  ASSERT_FALSE(o.sendError) << *o.sendError;
  EXPECT_EQ(pool().idleCount(), 1u);
  // Waiting through `runUntil` keeps the client's io_context running, which the pool needs to act
  // on its timeout. A plain sleep would let the time pass without giving it a chance to close
  // anything.
  EXPECT_TRUE(runUntil([&] { return closedByClient.load(); }, 3000ms))
      << "the pool must close the connection after its idle time";
  EXPECT_EQ(pool().idleCount(), 0u);
}

// The peer answers the first request and then closes that connection while it waits idle
// in the pool; later connections are served normally. Every request, whether it could be
// resent or not, notices the close before it writes, and goes out once, on a new connection.
TEST_F(ClientTest, RequestAfterAnIdleCloseGoesOutOnceOnANewConnection) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasBody;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", {}, false},
      {"HEAD", "HEAD", {}, false},
      {"POST with Idempotency-Key", "POST", {{"Idempotency-Key", "k1"}}, false},
      {"POST without body", "POST", {}, false},
      {"POST with a body stream", "POST", {}, true},
      {"GET with a body stream", "GET", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    ScriptedPeer peer([](PeerConn& conn) {
      std::string req = conn.readRequest();
      if (req.empty()) return;
      // A HEAD reply is sent without body bytes, since the client would not read them and they
      // would be left over on the connection.
      conn.send(lengthReply(req.starts_with("HEAD") ? "" : "x"));
      // Only the first connection is closed after its reply. Later ones stay open, so the second
      // request finds a peer that answers and keeps the connection.
      if (conn.index() == 0)
        conn.close();
      else
        conn.waitForEof(ScriptedPeer::kReadLimit);
    });
    Outcome first = run({"GET", peer.url(), {}, nullptr});
    ASSERT_FALSE(first.sendError) << *first.sendError;
    // The first script must have ended, and with it the connection, before the second request
    // starts. Otherwise that request could be written ahead of the close, and the test would
    // exercise a resend instead.
    ASSERT_TRUE(runUntil([&] { return peer.finished() >= 1; }, 3000ms));
    // The pool still counts the closed connection as idle, so the second request is offered a dead
    // connection and has to find that out before writing.
    ASSERT_EQ(pool().idleCount(), 1u);

    auto body =
        c.hasBody ? std::make_shared<PiecesBody>(std::vector<std::string>{"data"}) : nullptr;
    Outcome second = run({c.method, peer.url(), c.headers, body});
    EXPECT_FALSE(second.sendError) << *second.sendError;
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(peer.waitForAccepted(2, 1000ms));
    auto got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    // `received` has one entry per connection. The first may hold only the opening GET: a second
    // request there would mean that the client wrote before it noticed the close.
    EXPECT_EQ(splitRequests(got[0]).size(), 1u) << "nothing written to the dead connection";
    EXPECT_TRUE(got[1].starts_with(c.method + " /api HTTP/1.1\r\n")) << got[1];
    EXPECT_EQ(splitRequests(got[1]).size(), 1u);
    if (body) {
      EXPECT_TRUE(body->closed());
    }
  }
}

// A backend may speak on a connection while it waits idle: an unasked "408 Request Timeout"
// just before it closes, stray bytes, the start of a reply. The connection is then out of
// step, and no request may take those bytes for its reply: the next one goes out on a new
// connection, whatever its method.
TEST_F(ClientTest, IdleConnectionThatSpokeIsNotReused) {
  struct Case {
    const char* name;
    std::string unasked;
    bool closeAfter;
  };
  const std::vector<Case> cases = {
      {"408 before closing",
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"stray bytes", "junk", false},
      {"a reply cut off", "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"a whole reply nobody asked for", lengthReply("stray"), false},
  };
  for (const std::string method : {"GET", "POST"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + ": " + c.name);
      transport.reset();
      // A handshake between test and script: `released` tells the script that the connection is in
      // the pool, and `spoke` tells the test that the unasked bytes are out.
      std::atomic<bool> released{false}, spoke{false};
      ScriptedPeer peer([&](PeerConn& conn) {
        if (conn.readRequest().empty()) return;
        // Each connection after the first answers with "real", so the body alone tells which
        // connection served the second request.
        if (conn.index() > 0) {
          conn.send(lengthReply("real"));
          conn.waitForEof(ScriptedPeer::kReadLimit);
          return;
        }
        conn.send(lengthReply("first"));
        // Speak only once the connection waits in the pool, so that the bytes lie unread in
        // the socket rather than behind the reply in the client's buffer.
        auto deadline = std::chrono::steady_clock::now() + ScriptedPeer::kReadLimit;
        // The deadline lets the script end even when the test has failed earlier and never sets
        // `released`.
        while (!released && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        conn.send(c.unasked);
        if (c.closeAfter) conn.close();
        std::this_thread::sleep_for(20ms);  // the bytes reach the client's socket
        spoke = true;
        // Only a client that wrongly reuses the connection gets a request this far. The request is
        // then recorded under the first connection, where the count at the end of the case finds
        // it.
        if (!conn.readRequest().empty()) conn.send(lengthReply("on the connection that spoke"));
        conn.waitForEof(ScriptedPeer::kReadLimit);
      });
      Outcome first = run({"GET", peer.url(), {}, nullptr});
      ASSERT_EQ(first.body, "first");
      ASSERT_EQ(pool().idleCount(), 1u);
      // Set only after the idle count has shown the connection in the pool. Bytes sent earlier
      // could arrive together with the first reply and be read along with it.
      released = true;
      ASSERT_TRUE(runUntil([&] { return spoke.load(); }, 3000ms));

      Outcome second = run({method, peer.url(), {}, nullptr});
      EXPECT_FALSE(second.sendError) << *second.sendError;
      EXPECT_EQ(second.status, 200);
      EXPECT_EQ(second.body, "real");
      auto got = peer.received();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(splitRequests(got[0]).size(), 1u) << "written on the connection that spoke";
    }
  }
}

// A request that failed on a reused connection goes out once more, and no more than once,
// even when the next reused connection fails the same way.
TEST_F(ClientTest, RequestIsResentAtMostOnce) {
  // The default keeps two idle connections per backend. Three are needed here, so that one is
  // still idle after the request and its single resend have used up two.
  settings.maxIdlePerKey = 4;
  // Three connections are open before any answer, so that all three are kept. The next
  // request on each gets no answer: the backend closes instead.
  ScriptedPeer* self = nullptr;
  // The close comes after the request has been read, unlike a close during the idle time. The
  // client cannot notice it before writing and learns of it only when the reply fails to come.
  ScriptedPeer peer(answerOnceAllOpen(3, self, [](PeerConn& c) {
    if (!c.readRequest().empty()) c.close();
  }));
  self = &peer;
  auto outs = runAll({{"GET", peer.url(), {}, nullptr},
                      {"GET", peer.url(), {}, nullptr},
                      {"GET", peer.url(), {}, nullptr}});
  for (auto& o : outs) ASSERT_EQ(o.body, "x");
  ASSERT_EQ(pool().idleCount(), 3u);

  Outcome o = run({"GET", peer.url(), {}, nullptr});
  // Expected course: the request goes out on one idle connection and meets EOF, is resent on a
  // second and meets EOF again, and that failure is returned with the third connection still
  // unused. A new connection would have answered "x", so EOF also shows that the resend took a
  // pooled one.
  EXPECT_EQ(o.sendError.value_or("<no send error>"), "Get \"" + peer.url() + "\": EOF");
  size_t requests = 0;
  for (const auto& bytes : peer.received()) requests += splitRequests(bytes).size();
  EXPECT_EQ(requests, 3u + 2u) << "three first requests, then the request and one resend";
}

// ---------------------------------------------------------------------------------------
// Redirects.

TEST_F(ClientTest, RedirectMethodAndBodyByStatus) {
  // The table shows two groups of statuses. After 301, 302 and 303 the POST and PUT requests go on
  // as GET without their body, while HEAD stays HEAD. 307 and 308 keep the method, but with a body
  // stream the redirect reply itself is returned as the result.
  struct Case {
    const char* name;
    std::string method;
    bool hasBody;
    int status;
    bool location;
    std::string followedAs;  // request line prefix of the second request; empty: not followed
    std::string framing;     // framing line expected in the second request, or empty
  };
  const std::vector<Case> cases = {
      {"302 after POST with body: GET", "POST", true, 302, true, "GET /next ", ""},
      {"301 after POST with body: GET", "POST", true, 301, true, "GET /next ", ""},
      {"303 after PUT without body: GET", "PUT", false, 303, true, "GET /next ", ""},
      {"302 after HEAD: HEAD stays", "HEAD", false, 302, true, "HEAD /next ", ""},
      {"307 after POST with body: final", "POST", true, 307, true, "", ""},
      {"308 after POST with body: final", "POST", true, 308, true, "", ""},
      {"307 after POST without body: POST again", "POST", false, 307, true, "POST /next ",
       "Content-Length: 0"},
      {"308 after DELETE without body: DELETE again", "DELETE", false, 308, true, "DELETE /next ",
       ""},
      {"300 is final", "GET", false, 300, true, "", ""},
      {"302 without Location is final", "GET", false, 302, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    ScriptedPeer peer(answering([&c](const std::string& req) {
      const bool head = c.method == "HEAD";
      // Anything but the original method on /api is taken for the followed request. A client that
      // wrongly repeated the first request would be redirected again rather than receive the final
      // reply.
      if (!req.starts_with(c.method + " /api ")) return lengthReply(head ? "" : "final");
      // The length of 5 matches "moved". After HEAD the field stays but the bytes are left out, as
      // a HEAD reply has no body; sent anyway, they would be taken for the start of the next
      // reply.
      return "HTTP/1.1 " + std::to_string(c.status) + " Moved\r\n" +
             (c.location ? "Location: /next\r\n" : "") + "Content-Length: 5\r\n\r\n" +
             (head ? "" : "moved");
    }));
    auto body =
        c.hasBody ? std::make_shared<PiecesBody>(std::vector<std::string>{"payload"}) : nullptr;
    // The extra field shows whether ordinary headers are carried over to the followed request.
    Outcome o = run({c.method, peer.url(), {{"X-Keep", "1"}}, body});
    ASSERT_FALSE(o.sendError) << *o.sendError;
    auto reqs = splitRequests(peer.allReceived());
    EXPECT_EQ(peer.accepted(), 1u) << "the redirect body is drained and the connection reused";
    if (c.followedAs.empty()) {
      EXPECT_EQ(o.status, c.status);
      // When the redirect is not followed, its body must still be there for the caller, undrained
      // by the client.
      EXPECT_EQ(o.body, c.method == "HEAD" ? "" : "moved");
      EXPECT_EQ(reqs.size(), 1u);
    } else {
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body, c.method == "HEAD" ? "" : "final");
      ASSERT_EQ(reqs.size(), 2u);
      const std::string& next = reqs[1];
      EXPECT_TRUE(next.starts_with(c.followedAs)) << next;
      EXPECT_TRUE(hasLine(next, "X-Keep: 1")) << next;
      EXPECT_TRUE(hasLine(next, "Referer: " + peer.url())) << next;
      EXPECT_FALSE(hasField(next, "Transfer-Encoding")) << next;
      // A repeated POST without a body still announces its zero length, whereas GET, HEAD and
      // DELETE carry no length at all. A length left over from the first request would show here.
      if (c.framing.empty())
        EXPECT_FALSE(hasField(next, "Content-Length")) << next;
      else
        EXPECT_TRUE(hasLine(next, c.framing)) << next;
      EXPECT_TRUE(next.ends_with("\r\n\r\n")) << "no body on a redirected request: " << next;
    }
    if (body) {
      EXPECT_TRUE(body->closed());
    }
  }
}

TEST_F(ClientTest, FollowedPostMatchesTheWireExactly) {
  ScriptedPeer peer(answering([](const std::string& req) {
    // The method is enough to tell the hops apart, because a POST answered with 302 comes back as
    // GET.
    return req.starts_with("POST") ? movedTo("/next?q=1") : lengthReply("done");
  }));
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"abc"});
  Outcome o = run({"POST", peer.url(), {{"Content-Type", "text/plain"}}, body});
  ASSERT_FALSE(o.sendError) << *o.sendError;
  EXPECT_EQ(o.body, "done");
  // Both requests are compared as one stream. The second has lost the chunked framing and the body
  // but keeps Content-Type, gains a Referer with the first URL, and has its fields sorted by name
  // like any other request.
  EXPECT_EQ(peer.allReceived(),
            expand("POST /api HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
                   "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n"
                   "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                   "GET /next?q=1 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanout/1.1\r\n"
                   "Content-Type: text/plain\r\nReferer: {url}\r\nAccept-Encoding: gzip\r\n\r\n",
                   peer));
}

TEST_F(ClientTest, CredentialsStopAtTheFirstHopToAnotherHost) {
  // a as 127.0.0.1 -> b (127.0.0.1 on another port: the same host) -> a as localhost
  // (another host) -> a as 127.0.0.1 again: only the first two hops carry credentials.
  std::string aPort, bPort;  // set before the first request
  ScriptedPeer a(answering([&](const std::string& req) {
    // Follows the path: /api on `a` leads to /b on `b`, which leads to /c on `a` under the name
    // localhost, and from there to /d on `a`, where the chain ends.
    if (req.starts_with("GET /api ")) return movedTo("http://127.0.0.1:" + bPort + "/b");
    if (req.starts_with("GET /c ")) return movedTo("http://127.0.0.1:" + aPort + "/d");
    return lengthReply("end");
  }));
  ScriptedPeer b(
      answering([&](const std::string&) { return movedTo("http://localhost:" + aPort + "/c"); }));
  aPort = std::to_string(a.port());
  bPort = std::to_string(b.port());

  Outcome o = run({"GET",
                   a.url(),
                   {{"Authorization", "Bearer secret"},
                    {"Cookie", "s=1"},
                    {"Www-Authenticate", "x"},
                    {"X-Other", "kept"}},
                   nullptr});
  ASSERT_FALSE(o.sendError) << *o.sendError;
  EXPECT_EQ(o.body, "end");
  // Requests are looked up by their request line, since they are spread over two peers and neither
  // one sees the order of the whole chain. Four different lines also prove that no hop was
  // repeated.
  std::map<std::string, std::string> byPath;
  for (auto* p : {&a, &b})
    for (auto& r : splitRequests(p->allReceived())) byPath[requestLine(r)] = r;
  ASSERT_EQ(byPath.size(), 4u);
  struct Hop {
    std::string line;
    std::string host;
    // Authorization, Cookie and Www-Authenticate are kept or dropped together. The last hop is
    // back on the starting host and still carries none of them: what has been dropped does not
    // return.
    bool credentials;
  };
  const std::vector<Hop> hops = {
      {"GET /api HTTP/1.1", "127.0.0.1:" + aPort, true},
      {"GET /b HTTP/1.1", "127.0.0.1:" + bPort, true},
      {"GET /c HTTP/1.1", "localhost:" + aPort, false},
      {"GET /d HTTP/1.1", "127.0.0.1:" + aPort, false},
  };
  for (const auto& h : hops) {
    SCOPED_TRACE(h.line);
    const std::string& r = byPath[h.line];
    EXPECT_TRUE(hasLine(r, "Host: " + h.host)) << r;
    EXPECT_TRUE(hasLine(r, "X-Other: kept")) << r;
    // Comparing presence with the flag checks both directions: the fields must be there on the
    // first two hops and gone on the last two.
    EXPECT_EQ(hasLine(r, "Authorization: Bearer secret"), h.credentials) << r;
    EXPECT_EQ(hasLine(r, "Cookie: s=1"), h.credentials) << r;
    EXPECT_EQ(hasLine(r, "Www-Authenticate: x"), h.credentials) << r;
  }
}

// A redirect's host is kept as written: the next hop's Host line and a failure text carry
// it, while the pool, the credentials rule and the name lookup take it without regard to
// letter case, so the hop shares the connection of the lower-case spelling.
TEST_F(ClientTest, RedirectToAMixedCaseHostKeepsItsSpelling) {
  const std::string closed = std::to_string(closedPort());
  struct Case {
    std::string location;  // "{port}" for the peer's port
    std::string host;      // the Host line of the second hop; empty: it fails
    std::string failure;   // the failure's beginning, "{port}" as above
  };
  const std::vector<Case> cases = {
      {"http://LocalHost:{port}/next", "LocalHost:{port}", ""},
      {"//LOCALHOST:{port}/next", "LOCALHOST:{port}", ""},
      {"http://LocalHost:" + closed + "/P", "",
       "Get \"http://LocalHost:" + closed + "/P\": dial tcp "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    transport.reset();
    std::string port;  // set before the first request
    ScriptedPeer peer(answering([&](const std::string& req) {
      // The placeholder is filled in when the request arrives. By then the port has been set,
      // which was not yet possible when the script was built.
      if (req.starts_with("GET /api ")) return movedTo(replace(c.location, "{port}", port));
      return lengthReply("end");
    }));
    port = std::to_string(peer.port());
    Outcome o = run({"GET",
                     "http://localhost:" + port + "/api",
                     {{"Authorization", "Bearer secret"}},
                     nullptr});
    // An empty host marks the case whose second hop is refused. Only the two ends of its text are
    // compared, because the address between them depends on what the name localhost resolves to.
    if (c.host.empty()) {
      std::string text = o.sendError.value_or("<no send error>");
      EXPECT_TRUE(text.starts_with(replace(c.failure, "{port}", port))) << text;
      EXPECT_TRUE(text.ends_with(":" + closed + ": connect: connection refused")) << text;
      continue;
    }
    ASSERT_FALSE(o.sendError) << *o.sendError;
    EXPECT_EQ(o.body, "end");
    auto reqs = splitRequests(peer.allReceived());
    ASSERT_EQ(reqs.size(), 2u);
    // The Host line must show the spelling from the Location, while the credentials checked next
    // must survive, as the two names differ only in letter case.
    EXPECT_TRUE(hasLine(reqs[1], "Host: " + replace(c.host, "{port}", port))) << reqs[1];
    EXPECT_TRUE(hasLine(reqs[1], "Authorization: Bearer secret")) << "the same host: " << reqs[1];
    EXPECT_EQ(peer.accepted(), 1u) << "the hop did not share the pooled connection";
  }
}

// The peer redirects every request back to /api, and the client has to give up by itself. The text
// names the Location as the peer wrote it, "/api", not the full URL.
TEST_F(ClientTest, RedirectLoopStopsAfterTenRequests) {
  struct Case {
    std::string method;
    bool hasBody;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", false, "Get \"/api\": stopped after 10 redirects"},
      // A POST turned into GET on the first hop still fails as a Post.
      {"POST", true, "Post \"/api\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    transport.reset();
    ScriptedPeer peer(answering([](const std::string&) {
      return std::string("HTTP/1.1 302 Found\r\nLocation: /api\r\nContent-Length: 5\r\n\r\nmoved");
    }));
    auto body = c.hasBody ? std::make_shared<PiecesBody>(std::vector<std::string>{"p"}) : nullptr;
    Outcome o = run({c.method, peer.url(), {}, body});
    EXPECT_EQ(o.sendError.value_or("<no send error>"), c.expected);
    // The ten are the first request and nine followed redirects. The reply to the tenth request is
    // the one that is no longer followed.
    EXPECT_EQ(splitRequests(peer.allReceived()).size(), 10u);
    EXPECT_EQ(peer.accepted(), 1u);
    // The last redirect reply was drained too, so its connection waits for reuse.
    EXPECT_EQ(pool().idleCount(), 1u);
  }
}

TEST_F(ClientTest, UnparsableLocationFailsTheSend) {
  // "%zz" is not a valid escape, as z is no hexadecimal digit. The failure has to name both the
  // request's URL and the Location it could not parse.
  ScriptedPeer peer(answering([](const std::string&) { return movedTo("/a%zz"); }));
  Outcome o = run({"GET", peer.url(), {}, nullptr});
  EXPECT_EQ(o.sendError.value_or("<no send error>"),
            "Get \"" + peer.url() +
                "\": failed to parse Location header \"/a%zz\": parse \"/a%zz\": invalid URL "
                "escape \"%zz\"");
  EXPECT_EQ(peer.accepted(), 1u);
}

TEST_F(ClientTest, FailureOnALaterHopNamesThatHopsUrl) {
  // The port is closed again before the peer starts, so the first hop succeeds and the second one
  // is refused.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort()) + "/gone";
  ScriptedPeer peer(answering([&](const std::string&) { return movedTo(dead, 303); }));
  auto body = std::make_shared<PiecesBody>(std::vector<std::string>{"p"});
  Outcome o = run({"POST", peer.url(), {}, body});
  EXPECT_EQ(o.sendError.value_or("<no send error>"), "Post \"" + dead + "\": dial tcp " +
                                                         dead.substr(7, dead.size() - 12) +
                                                         ": connect: connection refused");
}

// ---------------------------------------------------------------------------------------
// Backends that misbehave: each exchange ends in exactly one failure, in time.

TEST_F(ClientTest, MisbehavingBackendEndsInOneFailure) {
  constexpr size_t kHeaderLimit = 1024;
  // Small enough for a short reply to exceed it, and the figure appears in the expected failure
  // text, so the two must change together.
  clientSettings.maxResponseHeaderBytes = kHeaderLimit;
  // Where the failure has to show: `send` while the client is still reading the head, `read` once
  // the head was accepted, `none` when the exchange succeeds.
  enum class Stage { send, read, none };
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> answer;  // runs after the request was read
    Stage fails;
    std::string text;  // the exact failure text, "{url}" for the URL; empty: any text
  };
  // The field value alone is four times the limit. The blank line that would end the head is
  // missing here; one case adds it, and the other leaves the head open for good.
  const std::string bigHead =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4 * kHeaderLimit, 'a') + "\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {"closed before any reply", [](PeerConn& c) { c.close(); }, Stage::send,
       "Get \"{url}\": EOF"},
      {"reset before any reply", [](PeerConn& c) { c.reset(); }, Stage::send, ""},
      {"garbage instead of a status line", [](PeerConn& c) { c.send("garbage\r\n\r\n"); },
       Stage::send, ""},
      {"status code not a number",
       [](PeerConn& c) { c.send("HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"); }, Stage::send,
       ""},
      {"head cut off",
       [](PeerConn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Le");
         c.close();
       },
       Stage::send, "Get \"{url}\": unexpected EOF"},
      {"header over the limit", [&](PeerConn& c) { c.send(bigHead + "\r\nbody"); }, Stage::send,
       "Get \"{url}\": server response headers exceeded 1024 bytes"},
      {"header over the limit that never ends",
       [&](PeerConn& c) {
         c.send(bigHead);
         // The peer goes silent in the middle of the head. The client must fail as soon as the
         // limit is passed, not when the head ends, because here it never does.
         c.stall(ScriptedPeer::kReadLimit);
       },
       Stage::send, "Get \"{url}\": server response headers exceeded 1024 bytes"},
      {"bad Content-Length",
       [](PeerConn& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"); }, Stage::send,
       "Get \"{url}\": bad Content-Length \"1x\""},
      {"five interim replies are skipped",
       [&](PeerConn& c) { c.send(repeat(interim, 5) + lengthReply("ok")); }, Stage::none, ""},
      {"a sixth interim reply fails",
       [&](PeerConn& c) { c.send(repeat(interim, 6) + lengthReply("ok")); }, Stage::send, ""},
      {"body cut off",
       [](PeerConn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
         c.close();
       },
       Stage::read, "unexpected EOF"},
      {"reset mid-body",
       [](PeerConn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
         // The pause lets the head reach the client before the reset. Without it the reset could
         // overtake the reply, and the send would fail instead of the read.
         std::this_thread::sleep_for(50ms);
         c.reset();
       },
       Stage::read, ""},
      {"reset mid-chunk",
       [](PeerConn& c) {
         // The chunk size is hexadecimal, so "10" announces 16 bytes, of which only four arrive
         // before the reset.
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nsome");
         std::this_thread::sleep_for(50ms);
         c.reset();
       },
       Stage::read, ""},
      {"bad chunking after good chunks",
       [](PeerConn& c) {
         // The first chunk is sound and the second size, "-1", is not a hexadecimal number. The
         // two good bytes must not be handed out: a failed read is expected to leave the body
         // empty.
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n-1\r\n");
       },
       Stage::read, "malformed chunked encoding"},
      {"corrupt deflate data",
       [](PeerConn& c) {
         std::string z = gzipOf(std::string(200, 'z'));
         // Leaves the ten bytes of gzip header and the eight of the trailer alone and overwrites
         // all that lies between. A deflate block that starts with 0xff has a reserved block type,
         // so decompression fails on the data itself and never gets as far as the checksum.
         for (size_t i = 10; i < z.size() - 8; ++i) z[i] = '\xff';
         c.send(lengthReply(z, "Content-Encoding: gzip\r\n"));
       },
       Stage::read, ""},
      {"gzip cut off",
       [](PeerConn& c) {
         std::string z = gzipOf("some text that is long enough");
         // Drops the length field at the end of the trailer. The Content-Length is that of the
         // shortened stream, so the HTTP framing is complete and the early end can only be noticed
         // by the decompressor.
         c.send(lengthReply(z.substr(0, z.size() - 4), "Content-Encoding: gzip\r\n"));
       },
       Stage::read, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.reset();
    ScriptedPeer peer([&c](PeerConn& conn) {
      if (conn.readRequest().empty()) return;
      c.answer(conn);
      conn.waitForEof(ScriptedPeer::kReadLimit);
    });
    Outcome o = run({"GET", peer.url(), {}, nullptr});
    ASSERT_TRUE(o.finished);
    const std::string want = expand(c.text, peer);
    switch (c.fails) {
      case Stage::send:
        ASSERT_TRUE(o.sendError) << "the send must fail";
        // An empty text leaves the wording open. The check after it still demands the operation
        // and the URL in front of every failed send.
        if (!want.empty()) {
          EXPECT_EQ(*o.sendError, want);
        }
        EXPECT_TRUE(o.sendError->starts_with("Get \"" + peer.url() + "\": ")) << *o.sendError;
        break;
      case Stage::read:
        ASSERT_FALSE(o.sendError) << *o.sendError;
        ASSERT_TRUE(o.readError) << "the read must fail";
        if (!want.empty()) {
          EXPECT_EQ(*o.readError, want);
        }
        // The peer may have sent good bytes before the fault, as in the cut and reset cases, but
        // the outcome must not present them as a body.
        EXPECT_TRUE(o.body.empty());
        break;
      case Stage::none:
        EXPECT_FALSE(o.sendError) << *o.sendError;
        EXPECT_FALSE(o.readError) << *o.readError;
        EXPECT_EQ(o.body, "ok");
        break;
    }
    if (c.fails != Stage::none) {
      EXPECT_EQ(pool().idleCount(), 0u) << "a failed connection is never kept";
    }
  }
}

}  // namespace

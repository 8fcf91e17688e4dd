// The byte level of one caller connection: the socket, the read buffer that the head
// parser, the body readers and pipelined requests share, and sending.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "http/read_buffer.h"

namespace http {

class ConnIo {
 public:
  explicit ConnIo(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Received bytes not consumed yet.
  std::string_view buffered() const { return buf_.data(); }
  void consume(size_t n) { buf_.consume(n); }
  // Gives back what the buffer grew by for a large head, once that head is consumed.
  void shrinkBuffer() { buf_.shrinkToInitial(); }
  // Gives the buffer's memory back while the connection waits for its next request.
  void releaseBuffer() { buf_.releaseIfEmpty(); }

  // Reads what the socket has (at least one byte) and appends it to the buffered bytes,
  // keeping at most `limit` buffered. Returns the number of bytes read; 0 means the peer
  // closed its side or the read failed (see readFailed()).
  boost::asio::awaitable<size_t> fill(size_t limit = kReadChunk);
  // The same without waiting: appends what the socket holds already, if anything.
  size_t fillNow(size_t limit = kReadChunk);

  // Sends all of `data`; after the first failure every later send fails at once.
  boost::asio::awaitable<bool> send(std::string_view data);
  bool sendFailed() const { return sendFailed_; }
  bool readFailed() const { return readFailed_; }

  // Shuts down the sending direction, waits, then closes: lets the caller read our reply
  // before its unread bytes would make the kernel reset the connection.
  boost::asio::awaitable<void> lingeringClose();
  void close();

  static constexpr size_t kReadChunk = 16 * 1024;

 private:
  boost::asio::ip::tcp::socket socket_;
  ReadBuffer buf_;
  bool sendFailed_ = false;
  bool readFailed_ = false;
};

}  // namespace http

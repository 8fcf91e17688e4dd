// The body of a reply, read off the backend connection by its framing (and decoded from gzip
// when the client asked for it). Read to its end, it gives the connection back to the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/body.h"
#include "http/client/backend_conn.h"
#include "http/client/gzip_decoder.h"
#include "http/client/transport.h"
#include "http/conn/body_reader.h"
#include "http/message/reply_framing.h"
#include "runtime/block_stock.h"
#include "runtime/task.h"

namespace http {

// Made and freed once per reply: its storage comes from the thread's stock.
class ConnBody final : public Body, public runtime::Recycled<ConnBody> {
 public:
  ConnBody(std::unique_ptr<BackendConn> conn, Transport& transport, const ReplyFraming& framing);
  ~ConnBody() override { close(); }

  // The declared length, or -1.
  int64_t declaredLength() const {
    return reader_.framing() == BodyFraming::length ? static_cast<int64_t>(reader_.remaining())
                                                    : -1;
  }

  int64_t sizeHint() const override { return gzip_ ? -1 : declaredLength(); }
  runtime::Task<Result<std::string_view>> read() override;
  std::optional<Result<std::string_view>> readNow() override;
  std::optional<runtime::Task<Result<size_t>>> readInto(std::span<char> room) override;
  void close() override;

 private:
  runtime::Task<Result<std::string_view>> rawRead();
  runtime::Task<Result<size_t>> readDirect(std::span<char> into);
  // What a raw read hands out once the reader gave `piece`: the failure kept, the last piece
  // copied out of the connection's buffer and the connection given back.
  Result<std::string_view> took(Result<std::string_view> piece);
  void rawEnd();
  void giveBack();
  void fail();

  std::unique_ptr<BackendConn> conn_;
  Transport& transport_;
  BodyReader reader_;
  bool keepAlive_;
  std::optional<GunzipPieces> gzip_;
  std::string failure_;
  bool ended_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool gzipDone_ = false;
};

}  // namespace http

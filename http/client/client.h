// The HTTP/1.1 client: writes a request to a backend through the shared connection pool,
// reads the reply head, follows redirects, and hands out the reply body as a stream.
#pragma once

#include <memory>
#include <string>

#include "http/body.h"
#include "http/client/client_response.h"
#include "http/client/client_settings.h"
#include "http/client/transport.h"
#include "http/config/proxy_config.h"
#include "http/error.h"
#include "http/message/headers.h"
#include "http/message/request_head.h"
#include "http/message/url.h"
#include "runtime/task.h"

namespace http {

struct ClientRequest {
  std::string method;
  Url url;
  HeaderMap headers;
  // What the heads need of `headers`, made from them once where several requests carry the
  // same fields (the forwards of one fan-out); nullptr: send() makes it.
  std::shared_ptr<const OutgoingFields> fields;
  // The body stream, or nullptr for no body. The client closes it when done with it.
  std::shared_ptr<Body> body;
};

class Client {
 public:
  explicit Client(Transport& transport = Transport::shared(),
                  const ClientSettings& settings = ClientSettings::defaults())
      : transport_(transport), settings_(settings) {}
  // A client with its own proxy settings (tests); others use the process's, read from the
  // environment at the first send.
  Client(Transport& transport, const ProxyConfig& proxies,
         const ClientSettings& settings = ClientSettings::defaults())
      : transport_(transport), settings_(settings), proxies_(&proxies) {}

  // Builds a request from a method, a URL text and a body; fails for a method that is not a
  // token or a URL that does not parse.
  static Result<ClientRequest> newRequest(std::string_view method, std::string_view url,
                                          std::shared_ptr<Body> body);
  // The same from a URL parsed already.
  static Result<ClientRequest> newRequest(std::string_view method, const Url& url,
                                          std::shared_ptr<Body> body);

  // Sends the request and returns the final reply, following redirects. The failure text
  // reads `Op "URL": cause`.
  runtime::Task<Result<ClientResponse>> send(ClientRequest req);

 private:
  const ProxyConfig& proxies();

  Transport& transport_;
  const ClientSettings& settings_;  // outlives the client
  const ProxyConfig* proxies_ = nullptr;
};

// Reads a body to its end under the process's reply budget, then closes it; the bytes in one
// string.
runtime::Task<Result<std::string>> readAll(Body& body);

}  // namespace http

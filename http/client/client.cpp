#include "http/client/client.h"

#include <algorithm>
#include <optional>

#include "http/client/held_body.h"
#include "http/client/redirect.h"
#include "http/client/round_trip.h"
#include "http/client/route.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;

namespace {

// The operation word of failure texts: "Get", "Post", ...
std::string operationWord(std::string_view method) {
  return std::string(method.substr(0, 1)) +
         toLower(method.substr(std::min<size_t>(1, method.size())));
}

// `Op "URL": cause`, Op the operation word of the request's own method.
Error requestFailure(std::string_view method, std::string_view url, std::string_view cause) {
  return makeError(operationWord(method) + " " + quote(url) + ": " + std::string(cause));
}

}  // namespace

const ProxyConfig& Client::proxies() {
  if (!proxies_) proxies_ = &processProxyConfig();
  return *proxies_;
}

Result<ClientRequest> Client::newRequest(std::string_view method, std::string_view url,
                                         std::shared_ptr<Body> body) {
  auto u = parseUrl(url);
  if (!u) return makeError(urlErrorText(url, u.error));
  return newRequest(method, *u, std::move(body));
}

Result<ClientRequest> Client::newRequest(std::string_view method, const Url& url,
                                         std::shared_ptr<Body> body) {
  if (method.empty() || !isToken(method)) return makeError("invalid method " + quote(method));
  // Made in its place: a request is moved often enough on its way.
  return Result<ClientRequest>(boost::system::in_place_value, std::string(method), url, HeaderMap(),
                               nullptr, std::move(body));
}

runtime::Task<Result<ClientResponse>> Client::send(ClientRequest req) {
  // The method as the caller gave it: failures are named after it, whatever a redirect made of
  // the hop's method. Its operation word is made only for a failure.
  const std::string& method = req.method;
  // Every hop writes the request's own fields as they were at the first send (this copy of
  // them, which nothing changes), less what the redirect rules take away.
  const HeaderMap& original = req.headers;
  // What every hop's head needs of them, looked up once: given, or made here.
  std::optional<OutgoingFields> own;
  const OutgoingFields& fields = req.fields ? *req.fields : own.emplace(original);
  const bool acceptGzip = !fields.callerCoding();
  const bool hadBody = req.body != nullptr;
  Hop hop;
  hop.method = method;
  hop.url = std::move(req.url);
  hop.headers = &original;
  hop.fields = &fields;
  hop.body = std::move(req.body);
  for (int sent = 1;; ++sent) {
    hop.acceptGzip = acceptGzip && hop.method != "HEAD";
    auto route = routeFor(proxies(), hop.url);
    if (!route) {
      if (hop.body) hop.body->close();
      co_return requestFailure(method, hop.url.redacted(), route.error().text);
    }
    auto resp = co_await roundTrip(transport_, settings_, *route, hop);
    if (!resp) co_return requestFailure(method, hop.url.redacted(), resp.error().text);
    auto next = redirectTarget(*resp, hop.url, hadBody);
    if (!next) {
      resp->body->close();
      co_return requestFailure(method, hop.url.redacted(), next.error().text);
    }
    if (!*next) co_return std::move(*resp);
    if (sent >= kMaxRequests) {
      std::string location(resp->headers.first("Location"));
      co_await drainRedirectBody(*resp);
      co_return requestFailure(method, location, redirectLimitText());
    }
    co_await drainRedirectBody(*resp);
    hop = nextHop(std::move(hop), std::move(**next), resp->status);
  }
}

runtime::Task<Result<std::string>> readAll(Body& body) {
  HeldBody held(ReplyBudget::process());
  auto read = co_await readBody(body, held);
  if (!read) co_return read.error();
  co_return held.str();
}

}  // namespace http

#include "http/client/redirect.h"

#include "http/client/conn_body.h"
#include "http/message/text.h"

namespace http {

namespace asio = boost::asio;

namespace {

constexpr size_t kRedirectDrainLimit = 2048;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials may follow a hop from `from` to `to`: the same host or a subdomain.
bool sameOrSubdomain(const Url& from, const Url& to) {
  std::string a = from.hostKey(), b = to.hostKey();
  if (a == b) return true;
  if (a.find_first_of(":%") != std::string::npos || b.find_first_of(":%") != std::string::npos)
    return false;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// The Referer of a hop that leaves `from`: the URL without credentials and fragment; none
// when the hop goes from https to http.
std::string refererFrom(const Url& from, const Url& to) {
  if (from.scheme == "https" && to.scheme == "http") return {};
  Url r = from;
  r.hasUser = r.hasPassword = false;
  r.user.clear();
  r.password.clear();
  r.fragment.clear();
  return r.toString();
}

}  // namespace

Result<std::optional<Url>> redirectTarget(const ClientResponse& resp, const Url& from,
                                          bool hadBody) {
  // Most replies are no redirect: their fields are not looked at.
  if (!isRedirect(resp.status)) return std::optional<Url>();
  std::string_view location = resp.headers.first("Location");
  if (location.empty()) return std::optional<Url>();
  if ((resp.status == 307 || resp.status == 308) && hadBody) return std::optional<Url>();
  auto ref = parseUrl(location);
  if (!ref)
    return makeError("failed to parse Location header " + quote(location) + ": " +
                     urlErrorText(location, ref.error));
  return std::optional<Url>(resolveReference(from, *ref));
}

std::string redirectLimitText() {
  return "stopped after " + std::to_string(kMaxRequests) + " redirects";
}

Hop nextHop(Hop from, Url next, int status) {
  if ((status == 301 || status == 302 || status == 303) && from.method != "GET" &&
      from.method != "HEAD")
    from.method = "GET";
  from.body = nullptr;
  // Credentials stay only while every hop keeps to the same host or its subdomains.
  from.dropCredentials = from.dropCredentials || !sameOrSubdomain(from.url, next);
  from.referer = from.fields->referer() ? std::string() : refererFrom(from.url, next);
  from.url = std::move(next);
  return from;
}

runtime::Task<void> drainRedirectBody(ClientResponse& r) {
  // Only an HTTP/1 connection is worth a drain: it carries the next request once the body is
  // read to its end. Over HTTP/2 the close ends the stream alone.
  auto* body = dynamic_cast<ConnBody*>(r.body.get());
  if (!body) {
    r.body->close();
    co_return;
  }
  int64_t declared = body->declaredLength();
  if (declared <= static_cast<int64_t>(kRedirectDrainLimit)) {
    size_t total = 0;
    while (total <= kRedirectDrainLimit) {
      auto piece = co_await body->read();
      if (!piece || piece->empty()) break;
      total += piece->size();
    }
  }
  body->close();
}

}  // namespace http

#include "fanout/forward.h"

#include <exception>
#include <vector>

#include "fanout/backends.h"
#include "runtime/logger.h"

namespace fanout {

namespace asio = boost::asio;

namespace {

std::string errorLine(std::string_view text) { return "Error: " + std::string(text); }

// The log lines of a failed forward, by the step that failed: each is followed by the
// backend's URL, ": " and the failure.
constexpr std::string_view kCreating = "Error creating request for ";
constexpr std::string_view kForwarding = "Error forwarding to ";
constexpr std::string_view kReading = "Error reading response from ";

void logFailure(std::string_view step, std::string_view backend, std::string_view text) {
  std::string line;
  line.reserve(step.size() + backend.size() + 2 + text.size());
  line.append(step).append(backend).append(": ").append(text);
  runtime::logLine(line);
}

// What stands before the body in the line of a forward whose backend answered.
std::string resultPrefix(std::string_view backend) {
  std::string text;
  text.reserve(14 + backend.size() + 2);
  text.append("Response from ").append(backend).append(": ");
  return text;
}

// The backend's URL text, parsed once, and its lines' prefix: they never change, and every
// forward needs them.
struct ParsedBackend {
  std::string_view text;
  http::ParsedUrl url;
  std::string prefix;
};

const ParsedBackend* parsedBackend(std::string_view backend) {
  static const std::vector<ParsedBackend> parsed = [] {
    std::vector<ParsedBackend> all;
    for (std::string_view b : backends) {
      all.push_back({b, http::parseUrl(b), resultPrefix(b)});
    }
    return all;
  }();
  for (const auto& p : parsed)
    if (p.text == backend) return &p;
  return nullptr;
}

http::Result<http::ClientRequest> newForwardRequest(std::string_view method,
                                                    std::string_view backend,
                                                    const ParsedBackend* p,
                                                    std::shared_ptr<http::Body> body) {
  // A text that does not parse is parsed again by the client, which tells why.
  if (!p || !p->url) return http::Client::newRequest(method, backend, std::move(body));
  return http::Client::newRequest(method, *p->url, std::move(body));
}

}  // namespace

runtime::Task<void> forwardRequestToBackend(std::shared_ptr<runtime::WaitGroup> wg,
                                            std::shared_ptr<http::Client> client,
                                            std::string_view backend, const http::Request& req,
                                            std::shared_ptr<ResultQueue> responses,
                                            std::shared_ptr<http::Body> body,
                                            std::shared_ptr<const http::OutgoingFields> fields) {
  // The forward's steps run in this one frame: an awaited helper coroutine would be a frame
  // of its own in every forward.
  ResultLine line;
  // The step under way, for the log line of a failure that nothing reported as a value.
  std::string_view step = kCreating;
  try {
    const ParsedBackend* parsed = parsedBackend(backend);
    auto created = newForwardRequest(req.method, backend, parsed, body);
    if (!created) {
      if (body) body->close();
      logFailure(kCreating, backend, created.error().text);
      line.text = errorLine(created.error().text);
    } else {
      // The caller's fields as they are: the client never changes a request's own fields, so
      // the three forwards share one storage of them.
      created->headers = req.headers;
      created->fields = std::move(fields);
      step = kForwarding;
      auto resp = co_await client->send(std::move(*created));
      if (!resp) {
        logFailure(kForwarding, backend, resp.error().text);
        line.text = errorLine(resp.error().text);
      } else {
        // Read into the line itself, where the handler writes it from.
        step = kReading;
        line.body = http::HeldBody(http::ReplyBudget::process());
        auto read = co_await http::readBody(*resp->body, line.body);
        if (!read) {
          logFailure(kReading, backend, read.error().text);
          line.text = errorLine(read.error().text);
        } else if (parsed) {
          line.prefix = parsed->prefix;
        } else {
          line.text = resultPrefix(backend);
        }
      }
    }
  } catch (const std::exception& e) {
    // The handler's failure guard, kept for the forwards: each runs as a task of its own, so
    // what one throws would never reach the guard around the handler. Nothing in the forward
    // throws on purpose, but memory can run out; the request then still gets its line, the
    // handler is not left waiting, and the log tells the step that failed.
    logFailure(step, backend, e.what());
    line = ResultLine{errorLine(e.what()), {}, {}};
  }
  // Let go of the body before the handler may run on (done() resumes it at once).
  body.reset();
  responses->put(std::move(line));
  wg->done();
}

}  // namespace fanout

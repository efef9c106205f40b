#pragma once
// The URL-loading substitute: HTTP(S) requests over libcurl with an ephemeral handle per request (no
// cookies, caches or stored credentials), behind an interface so tests can fake it. Transport failures
// come back as errors in the platform's URL-error domain with its codes (see Error.h), so callers that
// classify reachability see what the platform would give them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/platform/Error.h"

namespace tavrin::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;  // in order, as sent or received

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;              // sent exactly as given, in order; nothing added that the caller did not ask
  std::string body;
  std::chrono::milliseconds requestTimeout{60000};   // idle timeout (timeoutIntervalForRequest)
  std::chrono::milliseconds resourceTimeout{604800000};  // whole-transfer bound (timeoutIntervalForResource)
  bool followRedirects = true;
  // The largest answer body read; a longer one (announced or as it arrives) fails the request as a bad
  // server response (-1011): the server was reached, it just said too much. Headers are capped apart
  // (kMaxResponseHeaderBytes).
  std::size_t maxBodyBytes = 1024 * 1024;
};

// The most header bytes an answer may carry (all of its header lines together, interim ones included).
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;

struct Response {
  long statusCode = 0;
  Headers headers;
  std::string body;
  std::string url;  // final URL after redirects
  // Case-insensitive header look-up.
  std::optional<std::string> header(std::string_view name) const;
};

using Result = std::variant<Response, Error>;

// A transport error that arrived after an HTTP status line carries that status in its user info under this
// key (decimal text), since the error side of Result has no response.
inline constexpr const char* kHTTPStatusCodeUserInfoKey = "TavrinHTTPStatusCode";
// The status stored under kHTTPStatusCodeUserInfoKey, if any.
std::optional<long> httpStatusOf(const Error& error);

// A request in flight; cancel() ends it with a -999 (cancelled) error unless it already completed.
class Task {
 public:
  virtual ~Task() = default;
  virtual void cancel() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Blocks until the response or the error.
  virtual Result perform(const Request& request) = 0;
  // Runs the request on the transport's own threads and calls `completion` exactly once, on one of them.
  virtual std::shared_ptr<Task> start(const Request& request, std::function<void(Result)> completion) = 0;
};

// The process-wide libcurl transport. Trusts the system's CA store; in builds with test seams,
// TAVRIN_TEST_CA_FILE names an extra PEM bundle to trust instead.
std::shared_ptr<Transport> defaultTransport();
// Replaces what defaultTransport() returns (nullptr restores libcurl). For tests.
void setDefaultTransportForTesting(std::shared_ptr<Transport> transport);

}  // namespace tavrin::platform::http

#include "TavrinMFAClient.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/Policy/TavrinMFAReachabilityClassifier.h"
#include "tavrin/platform/Crypto.h"

using tavrin::platform::Error;
using tavrin::platform::Json;
using tavrin::platform::Url;
namespace http = tavrin::platform::http;
namespace url_error = tavrin::platform::url_error;

namespace {

// The two operation names are used for log fields only. The endpoint paths are spelled out
// separately, so changing a name here does not change the request address.
constexpr const char* kComponent = "TavrinClient";
constexpr const char* kInitOperation = "transaction/init";
constexpr const char* kCredentialsOperation = "transaction/credentials";

// Negative codes mark failures found on this side: -1 no data, -2 missing request parts, -3 not
// signed, -4 invalid JSON, -5 root not an object, -6 no URL, -7 empty body. The transaction
// methods also pass an HTTP status as the code when an answer arrived but did not report success.
Error clientError(long code, std::string description) {
  return Error(kTavrinMFAClientErrorDomain, code, std::move(description));
}

// An error about an answer the service gave: it carries the answer's HTTP status, which a negative code
// (unreadable body) does not show.
Error answerError(long code, std::string description, long statusCode) {
  Error error = clientError(code, std::move(description));
  if (statusCode > 0) error.userInfo[http::kHTTPStatusCodeUserInfoKey] = std::to_string(statusCode);
  return error;
}

// The pointer refers into the given object, so it is valid only while that object lives unchanged.
// Null means the value is not an object or lacks the key; a key holding JSON null still gives a
// non-null pointer.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so a numeric "status" reads like an absent one. An
// empty string counts as present, and callers that need text must test for that themselves.
std::optional<std::string> stringMember(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Slots shared by the waiting caller and a completion that may arrive after the wait gave up.
struct Slots {
  // Guards every slot below. The completion fills them in one locked section, so the waiter sees
  // either nothing or the whole result.
  std::mutex mutex;
  std::condition_variable signal;
  // The wait tests this flag rather than the signal alone, which covers spurious wakeups and a
  // completion that ran before the wait began.
  bool completed = false;
  std::optional<std::string> data;
  // Can be set next to an error too, when the transport's error carries an HTTP status.
  std::optional<long> httpStatus;
  std::optional<std::string> contentType;
  std::optional<Error> error;
};

}  // namespace

// The configuration must not be null, since it is dereferenced without a check. A null transport
// is allowed and is replaced by the default one when a request is sent.
TavrinMFAClient::TavrinMFAClient(std::shared_ptr<const TavrinMFAClientConfiguration> configuration,
                                 std::shared_ptr<http::Transport> transport)
    : configuration_(std::move(configuration)), transport_(std::move(transport)) {}

// An empty result means no URL could be formed; the transaction methods report that as code -6 and
// send nothing.
std::optional<Url> TavrinMFAClient::endpointURL(std::string_view path) const {
  return configuration_->apiBaseURL().resolving(path);
}

std::optional<Url> TavrinMFAClient::transactionInitURL() const { return endpointURL("api/transaction/init"); }
std::optional<Url> TavrinMFAClient::transactionCredentialsURL() const {
  return endpointURL("api/transaction/credentials");
}

// The callback URL sent here comes from the same configuration as the token and the key. The
// server is told this address, so whatever listens for the redirect has to agree with it.
Json TavrinMFAClient::transactionInitRequestBody(std::string_view username) const {
  Json params = Json::object();
  params["appVer"] = "1.0.0-poc";
  params["os"] = "macOS-login-plugin";
  params["hostName"] = localizedHostName();
  Json body = Json::object();
  body["systemToken"] = configuration_->systemToken();
  body["username"] = std::string(username);
  body["callbackUrl"] = configuration_->callbackURL().absoluteString();
  body["params"] = std::move(params);
  return body;
}

Json TavrinMFAClient::transactionCredentialsRequestBody(std::string_view accessToken) const {
  Json body = Json::object();
  body["systemToken"] = configuration_->systemToken();
  body["accessToken"] = std::string(accessToken);
  return body;
}

std::string TavrinMFAClient::hmacSHA256Hex(std::string_view key, std::string_view bytes) {
  return tavrin::platform::hmacSha256Hex(key, bytes, tavrin::platform::HmacKeyRule::untilFirstNul);
}

// Returns the signature together with the exact bytes it was computed over. Sending these bytes,
// instead of serializing the body again, keeps the two matched even if the writer's output were to
// vary.
std::optional<TavrinMFAClient::SignedBody> TavrinMFAClient::signedBody(const Json& body) const {
  // Without a key nothing is serialized or signed, and the callers stop with code -3 before any
  // network use.
  if (configuration_->secretKey().empty()) return std::nullopt;
  auto bytes = tavrin::platform::writeJson(body);
  if (!bytes) return std::nullopt;
  std::string sig = hmacSHA256Hex(configuration_->secretKey(), *bytes);
  // An empty digest is treated as a signing failure, so a SignedBody never carries an empty
  // signature.
  if (sig.empty()) return std::nullopt;
  return SignedBody{std::move(*bytes), std::move(sig)};
}

// Drops the signed bytes and keeps the signature only. Whoever sends the object with it must
// produce the same bytes, which means the same JSON writer with the same options as signedBody.
std::optional<std::string> TavrinMFAClient::signature(const Json& object) const {
  auto signedObject = signedBody(object);
  if (!signedObject) return std::nullopt;
  return std::move(signedObject->signature);
}

// For requests that fail before anything is sent, so there is no status or duration to record.
void TavrinMFAClient::logBuildFailure(std::string_view operation, std::string_view reason) const {
  TavrinLogLine(TavrinLogLevel::error, kComponent, "api_request_build_failed")
      .attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .field("reason", reason)
      .write();
}

// The outcome must hold an error, because it is dereferenced here. An empty reachable value leaves
// the flag out of the line altogether, which is how the credentials call uses it.
void TavrinMFAClient::logTransportError(std::string_view operation, const RequestOutcome& outcome,
                                        std::optional<bool> reachable) const {
  TavrinLogLine line(TavrinLogLevel::warn, kComponent, "api_response_interpreted");
  line.attempt(diagnosticAttemptId_).field("operation", operation).field("outcome", "transport_error");
  if (reachable) line.flag("reachable", *reachable);
  line.field("httpStatus", outcome.statusCode)
      .field("errorDomain", outcome.error->domain)
      .field("errorCode", outcome.error->code)
      .write();
}

void TavrinMFAClient::logResponseSummary(std::string_view operation, long statusCode, const Json& response) const {
  TavrinLogLine line(TavrinLogLevel::debug, kComponent, "api_response_summary");
  if (!line) return;  // the summary counts characters: only for a line that is written
  line.attempt(diagnosticAttemptId_).field("operation", operation).field("httpStatus", statusCode);
  line.append(responseSummary(response)).write();
}

// Raises zero and negative settings to 1 ms: 0 and -5 both become 1, while 30000 stays 30000.
std::chrono::milliseconds TavrinMFAClient::effectiveTimeout(long long requestTimeoutMs) {
  return std::chrono::milliseconds(std::max<long long>(requestTimeoutMs, 1));
}

// Variant for a caller that brings its own signature. The body is serialized here, so that
// signature must have been made over the same writer output.
TavrinMFAClient::RequestOutcome TavrinMFAClient::performRequest(std::string_view operation, const Json& body,
                                                                const std::optional<Url>& url,
                                                                std::string_view signature) {
  std::optional<std::string> bytes;
  // Serialization runs only when a URL and a signature exist. Empty bytes afterwards therefore
  // stand for any of the three missing parts, and all of them give code -2.
  if (!signature.empty() && url) bytes = tavrin::platform::writeJson(body);
  if (!bytes) {
    logBuildFailure(operation, "missing_body_or_signature");
    return {std::nullopt, clientError(-2, "Tavrin request is missing URL, body, or signature."), -1};
  }
  return performSerialized(operation, body, *bytes, *url, signature);
}

TavrinMFAClient::RequestOutcome TavrinMFAClient::performSerialized(std::string_view operation, const Json& body,
                                                                   const std::string& bytes, const Url& url,
                                                                   std::string_view signature) {
  using Clock = std::chrono::steady_clock;
  const auto t = effectiveTimeout(configuration_->requestTimeoutMs());

  http::Request request;
  request.method = "POST";
  request.url = url.absoluteString();
  request.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Accept-Language", languagesOverride_ ? systemAcceptLanguageHeader(*languagesOverride_)
                                             : systemAcceptLanguageHeader()},
      {"X-Tavrin-Signature", std::string(signature)},
  };
  request.body = bytes;
  request.requestTimeout = t;
  request.resourceTimeout = t;
  request.followRedirects = false;
  const auto started = Clock::now();

  TavrinLogLine(TavrinLogLevel::debug, kComponent, "api_request_start")
      .attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .field("method", "POST")
      .redactedURL("url", url)
      .field("timeoutMs", configuration_->requestTimeoutMs())
      .field("bodyBytes", bytes.size())
      .write();
  if (configuration_->debugTavrinRequests()) writeRawRequestLines(operation, body, url, signature);

  auto slots = std::make_shared<Slots>();
  auto transport = transport_ ? transport_ : http::defaultTransport();
  // The task is not cancelled when the wait gives up; it ends at its own timeout and the completion's
  // reference keeps the slots alive until then.
  auto task = transport->start(request, [slots](http::Result result) {
    std::lock_guard<std::mutex> lock(slots->mutex);
    if (auto* response = std::get_if<http::Response>(&result)) {
      slots->data = std::move(response->body);
      slots->httpStatus = response->statusCode;
      slots->contentType = response->header("Content-Type");
    } else {
      auto& error = std::get<Error>(result);
      slots->httpStatus = http::httpStatusOf(error);
      slots->error = std::move(error);
    }
    slots->completed = true;
    slots->signal.notify_all();
  });

  std::optional<std::string> data;
  std::optional<Error> error;
  std::optional<std::string> contentType;
  long statusCode = -1;
  bool timedOut = false;
  {
    std::unique_lock<std::mutex> lock(slots->mutex);
    timedOut = !slots->signal.wait_until(lock, Clock::now() + t + waitSlack_, [&] { return slots->completed; });
    data = slots->data;
    error = slots->error;
    contentType = slots->contentType;
    if (slots->httpStatus && *slots->httpStatus > 0) statusCode = *slots->httpStatus;
  }
  const auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  TavrinLogLine(timedOut || error ? TavrinLogLevel::warn : TavrinLogLevel::debug, kComponent, "api_request_end")
      .attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .field("httpStatus", statusCode)
      .field("durationMs", static_cast<long long>(durationMs))
      .field("responseBytes", data ? data->size() : 0)
      .flag("timedOut", timedOut)
      .field("error", TavrinLogger::safeError(error))
      .write();

  if (error) return {std::nullopt, error, statusCode};
  if (timedOut) {
    return {std::nullopt,
            Error(tavrin::platform::kURLErrorDomain, url_error::kTimedOut,
                  "Tavrin request timed out before callback completed."),
            statusCode};
  }
  if (!data) return {std::nullopt, clientError(-1, "Tavrin request returned no data."), statusCode};
  if (configuration_->debugTavrinRequests()) writeRawResponseLines(operation, statusCode, *data, contentType);
  if (data->empty()) {
    TavrinLogLine(TavrinLogLevel::error, kComponent, "api_response_parse_failed")
        .attempt(diagnosticAttemptId_)
        .field("operation", operation)
        .field("reason", "empty_response")
        .field("httpStatus", statusCode)
        .field("bytes", 0)
        .write();
    return {std::nullopt, answerError(-7, "Tavrin response body was empty.", statusCode), statusCode};
  }
  auto parsed = tavrin::platform::parseJson(*data);
  if (!parsed) {
    // The platform reader's error for unreadable data.
    TavrinLogLine(TavrinLogLevel::error, kComponent, "api_response_parse_failed")
        .attempt(diagnosticAttemptId_)
        .field("operation", operation)
        .field("reason", "invalid_json")
        .field("httpStatus", statusCode)
        .field("bytes", data->size())
        .field("parserError", std::string("domain=") + tavrin::platform::kCocoaErrorDomain + " code=3840")
        .write();
    return {std::nullopt, answerError(-4, "Tavrin response was not valid JSON.", statusCode), statusCode};
  }
  if (!parsed->is_object()) {
    TavrinLogLine(TavrinLogLevel::error, kComponent, "api_response_parse_failed")
        .attempt(diagnosticAttemptId_)
        .field("operation", operation)
        .field("reason", "invalid_root_type")
        .field("httpStatus", statusCode)
        .field("rootType", parsed->is_array() ? "array" : "scalar")
        .write();
    return {std::nullopt, answerError(-5, "Tavrin JSON response root was not an object.", statusCode), statusCode};
  }
  return {std::move(parsed), std::nullopt, statusCode};
}

// Writes a redacted line and, only if sensitive logging is enabled, a second one with the full
// URL, signature and body. Both are built unconditionally, so the debugTavrinRequests test at the
// call site is what keeps them out of normal runs.
void TavrinMFAClient::writeRawRequestLines(std::string_view operation, const Json& body, const Url& url,
                                           std::string_view signature) const {
  // Keys are sorted and the text is bounded for reading, so it can differ from the bytes sent and
  // is no basis for recomputing the signature.
  auto bodyText = [&](bool allowSensitive) {
    auto text = tavrin::platform::writeJson(debugJSONObject(body, allowSensitive), {.sortedKeys = true});
    return text ? boundedDiagnosticString(*text) : std::string("<json unavailable>");
  };
  auto line = TavrinLogLine::unconditional(TavrinLogLevel::trace, kComponent, "api_raw_request");
  line.attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .redactedURL("url", url)
      .field("signature", TavrinLogger::redactedValue(signature))
      .field("timeoutMs", configuration_->requestTimeoutMs())
      .field("body", bodyText(false));
  TavrinLogger::logAlways(line.text());
  if (!TavrinMFASensitiveDataLoggingEnabled()) return;
  auto twin = TavrinLogLine::unconditional(TavrinLogLevel::trace, kComponent, "api_raw_request_sensitive");
  twin.attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .field("url", url.absoluteString())
      .field("signature", signature)
      .field("timeoutMs", configuration_->requestTimeoutMs())
      .field("body", bodyText(true));
  TavrinLogger::logSensitiveAlways(twin.text());
}

// Runs before the empty and JSON checks, so bodies that later fail to parse are recorded too. The
// second line, with the unredacted content type and body, follows the same switch as for requests.
void TavrinMFAClient::writeRawResponseLines(std::string_view operation, long statusCode, const std::string& data,
                                            const std::optional<std::string>& contentType) const {
  const std::string type = contentType ? *contentType : "<missing>";
  auto line = TavrinLogLine::unconditional(TavrinLogLevel::trace, kComponent, "api_raw_response");
  line.attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .field("httpStatus", statusCode)
      .field("bytes", data.size())
      .field("contentType", TavrinLogger::redactedValue(type))
      .field("body", debugBodyDescription(data, false));
  TavrinLogger::logAlways(line.text());
  if (!TavrinMFASensitiveDataLoggingEnabled()) return;
  auto twin = TavrinLogLine::unconditional(TavrinLogLevel::trace, kComponent, "api_raw_response_sensitive");
  twin.attempt(diagnosticAttemptId_)
      .field("operation", operation)
      .field("httpStatus", statusCode)
      .field("bytes", data.size())
      .field("contentType", type)
      .field("body", debugBodyDescription(data, true));
  TavrinLogger::logSensitiveAlways(twin.text());
}

std::optional<std::string> TavrinMFAClient::transactionWebURI(std::string_view username, Error* error,
                                                              bool* bypassedUser,
                                                              std::optional<std::string>* errorMessage,
                                                              std::optional<std::string>* exception,
                                                              bool* apiReachable) {
  if (bypassedUser) *bypassedUser = false;
  if (errorMessage) errorMessage->reset();
  if (exception) exception->reset();
  if (apiReachable) *apiReachable = true;

  auto url = transactionInitURL();
  if (!url) {
    logBuildFailure(kInitOperation, "invalid_url");
    if (error) *error = clientError(-6, "Could not construct transaction/init URL.");
    return std::nullopt;
  }
  const Json body = transactionInitRequestBody(username);
  const auto signedRequest = signedBody(body);
  if (!signedRequest) {
    logBuildFailure(kInitOperation, "signature_unavailable");
    if (error) *error = clientError(-3, "Could not sign transaction/init request.");
    return std::nullopt;
  }

  RequestOutcome outcome =
      performSerialized(kInitOperation, body, signedRequest->bytes, *url, signedRequest->signature);
  if (outcome.error) {
    const bool reachable =
        TavrinMFAReachabilityClassifier::errorIndicatesReachable(*outcome.error, outcome.statusCode);
    if (apiReachable) *apiReachable = reachable;
    logTransportError(kInitOperation, outcome, apiReachable ? *apiReachable : false);
    if (error) *error = *outcome.error;
    return std::nullopt;
  }

  const Json& response = *outcome.response;
  logResponseSummary(kInitOperation, outcome.statusCode, response);

  const auto status = stringMember(response, "status");
  const Json* result = member(response, "result");
  const bool resultIsObject = result && result->is_object();
  if (status == "OK" && resultIsObject) {
    auto webURI = stringMember(*result, "webURI");
    if (webURI && !webURI->empty()) {
      TavrinLogLine(TavrinLogLevel::info, kComponent, "api_response_interpreted")
          .attempt(diagnosticAttemptId_)
          .field("operation", kInitOperation)
          .field("outcome", "weburi_available")
          .field("httpStatus", outcome.statusCode)
          .field("webURI", TavrinLogger::redactedValue(*webURI))
          .write();
      TavrinLogLine(TavrinLogLevel::trace, kComponent, "api_response_sensitive")
          .attempt(diagnosticAttemptId_)
          .field("operation", kInitOperation)
          .sensitive("webURI", *webURI, "")
          .write();
      return webURI;
    }
  }

  std::optional<std::string> message;
  if (resultIsObject) {
    for (const char* key : {"errorMessage", "message", "reason"}) {
      if ((message = stringMember(*result, key))) break;
    }
  }
  if (!message) {
    for (const char* key : {"errorMessage", "message", "reason"}) {
      if ((message = stringMember(response, key))) break;
    }
  }
  std::optional<std::string> exceptionName = resultIsObject ? stringMember(*result, "exception") : std::nullopt;
  if (!exceptionName) exceptionName = stringMember(response, "exception");
  if (errorMessage) *errorMessage = message;
  if (exception) *exception = exceptionName;
  const bool bypassed = exceptionName == "UserBypassedException";
  if (bypassed && bypassedUser) *bypassedUser = true;

  TavrinLogLine(TavrinLogLevel::warn, kComponent, "api_response_interpreted")
      .attempt(diagnosticAttemptId_)
      .field("operation", kInitOperation)
      .field("outcome", "no_weburi")
      .field("httpStatus", outcome.statusCode)
      .flag("bypassedUser", bypassedUser ? *bypassedUser : false)
      .field("exception", exceptionName.value_or(""))
      .field("errorMessage", TavrinLogger::redactedValue(message))
      .write();
  if (message && !message->empty()) {
    TavrinLogLine(TavrinLogLevel::trace, kComponent, "api_response_sensitive")
        .attempt(diagnosticAttemptId_)
        .field("operation", kInitOperation)
        .sensitive("errorMessage", *message, "")
        .write();
  }
  if (error) {
    *error = answerError(outcome.statusCode, "Tavrin transaction/init did not return webURI.", outcome.statusCode);
    error->userInfo[kTavrinResponseSummaryKey] = responseSummary(response);
  }
  return std::nullopt;
}

bool TavrinMFAClient::completeTransaction(std::string_view accessToken, Error* error,
                                          std::optional<std::string>* errorMessage,
                                          std::optional<std::string>* exception) {
  if (errorMessage) errorMessage->reset();
  if (exception) exception->reset();

  // Signed before the URL is formed, so a missing key is reported first.
  const Json body = transactionCredentialsRequestBody(accessToken);
  const auto signedRequest = signedBody(body);
  if (!signedRequest) {
    logBuildFailure(kCredentialsOperation, "signature_unavailable");
    if (error) *error = clientError(-3, "Could not sign Tavrin transaction/credentials request.");
    return false;
  }
  auto url = transactionCredentialsURL();
  if (!url) {
    logBuildFailure(kCredentialsOperation, "invalid_url");
    if (error) *error = clientError(-6, "Could not construct transaction/credentials URL.");
    return false;
  }

  RequestOutcome outcome =
      performSerialized(kCredentialsOperation, body, signedRequest->bytes, *url, signedRequest->signature);
  if (outcome.error) {
    logTransportError(kCredentialsOperation, outcome, std::nullopt);
    if (error) *error = *outcome.error;
    return false;
  }

  const Json& response = *outcome.response;
  logResponseSummary(kCredentialsOperation, outcome.statusCode, response);

  const auto status = stringMember(response, "status");
  const Json* result = member(response, "result");
  const bool resultIsObject = result && result->is_object();
  if (status == "OK" && resultIsObject) {
    TavrinLogLine(TavrinLogLevel::info, kComponent, "api_response_interpreted")
        .attempt(diagnosticAttemptId_)
        .field("operation", kCredentialsOperation)
        .field("outcome", "success")
        .field("httpStatus", outcome.statusCode)
        .write();
    return true;
  }
  if (status != "OK" && resultIsObject) {
    if (errorMessage) *errorMessage = stringMember(*result, "errorMessage");
    if (exception) *exception = stringMember(*result, "exception");
  }
  if (error) {
    *error = answerError(outcome.statusCode, "Tavrin transaction/credentials did not return success.",
                         outcome.statusCode);
  }
  // The line reports what the caller was given, so an absent out-parameter logs as empty.
  const std::string loggedMessage = errorMessage && *errorMessage ? **errorMessage : "";
  const std::string loggedException = exception && *exception ? **exception : "";
  TavrinLogLine(TavrinLogLevel::warn, kComponent, "api_response_interpreted")
      .attempt(diagnosticAttemptId_)
      .field("operation", kCredentialsOperation)
      .field("outcome", "failure")
      .field("httpStatus", outcome.statusCode)
      .field("exception", loggedException)
      .field("errorMessage", TavrinLogger::redactedValue(loggedMessage))
      .write();
  if (!loggedMessage.empty()) {
    TavrinLogLine(TavrinLogLevel::trace, kComponent, "api_response_sensitive")
        .attempt(diagnosticAttemptId_)
        .field("operation", kCredentialsOperation)
        .sensitive("errorMessage", loggedMessage, "")
        .write();
  }
  return false;
}

long TavrinMFAClient::answerStatusOf(const Error& error) {
  if (error.domain != kTavrinMFAClientErrorDomain) return 0;
  return http::httpStatusOf(error).value_or(0);
}

/*
 * Builds a JSON request signed with HMAC-SHA256, hands it to the transport and turns the reply or
 * transport failure into either no error or one typed error. checkApplication drives this:
 * makeRequest produces the request, and the transport's callback passes the response to
 * validateResponse, which decodes the envelope and verifies the signature on success. Both
 * signatures use the whitespace-trimmed secret key, so the two trims must stay alike. The
 * ApplicationCheckContext functions gather the host and installation facts that a caller can pass
 * in as the request's parameters, using empty strings for facts that cannot be read.
 */
#include "ApplicationCheck.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>

#include "EmbeddedPluginManifest.h"
#include "InstallerContract.h"
#include "tavrin/platform/Bundle.h"
#include "tavrin/platform/Crypto.h"
#include "tavrin/platform/Json.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"
#include "tavrin/platform/Url.h"

using tavrin::platform::Json;
using tavrin::platform::trimWhitespaceAndNewlines;
namespace http = tavrin::platform::http;

namespace {

// The same header name carries the signature in both directions: set on the request, read from the
// reply.
constexpr const char* kSignatureHeader = "X-Tavrin-Signature";
// Shown when an ERROR reply has no errorMessage or a blank one.
constexpr const char* kGenericAPIError = "The Tavrin application check failed.";

// All members are optional because an ERROR reply may give any subset; validateResponse picks the
// most specific reason present.
struct ResponseResult {
  std::optional<std::string> exception;
  std::optional<std::int64_t> code;
  std::optional<std::string> errorMessage;
};
struct ResponseEnvelope {
  std::string status;
  std::optional<ResponseResult> result;
};

// Optional members: absent or null is "absent"; any other type fails the whole decoding.
bool optionalString(const Json& object, const char* key, std::optional<std::string>& out) {
  // `out` is left untouched when the member is absent, so callers pass a fresh optional. The
  // return value tells whether the type was acceptable, not whether a value was found.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optionalInteger(const Json& object, const char* key, std::optional<std::int64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    // Non-negative numbers parse as unsigned; beyond the signed range they are no integer code.
    const std::uint64_t u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  // Negative numbers arrive here, since non-negative ones were settled above.
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    // A whole number written with a fraction or exponent still decodes as an integer.
    const double d = it->get<double>();
    // The bounds are -2^63 inclusive and 2^63 exclusive, because the largest signed 64-bit value
    // has no exact double and the cast is undefined outside that range. So 10.0 gives 10, while
    // 10.5 and 1e19 fail the decoding. NaN fails the first comparison, as it never equals itself.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// A string "status" is mandatory, while "result" may be absent or null. One member of the wrong
// type rejects the whole envelope, so a half-understood reply never reaches the error mapping.
// Unknown members are ignored.
std::optional<ResponseEnvelope> decodeEnvelope(std::string_view body) {
  auto root = tavrin::platform::parseJson(body);
  if (!root || !root->is_object()) return std::nullopt;
  ResponseEnvelope envelope;
  auto status = root->find("status");
  if (status == root->end() || !status->is_string()) return std::nullopt;
  envelope.status = status->get<std::string>();
  auto result = root->find("result");
  if (result != root->end() && !result->is_null()) {
    if (!result->is_object()) return std::nullopt;
    ResponseResult r;
    if (!optionalString(*result, "exception", r.exception) || !optionalInteger(*result, "code", r.code) ||
        !optionalString(*result, "errorMessage", r.errorMessage)) {
      return std::nullopt;
    }
    envelope.result = std::move(r);
  }
  return envelope;
}

bool signatureMatches(const http::Response& response, const std::string& key) {
  const auto header = response.header(kSignatureHeader);
  if (!header) return false;
  // The header holds hexadecimal text and the digest below is raw bytes, so the text is decoded
  // before the comparison. A value that does not decode counts as a mismatch.
  const auto received = tavrin::platform::decodeHex(trimWhitespaceAndNewlines(*header));
  if (!received) return false;
  // The digest covers the body exactly as received; parsing and writing it again could change
  // spacing or key order and break the match.
  const std::string expected = tavrin::platform::hmacSha256(key, response.body, tavrin::platform::HmacKeyRule::allBytes);
  // A failed digest is empty and would otherwise match an empty header.
  if (expected.empty()) return false;
  return tavrin::platform::constantTimeEquals(*received, expected);
}

// Returns nullopt when the file cannot be opened; an empty file gives an empty string instead.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The os-release field, unquoted.
std::string osReleaseValue(const std::string& field) {
  auto text = readFile("/etc/os-release");
  if (!text) return {};
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    // The last line may lack a newline; taking the end of the text keeps it and ends the loop on
    // the next test.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    // Comparing from the line's start with "=" included keeps "NAME" from matching PRETTY_NAME=.
    if (line.compare(0, field.size() + 1, field + "=") != 0) continue;
    std::string value = line.substr(field.size() + 1);
    // Quotes are removed only as a matching pair, so VERSION_ID="22.04" gives 22.04. The length
    // test stops a lone quote from serving as both ends. Backslash escapes inside the value stay
    // as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

std::string ApplicationCheckError::description() const {
  // One overload per case: std::visit does not compile if a case added to the variant has no text
  // here.
  struct Describe {
    std::string operator()(const unexpectedHTTPStatus& e) const {
      return "The Tavrin API returned HTTP status " + std::to_string(e.status) + ".";
    }
    std::string operator()(const apiError& e) const { return e.message; }
    std::string operator()(const invalidAPIURL&) const { return "Could not construct the Check Application URL."; }
    std::string operator()(const requestEncodingFailed&) const {
      return "Could not prepare the Check Application request.";
    }
    std::string operator()(const connectionFailed&) const {
      return "Could not connect to the Tavrin API. Check the API Server and your network connection.";
    }
    std::string operator()(const timedOut&) const { return "The Tavrin API request timed out. Try again."; }
    std::string operator()(const invalidResponse&) const { return "The Tavrin API returned an invalid response."; }
    std::string operator()(const invalidResponseSignature&) const {
      return "The Tavrin API response signature could not be verified.";
    }
    std::string operator()(const invalidSystemToken&) const {
      return "The System Token is invalid or does not identify an application.";
    }
    std::string operator()(const invalidSecretKey&) const { return "The Secret Key is invalid."; }
    std::string operator()(const unsupportedVersion&) const {
      return "This version of Tavrin MFA for macOS is not supported by the application.";
    }
  };
  return std::visit(Describe{}, value);
}

ApplicationCheckService::ApplicationCheckService(std::shared_ptr<http::Transport> session, double timeout)
    : session_(session ? std::move(session) : http::defaultTransport()), timeout_(timeout) {}

std::variant<http::Request, ApplicationCheckError> ApplicationCheckService::makeRequest(
    const SetupInput& input, const std::string& appVersion, const std::map<std::string, std::string>& params) const {
  std::string base = trimWhitespaceAndNewlines(input.apiBaseURL);
  if (base.empty() || base.back() != '/') base += '/';
  const auto baseURL = tavrin::platform::Url::parse(base);
  if (!baseURL) return ApplicationCheckError(ApplicationCheckError::invalidAPIURL{});
  const auto url = baseURL->resolving("api/app/init");
  if (!url || !url->scheme()) return ApplicationCheckError(ApplicationCheckError::invalidAPIURL{});

  Json paramObject = Json::object();
  for (const auto& [key, value] : params) paramObject[key] = value;
  Json body = Json::object();
  body["appVer"] = appVersion;
  // The parameters travel as an array holding a single object, not as a bare object.
  body["params"] = Json::array({std::move(paramObject)});
  body["systemToken"] = trimWhitespaceAndNewlines(input.systemToken);
  // Serialised once: these bytes are both signed and sent.
  const auto bytes = tavrin::platform::writeJson(body, {.sortedKeys = true});
  if (!bytes) return ApplicationCheckError(ApplicationCheckError::requestEncodingFailed{});

  const std::string key = trimWhitespaceAndNewlines(input.secretKey);
  http::Request request;
  request.method = "POST";
  request.url = url->absoluteString();
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {kSignatureHeader, tavrin::platform::hmacSha256Hex(key, *bytes, tavrin::platform::HmacKeyRule::allBytes)}};
  request.body = *bytes;
  // Seconds become whole milliseconds: 20.0 gives 20000. Zero and negative timeouts are raised to
  // 1 ms.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(timeout_, 0.001) * 1000.0)));
  request.requestTimeout = timeout;
  request.resourceTimeout = timeout;
  // A redirect would carry the token and the signed body elsewhere; its status is judged instead.
  request.followRedirects = false;
  return request;
}

ApplicationCheckResult ApplicationCheckService::validateResponse(const http::Response& response,
                                                                 const std::string& trimmedSecretKey) {
  // A 400 is decoded like a 200, so an error envelope sent with it still yields its specific
  // reason. Any other status, a 302 for instance, is reported by number without reading the body.
  if (response.statusCode != 200 && response.statusCode != 400)
    return ApplicationCheckError(ApplicationCheckError::unexpectedHTTPStatus{response.statusCode});
  if (response.body.empty()) return ApplicationCheckError(ApplicationCheckError::invalidResponse{});
  const auto envelope = decodeEnvelope(response.body);
  if (!envelope) return ApplicationCheckError(ApplicationCheckError::invalidResponse{});
  if (envelope->status == "OK") {
    // The single path to success: an OK without a matching signature is an error.
    if (signatureMatches(response, trimmedSecretKey)) return std::nullopt;
    return ApplicationCheckError(ApplicationCheckError::invalidResponseSignature{});
  }
  if (envelope->status != "ERROR") return ApplicationCheckError(ApplicationCheckError::invalidResponse{});
  if (!envelope->result) return ApplicationCheckError(ApplicationCheckError::invalidResponse{});
  const ResponseResult& result = *envelope->result;
  const std::string exception = result.exception.value_or("");
  if (result.exception) {
    if (exception == "ApplicationNotFoundException") return ApplicationCheckError(ApplicationCheckError::invalidSystemToken{});
    if (exception == "InvalidSignatureException") return ApplicationCheckError(ApplicationCheckError::invalidSecretKey{});
    if (exception == "UnsupportedVersionException") return ApplicationCheckError(ApplicationCheckError::unsupportedVersion{});
    // Code 10 counts only together with this exception name. A missing code compares unequal to
    // 10, so such a reply falls through to the message below.
    if (exception == "APIException" && result.code == 10)
      return ApplicationCheckError(ApplicationCheckError::invalidSystemToken{});
  }
  std::string message = result.errorMessage ? trimWhitespaceAndNewlines(*result.errorMessage) : std::string();
  if (message.empty()) message = kGenericAPIError;
  return ApplicationCheckError(ApplicationCheckError::apiError{std::move(message)});
}

void ApplicationCheckService::checkApplication(const SetupInput& input, const std::string& appVersion,
                                               const std::map<std::string, std::string>& params,
                                               ApplicationCheckCompletion completion) {
  auto built = makeRequest(input, appVersion, params);
  // Nothing has been sent yet, so the completion runs on the caller's own thread.
  if (auto* error = std::get_if<ApplicationCheckError>(&built)) {
    completion(*error);
    return;
  }
  const std::string key = trimWhitespaceAndNewlines(input.secretKey);
  // The callback may run after this call has returned, so it owns copies of the key and the
  // completion and does not refer to `input`. It does not capture the service either, which works
  // because validateResponse is static.
  session_->start(std::get<http::Request>(built), [key, completion = std::move(completion)](http::Result result) {
    if (auto* error = std::get_if<tavrin::platform::Error>(&result)) {
      // Domain and code must both match, since a code has meaning only within its domain. Every
      // other transport error becomes connectionFailed.
      const bool timedOut = error->domain == tavrin::platform::kURLErrorDomain &&
                            error->code == tavrin::platform::url_error::kTimedOut;
      if (timedOut) completion(ApplicationCheckError(ApplicationCheckError::timedOut{}));
      else completion(ApplicationCheckError(ApplicationCheckError::connectionFailed{}));
      return;
    }
    completion(validateResponse(std::get<http::Response>(result), key));
  });
}

namespace ApplicationCheckContext {

std::string systemBuildFromVersionString(const std::string& versionString) {
  const std::size_t at = versionString.find("Build ");
  if (at == std::string::npos) return {};
  // Six is the length of "Build ". For "Version 22.04 (Build 6.8.0)" the rest is "6.8.0)", and
  // stripping the parenthesis leaves "6.8.0".
  std::string build = versionString.substr(at + 6);
  const std::size_t first = build.find_first_not_of(')');
  // An empty build, as in "(Build )", leaves nothing but the parenthesis and gives an empty
  // string.
  if (first == std::string::npos) return {};
  const std::size_t last = build.find_last_not_of(')');
  return build.substr(first, last - first + 1);
}

std::string operatingSystemVersionString() {
  struct utsname names {};
  const std::string release = ::uname(&names) == 0 ? names.release : "";
  std::string version = osReleaseValue("VERSION_ID");
  // Distributions without a VERSION_ID are identified by name instead. If both are missing the
  // version part stays empty.
  if (version.empty()) version = osReleaseValue("NAME");
  return "Version " + version + " (Build " + release + ")";
}

// All five keys are present in every result, whatever could be read.
std::map<std::string, std::string> params(bool silentMode) {
  const std::string bundlePath = tavrin::platform::systemPath(InstallerContract::currentBundlePath);
  std::string lastInstallDate;
  struct stat st {};
  // The date is the bundle's modification time. lstat does not follow a symbolic link, so for a
  // link it is the link's own time. With nothing installed the date stays empty.
  if (::lstat(bundlePath.c_str(), &st) == 0) {
    std::tm utc{};
    const std::time_t when = st.st_mtime;
    gmtime_r(&when, &utc);
    char buffer[32];
    // strftime returns the number of characters written, here 20 for a four-digit year, which
    // becomes the string's length; a result that did not fit would return 0 and give an empty
    // date.
    lastInstallDate.assign(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc));
  }
  // Read once, so that systemBuild is cut from the very text sent as systemVersion.
  const std::string systemVersion = operatingSystemVersionString();
  return {
      {"silentMode", silentMode ? "True" : "False"},
      {"lastVersion", tavrin::platform::bundleShortVersionAt(bundlePath + "/Contents/Info.plist").value_or("")},
      {"lastInstallDate", lastInstallDate},
      {"systemVersion", systemVersion},
      {"systemBuild", systemBuildFromVersionString(systemVersion)},
  };
}

std::string defaultAppVersion() {
  try {
    // The manifest's plugin version takes precedence over the application's own.
    return EmbeddedPluginManifest::load(tavrin::platform::Bundle::main()).pluginVersion;
  } catch (...) {
    // A missing or unreadable manifest falls back to the application's own version.
  }
  if (auto resources = tavrin::platform::mainBundleResourcesDirectory()) {
    // Info.plist is looked up in the parent of the resources directory.
    if (auto version = tavrin::platform::bundleShortVersionAt(*resources + "/../Info.plist")) return *version;
  }
  return "1.0.0";
}

}  // namespace ApplicationCheckContext

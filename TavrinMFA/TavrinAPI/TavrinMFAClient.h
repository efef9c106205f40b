#pragma once
// The vendor API client of one login attempt: signed JSON POSTs for transaction init and transaction
// credentials, waited for synchronously on a background queue.
//
// Redirects are not followed: the body carries the system token and the headers the signature, and
// neither may be replayed to wherever a Location header points. A 3xx answer is read like any other.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TavrinMFAClientConfiguration.h"
#include "tavrin/platform/Error.h"
#include "tavrin/platform/Http.h"
#include "tavrin/platform/Json.h"
#include "tavrin/platform/Url.h"

inline constexpr const char* kTavrinMFAClientErrorDomain = "com.tavrin.macos.mfa.client";
inline constexpr const char* kTavrinResponseSummaryKey = "TavrinResponseSummary";

class TavrinMFAClient {
 public:
  using Json = tavrin::platform::Json;
  using Error = tavrin::platform::Error;
  using Url = tavrin::platform::Url;

  // A null transport means the platform's default one.
  explicit TavrinMFAClient(std::shared_ptr<const TavrinMFAClientConfiguration> configuration,
                           std::shared_ptr<tavrin::platform::http::Transport> transport = nullptr);

  const std::string& diagnosticAttemptId() const { return diagnosticAttemptId_; }
  void setDiagnosticAttemptId(std::string attemptId) { diagnosticAttemptId_ = std::move(attemptId); }
  const TavrinMFAClientConfiguration& clientConfiguration() const { return *configuration_; }
  const TavrinMFAClientConfiguration& configuration() const { return *configuration_; }

  // Transaction init. Every out-parameter may be null (neither read nor written).
  std::optional<std::string> transactionWebURI(std::string_view username, Error* error, bool* bypassedUser,
                                               std::optional<std::string>* errorMessage,
                                               std::optional<std::string>* exception, bool* apiReachable);
  // Transaction credentials.
  bool completeTransaction(std::string_view accessToken, Error* error, std::optional<std::string>* errorMessage,
                           std::optional<std::string>* exception);

  std::optional<Url> transactionInitURL() const;
  std::optional<Url> transactionCredentialsURL() const;
  Json transactionInitRequestBody(std::string_view username) const;
  Json transactionCredentialsRequestBody(std::string_view accessToken) const;
  // Lowercase hex HMAC-SHA256 of the object's compact serialisation, nothing without a key.
  std::optional<std::string> signature(const Json& object) const;

  struct RequestOutcome {
    std::optional<Json> response;
    std::optional<Error> error;
    long statusCode = -1;
  };
  RequestOutcome performRequest(std::string_view operation, const Json& body, const std::optional<Url>& url,
                                std::string_view signature);

  // --- Class-level helpers -------------------------------------------------------------------------------
  // Accept-Language for the user's preferred languages (from the process locale environment).
  static std::string systemAcceptLanguageHeader();
  static std::string systemAcceptLanguageHeader(const std::vector<std::string>& preferredLanguages);
  // LANGUAGE entries, then the effective one of LC_ALL, LC_MESSAGES, LANG; C and POSIX skipped, the
  // codeset and modifier dropped.
  static std::vector<std::string> preferredLanguages();
  // The computer's display name (the pretty host name when set, else the host name), or "".
  static std::string localizedHostName();
  // Lowercase hex HMAC-SHA256 of bytes keyed with the key's bytes up to its first NUL.
  static std::string hmacSHA256Hex(std::string_view key, std::string_view bytes);
  // max(requestTimeoutMs, 1) as a duration.
  static std::chrono::milliseconds effectiveTimeout(long long requestTimeoutMs);
  // The HTTP status of the service's answer that an error of this client is about, 0 when the error came
  // before or without one (building the request, the transport, a timeout).
  static long answerStatusOf(const Error& error);

  static Json debugJSONObject(const Json& value, bool allowSensitive);
  static std::string redactedScalarDescription(const Json& value);
  static std::string boundedDiagnosticString(std::string_view text);
  static std::string debugBodyDescription(std::string_view bytes, bool allowSensitive);
  static std::string dictionaryKeys(const Json& object);
  static std::string safeFieldDescription(std::string_view key, const Json* value, bool allowSensitive);
  static std::string responseSummary(const Json& response);
  // Key lowercased with "_" and "-" removed.
  static std::string normalizedKey(std::string_view key);

  static constexpr std::size_t kDiagnosticCapBytes = 16384;

  // Slack of the wait beyond the request timeout (5 s); tests shorten it.
  void setWaitSlackForTesting(std::chrono::milliseconds slack) { waitSlack_ = slack; }
  // Preferred languages used for the header instead of the environment; tests set them.
  void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
    languagesOverride_ = std::move(languages);
  }

 private:
  RequestOutcome performSerialized(std::string_view operation, const Json& body, const std::string& bytes,
                                   const Url& url, std::string_view signature);
  void writeRawRequestLines(std::string_view operation, const Json& body, const Url& url,
                            std::string_view signature) const;
  void writeRawResponseLines(std::string_view operation, long statusCode, const std::string& data,
                             const std::optional<std::string>& contentType) const;
  std::optional<Url> endpointURL(std::string_view path) const;
  struct SignedBody {
    std::string bytes;  // exactly what is sent
    std::string signature;
  };
  // One serialisation, signed; nothing without a key or when the body cannot be written.
  std::optional<SignedBody> signedBody(const Json& body) const;
  void logBuildFailure(std::string_view operation, std::string_view reason) const;
  // reachable only for init, which reports it.
  void logTransportError(std::string_view operation, const RequestOutcome& outcome,
                         std::optional<bool> reachable) const;
  void logResponseSummary(std::string_view operation, long statusCode, const tavrin::platform::Json& response) const;

  std::shared_ptr<const TavrinMFAClientConfiguration> configuration_;
  std::shared_ptr<tavrin::platform::http::Transport> transport_;
  std::string diagnosticAttemptId_;
  std::chrono::milliseconds waitSlack_{5000};
  std::optional<std::vector<std::string>> languagesOverride_;
};

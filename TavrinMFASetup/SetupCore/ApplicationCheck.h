#pragma once
// The online check of new credentials: one signed POST to "api/app/init", whose "OK" answer must carry the
// service's own signature over the exact body received.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "SetupInput.h"
#include "tavrin/platform/Http.h"

class ApplicationCheckError {
 public:
  struct unexpectedHTTPStatus {
    long status = 0;
    bool operator==(const unexpectedHTTPStatus&) const = default;
  };
  struct apiError {
    std::string message;
    bool operator==(const apiError&) const = default;
  };
  struct invalidAPIURL {
    bool operator==(const invalidAPIURL&) const = default;
  };
  struct requestEncodingFailed {
    bool operator==(const requestEncodingFailed&) const = default;
  };
  struct connectionFailed {
    bool operator==(const connectionFailed&) const = default;
  };
  struct timedOut {
    bool operator==(const timedOut&) const = default;
  };
  struct invalidResponse {
    bool operator==(const invalidResponse&) const = default;
  };
  struct invalidResponseSignature {
    bool operator==(const invalidResponseSignature&) const = default;
  };
  struct invalidSystemToken {
    bool operator==(const invalidSystemToken&) const = default;
  };
  struct invalidSecretKey {
    bool operator==(const invalidSecretKey&) const = default;
  };
  struct unsupportedVersion {
    bool operator==(const unsupportedVersion&) const = default;
  };

  using Case = std::variant<unexpectedHTTPStatus, apiError, invalidAPIURL, requestEncodingFailed, connectionFailed,
                            timedOut, invalidResponse, invalidResponseSignature, invalidSystemToken, invalidSecretKey,
                            unsupportedVersion>;

  ApplicationCheckError(Case c) : value(std::move(c)) {}  // NOLINT: implicit from a case
  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Case, T> &&
                                                    !std::is_same_v<std::decay_t<T>, Case>>>
  ApplicationCheckError(T c) : value(std::move(c)) {}  // NOLINT: implicit from one case's record

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // The English description the command line prints.
  std::string description() const;

  bool operator==(const ApplicationCheckError&) const = default;

  Case value;
};

// nullopt: the application is valid.
using ApplicationCheckResult = std::optional<ApplicationCheckError>;
using ApplicationCheckCompletion = std::function<void(ApplicationCheckResult)>;

class ApplicationChecking {
 public:
  virtual ~ApplicationChecking() = default;
  // Calls `completion` exactly once: on a transport thread after the exchange, or before returning when the
  // request cannot be built (nothing is sent then).
  virtual void checkApplication(const SetupInput& input, const std::string& appVersion,
                                const std::map<std::string, std::string>& params,
                                ApplicationCheckCompletion completion) = 0;
};

class ApplicationCheckService : public ApplicationChecking {
 public:
  static constexpr double defaultTimeout = 20.0;

  // No session: the process's default transport (ephemeral, one handle per request).
  explicit ApplicationCheckService(std::shared_ptr<tavrin::platform::http::Transport> session = nullptr,
                                   double timeout = defaultTimeout);

  void checkApplication(const SetupInput& input, const std::string& appVersion,
                        const std::map<std::string, std::string>& params,
                        ApplicationCheckCompletion completion) override;

  // The request the check sends, or the request-building error.
  std::variant<tavrin::platform::http::Request, ApplicationCheckError> makeRequest(
      const SetupInput& input, const std::string& appVersion, const std::map<std::string, std::string>& params) const;

  // Interprets an answer (status, headers, body) with the trimmed secret key.
  static ApplicationCheckResult validateResponse(const tavrin::platform::http::Response& response,
                                                 const std::string& trimmedSecretKey);

  const std::shared_ptr<tavrin::platform::http::Transport>& session() const { return session_; }
  double timeout() const { return timeout_; }

 private:
  std::shared_ptr<tavrin::platform::http::Transport> session_;
  double timeout_;
};

namespace ApplicationCheckContext {

std::map<std::string, std::string> params(bool silentMode);
std::string defaultAppVersion();

// The pieces of params, for callers that know them already.
std::string systemBuildFromVersionString(const std::string& versionString);
// Version text the way the platform's process information gives it ("Version X (Build Y)").
std::string operatingSystemVersionString();

}  // namespace ApplicationCheckContext

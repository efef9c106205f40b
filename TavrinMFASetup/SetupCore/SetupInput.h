#pragma once
// The administrator's choices as they travel from the command line or the window to validation, the
// application check and the bootstrap payload. The words and numbers are the ones the plug-in reads from
// its preferences, so they never change.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class FailMode { bypass, deny };
inline constexpr std::array<FailMode, 2> kFailModeAllCases{FailMode::bypass, FailMode::deny};
// Exactly "bypass" or "deny" (case-sensitive, untrimmed).
std::optional<FailMode> FailModeFromRawValue(std::string_view raw);
std::string rawValue(FailMode mode);

enum class ConnectorLogLevel : std::int64_t { normal = 1, debug = 2, trace = 3 };
inline constexpr std::array<ConnectorLogLevel, 3> kConnectorLogLevelAllCases{
    ConnectorLogLevel::normal, ConnectorLogLevel::debug, ConnectorLogLevel::trace};
// 1, 2 or 3; nothing else.
std::optional<ConnectorLogLevel> ConnectorLogLevelFromRawValue(std::int64_t raw);
std::int64_t rawValue(ConnectorLogLevel level);
// The command line's lenient form: trimmed, case-insensitive "1"/"normal", "2"/"debug", "3"/"trace".
std::optional<ConnectorLogLevel> parseConnectorLogLevel(std::string_view text);

enum class RecommendedAction { continueInstall, cleanReinstall };
std::optional<RecommendedAction> RecommendedActionFromRawValue(std::string_view raw);
std::string rawValue(RecommendedAction action);

// Holds the token and the secret key in memory only; log only the non-secret fields.
struct SetupInput {
  std::string apiBaseURL;
  std::string systemToken;
  std::string secretKey;
  FailMode failMode = FailMode::bypass;
  bool offlineAuth = true;
  ConnectorLogLevel logLevel = ConnectorLogLevel::normal;
  bool debugTavrinRequests = false;
  bool enableSensitiveDataLogging = false;

  SetupInput() = default;
  SetupInput(std::string apiBaseURL_, std::string systemToken_, std::string secretKey_, FailMode failMode_,
             bool offlineAuth_, ConnectorLogLevel logLevel_, bool debugTavrinRequests_,
             bool enableSensitiveDataLogging_)
      : apiBaseURL(std::move(apiBaseURL_)),
        systemToken(std::move(systemToken_)),
        secretKey(std::move(secretKey_)),
        failMode(failMode_),
        offlineAuth(offlineAuth_),
        logLevel(logLevel_),
        debugTavrinRequests(debugTavrinRequests_),
        enableSensitiveDataLogging(enableSensitiveDataLogging_) {}

  bool operator==(const SetupInput&) const = default;
};

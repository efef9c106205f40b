/*
 * Converts the setting enums to and from the words and numbers that represent them. The
 * FromRawValue functions are strict and give nullopt for anything unknown, and the rawValue
 * overloads are their inverse. parseConnectorLogLevel is the tolerant variant for typed text.
 */
#include "SetupInput.h"

#include "tavrin/platform/Strings.h"

std::optional<FailMode> FailModeFromRawValue(std::string_view raw) {
  if (raw == "bypass") return FailMode::bypass;
  if (raw == "deny") return FailMode::deny;
  return std::nullopt;
}

// Everything except deny becomes "bypass", so a new mode needs its own branch here.
std::string rawValue(FailMode mode) { return mode == FailMode::deny ? "deny" : "bypass"; }

std::optional<ConnectorLogLevel> ConnectorLogLevelFromRawValue(std::int64_t raw) {
  // The range is checked before the cast, which would otherwise accept 0 or 4 as a level without a
  // name.
  if (raw >= 1 && raw <= 3) return static_cast<ConnectorLogLevel>(raw);
  return std::nullopt;
}

std::int64_t rawValue(ConnectorLogLevel level) { return static_cast<std::int64_t>(level); }

std::optional<ConnectorLogLevel> parseConnectorLogLevel(std::string_view text) {
  // For example, " Debug\n" becomes "debug" and gives level 2.
  const std::string word = tavrin::platform::lowercase(tavrin::platform::trimWhitespaceAndNewlines(text));
  if (word == "1" || word == "normal") return ConnectorLogLevel::normal;
  if (word == "2" || word == "debug") return ConnectorLogLevel::debug;
  if (word == "3" || word == "trace") return ConnectorLogLevel::trace;
  return std::nullopt;
}

std::optional<RecommendedAction> RecommendedActionFromRawValue(std::string_view raw) {
  if (raw == "continueInstall") return RecommendedAction::continueInstall;
  if (raw == "cleanReinstall") return RecommendedAction::cleanReinstall;
  return std::nullopt;
}

std::string rawValue(RecommendedAction action) {
  return action == RecommendedAction::cleanReinstall ? "cleanReinstall" : "continueInstall";
}

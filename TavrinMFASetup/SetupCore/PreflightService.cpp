/*
 * Gathers file checks, one tool query and two preferences reads into a single PreflightState. Each
 * probe turns its own failure into "absent", so one that fails does not stop the others. The key
 * rules in existingPreferences work on a plain dictionary, which lets the privileged reader feed
 * them values that came from another source.
 */
#include "PreflightService.h"

#include <sys/stat.h>

#include "InstallerContract.h"
#include "SetupLog.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

using tavrin::platform::PlistValue;

namespace {

const char* boolWord(bool b) { return b ? "true" : "false"; }

// stat follows symbolic links, so a dangling link counts as absent, as does a path the user may
// not reach.
bool pathExists(std::string_view macPath) {
  struct stat st {};
  return ::stat(tavrin::platform::systemPath(macPath).c_str(), &st) == 0;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<ExistingPreferences> PreflightService::readExistingPreferences(std::string_view macPath) {
  auto plist = tavrin::platform::readPlistFile(tavrin::platform::systemPath(macPath));
  // A file whose root is not a dictionary, for instance an array, is treated like an unreadable
  // one.
  if (!plist || !plist->asDict()) return std::nullopt;
  ExistingPreferences p = existingPreferences(*plist->asDict());
  // A result equal to the default means no known key held a usable value, so a file with only
  // foreign keys gives nullopt.
  if (p == ExistingPreferences{}) return std::nullopt;
  return p;
}

ExistingPreferences PreflightService::existingPreferences(const PlistValue::Dict& d) {
  auto at = [&](const char* key) -> const PlistValue* {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
  };
  // Text made only of spaces or newlines counts as missing. Just the yes or no leaves this helper,
  // so the token and key are not copied into the result.
  auto nonBlankString = [&](const char* key) {
    const PlistValue* v = at(key);
    return v && v->asString() && !tavrin::platform::trimWhitespaceAndNewlines(*v->asString()).empty();
  };

  ExistingPreferences p;
  if (const PlistValue* v = at("apiBaseURL"); v && v->asString() && !v->asString()->empty()) p.apiBaseURL = *v->asString();
  p.systemTokenPresent = nonBlankString("systemToken");
  p.secretKeyPresent = nonBlankString("secretKey");
  if (const PlistValue* v = at("failMode"); v && v->asString()) p.failMode = FailModeFromRawValue(*v->asString());
  p.offlineAuth = PreferenceValue::boolValue(at("offlineAuth"));
  // Two steps: the value must first convert to an integer, then that number is looked up as a
  // level. If the first fails, the field keeps its default.
  if (auto level = PreferenceValue::intValue(at("logLevel"))) p.logLevel = ConnectorLogLevelFromRawValue(*level);
  p.debugTavrinRequests = PreferenceValue::boolValue(at("debugTavrinRequests"));
  p.enableSensitiveDataLogging = PreferenceValue::boolValue(at("enableSensitiveDataLogging"));
  return p;
}

bool PreflightService::authdbContainsMechanism() const {
  try {
    // The read answers at once; the bound only keeps a hung tool from holding the scan.
    const auto result = shellRunner_->run(tavrin::platform::systemPath("/usr/bin/security"),
                                          {"authorizationdb", "read", "system.login.console"}, std::chrono::minutes(1));
    // The output is searched as text, not parsed, so the mechanism's name counts wherever it
    // appears. A nonzero status means false whatever was printed.
    return result.status == 0 && result.standardOutput.find(InstallerContract::mechanismName) != std::string::npos;
  } catch (const std::exception&) {
    // A tool that cannot be run reads as "not installed", which keeps the scan going.
    return false;
  }
}

PreflightState PreflightService::scan() const {
  DebugLog::log(DebugLogLevel::info, "preflight scan: start");
  SetupLog::info("preflight scan start");

  const bool hasUserPreferences = pathExists(InstallerContract::userPreferencesPath);
  std::optional<ExistingPreferences> existing;
  // The flag and the settings can differ: a file that exists but cannot be read leaves the flag
  // true and the settings empty.
  if (hasUserPreferences) existing = readExistingPreferences(InstallerContract::userPreferencesPath);
  const bool hasCurrentBundle = pathExists(InstallerContract::currentBundlePath);
  const bool hasMechanismInstalled = authdbContainsMechanism();
  auto managed = ManagedPreferences::read(InstallerContract::managedPreferencesPath);

  // The two optionals are moved into the state, so later code must read them from there; the three
  // flags are copied and stay usable for the log lines.
  PreflightState state(hasCurrentBundle, hasUserPreferences, hasMechanismInstalled, std::move(existing),
                       std::move(managed));
  const std::string action = rawValue(state.recommendedAction());
  DebugLog::log(DebugLogLevel::debug, [&] {
    return std::string("preflight scan: bundle=") + boolWord(hasCurrentBundle) + " userPrefs=" +
           boolWord(hasUserPreferences) + " mechanism=" + boolWord(hasMechanismInstalled) + " recommended=" + action;
  });
  SetupLog::info(std::string("preflight scan complete bundle=") + boolWord(hasCurrentBundle) +
                 " userPrefs=" + boolWord(hasUserPreferences) + " mechanism=" + boolWord(hasMechanismInstalled) +
                 " recommendedAction=" + action);
  if (state.managedPreferences) {
    SetupLog::info("configuration profile present runtimeKeys=" + join(state.managedPreferences->runtimeKeys(), ",") +
                   " connectionSettings=" + boolWord(state.managedPreferences->containsConnectionSettings()));
  }
  return state;
}

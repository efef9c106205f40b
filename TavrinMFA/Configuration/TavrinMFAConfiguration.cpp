/*
 * Turns the preference keys of one domain into a checked settings object and logs the outcome. The
 * first use of currentConfiguration() runs the default constructor, which derives the built-in API
 * address from the bundle's release channel; the main constructor then resolves the keys, lets
 * chooseURL() settle the two addresses and ends with logConfiguration(). An unusable value does
 * not stop construction: a default takes its place, and the stored source words and fallback flags
 * decide which warnings are logged. The shared instance and the built-in address sit in
 * function-local statics, so a later change of preferences or Info.plist reaches neither.
 */
#include "TavrinMFAConfiguration.h"

#include <dlfcn.h>

#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinPreferenceResolvers.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

using tavrin::platform::PlistValue;
using tavrin::platform::Url;
namespace R = TavrinPreferenceResolvers;

namespace {

constexpr std::string_view kComponent = "TavrinConfiguration";

bool isLoopbackHost(const std::string& host) {
  const std::string h = tavrin::platform::lowercase(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

struct UrlChoice {
  Url url;
  std::string source;
};

// For the API, plain http would carry the signed requests in the clear, so it is accepted only when the
// traffic never leaves the machine. The callback URL keeps the plain rule: the callback server itself
// refuses any host that is not loopback.
UrlChoice chooseURL(const R::StringResult& resolved, std::string_view builtIn, bool httpOnlyForLoopback) {
  // builtIn must itself parse; if it does not, the choice holds a default-constructed Url and
  // still reports the source word given here.
  const auto fallback = [&](std::string_view source) {
    auto url = Url::parse(builtIn);
    return UrlChoice{url ? *url : Url(), std::string(source)};
  };
  // The resolver returns empty text for a missing key, a wrong type and a blank string alike, so
  // all three are reported as built-in and the resolver's own source word is dropped.
  if (resolved.value.empty()) return fallback(R::kSourceBuiltIn);
  auto url = Url::parse(resolved.value);
  if (!url) return fallback(R::kSourceInvalid);
  const auto scheme = url->scheme();
  const auto host = url->host();
  if (!scheme || !host || host->empty()) return fallback(R::kSourceInvalid);
  const std::string s = tavrin::platform::lowercase(*scheme);
  // With httpOnlyForLoopback set, http to localhost is accepted and http to another host falls
  // back; with it clear, both are accepted. Any other scheme, such as ftp, is refused either way.
  if (s == "https" || (s == "http" && (!httpOnlyForLoopback || isLoopbackHost(*host)))) {
    return {*url, resolved.source};
  }
  return fallback(R::kSourceInvalid);
}

// The resolver marks a blank string as accepted. For a credential that is as good as none, so an
// empty value is reported as missing, and so is one of the wrong type.
std::string sourceUnlessEmpty(const R::StringResult& r) {
  return r.value.empty() ? std::string(R::kSourceMissing) : r.source;
}

TavrinLogLine configLine(TavrinLogLevel severity, std::string_view event) {
  return TavrinLogLine(severity, kComponent, event);
}

TavrinLogLine valueLine(TavrinLogLevel severity, std::string_view key) {
  return configLine(severity, "configuration_value").field("key", key);
}

// A function of this library, so dladdr finds the object that holds it.
void locateSelf() {}

}  // namespace

// The constructor and whatever it calls must not come back here: re-entering the initialization of
// a function-local static is undefined behaviour.
const TavrinMFAConfiguration& TavrinMFAConfiguration::currentConfiguration() {
  // Heap-held and never destroyed: threads still running at exit may read it after static destructors.
  static const TavrinMFAConfiguration* instance = new TavrinMFAConfiguration;  // thread-safe one-time init
  return *instance;
}

// The pointer is non-null but its use_count() is 0, so a weak_ptr made from it reads as expired;
// holders must keep the shared_ptr itself.
std::shared_ptr<const TavrinMFAConfiguration> TavrinMFAConfiguration::sharedCurrentConfiguration() {
  // Aliasing pointer with no owner: the instance is never released.
  return std::shared_ptr<const TavrinMFAConfiguration>(std::shared_ptr<void>(), &currentConfiguration());
}

// Works on the text of the path alone and does not touch the disk. For
// "/Library/X.bundle/Contents/MacOS/X" the directory ends in the suffix, dropping "/MacOS" leaves
// "/Library/X.bundle/Contents", and "/Info.plist" is added to that.
std::optional<std::string> TavrinMFAConfiguration::bundleInfoPlistPathForObject(std::string_view objectPath) {
  const auto slash = objectPath.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view dir = objectPath.substr(0, slash);
  constexpr std::string_view kSuffix = "/Contents/MacOS";
  // The size test must come first, since it keeps the subtraction from wrapping below zero. Its <=
  // also refuses a path with nothing in front of /Contents, where there is no bundle.
  if (dir.size() <= kSuffix.size() || dir.substr(dir.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  const std::string_view contents = dir.substr(0, dir.size() - std::string_view("/MacOS").size());
  return std::string(contents) + "/Info.plist";
}

// Each step that fails returns nullopt, which defaultAPIBaseURLString() turns into the production
// address, so an absent or unreadable Info.plist does not select staging.
std::optional<PlistValue> TavrinMFAConfiguration::bundleReleaseChannel() {
  std::optional<std::string> infoPlist;
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  infoPlist = tavrin::platform::testSeam("TAVRIN_TEST_PLUGIN_INFO_PLIST");
#endif
  if (!infoPlist || infoPlist->empty()) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&locateSelf), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    infoPlist = bundleInfoPlistPathForObject(info.dli_fname);
    if (!infoPlist) return std::nullopt;
  }
  auto root = tavrin::platform::readPlistFile(*infoPlist);
  if (!root) return std::nullopt;
  const auto* dict = root->asDict();
  if (dict == nullptr) return std::nullopt;
  auto it = dict->find("TAVReleaseChannel");
  if (it == dict->end()) return std::nullopt;
  return it->second;
}

// The channel is looked up on the first call and the text reused. The constructor takes its own
// copy, so a configuration does not depend on this string afterwards.
const std::string& TavrinMFAConfiguration::builtInAPIBaseURLString() {
  static const std::string url = R::defaultAPIBaseURLString(bundleReleaseChannel());
  return url;
}

TavrinMFAConfiguration::TavrinMFAConfiguration() : TavrinMFAConfiguration(builtInAPIBaseURLString()) {}

// Fills the members before logConfiguration() runs, since that method reads the members and not
// the resolver results. A new setting needs its key resolved, its members assigned and its line
// logged, in that order.
TavrinMFAConfiguration::TavrinMFAConfiguration(std::string builtInAPIBaseURL) {
  const std::string_view domain = prefsDomainString();
  const auto api = R::resolveString(domain, prefsApiBaseURLKey());
  const auto callback = R::resolveString(domain, prefsCallbackURLKey());
  const auto token = R::resolveString(domain, prefsSystemTokenKey());
  const auto secret = R::resolveString(domain, prefsSecretKeyKey());
  const auto enabled = R::resolveBool(domain, prefsEnabledKey(), true);
  // The numbers are default, minimum and maximum, bounds included. A value outside takes the
  // default, not the nearest bound: 300000 is kept, while 300001 and 0 both become 20000.
  const auto timeout = R::resolveInt(domain, prefsRequestTimeoutMsKey(), 20000, 1, 300000);
  const auto level = R::resolveInt(domain, prefsLogLevelKey(), 1, 1, 3);
  const auto debugRequests = R::resolveBool(domain, prefsDebugTavrinRequestsKey(), false);
  const auto sensitive = R::resolveBool(domain, prefsEnableSensitiveDataLoggingKey(), false);
  const auto ipCheck = R::resolveBool(domain, prefsRememberDeviceIPCheckEnabledKey(), true);

  auto apiChoice = chooseURL(api, builtInAPIBaseURL, /*httpOnlyForLoopback=*/true);
  apiBaseURL_ = std::move(apiChoice.url);
  apiBaseURLSource_ = std::move(apiChoice.source);
  auto callbackChoice = chooseURL(callback, kBuiltInCallbackURL, /*httpOnlyForLoopback=*/false);
  callbackURL_ = std::move(callbackChoice.url);
  callbackURLSource_ = std::move(callbackChoice.source);

  systemToken_ = token.value;
  secretKey_ = secret.value;
  enabled_ = enabled.value;
  hasCredentials_ = !systemToken_.empty() && !secretKey_.empty();
  systemTokenSource_ = sourceUnlessEmpty(token);
  secretKeySource_ = sourceUnlessEmpty(secret);
  enabledSource_ = enabled.source;
  requestTimeoutMs_ = timeout.value;
  requestTimeoutMsSource_ = timeout.source;
  requestTimeoutMsRawValue_ = timeout.raw;
  requestTimeoutMsIsDefault_ = timeout.isDefault;
  logLevel_ = level.value;
  logLevelSource_ = level.source;
  logLevelRawValue_ = level.raw;
  logLevelIsDefault_ = level.isDefault;
  debugTavrinRequests_ = debugRequests.value;
  debugTavrinRequestsSource_ = debugRequests.source;
  enableSensitiveDataLogging_ = sensitive.value;
  enableSensitiveDataLoggingSource_ = sensitive.source;
  rememberDeviceIPCheckEnabled_ = ipCheck.value;
  rememberDeviceIPCheckEnabledSource_ = ipCheck.source;

  // isDefault is true for a missing, mistyped or unknown value and false when the preference
  // itself says bypass, so a chosen bypass can be told from a fallback.
  const auto failMode = R::resolveFailMode(domain, prefsFailModeKey(), TavrinMFAFailMode::bypass);
  failMode_ = failMode.value;
  failModeIsTestDefault_ = failMode.isDefault;
  failModeSource_ = failMode.source;
  failModeRawValue_ = failMode.raw;
  const auto offline = R::resolveOfflineAuth(domain, prefsOfflineAuthKey(), true);
  offlineAuth_ = offline.value;
  offlineAuthIsTestDefault_ = offline.isDefault;
  offlineAuthSource_ = offline.source;
  offlineAuthRawValue_ = offline.raw;

  // Before the first line, so no line can carry the key; an empty key clears an earlier registration.
  TavrinLogger::registerForbiddenSecretKey(secretKey_);
  logConfiguration();
}

// Writes the settings first and the warnings after them. For the secret key it logs only whether
// one is present. The system token goes out at trace level through sensitive(), which decides its
// written form, and both addresses go out redacted.
void TavrinMFAConfiguration::logConfiguration() const {
  using L = TavrinLogLevel;
  const std::string_view domain = prefsDomainString();
  configLine(L::info, "configuration_source").field("domain", domain).write();
  valueLine(L::debug, "apiBaseURL")
      .redactedURL("value", apiBaseURL_)
      .field("source", apiBaseURLSource_)
      .write();
  valueLine(L::debug, "callbackURL")
      .redactedURL("value", callbackURL_)
      .field("source", callbackURLSource_)
      .write();
  configLine(L::trace, "configuration_sensitive")
      .field("key", "systemToken")
      .sensitive("value", systemToken_, "")
      .field("source", systemTokenSource_)
      .write();
  valueLine(L::info, "<credential-secret>")
      .field("value", secretKey_.empty() ? "<missing>" : "<present>")
      .field("source", secretKeySource_)
      .write();
  valueLine(L::info, "enabled").flag("value", enabled_).field("source", enabledSource_).write();
  valueLine(L::info, "requestTimeoutMs")
      .field("value", requestTimeoutMs_)
      .field("source", requestTimeoutMsSource_)
      .quoted("rawValue", requestTimeoutMsRawValue_)
      .flag("isDefault", requestTimeoutMsIsDefault_)
      .write();
  valueLine(L::info, "logLevel")
      .field("value", logLevel_)
      .field("source", logLevelSource_)
      .quoted("rawValue", logLevelRawValue_)
      .flag("isDefault", logLevelIsDefault_)
      .write();
  valueLine(L::info, "debugTavrinRequests")
      .flag("value", debugTavrinRequests_)
      .field("source", debugTavrinRequestsSource_)
      .write();
  valueLine(L::info, "enableSensitiveDataLogging")
      .flag("value", enableSensitiveDataLogging_)
      .field("source", enableSensitiveDataLoggingSource_)
      .write();
  valueLine(L::info, "rememberDeviceIPCheckEnabled")
      .flag("value", rememberDeviceIPCheckEnabled_)
      .field("source", rememberDeviceIPCheckEnabledSource_)
      .write();
  valueLine(L::info, "failMode")
      .quoted("rawValue", failModeRawValue_)
      .field("resolved", failMode_ == TavrinMFAFailMode::bypass ? "bypass" : "deny")
      .field("source", failModeSource_)
      .write();
  valueLine(L::info, "offlineAuth")
      .quoted("rawValue", offlineAuthRawValue_)
      .flag("resolved", offlineAuth_)
      .field("source", offlineAuthSource_)
      .write();

  const auto invalid = [](std::string_view key) {
    return configLine(L::warn, "configuration_invalid").field("key", key);
  };
  // Only a refused address is warned about; an unset one has the built-in source word and stays
  // quiet.
  if (apiBaseURLSource_ == R::kSourceInvalid) {
    invalid("apiBaseURL").field("reason", "invalid_url").field("fallback", "built_in").write();
  }
  if (callbackURLSource_ == R::kSourceInvalid) {
    invalid("callbackURL").field("reason", "invalid_url").field("fallback", "built_in").write();
  }
  if (systemToken_.empty() || secretKey_.empty()) {
    configLine(L::warn, "configuration_invalid")
        .field("reason", "credentials_missing")
        .field("action", "defer_to_policy")
        .write();
    configLine(L::debug, "configuration_guidance")
        .field("target", "development")
        .field("script", "Scripts/set_dev_credentials.sh")
        .write();
    configLine(L::debug, "configuration_guidance")
        .field("target", "production")
        .field("delivery", "mdm")
        .field("domain", domain)
        .write();
  }
  // The fallback text is fixed here and not derived from failMode_, so it must change together
  // with the default passed to resolveFailMode() in the constructor.
  if (failModeIsTestDefault_) {
    invalid("failMode").field("reason", "missing_or_invalid").field("fallback", "BYPASS").write();
    configLine(L::debug, "configuration_guidance").field("key", "failMode").field("delivery", "defaults_or_mdm").write();
  }
  // Tied in the same way to the default given to resolveOfflineAuth(). A fallback of the timeout
  // or log level gets no warning and shows only in the source and isDefault fields of its line.
  if (offlineAuthIsTestDefault_) {
    invalid("offlineAuth").field("reason", "missing_or_invalid").field("fallback", "1/bypass").write();
    configLine(L::debug, "configuration_guidance")
        .field("key", "offlineAuth")
        .field("delivery", "defaults_or_mdm")
        .write();
  }
}

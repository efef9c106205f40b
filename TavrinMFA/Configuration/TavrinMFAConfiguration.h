#pragma once
// The plug-in's settings, read once per host process from the preferences domain, checked, defaulted and
// logged. Beside each value it keeps its source word, the raw text read and whether a fallback was taken.
// Immutable once built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TavrinMFA/Policy/TavrinMFAPolicyDecider.h"
#include "TavrinMFA/TavrinAPI/TavrinMFAClientConfiguration.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/Url.h"

class TavrinMFAConfiguration final : public TavrinMFAClientConfiguration {
 public:
  // The process-wide instance, built on first use (once, even with concurrent first calls).
  static const TavrinMFAConfiguration& currentConfiguration();
  // The same instance for holders that take shared ownership (it lives until the process ends).
  static std::shared_ptr<const TavrinMFAConfiguration> sharedCurrentConfiguration();

  // Reads the preferences now, registers the secret key with the log writer and writes the configuration
  // lines. Production code uses currentConfiguration(); tests build fresh instances with this.
  TavrinMFAConfiguration();
  // The same with the built-in API base URL given instead of the process-wide one.
  explicit TavrinMFAConfiguration(std::string builtInAPIBaseURL);

  static constexpr std::string_view prefsDomainString() { return "com.tavrin.macos.mfa"; }
  static constexpr std::string_view prefsApiBaseURLKey() { return "apiBaseURL"; }
  static constexpr std::string_view prefsCallbackURLKey() { return "callbackURL"; }
  static constexpr std::string_view prefsSystemTokenKey() { return "systemToken"; }
  static constexpr std::string_view prefsSecretKeyKey() { return "secretKey"; }
  static constexpr std::string_view prefsEnabledKey() { return "enabled"; }
  static constexpr std::string_view prefsFailModeKey() { return "failMode"; }
  static constexpr std::string_view prefsOfflineAuthKey() { return "offlineAuth"; }
  static constexpr std::string_view prefsRequestTimeoutMsKey() { return "requestTimeoutMs"; }
  static constexpr std::string_view prefsLogLevelKey() { return "logLevel"; }
  static constexpr std::string_view prefsDebugTavrinRequestsKey() { return "debugTavrinRequests"; }
  static constexpr std::string_view prefsEnableSensitiveDataLoggingKey() { return "enableSensitiveDataLogging"; }
  static constexpr std::string_view prefsRememberDeviceIPCheckEnabledKey() { return "rememberDeviceIPCheckEnabled"; }

  static constexpr std::string_view kBuiltInCallbackURL = "http://127.0.0.1:18181/tavrin/callback";

  // The built-in API base URL of this process, from the plug-in bundle's release channel (computed once).
  static const std::string& builtInAPIBaseURLString();
  // The bundle's "TAVReleaseChannel" value: from the Info.plist beside the loaded plug-in, or the file named by
  // the TAVRIN_TEST_PLUGIN_INFO_PLIST seam; absent when not loaded from a bundle.
  static std::optional<tavrin::platform::PlistValue> bundleReleaseChannel();
  // The Info.plist of the bundle holding the loaded plug-in: <bundle>/Contents/Info.plist for an object at
  // <bundle>/Contents/MacOS/<name>; nullopt for any other location.
  static std::optional<std::string> bundleInfoPlistPathForObject(std::string_view objectPath);

  const tavrin::platform::Url& apiBaseURL() const override { return apiBaseURL_; }
  const tavrin::platform::Url& callbackURL() const override { return callbackURL_; }
  const std::string& systemToken() const override { return systemToken_; }
  const std::string& secretKey() const override { return secretKey_; }
  bool isEnabled() const { return enabled_; }
  bool hasCredentials() const { return hasCredentials_; }
  const std::string& apiBaseURLSource() const { return apiBaseURLSource_; }
  const std::string& callbackURLSource() const { return callbackURLSource_; }
  const std::string& systemTokenSource() const { return systemTokenSource_; }
  const std::string& secretKeySource() const { return secretKeySource_; }
  const std::string& enabledSource() const { return enabledSource_; }
  long long requestTimeoutMs() const override { return requestTimeoutMs_; }
  const std::string& requestTimeoutMsSource() const { return requestTimeoutMsSource_; }
  const std::string& requestTimeoutMsRawValue() const { return requestTimeoutMsRawValue_; }
  bool requestTimeoutMsIsDefault() const { return requestTimeoutMsIsDefault_; }
  long long logLevel() const { return logLevel_; }
  const std::string& logLevelSource() const { return logLevelSource_; }
  const std::string& logLevelRawValue() const { return logLevelRawValue_; }
  bool logLevelIsDefault() const { return logLevelIsDefault_; }
  bool debugTavrinRequests() const override { return debugTavrinRequests_; }
  const std::string& debugTavrinRequestsSource() const { return debugTavrinRequestsSource_; }
  bool enableSensitiveDataLogging() const { return enableSensitiveDataLogging_; }
  const std::string& enableSensitiveDataLoggingSource() const { return enableSensitiveDataLoggingSource_; }
  bool rememberDeviceIPCheckEnabled() const { return rememberDeviceIPCheckEnabled_; }
  const std::string& rememberDeviceIPCheckEnabledSource() const { return rememberDeviceIPCheckEnabledSource_; }
  TavrinMFAFailMode failMode() const { return failMode_; }
  bool failModeIsTestDefault() const { return failModeIsTestDefault_; }
  const std::string& failModeSource() const { return failModeSource_; }
  const std::string& failModeRawValue() const { return failModeRawValue_; }
  bool offlineAuth() const { return offlineAuth_; }
  bool offlineAuthIsTestDefault() const { return offlineAuthIsTestDefault_; }
  const std::string& offlineAuthSource() const { return offlineAuthSource_; }
  const std::string& offlineAuthRawValue() const { return offlineAuthRawValue_; }

 private:
  void logConfiguration() const;

  tavrin::platform::Url apiBaseURL_;
  tavrin::platform::Url callbackURL_;
  std::string systemToken_, secretKey_;
  bool enabled_ = true, hasCredentials_ = false;
  std::string apiBaseURLSource_, callbackURLSource_, systemTokenSource_, secretKeySource_, enabledSource_;
  long long requestTimeoutMs_ = 20000;
  std::string requestTimeoutMsSource_, requestTimeoutMsRawValue_;
  bool requestTimeoutMsIsDefault_ = true;
  long long logLevel_ = 1;
  std::string logLevelSource_, logLevelRawValue_;
  bool logLevelIsDefault_ = true;
  bool debugTavrinRequests_ = false;
  std::string debugTavrinRequestsSource_;
  bool enableSensitiveDataLogging_ = false;
  std::string enableSensitiveDataLoggingSource_;
  bool rememberDeviceIPCheckEnabled_ = true;
  std::string rememberDeviceIPCheckEnabledSource_;
  TavrinMFAFailMode failMode_ = TavrinMFAFailMode::bypass;
  bool failModeIsTestDefault_ = true;
  std::string failModeSource_, failModeRawValue_;
  bool offlineAuth_ = true;
  bool offlineAuthIsTestDefault_ = true;
  std::string offlineAuthSource_, offlineAuthRawValue_;
};

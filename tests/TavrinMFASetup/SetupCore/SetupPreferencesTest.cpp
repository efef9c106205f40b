// Existing and managed preferences, the locks they imply, and the lenient value conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TavrinMFASetup/SetupCore/SetupPreferences.h"
#include "tests/support/TempSystemRoot.h"

using tavrin::platform::PlistValue;

namespace {

TEST(SetupModelExisting, CredentialPresenceAcceptsFlagOrNonBlankValue) {
  struct Case { std::optional<std::string> value; bool flag; bool has; };
  const Case cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, true}, {"", false, false},
      {" \n\t", false, false},      {"\u00a0", false, false},   {"t", false, true},
      {"", true, true},
  };
  for (const auto& c : cases) {
    ExistingPreferences token;
    token.systemToken = c.value;
    token.systemTokenPresent = c.flag;
    EXPECT_EQ(token.hasSystemToken(), c.has) << c.value.value_or("<absent>") << c.flag;
    EXPECT_FALSE(token.hasSecretKey());
    ExistingPreferences key;
    key.secretKey = c.value;
    key.secretKeyPresent = c.flag;
    EXPECT_EQ(key.hasSecretKey(), c.has);
    EXPECT_FALSE(key.hasSystemToken());
  }
}

TEST(SetupModelUpdateLocks, FollowWhatTheInstallationHolds) {
  EXPECT_EQ(UpdateFieldLocks(std::nullopt), UpdateFieldLocks());

  ExistingPreferences blankURL;
  blankURL.apiBaseURL = "  \n ";
  blankURL.systemTokenPresent = true;
  blankURL.offlineAuth = false;
  blankURL.enableSensitiveDataLogging = false;
  const UpdateFieldLocks a(blankURL);
  EXPECT_FALSE(a.apiBaseURL);
  EXPECT_TRUE(a.systemToken);
  EXPECT_FALSE(a.secretKey);
  EXPECT_FALSE(a.failMode);
  EXPECT_TRUE(a.offlineAuth);  // an installed false is kept too
  EXPECT_FALSE(a.logLevel);
  EXPECT_FALSE(a.debugTavrinRequests);
  EXPECT_TRUE(a.enableSensitiveDataLogging);
  EXPECT_FALSE(a.credentialsComplete());

  ExistingPreferences full;
  full.apiBaseURL = "https://h/";
  full.systemToken = "t";
  full.secretKeyPresent = true;
  full.failMode = FailMode::deny;
  full.logLevel = ConnectorLogLevel::debug;
  full.debugTavrinRequests = false;
  const UpdateFieldLocks b(full);
  EXPECT_TRUE(b.apiBaseURL && b.systemToken && b.secretKey && b.failMode && b.logLevel && b.debugTavrinRequests);
  EXPECT_FALSE(b.offlineAuth || b.enableSensitiveDataLogging);
  EXPECT_TRUE(b.credentialsComplete());
}

TEST(SetupModelManaged, KeysRuntimeKeysAndConnectionSettings) {
  const ManagedPreferences m(PlistValue::Dict{
      {"secretKey", "s"}, {"logLevel", 2}, {"enabled", true}, {"zzLocalKey", "x"}});
  EXPECT_EQ(m.keys, (std::vector<std::string>{"enabled", "logLevel", "secretKey", "zzLocalKey"}));
  EXPECT_EQ(m.runtimeKeys(), (std::vector<std::string>{"enabled", "logLevel"}));
  EXPECT_TRUE(m.containsConnectionSettings());
  EXPECT_EQ(m.logLevel, ConnectorLogLevel::debug);

  const ManagedPreferences all(PlistValue::Dict{
      {"failMode", "x"}, {"offlineAuth", "x"}, {"rememberDeviceIPCheckEnabled", 1}, {"enabled", 1},
      {"requestTimeoutMs", 1}, {"callbackURL", "x"}, {"debugTavrinRequests", 1}, {"enableSensitiveDataLogging", 1},
      {"apiBaseURL", "x"}, {"systemToken", "x"}, {"other", 1}});
  EXPECT_EQ(all.runtimeKeys(), (std::vector<std::string>{"callbackURL", "debugTavrinRequests",
                                                        "enableSensitiveDataLogging", "enabled", "failMode",
                                                        "offlineAuth", "rememberDeviceIPCheckEnabled",
                                                        "requestTimeoutMs"}));
  EXPECT_FALSE(ManagedPreferences(PlistValue::Dict{{"callbackURL", "x"}}).containsConnectionSettings());
}

TEST(SetupModelManaged, FailModeIsTrimmedOfBlanksAndLowerCased) {
  const std::pair<PlistValue, std::optional<FailMode>> cases[] = {
      {"Deny", FailMode::deny},      {" bypass\t", FailMode::bypass}, {"deny\n", std::nullopt},
      {"block", std::nullopt},       {1, std::nullopt},               {true, std::nullopt},
  };
  for (const auto& [value, mode] : cases) {
    EXPECT_EQ(ManagedPreferences(PlistValue::Dict{{"failMode", value}}).failMode, mode);
  }
}

TEST(SetupModelManaged, LogLevelAndFlagsDecodeLeniently) {
  struct Case { PlistValue value; std::optional<ConnectorLogLevel> level; };
  const Case cases[] = {
      {" 3 ", ConnectorLogLevel::trace}, {3, ConnectorLogLevel::trace}, {2.9, ConnectorLogLevel::debug},
      {0, std::nullopt},                 {7, std::nullopt},             {"trace", std::nullopt},
  };
  for (const auto& c : cases) {
    const ManagedPreferences m(PlistValue::Dict{{"logLevel", c.value}});
    EXPECT_EQ(m.logLevel, c.level);
    EXPECT_EQ(ManagedFieldLocks(m).logLevel, c.level.has_value());
    EXPECT_EQ(m.keys, std::vector<std::string>{"logLevel"});
  }

  // Sensitive-data logging is taken even when the profile's level is not trace.
  const ManagedPreferences m(PlistValue::Dict{
      {"offlineAuth", "YES"}, {"debugTavrinRequests", "on"}, {"enableSensitiveDataLogging", 1}, {"logLevel", 1}});
  EXPECT_EQ(m.offlineAuth, true);
  EXPECT_EQ(m.debugTavrinRequests, std::nullopt);
  EXPECT_EQ(m.enableSensitiveDataLogging, true);
  const ManagedFieldLocks locks(m);
  EXPECT_TRUE(locks.offlineAuth);
  EXPECT_FALSE(locks.debugTavrinRequests);
  EXPECT_TRUE(locks.enableSensitiveDataLogging);
  EXPECT_TRUE(locks.logLevel);
  EXPECT_FALSE(locks.failMode);
  EXPECT_EQ(ManagedFieldLocks(std::nullopt), ManagedFieldLocks());
}

TEST(SetupModelManaged, ReadFromTheProfilePathUnderTheSystemRoot) {
  tavrin::test::TempSystemRoot root;
  EXPECT_EQ(ManagedPreferences::read(), std::nullopt);  // no profile

  root.writePlist(InstallerContract::managedPreferencesPath, PlistValue::Dict{{"failMode", "deny"}}, /*binary=*/true);
  auto m = ManagedPreferences::read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->failMode, FailMode::deny);
  EXPECT_TRUE(ManagedFieldLocks(m).failMode);

  root.writePlist(InstallerContract::managedPreferencesPath, PlistValue::Dict{});
  EXPECT_EQ(ManagedPreferences::read(), ManagedPreferences());

  const std::pair<const char*, std::string> unusable[] = {
      {"not a property list", "{ not a plist"},
      {"empty file", ""},
  };
  for (const auto& [name, bytes] : unusable) {
    root.writeFile(InstallerContract::managedPreferencesPath, bytes);
    EXPECT_EQ(ManagedPreferences::read(), std::nullopt) << name;
  }
  root.writePlist(InstallerContract::managedPreferencesPath, PlistValue::Array{PlistValue("failMode")});
  EXPECT_EQ(ManagedPreferences::read(), std::nullopt) << "array";

  root.writePlist("/elsewhere/profile.plist", PlistValue::Dict{{"offlineAuth", false}});
  m = ManagedPreferences::read("/elsewhere/profile.plist");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offlineAuth, false);
}

TEST(SetupModelPreferenceValue, BoolConversion) {
  const std::pair<PlistValue, std::optional<bool>> cases[] = {
      {true, true},           {false, false},          {0, false},           {-2, true},
      {0.0, false},           {0.25, true},            {PlistValue::BigUnsigned{UINT64_MAX}, true},
      {" Yes\n", true},       {"TRUE", true},          {"1", true},          {"no", false},
      {"False", false},       {"0", false},            {"on", std::nullopt}, {"", std::nullopt},
      {"2", std::nullopt},    {PlistValue::Data{"1"}, std::nullopt},         {PlistValue::Date{0}, std::nullopt},
      {PlistValue::Array{}, std::nullopt},             {PlistValue::Dict{}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(PreferenceValue::boolValue(value), expected);
  EXPECT_EQ(PreferenceValue::boolValue(std::nullopt), std::nullopt);
  EXPECT_EQ(PreferenceValue::boolValue(static_cast<const PlistValue*>(nullptr)), std::nullopt);
}

TEST(SetupModelPreferenceValue, IntConversion) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<PlistValue, std::optional<std::int64_t>> cases[] = {
      {42, 42},
      {PlistValue(INT64_MIN), INT64_MIN},
      {2.9, 2},
      {-2.9, -2},
      {true, std::nullopt},  // a Boolean is not a number here
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {std::nan(""), std::nullopt},
      {PlistValue::BigUnsigned{UINT64_MAX}, std::nullopt},
      {" +7\n", 7},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {PlistValue::Data{"1"}, std::nullopt},
      {PlistValue::Array{PlistValue(1)}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(PreferenceValue::intValue(value), expected);
  EXPECT_EQ(PreferenceValue::intValue(std::nullopt), std::nullopt);
}

}  // namespace

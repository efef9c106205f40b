// The install run's building blocks: required values, the sensitive-data switch, profile notices and the
// bounded application check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "tavrin/platform/Plist.h"

namespace {

using tavrin::platform::PlistValue;

// The row with no arguments lacks all three flags yet expects --api-url, which pins that flag as
// the first one checked. The remaining rows drop one flag each, so the message must follow what is
// absent and not a fixed text.
TEST(SetupCliRun, RequiredInputNamesTheFirstMissingFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string missing;
  };
  const Case cases[] = {
      {{}, "--api-url"},
      {{"--system-token", "t", "--secret-key", "k"}, "--api-url"},
      {{"--api-url", "u", "--secret-key", "k"}, "--system-token"},
      {{"--api-url", "u", "--system-token", "t"}, "--secret-key"},
  };
  for (const auto& c : cases) {
    try {
      // Parsing accepts an incomplete command line; the missing flag is reported later by
      // requiredInput.
      CLIRunner::requiredInput(CLIRunner::parse(c.args));
      // Reached only when nothing was thrown. Without it a row that wrongly succeeds would pass in
      // silence.
      ADD_FAILURE() << c.missing << " not reported";
    } catch (const CLIError& e) {
      EXPECT_EQ(e.description(), "Missing required argument: " + c.missing + "\n\nRun with --help for usage.");
    }
  }
}

TEST(SetupCliRun, RequiredInputKeepsValuesAsParsedAndLeavesLoggingToThePayload) {
  const CLIOptions options = CLIRunner::parse({"--api-url", " https://h/ ", "--system-token", " t ", "--secret-key",
                                               "k\n", "--fail-mode", "deny", "--offline-auth", "0", "--log-level",
                                               "trace", "--debug-tavrin-requests", "--enable-sensitive-data-logging"});
  const SetupInput input = CLIRunner::requiredInput(options);
  // The command line asks for trace level, request debugging and sensitive data, yet the expected
  // input ends in normal, false, false. A caller that needs the logging choices has to take them
  // from CLIOptions, because SetupInput does not carry them.
  EXPECT_EQ(input, SetupInput(" https://h/ ", " t ", "k\n", FailMode::deny, false, ConnectorLogLevel::normal, false,
                              false));
}

// The first expected flag is set when the request is made at trace level, the second when it is
// made at a lower level. With no request both stay false, whatever the level.
TEST(SetupCliRun, SensitiveDataLoggingNeedsTrace) {
  struct Case {
    bool requested;
    ConnectorLogLevel level;
    CLIRunner::SensitiveDataLogging expected;
  };
  const Case cases[] = {
      {false, ConnectorLogLevel::trace, {false, false}},
      {false, ConnectorLogLevel::normal, {false, false}},
      {true, ConnectorLogLevel::trace, {true, false}},
      {true, ConnectorLogLevel::debug, {false, true}},
      {true, ConnectorLogLevel::normal, {false, true}},
  };
  for (const auto& c : cases) {
    CLIOptions options;
    options.enableSensitiveDataLogging = c.requested;
    options.logLevel = c.level;
    EXPECT_EQ(CLIRunner::effectiveSensitiveDataLogging(options), c.expected)
        << c.requested << " " << static_cast<int>(c.level);
  }
}

TEST(SetupCliRun, ProfileNoticesListRuntimeKeysThenWarnAboutConnectionSettings) {
  // This profile mixes both groups: failMode and logLevel belong in the note, while systemToken
  // triggers the connection warning. zzOwnKey must show up in neither.
  PlistValue::Dict both{{"systemToken", PlistValue("t")}, {"failMode", PlistValue("deny")},
                        {"logLevel", PlistValue(std::int64_t{7})}, {"zzOwnKey", PlistValue(true)}};
  PlistValue::Dict runtimeOnly{{"offlineAuth", PlistValue(false)}};
  PlistValue::Dict connectionOnly{{"apiBaseURL", PlistValue("https://x/")}};

  // No profile at all and a profile with no keys are equally silent.
  EXPECT_TRUE(CLIRunner::configurationProfileNotices(std::nullopt).empty());
  EXPECT_TRUE(CLIRunner::configurationProfileNotices(ManagedPreferences(PlistValue::Dict{})).empty());
  EXPECT_EQ(CLIRunner::configurationProfileNotices(ManagedPreferences(both)),
            (std::vector<std::string>{"Note: a configuration profile on this Mac sets failMode, logLevel; Tavrin "
                                      "MFA uses those values instead of the options given here.",
                                      CLIRunner::configurationProfileConnectionWarning}));
  EXPECT_EQ(CLIRunner::configurationProfileNotices(ManagedPreferences(runtimeOnly)),
            (std::vector<std::string>{"Note: a configuration profile on this Mac sets offlineAuth; Tavrin MFA uses "
                                      "those values instead of the options given here."}));
  // With connection settings alone the note is left out entirely, not printed with an empty key
  // list.
  EXPECT_EQ(CLIRunner::configurationProfileNotices(ManagedPreferences(connectionOnly)),
            (std::vector<std::string>{CLIRunner::configurationProfileConnectionWarning}));
}

}  // namespace

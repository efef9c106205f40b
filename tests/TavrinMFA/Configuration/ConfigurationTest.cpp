/*
 * Exercises how the configuration resolves its values from preference files, and what it logs
 * while doing so. The fixture gives each test a temporary system root; a test writes property
 * lists there, constructs a TavrinMFAConfiguration, then checks both the getters and the lines in
 * the log file. Message order and count are part of what is checked, so adding or moving a log
 * line in the configuration breaks several tests at once. Environment variables, the registered
 * secret, the shared instance and the built-in URL belong to the process rather than to a test, so
 * the order of setup and construction matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/Configuration/TavrinPreferenceResolvers.h"
#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tavrin/platform/Strings.h"
#include "tests/support/TempSystemRoot.h"

namespace {

namespace R = TavrinPreferenceResolvers;
using tavrin::platform::PlistValue;
using tavrin::platform::Url;

// These are paths as macOS sees them; the temporary root maps them into its own directory. The two
// preference paths equal what preferencesPath and managedPreferencesPath build for the domain
// com.tavrin.macos.mfa.
constexpr const char* kLogPath = "/private/var/tmp/TavrinMFA.log";
constexpr const char* kUserPrefs = "/Library/Preferences/com.tavrin.macos.mfa.plist";
constexpr const char* kManagedPrefs = "/Library/Managed Preferences/com.tavrin.macos.mfa.plist";
// Follows the severity field of a message, so expected lines are built as severity, then this,
// then the event name and its fields.
constexpr const char* kPrefix = "TavrinMFA:TavrinConfiguration event=";

// A temporary system root with an empty log file, every line written (level 3), sensitive logging off.
class Configuration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting from an empty file means that whatever messages() returns was written by the test
    // itself.
    root_.writeFile(kLogPath, "", 0600);
    ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
  }
  void TearDown() override {
    ::unsetenv("TAVRINMFA_LOG_LEVEL");
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    // The registration outlives the configuration object that made it. Left in place, one test's
    // secret would be redacted from a later test's log.
    TavrinMFARegisterForbiddenSecretKey("");
  }
  void writeUser(PlistValue::Dict d, bool binary = false) { root_.writePlist(kUserPrefs, PlistValue(std::move(d)), binary); }
  void writeManaged(PlistValue::Dict d) { root_.writePlist(kManagedPrefs, PlistValue(std::move(d))); }

  // Reads the file afresh on each call, so a test can log something more and look again.
  std::string logText() const { return root_.readFile(kLogPath); }
  // The messages of the written lines (what follows the writer's own fields).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) {
      // The search for the closing blank starts at pid + 1 to step over the blank in front of the
      // field. In a line holding " pid=42 severity=info x" the message is thus "severity=info x".
      // A line without the field is kept whole, so it shows up in a failed comparison instead of
      // vanishing.
      const auto pid = line.find(" pid=");
      const auto blank = pid == std::string::npos ? pid : line.find(' ', pid + 1);
      out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
  }
  // Keeps the order of the log. The needle is matched against the message only, not against the
  // writer's fields in front of it.
  std::vector<std::string> messagesWith(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& m : messages()) {
      if (m.find(needle) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  tavrin::test::TempSystemRoot root_;
};

// Builds the expected text with the logger's own redaction, so the sequence test checks that URLs
// are redacted without fixing the form of the redaction.
std::string redacted(std::string_view url) { return TavrinLogger::redactedURL(Url::parse(url)); }

// The baseline: no preference file exists at all. The source strings differ by kind of key: the
// two URLs report a built-in value, the others a missing one.
TEST_F(Configuration, NoPreferencesGivesDefaultsAndTheFullLineSequence) {
  const TavrinMFAConfiguration c;
  EXPECT_EQ(c.apiBaseURL().absoluteString(), TAVRIN_PRODUCTION_API_BASE_URL);
  EXPECT_EQ(c.apiBaseURLSource(), "DEFAULT(built-in)");
  EXPECT_EQ(c.callbackURL().absoluteString(), "http://127.0.0.1:18181/tavrin/callback");
  EXPECT_EQ(c.callbackURLSource(), "DEFAULT(built-in)");
  EXPECT_EQ(c.systemToken(), "");
  EXPECT_EQ(c.systemTokenSource(), "DEFAULT(missing)");
  EXPECT_EQ(c.secretKeySource(), "DEFAULT(missing)");
  EXPECT_FALSE(c.hasCredentials());
  EXPECT_TRUE(c.isEnabled());
  EXPECT_EQ(c.requestTimeoutMs(), 20000);
  EXPECT_TRUE(c.requestTimeoutMsIsDefault());
  // The value of the preference, not the level in force: the fixture sets the environment to 3,
  // which is why debug and trace lines are written below although this stays 1.
  EXPECT_EQ(c.logLevel(), 1);
  EXPECT_FALSE(c.debugTavrinRequests());
  EXPECT_FALSE(c.enableSensitiveDataLogging());
  EXPECT_TRUE(c.rememberDeviceIPCheckEnabled());
  EXPECT_EQ(c.failMode(), TavrinMFAFailMode::bypass);
  // Tells a bypass that came from the fallback apart from one that was configured; both return the
  // same mode.
  EXPECT_TRUE(c.failModeIsTestDefault());
  EXPECT_TRUE(c.offlineAuth());
  EXPECT_TRUE(c.offlineAuthIsTestDefault());

  // Compared as a whole, so order, wording and number of lines all count. The first thirteen are
  // written for any configuration: one source line and twelve values. The remaining seven are the
  // warnings for missing credentials, failMode and offlineAuth, together with their guidance
  // lines.
  const std::vector<std::string> expected = {
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_source domain=com.tavrin.macos.mfa",
      "severity=debug TavrinMFA:TavrinConfiguration event=configuration_value key=apiBaseURL value=" +
          redacted(TAVRIN_PRODUCTION_API_BASE_URL) + " source=DEFAULT(built-in)",
      "severity=debug TavrinMFA:TavrinConfiguration event=configuration_value key=callbackURL value=" +
          redacted("http://127.0.0.1:18181/tavrin/callback") + " source=DEFAULT(built-in)",
      "severity=trace TavrinMFA:TavrinConfiguration event=configuration_sensitive key=systemToken value= "
      "source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=<credential-secret> "
      "value=<missing> source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=enabled value=1 "
      "source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=requestTimeoutMs value=20000 "
      "source=DEFAULT(missing) rawValue=\"\" isDefault=1",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=logLevel value=1 "
      "source=DEFAULT(missing) rawValue=\"\" isDefault=1",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=debugTavrinRequests value=0 "
      "source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=enableSensitiveDataLogging "
      "value=0 source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=rememberDeviceIPCheckEnabled "
      "value=1 source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=failMode rawValue=\"\" "
      "resolved=bypass source=DEFAULT(missing)",
      "severity=info TavrinMFA:TavrinConfiguration event=configuration_value key=offlineAuth rawValue=\"\" "
      "resolved=1 source=DEFAULT(missing)",
      "severity=warn TavrinMFA:TavrinConfiguration event=configuration_invalid reason=credentials_missing "
      "action=defer_to_policy",
      "severity=debug TavrinMFA:TavrinConfiguration event=configuration_guidance target=development "
      "script=Scripts/set_dev_credentials.sh",
      "severity=debug TavrinMFA:TavrinConfiguration event=configuration_guidance target=production delivery=mdm "
      "domain=com.tavrin.macos.mfa",
      "severity=warn TavrinMFA:TavrinConfiguration event=configuration_invalid key=failMode "
      "reason=missing_or_invalid fallback=BYPASS",
      "severity=debug TavrinMFA:TavrinConfiguration event=configuration_guidance key=failMode "
      "delivery=defaults_or_mdm",
      "severity=warn TavrinMFA:TavrinConfiguration event=configuration_invalid key=offlineAuth "
      "reason=missing_or_invalid fallback=1/bypass",
      "severity=debug TavrinMFA:TavrinConfiguration event=configuration_guidance key=offlineAuth "
      "delivery=defaults_or_mdm",
  };
  EXPECT_EQ(messages(), expected);
  // No attempt field, so no sequence number; every line names the component.
  EXPECT_EQ(logText().find("seq="), std::string::npos);
  // Looks at the whole log text because the component is one of the fields that messages() cuts
  // off.
  EXPECT_EQ(logText().find("component=unknown"), std::string::npos);
}

// Sets all twelve keys, deliberately mixing strings, numbers and booleans and adding stray blanks,
// to show which forms are accepted. Two keys are also set in the managed file with different
// values.
TEST_F(Configuration, FullySetPreferencesFromBinaryFileWithManagedOverrides) {
  writeUser({{"apiBaseURL", " https://user.example/api "},
             {"callbackURL", "http://localhost:18200/cb"},
             {"systemToken", "tok-1\n"},
             {"secretKey", "sec-1"},
             {"enabled", "no"},
             {"requestTimeoutMs", " 1500 "},
             {"logLevel", 2.9},
             {"debugTavrinRequests", true},
             {"enableSensitiveDataLogging", 1},
             {"rememberDeviceIPCheckEnabled", "FALSE"},
             {"failMode", "bypass"},
             {"offlineAuth", "0"}},
            /*binary=*/true);
  // Precedence works key by key: these two come from the managed file, while the keys it lacks
  // still come from the user file.
  writeManaged({{"apiBaseURL", "https://managed.example"}, {"failMode", " Deny"}});
  const TavrinMFAConfiguration c;
  EXPECT_EQ(c.apiBaseURL().absoluteString(), "https://managed.example");
  EXPECT_EQ(c.apiBaseURLSource(), "cfprefs-managed");
  EXPECT_EQ(c.callbackURL().absoluteString(), "http://localhost:18200/cb");
  EXPECT_EQ(c.callbackURLSource(), "cfprefs-user");
  EXPECT_EQ(c.systemToken(), "tok-1");
  EXPECT_EQ(c.secretKey(), "sec-1");
  EXPECT_TRUE(c.hasCredentials());
  EXPECT_FALSE(c.isEnabled());
  // The number is parsed from the trimmed text, whereas the raw value below keeps its blanks for
  // the log.
  EXPECT_EQ(c.requestTimeoutMs(), 1500);
  EXPECT_EQ(c.requestTimeoutMsRawValue(), " 1500 ");
  EXPECT_FALSE(c.requestTimeoutMsIsDefault());
  // A real number loses its fraction: 2.9 gives level 2, and the raw value still shows 2.9.
  EXPECT_EQ(c.logLevel(), 2);
  EXPECT_EQ(c.logLevelRawValue(), "2.9");
  EXPECT_TRUE(c.debugTavrinRequests());
  EXPECT_TRUE(c.enableSensitiveDataLogging());
  EXPECT_FALSE(c.rememberDeviceIPCheckEnabled());
  // Trimmed and compared without regard to case, so " Deny" from the managed file beats the user
  // file's "bypass".
  EXPECT_EQ(c.failMode(), TavrinMFAFailMode::deny);
  EXPECT_EQ(c.failModeSource(), "cfprefs-managed");
  EXPECT_EQ(c.failModeRawValue(), " Deny");
  EXPECT_FALSE(c.offlineAuth());
  EXPECT_FALSE(c.offlineAuthIsTestDefault());

  const auto msgs = messages();
  // The exact count also guards the fixed indexes used below: 3 is the token, 4 the secret, 6 the
  // timeout, 11 failMode and 12 offlineAuth.
  ASSERT_EQ(msgs.size(), 13u);  // no warning or guidance lines
  EXPECT_EQ(msgs[4], std::string("severity=info ") + kPrefix +
                         "configuration_value key=<credential-secret> value=<present> source=cfprefs-user");
  EXPECT_EQ(msgs[6], std::string("severity=info ") + kPrefix +
                         "configuration_value key=requestTimeoutMs value=1500 source=cfprefs-user "
                         "rawValue=\" 1500 \" isDefault=0");
  EXPECT_EQ(msgs[11], std::string("severity=info ") + kPrefix +
                          "configuration_value key=failMode rawValue=\" Deny\" resolved=deny source=cfprefs-managed");
  EXPECT_EQ(msgs[12], std::string("severity=info ") + kPrefix +
                          "configuration_value key=offlineAuth rawValue=\"0\" resolved=0 source=cfprefs-user");
  // The token is sensitive: at trace without the switch only its redacted length appears.
  // The file's own switch turns sensitive logging on (at trace), so the token line is marked and in clear.
  EXPECT_EQ(msgs[3], std::string("severity=trace ") + kPrefix +
                         "configuration_sensitive key=systemToken value=tok-1 source=cfprefs-user");
  // The privacy mark stands among the writer's fields in front of the message, so msgs[3] cannot
  // show it.
  EXPECT_NE(logText().find("privacy=sensitive component=TavrinConfiguration"), std::string::npos);
}

// One value is written under both URL keys, and the two expected sources show where the rules for
// them differ.
struct UrlCase {
  const char* name;
  PlistValue value;
  const char* apiSource;       // expected source words
  const char* callbackSource;
};

constexpr const char* kUser = "cfprefs-user";
// A text that was present but refused gives this source and a warning line. Blank text or a value
// of another type gives kBuiltIn and no warning, as if the key were not set.
constexpr const char* kInvalid = "DEFAULT(invalid-value)";
constexpr const char* kBuiltIn = "DEFAULT(built-in)";

TEST_F(Configuration, URLRules) {
  const UrlCase cases[] = {
      {"https", "https://api.example.com/v1", kUser, kUser},
      {"https_upper_scheme", "HTTPS://API.example.com", kUser, kUser},
      {"trimmed", " https://api.example.com \n", kUser, kUser},
      {"http_loopback_v4", "http://127.0.0.1:8080", kUser, kUser},
      {"http_localhost_upper", "http://LOCALHOST/x", kUser, kUser},
      {"http_loopback_v6", "http://[::1]:9/", kUser, kUser},
      // Plain http to another host only for the callback, which the callback server then refuses itself.
      {"http_remote_host", "http://api.example.com", kInvalid, kUser},
      {"http_other_loopback_address", "http://127.0.0.2/", kInvalid, kUser},
      {"http_localhost_lookalike", "http://localhost.evil.example/", kInvalid, kUser},
      {"ftp", "ftp://files.example.com", kInvalid, kInvalid},
      {"http_no_host", "http:///path", kInvalid, kInvalid},
      {"https_no_host", "https:", kInvalid, kInvalid},
      {"not_a_url", "not a url", kInvalid, kInvalid},
      {"blanks_only", "  \t\n", kBuiltIn, kBuiltIn},
      {"wrong_type", PlistValue(5), kBuiltIn, kBuiltIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for every row keeps the files and log of the previous row out of this one. The
    // configuration must be built after it, since it reads its preferences on construction.
    tavrin::test::TempSystemRoot root;
    root.writeFile(kLogPath, "", 0600);
    root.writePlist(kUserPrefs, PlistValue(PlistValue::Dict{{"apiBaseURL", c.value}, {"callbackURL", c.value}}));
    const TavrinMFAConfiguration conf;
    const std::string log = root.readFile(kLogPath);
    // Runs the same three checks for both keys; only the expected source and the built-in URL
    // differ.
    const struct {
      const char* key;
      const char* source;
      std::string actual, actualSource, builtIn;
    } checks[] = {
        {"apiBaseURL", c.apiSource, conf.apiBaseURL().absoluteString(), conf.apiBaseURLSource(),
         TAVRIN_PRODUCTION_API_BASE_URL},
        {"callbackURL", c.callbackSource, conf.callbackURL().absoluteString(), conf.callbackURLSource(),
         "http://127.0.0.1:18181/tavrin/callback"},
    };
    for (const auto& k : checks) {
      SCOPED_TRACE(k.key);
      EXPECT_EQ(k.actualSource, k.source);
      const bool accepted = std::string(k.source) == kUser;
      // An accepted URL must come back as written apart from the trimming, so the upper-case
      // scheme and host stay upper-case. asString() is dereferenced only for accepted rows, which
      // all hold strings; the row with the integer takes the other branch.
      EXPECT_EQ(k.actual, accepted ? tavrin::platform::trimWhitespaceAndNewlines(*c.value.asString()) : k.builtIn);
      const std::string line = std::string("event=configuration_invalid key=") + k.key +
                               " reason=invalid_url fallback=built_in";
      // Checks both directions: the warning must be there for a refused text and must be absent
      // for accepted, blank and wrongly typed values.
      EXPECT_EQ(log.find(line) != std::string::npos, std::string(k.source) == kInvalid);
    }
  }
}

// Covers files that cannot be parsed, are not regular files, or hold no dictionary at the top, as
// well as a good file whose values all have the wrong type. In none of these cases may
// construction fail.
TEST_F(Configuration, UnusableFilesFallBackToDefaults) {
  const struct {
    const char* name;
    std::function<void(const tavrin::test::TempSystemRoot&)> setup;
  } cases[] = {
      {"not_a_property_list", [](auto& r) { r.writeFile(kUserPrefs, "enabled = no; { garbage"); }},
      {"empty_file", [](auto& r) { r.writeFile(kUserPrefs, ""); }},
      {"directory_at_path", [](auto& r) { r.makeParents(std::string(kUserPrefs) + "/x"); }},
      {"top_level_array", [](auto& r) { r.writePlist(kUserPrefs, PlistValue(PlistValue::Array{PlistValue(1)})); }},
      {"managed_garbage_user_empty_dict",
       [](auto& r) {
         // The length is given explicitly because the text begins with a NUL byte, at which a
         // plain C string would end.
         r.writeFile(kManagedPrefs, std::string_view("\x00\x01\x02 bplist00?", 13));
         r.writePlist(kUserPrefs, PlistValue(PlistValue::Dict{}));
       }},
      {"every_key_an_empty_dictionary",
       [](auto& r) {
         // A readable file in which each key exists with a useless type. This separates a wrong
         // type from a missing key in the sources checked below.
         PlistValue::Dict d;
         for (const char* k : {"apiBaseURL", "callbackURL", "systemToken", "secretKey", "enabled",
                               "requestTimeoutMs", "logLevel", "debugTavrinRequests", "enableSensitiveDataLogging",
                               "rememberDeviceIPCheckEnabled", "failMode", "offlineAuth"}) {
           d[k] = PlistValue(PlistValue::Dict{});
         }
         r.writePlist(kUserPrefs, PlistValue(d));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::test::TempSystemRoot root;
    root.writeFile(kLogPath, "", 0600);
    c.setup(root);
    const TavrinMFAConfiguration conf;
    EXPECT_EQ(conf.apiBaseURLSource(), "DEFAULT(built-in)");
    EXPECT_EQ(conf.callbackURLSource(), "DEFAULT(built-in)");
    EXPECT_FALSE(conf.hasCredentials());
    EXPECT_TRUE(conf.isEnabled());
    EXPECT_EQ(conf.requestTimeoutMs(), 20000);
    EXPECT_EQ(conf.logLevel(), 1);
    EXPECT_EQ(conf.failMode(), TavrinMFAFailMode::bypass);
    EXPECT_TRUE(conf.offlineAuth());
    // Only the last row has values to complain about. In the other rows no key can be found, so
    // the sources say missing.
    const bool typed = std::string(c.name) == "every_key_an_empty_dictionary";
    const char* wrong = "DEFAULT(wrong-type:dictionary)";
    EXPECT_EQ(conf.enabledSource(), typed ? wrong : "DEFAULT(missing)");
    EXPECT_EQ(conf.requestTimeoutMsSource(), typed ? wrong : "DEFAULT(missing)");
    EXPECT_EQ(conf.failModeSource(), typed ? wrong : "DEFAULT(missing)");
    EXPECT_EQ(conf.offlineAuthSource(), typed ? wrong : "DEFAULT(missing)");
    // Stays "missing" even in the row where the token is a dictionary: unlike the four sources
    // above, this one does not report a wrong type.
    EXPECT_EQ(conf.systemTokenSource(), "DEFAULT(missing)");
    // Shows that the configuration logged into this row's root and ran its logging in spite of the
    // unusable file.
    EXPECT_NE(root.readFile(kLogPath).find("event=configuration_source"), std::string::npos);
  }
}

// Credentials are present here, so only failMode and offlineAuth may add warnings. The bad timeout
// and the bad enabled value fall back without a warning line of their own.
TEST_F(Configuration, WarningLinesFollowTheirConditions) {
  writeUser({{"systemToken", "token-a"},
             {"secretKey", "secret-b"},
             {"requestTimeoutMs", "0"},
             {"enabled", "on"},
             {"failMode", true},
             {"offlineAuth", "true"}});
  const TavrinMFAConfiguration c;
  // Zero parses as a number but lies outside the accepted range, so the default of 20000 applies
  // and the source gives the reason.
  EXPECT_EQ(c.requestTimeoutMs(), 20000);
  EXPECT_EQ(c.requestTimeoutMsSource(), "DEFAULT(out-of-range)");
  EXPECT_TRUE(c.isEnabled());
  // "on" is not among the accepted words. The getter returns true only because that is the
  // default, which is why the source is checked as well.
  EXPECT_EQ(c.enabledSource(), "DEFAULT(invalid-value)");
  EXPECT_EQ(c.failModeSource(), "DEFAULT(wrong-type:boolean)");
  EXPECT_TRUE(c.offlineAuth());
  // The same trap: the text "true" is refused for this key, and the true result is the fallback.
  EXPECT_EQ(c.offlineAuthSource(), "DEFAULT(invalid-value)");
  const std::vector<std::string> tail = {
      std::string("severity=warn ") + kPrefix + "configuration_invalid key=failMode reason=missing_or_invalid fallback=BYPASS",
      std::string("severity=debug ") + kPrefix + "configuration_guidance key=failMode delivery=defaults_or_mdm",
      std::string("severity=warn ") + kPrefix +
          "configuration_invalid key=offlineAuth reason=missing_or_invalid fallback=1/bypass",
      std::string("severity=debug ") + kPrefix + "configuration_guidance key=offlineAuth delivery=defaults_or_mdm",
  };
  const auto msgs = messages();
  // Thirteen lines for the source and the values, plus the four in tail.
  ASSERT_EQ(msgs.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(msgs.begin() + 13, msgs.end()), tail);
  // The raw value logged is the refused one, not the default that replaced it, so the log shows
  // what was configured.
  EXPECT_NE(msgs[6].find("rawValue=\"0\" isDefault=1"), std::string::npos) << msgs[6];
  // A boolean true is shown as 1 in the raw value, although its type is refused.
  EXPECT_NE(msgs[11].find("rawValue=\"1\" resolved=bypass source=DEFAULT(wrong-type:boolean)"), std::string::npos)
      << msgs[11];
}

// The level from the environment is set before construction because the lines are written while
// the object is being built.
TEST_F(Configuration, LowerLevelsWriteOnlyTheirLines) {
  ::setenv("TAVRINMFA_LOG_LEVEL", "1", 1);
  const TavrinMFAConfiguration c;
  // Of the twenty lines of the empty configuration, the debug and trace ones are gated out.
  const auto msgs = messages();
  // Six debug lines and one trace line drop out of the twenty, leaving ten info and three warn
  // lines.
  ASSERT_EQ(msgs.size(), 13u);
  for (const auto& m : msgs) {
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_TRUE(m.rfind("severity=info ", 0) == 0 || m.rfind("severity=warn ", 0) == 0) << m;
  }
}

// Places the secret in each kind of field that is logged and then searches the whole log for it,
// in plain and in escaped form.
TEST_F(Configuration, SecretKeyNeverAppearsInAnyForm) {
  // The slash, blank and plus sign are there on purpose: they make the percent-encoded and
  // JSON-escaped forms differ from the plain text, so each form needs its own match.
  const std::string secret = "s3cr/et k+y";
  ::setenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", "1", 1);
  // The secret hides in places that are logged: the token (in clear under the switch), raw values, a URL.
  writeUser({{"secretKey", " " + secret + "\n"},
             {"systemToken", "tok-" + secret},
             {"requestTimeoutMs", secret},
             {"failMode", secret},
             {"offlineAuth", secret},
             {"apiBaseURL", "https://h.example/?k=s3cr%2Fet%20k%2By"},
             {"callbackURL", "http://127.0.0.1/s3cr%2fet%20k%2by"}});
  const TavrinMFAConfiguration c;
  // The blank in front and the newline behind are trimmed off, so it is the trimmed key that has
  // to be recognised elsewhere in the log.
  EXPECT_EQ(c.secretKey(), secret);
  const std::string log = logText();
  // Without this and the next check the search below could pass merely because the lines in
  // question were not written.
  ASSERT_NE(log.find("key=<credential-secret> value=<present> source=cfprefs-user"), std::string::npos);
  ASSERT_NE(log.find("privacy=sensitive"), std::string::npos);  // the token line really was written in clear
  // Plain text, percent-encoding with upper-case and with lower-case hex digits, and the JSON form
  // with an escaped slash. percentEncodeKeepingAlphanumerics produces the second and
  // jsonEscapeString the last.
  for (const std::string& form : {secret, std::string("s3cr%2Fet%20k%2By"), std::string("s3cr%2fet%20k%2by"),
                                 std::string("s3cr\\/et k+y")}) {
    EXPECT_EQ(log.find(form), std::string::npos) << form;
  }
  // Confirms that the secret was replaced where it occurred, not that the lines holding it were
  // dropped.
  EXPECT_NE(log.find("<forbidden:redacted>"), std::string::npos);
}

// A key made up only of blanks must not count as a credential, nor may it leave the previously
// registered key in force.
TEST_F(Configuration, BlankSecretCountsAsMissingAndClearsEarlierRegistration) {
  TavrinMFARegisterForbiddenSecretKey("earlier-key");
  writeUser({{"systemToken", "tok"}, {"secretKey", " \t\r\n"}});
  const TavrinMFAConfiguration c;
  // One credential is not enough: the token is present and has its normal source, yet the result
  // is false.
  EXPECT_FALSE(c.hasCredentials());
  EXPECT_EQ(c.secretKeySource(), "DEFAULT(missing)");
  EXPECT_EQ(c.systemTokenSource(), "cfprefs-user");
  EXPECT_EQ(messagesWith("key=<credential-secret>"),
            std::vector<std::string>{std::string("severity=info ") + kPrefix +
                                     "configuration_value key=<credential-secret> value=<missing> "
                                     "source=DEFAULT(missing)"});
  EXPECT_EQ(messagesWith("reason=credentials_missing").size(), 1u);
  // Were the earlier registration still active, this text would be redacted. It comes back
  // unchanged, so building the configuration replaced it.
  TavrinLogger::log(TavrinLogLevel::info, "earlier-key");
  EXPECT_EQ(messages().back(), "severity=info earlier-key");
}

// The shared instance is built on the first call in the process, so the preferences are written
// before any thread starts. An earlier call in the same process would already have fixed other
// values.
TEST_F(Configuration, CurrentConfigurationIsBuiltOnceUnderConcurrentFirstCalls) {
  writeUser({{"requestTimeoutMs", 1234}});
  // Sized up front, so the vector does not reallocate while the threads run, and each thread
  // writes only its own element; no lock is needed.
  std::vector<const TavrinMFAConfiguration*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &TavrinMFAConfiguration::currentConfiguration(); });
  }
  // Joining makes the pointers written by the threads visible here, so seen must not be read
  // earlier.
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->requestTimeoutMs(), 1234);
  // A later change does not reach the process-wide instance.
  writeUser({{"requestTimeoutMs", 99}});
  EXPECT_EQ(TavrinMFAConfiguration::currentConfiguration().requestTimeoutMs(), 1234);
  // One source line is written per construction, so a single line for eight threads and the later
  // call proves that only one object was built.
  EXPECT_EQ(messagesWith("event=configuration_source").size(), 1u);
  // Seen through the API client's interface it is the same object.
  const std::shared_ptr<const TavrinMFAClientConfiguration> client = TavrinMFAConfiguration::sharedCurrentConfiguration();
  // Both accessors must lead to the same object, not to a copy with equal values.
  EXPECT_EQ(client.get(), seen[0]);
  EXPECT_EQ(client->requestTimeoutMs(), 1234);
}

// A pure path test, no files involved. The object has to lie in Contents/MacOS below a bundle
// directory; the names must match as whole components and in exact case, so MacOSX and contents
// give nullopt, as does a path with nothing in front of /Contents.
TEST(ConfigurationBundle, InfoPlistPathOfLoadedObject) {
  const struct {
    const char* object;
    std::optional<std::string> expected;
  } cases[] = {
      {"/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle/Contents/MacOS/TavrinMFA",
       "/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle/Contents/Info.plist"},
      {"/b/X.bundle/Contents/MacOS/X", "/b/X.bundle/Contents/Info.plist"},
      {"/Contents/MacOS/X", std::nullopt},
      {"/opt/build/tests/tavrin_configuration_tests", std::nullopt},
      {"/b/X.bundle/Contents/MacOSX/X", std::nullopt},
      {"/b/X.bundle/contents/MacOS/X", std::nullopt},
      {"TavrinMFA", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinMFAConfiguration::bundleInfoPlistPathForObject(c.object), c.expected) << c.object;
  }
}

// The environment variable stands in for the bundle's own Info.plist and takes a real path, which
// is why root.path() is used instead of the path inside the root.
TEST(ConfigurationBundle, ReleaseChannelFromInfoPlist) {
  tavrin::test::TempSystemRoot root;
  // A test executable is not inside a bundle: no channel.
  ::unsetenv("TAVRIN_TEST_PLUGIN_INFO_PLIST");
  EXPECT_EQ(TavrinMFAConfiguration::bundleReleaseChannel(), std::nullopt);

  const std::string info = root.path("/Bundle/Contents/Info.plist");
  ::setenv("TAVRIN_TEST_PLUGIN_INFO_PLIST", info.c_str(), 1);
  EXPECT_EQ(TavrinMFAConfiguration::bundleReleaseChannel(), std::nullopt);  // no file yet
  root.writePlist("/Bundle/Contents/Info.plist",
                  PlistValue(PlistValue::Dict{{"CFBundleIdentifier", "x"}, {"TAVReleaseChannel", "Dev"}}));
  // The value is returned as stored, with its capital D; it is not normalised here.
  EXPECT_EQ(TavrinMFAConfiguration::bundleReleaseChannel(), PlistValue("Dev"));
  root.writePlist("/Bundle/Contents/Info.plist", PlistValue(PlistValue::Dict{{"CFBundleIdentifier", "x"}}));
  // The file was replaced by one without the key, so the channel is read again on each call and
  // not remembered.
  EXPECT_EQ(TavrinMFAConfiguration::bundleReleaseChannel(), std::nullopt);
  ::unsetenv("TAVRIN_TEST_PLUGIN_INFO_PLIST");
}

// The built-in URL is settled at its first use in a process. This test therefore needs a process
// in which no configuration has been built yet; otherwise the production URL would already be
// fixed.
TEST_F(Configuration, DevChannelSelectsStagingForTheProcess) {
  root_.writePlist("/Bundle/Contents/Info.plist", PlistValue(PlistValue::Dict{{"TAVReleaseChannel", "dev"}}));
  ::setenv("TAVRIN_TEST_PLUGIN_INFO_PLIST", root_.path("/Bundle/Contents/Info.plist").c_str(), 1);
  // Must follow both the plist and the environment variable, because building the configuration is
  // what first asks for the built-in URL.
  const TavrinMFAConfiguration c;
  EXPECT_EQ(c.apiBaseURL().absoluteString(), TAVRIN_STAGING_API_BASE_URL);
  // Staging is still reported as built-in: the channel only selects which built-in URL applies,
  // and no preference was read for it.
  EXPECT_EQ(c.apiBaseURLSource(), "DEFAULT(built-in)");
  // Computed once: a later change of the bundle does not move it.
  root_.writePlist("/Bundle/Contents/Info.plist", PlistValue(PlistValue::Dict{{"TAVReleaseChannel", "release"}}));
  EXPECT_EQ(TavrinMFAConfiguration::builtInAPIBaseURLString(), TAVRIN_STAGING_API_BASE_URL);
  ::unsetenv("TAVRIN_TEST_PLUGIN_INFO_PLIST");
}

}  // namespace

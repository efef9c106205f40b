#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tests/support/TempSystemRoot.h"

namespace {

using tavrin::platform::Error;
using tavrin::platform::Url;

constexpr const char* kLogPath = "/private/var/tmp/TavrinMFA.log";
constexpr const char* kMarker = "[[TAVRIN_PRIVACY_SENSITIVE_7B8E42E4]]";

// A fresh system root with an empty, safely-moded log file and the log level taken from the environment.
class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile(kLogPath, "", 0600);
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    setLevel("1");
  }
  void TearDown() override {
    ::unsetenv("TAVRINMFA_LOG_LEVEL");
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    TavrinMFARegisterForbiddenSecretKey("");
  }
  static void setLevel(const char* level) { ::setenv("TAVRINMFA_LOG_LEVEL", level, 1); }
  static void enableSensitive() {
    setLevel("3");
    ::setenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", "1", 1);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(root_.readFile(kLogPath));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The part of a line after the writer's own fields (the message as written).
  static std::string messageOf(const std::string& line) {
    const auto pid = line.find(" pid=");
    if (pid == std::string::npos) return {};
    const auto blank = line.find(' ', pid + 1);
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
  }

  tavrin::test::TempSystemRoot root_;
};

struct LevelCase {
  TavrinLogLevel level;
  long raw;
  const char* word;
  long writerLevel;
};

const LevelCase kLevels[] = {
    {TavrinLogLevel::trace, 0, "trace", 3}, {TavrinLogLevel::debug, 1, "debug", 2},
    {TavrinLogLevel::info, 2, "info", 1},   {TavrinLogLevel::warn, 3, "warn", 1},
    {TavrinLogLevel::error, 4, "error", 1}, {TavrinLogLevel::fatal, 5, "fatal", 1},
};

TEST(Logger, LevelTable) {
  for (const auto& c : kLevels) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(TavrinLogLevelFromRaw(c.raw), c.level);
    EXPECT_EQ(TavrinLogLevelRaw(c.level), c.raw);
    EXPECT_EQ(TavrinLogger::sentryLevelName(c.level), c.word);
    EXPECT_EQ(TavrinLogger::writerLevel(c.level), c.writerLevel);
  }
  EXPECT_EQ(TavrinLogLevelFromRaw(-1), std::nullopt);
  EXPECT_EQ(TavrinLogLevelFromRaw(6), std::nullopt);
}

TEST_F(LoggerFile, SeverityPrefixAndGate) {
  // At level 1 only the level-1 severities pass; the writer adds no severity of its own.
  for (const auto& c : kLevels) TavrinLogger::log(c.level, std::string("at ") + c.word);
  auto written = lines();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_NE(written[0].find(" level=1 privacy=public component=unknown "), std::string::npos) << written[0];
  EXPECT_EQ(messageOf(written[0]), "severity=info at info");
  EXPECT_EQ(messageOf(written[1]), "severity=warn at warn");
  EXPECT_EQ(messageOf(written[3]), "severity=fatal at fatal");

  setLevel("3");
  TavrinLogger::log(TavrinLogLevel::trace, "t");
  TavrinLogger::log(TavrinLogLevel::debug, "d");
  written = lines();
  ASSERT_EQ(written.size(), 6u);
  EXPECT_NE(written[4].find(" level=3 privacy=public "), std::string::npos) << written[4];
  EXPECT_EQ(messageOf(written[4]), "severity=trace t");
  EXPECT_NE(written[5].find(" level=2 privacy=public "), std::string::npos) << written[5];
}

TEST_F(LoggerFile, PlainFormsAddNoSeverityWord) {
  TavrinLogger::log(2L, "gated out at level 1");
  TavrinLogger::log(1L, "100% plain");
  TavrinLogger::logAlways("always");
  TavrinLogger::logSensitiveAlways("secret event");
  const auto written = lines();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_NE(written[0].find("level=1 severity=info"), std::string::npos) << written[0];
  EXPECT_EQ(messageOf(written[0]), "100% plain");
  EXPECT_NE(written[1].find("level=3 severity=trace"), std::string::npos) << written[1];
  EXPECT_EQ(messageOf(written[2]), "<redacted sensitive event>");
}

TEST_F(LoggerFile, SensitiveAlwaysWritesMarkedMessageWhenEnabled) {
  enableSensitive();
  TavrinLogger::logSensitiveAlways("secret event");
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("privacy=sensitive"), std::string::npos);
  EXPECT_EQ(messageOf(written[0]), "secret event");
}

TEST(Logger, RedactedValueCountsGraphemes) {
  const struct {
    std::optional<std::string_view> value;
    const char* expected;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"abc", "<redacted len=3>"},
      {"he\xCC\x81llo", "<redacted len=5>"},                   // e + combining acute
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "<redacted len=1>"},  // flag: two code points, one character
  };
  for (const auto& c : cases) EXPECT_EQ(TavrinLogger::redactedValue(c.value), c.expected);
}

TEST_F(LoggerFile, SensitiveValueForms) {
  EXPECT_EQ(TavrinLogger::sensitiveValue(std::nullopt, "<p>"), "");
  EXPECT_EQ(TavrinLogger::sensitiveValue("", "<p>"), "");
  EXPECT_EQ(TavrinLogger::sensitiveValue("abcd", "<p>"), "<p>");
  EXPECT_EQ(TavrinLogger::sensitiveValue("abcd", ""), "<redacted len=4>");
  enableSensitive();
  EXPECT_EQ(TavrinLogger::sensitiveValue("abcd", "<p>"), std::string(kMarker) + "abcd");
  EXPECT_TRUE(TavrinLogger::sensitiveDataLoggingEnabled());
  EXPECT_EQ(TavrinLogger::currentLogLevel(), 3);
}

struct UrlCase {
  const char* url;
  const char* expected;
};

// Lengths are grapheme counts of the text as given.
const UrlCase kUrlCases[] = {
    {"http://127.0.0.1:18181/tavrin/callback?code=abc&state=xyz",
     "<redacted-url scheme=http host=127.0.0.1 pathPresent=1 queryPresent=1 userInfoPresent=0 len=57>"},
    {"https://api.example.com/",
     "<redacted-url scheme=https host=api.example.com pathPresent=0 queryPresent=0 userInfoPresent=0 len=24>"},
    {"https://api.example.com",
     "<redacted-url scheme=https host=api.example.com pathPresent=0 queryPresent=0 userInfoPresent=0 len=23>"},
    {"https://h.example/?",
     "<redacted-url scheme=https host=h.example pathPresent=0 queryPresent=0 userInfoPresent=0 len=19>"},
    {"HTTPS://User:Pw@API.Example.COM:8443/x?y=1#frag",
     "<redacted-url scheme=https host=api.example.com pathPresent=1 queryPresent=1 userInfoPresent=1 len=47>"},
    {"https://user@h.example/",
     "<redacted-url scheme=https host=h.example pathPresent=0 queryPresent=0 userInfoPresent=1 len=23>"},
    {"https://:pw@h.example/",
     "<redacted-url scheme=https host=h.example pathPresent=0 queryPresent=0 userInfoPresent=1 len=22>"},
    {"https://@h.example/",
     "<redacted-url scheme=https host=h.example pathPresent=0 queryPresent=0 userInfoPresent=0 len=19>"},
    {"http://[::1]:8080/cb",
     "<redacted-url scheme=http host=::1 pathPresent=1 queryPresent=0 userInfoPresent=0 len=20>"},
    {"https://ex%C3%A4mple.com/p%C3%A4th",
     "<redacted-url scheme=https host=exämple.com pathPresent=1 queryPresent=0 userInfoPresent=0 len=34>"},
    // Raw non-ASCII does not parse as a URL; encoded, the host is decoded and lower-cased as a whole.
    {"https://B%C3%9Ccher.example/e%CC%81?q=%F0%9F%87%AB",
     "<redacted-url scheme=https host=b\u00FCcher.example pathPresent=1 queryPresent=1 userInfoPresent=0 len=50>"},
    {"relative/path?q",
     "<redacted-url scheme=- host=- pathPresent=1 queryPresent=1 userInfoPresent=0 len=15>"},
    {"mailto:someone@example.com",
     "<redacted-url scheme=mailto host=- pathPresent=1 queryPresent=0 userInfoPresent=0 len=26>"},
};

TEST(Logger, RedactedURLTable) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    const std::string text = TavrinLogger::redactedURL(*url);
    EXPECT_EQ(text, c.expected);
    // Nothing of port, path, query, fragment or user information leaks.
    for (const char* secret : {"18181", "8443", "code=", "state", "tavrin/", "Pw", "pw@", "frag", "User"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(TavrinLogger::redactedURL(std::nullopt), "<missing>");
}

TEST_F(LoggerFile, SafeURLFollowsSensitiveSwitch) {
  const auto url = Url::parse("https://u:p@h.example/path?q=1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(TavrinLogger::safeURL(std::nullopt), "<missing>");
  EXPECT_EQ(TavrinLogger::safeURL(*url), TavrinLogger::redactedURL(*url));
  setLevel("3");  // trace alone does not turn the switch on
  EXPECT_EQ(TavrinLogger::safeURL(*url), TavrinLogger::redactedURL(*url));
  enableSensitive();
  EXPECT_EQ(TavrinLogger::safeURL(*url), std::string(kMarker) + "https://u:p@h.example/path?q=1");
}

TEST(Logger, SafeErrorAndAttemptField) {
  EXPECT_EQ(TavrinLogger::safeError(std::nullopt), "<none>");
  EXPECT_EQ(TavrinLogger::safeError(Error("NSURLErrorDomain", -1001, "The request timed out.")),
            "domain=NSURLErrorDomain code=-1001");
  EXPECT_EQ(TavrinLogger::safeError(Error("", 0, "")), "domain= code=0");
  EXPECT_EQ(TavrinLogger::attemptField(""), "attemptId=-");
  EXPECT_EQ(TavrinLogger::attemptField("9F1C"), "attemptId=9F1C");
}

TEST(Logger, LineBuilderShape) {
  const auto url = Url::parse("http://127.0.0.1:18181/cb?x=1");
  ASSERT_TRUE(url.has_value());
  const std::uint64_t bytes = 18446744073709551615ull;
  const TavrinLogLine line = TavrinLogLine(TavrinLogLevel::warn, "TavrinClient", "request_failed")
                                 .attempt("A1")
                                 .field("path", "/v1/x")
                                 .field("status", -5)
                                 .field("bytes", bytes)
                                 .flag("retry", true)
                                 .flag("final", false)
                                 .quoted("rawValue", " 15 ")
                                 .redactedURL("url", url)
                                 .error(Error("NSURLErrorDomain", -1004, "x"))
                                 .error(std::nullopt);
  EXPECT_EQ(line.message(),
            "TavrinMFA:TavrinClient event=request_failed attemptId=A1 path=/v1/x status=-5 "
            "bytes=18446744073709551615 retry=1 final=0 rawValue=\" 15 \" url=<redacted-url scheme=http "
            "host=127.0.0.1 pathPresent=1 queryPresent=1 userInfoPresent=0 len=29> errorDomain=NSURLErrorDomain "
            "errorCode=-1004");
  EXPECT_EQ(line.text(), "severity=warn " + line.message());
}

TEST_F(LoggerFile, LineBuilderWritesThroughWriter) {
  TavrinLogLine(TavrinLogLevel::info, "TavrinCallbackServer", "listening").attempt("A7").field("port", 18181).write();
  TavrinLogLine(TavrinLogLevel::info, "TavrinCallbackServer", "idle").attempt("").write();
  TavrinLogLine(TavrinLogLevel::debug, "TavrinCallbackServer", "gated").write();
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("component=TavrinCallbackServer"), std::string::npos) << written[0];
  EXPECT_EQ(messageOf(written[0]),
            "seq=1 severity=info TavrinMFA:TavrinCallbackServer event=listening attemptId=A7 port=18181");
  EXPECT_EQ(messageOf(written[1]), "severity=info TavrinMFA:TavrinCallbackServer event=idle attemptId=-");
}

TEST_F(LoggerFile, AbsentSecretKeyClearsRegistration) {
  TavrinLogger::registerForbiddenSecretKey("k3y-value");
  TavrinLogger::log(TavrinLogLevel::info, "a k3y-value b");
  TavrinLogger::registerForbiddenSecretKey(std::nullopt);
  TavrinLogger::log(TavrinLogLevel::info, "c k3y-value d");
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(messageOf(written[0]), "severity=info a <forbidden:redacted> b");
  EXPECT_EQ(messageOf(written[1]), "severity=info c k3y-value d");
}

}  // namespace

// A line looks the level up once, when it is made: one the level drops builds nothing and writes nothing,
// one it keeps is written as the writer's gate would write it.
TEST_F(LoggerFile, LineIsBuiltOnlyWhenItsLevelIsWritten) {
  struct Case {
    const char* level;
    TavrinLogLevel severity;
    bool written;
  };
  const Case cases[] = {
      {"1", TavrinLogLevel::trace, false}, {"1", TavrinLogLevel::debug, false}, {"1", TavrinLogLevel::warn, true},
      {"2", TavrinLogLevel::trace, false}, {"2", TavrinLogLevel::debug, true},  {"3", TavrinLogLevel::trace, true},
  };
  std::size_t expectedLines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("level ") + c.level + " severity " + TavrinLogger::sentryLevelName(c.severity));
    setLevel(c.level);
    TavrinLogLine line(c.severity, "TavrinClient", "probe");
    EXPECT_EQ(line.enabled(), c.written);
    line.attempt("B1").sensitive("token", std::string("tok"), "<t>").field("n", 3);
    EXPECT_EQ(line.message().empty(), !c.written);
    line.write();
    if (c.written) ++expectedLines;
    const auto written = lines();
    ASSERT_EQ(written.size(), expectedLines);
    if (c.written) {
      EXPECT_NE(written.back().find("severity=" + TavrinLogger::sentryLevelName(c.severity) +
                                    " TavrinMFA:TavrinClient event=probe attemptId=B1 token=<t> n=3"),
                std::string::npos)
          << written.back();
    }
  }
}

TEST_F(LoggerFile, UnconditionalLineIsBuiltAtEveryLevel) {
  const auto line = TavrinLogLine::unconditional(TavrinLogLevel::trace, "TavrinClient", "api_raw_request")
                        .attempt("B2")
                        .field("body", "{}");
  EXPECT_TRUE(line.enabled());
  EXPECT_EQ(line.text(), "severity=trace TavrinMFA:TavrinClient event=api_raw_request attemptId=B2 body={}");
  line.write();  // still gated by the writer as a trace line
  EXPECT_TRUE(lines().empty());
}

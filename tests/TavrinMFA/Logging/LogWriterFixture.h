#pragma once
// A temporary system root with the log directory in place, no level or sensitive-data variables set and
// no secret key registered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/Logging/TavrinMFALogInternal.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

inline constexpr const char* kManagedPrefs = "/Library/Managed Preferences/com.tavrin.macos.mfa.plist";
inline constexpr const char* kDomainPrefs = "/Library/Preferences/com.tavrin.macos.mfa.plist";

class LogWriterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TAVRINMFA_LOG_LEVEL");
    unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    TavrinMFARegisterForbiddenSecretKey(nullptr);
    root.makeParents(kTavrinMFALogFilePath);
  }
  void TearDown() override {
    unsetenv("TAVRINMFA_LOG_LEVEL");
    unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    TavrinMFARegisterForbiddenSecretKey(nullptr);
  }

  static void setEnv(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }

  std::string logPath() const { return root.path(kTavrinMFALogFilePath); }
  std::string logText() const { return root.readFile(kTavrinMFALogFilePath); }

  // The file's lines without their line feeds.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // A line without its timestamp (the text from " schema=2" on, leading blank dropped).
  static std::string withoutTimestamp(const std::string& line) {
    auto pos = line.find(" schema=2 ");
    return pos == std::string::npos ? line : line.substr(pos + 1);
  }

  // The message part of a line: everything after "pid=<pid> ".
  static std::string messageOf(const std::string& line) {
    std::string pid = " pid=" + std::to_string(::getpid()) + " ";
    auto pos = line.find(pid);
    return pos == std::string::npos ? std::string() : line.substr(pos + pid.size());
  }

  // The only line written so far (fails the test when there is not exactly one).
  std::string onlyLine() const {
    std::string text = logText();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line feed, at the end";
    return text.empty() ? text : text.substr(0, text.size() - 1);
  }

  TempSystemRoot root;
};

}  // namespace tavrin::test

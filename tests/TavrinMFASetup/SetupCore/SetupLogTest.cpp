#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/SetupCore/SetupLog.h"
#include "tavrin/platform/Strings.h"
#include "tests/support/TempSystemRoot.h"

namespace {

TEST(SetupCheckLog, RedactionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"run --system-token abc --secret-key def", "run --credential-token abc --credential-secret def"},
      {"SystemToken=1 SecretKey=2", "<credential-token-key>=1 <credential-secret-key>=2"},
      {"systemToken: x, secretKey: y", "<credential-token-key>: x, <credential-secret-key>: y"},
      {"System Token and Secret Key", "Credential token and Credential secret"},
      {"the system token and the secret key", "the credential token and the credential secret"},
      // Later rows see the text the earlier ones produced; case must match exactly.
      {"--system-tokens SYSTEMTOKEN systemtoken", "--credential-tokens SYSTEMTOKEN systemtoken"},
      {"no names here", "no names here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SetupLog::redactForSupport(in), out) << in;

  // No listed form survives, wherever it sits.
  const std::string all =
      "--system-token--secret-keySystemTokenSecretKeysystemTokensecretKeySystem TokenSecret Keysystem tokensecret key";
  const std::string redacted = SetupLog::redactForSupport(all);
  for (const char* name : {"--system-token", "--secret-key", "SystemToken", "SecretKey", "systemToken", "secretKey",
                           "System Token", "Secret Key", "system token", "secret key"})
    EXPECT_EQ(redacted.find(name), std::string::npos) << name << " in " << redacted;
}

TEST(SetupCheckLog, LineShapeAndCut) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t when = 1738326896;  // 2025-01-31 12:34:56 UTC
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::info, "hello\nworld", when),
            "[2025-01-31 12:34:56] [TavrinMFASetup INFO] hello\nworld\n");
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::warning, "w", when), "[2025-01-31 12:34:56] [TavrinMFASetup WARN] w\n");
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::error, "e", when), "[2025-01-31 12:34:56] [TavrinMFASetup ERROR] e\n");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::info, "x", when), "[2025-01-31 13:34:56] [TavrinMFASetup INFO] x\n");

  const std::string prefix = "[2025-01-31 13:34:56] [TavrinMFASetup INFO] ";
  const std::string exact(12000, 'a');
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::info, exact, when), prefix + exact + "\n");
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::info, exact + "b", when), prefix + exact + "\n[truncated]\n");
  // Characters, not bytes: a family emoji (several code points, one character) is never split.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += family;
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::info, wide, when), prefix + wide + "\n");
  EXPECT_EQ(SetupLog::formatLine(SetupLogLevel::info, wide + "z", when), prefix + wide + "\n[truncated]\n");
  // The cut counts the redacted text.
  std::string names;
  for (int i = 0; i < 1000; ++i) names += "secretKey";  // 9000 characters, 23000 once replaced
  const std::string line = SetupLog::formatLine(SetupLogLevel::info, names, when);
  EXPECT_EQ(tavrin::platform::graphemeCount(line), prefix.size() + 12000 + 13);
}

class SetupCheckLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root.makeParents(InstallerContract::setupLogPath());
    path = root.path(InstallerContract::setupLogPath());
  }
  tavrin::test::TempSystemRoot root;
  std::string path;
};

TEST_F(SetupCheckLogFile, CreatesTheFile0600AndAppends) {
  umask(022);
  SetupLog::info("first with --secret-key");
  SetupLog::error("second");
  const std::string text = tavrin::test::readWholeFile(path);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[TavrinMFASetup INFO\] first with --credential-secret
\[[^\]]+\] \[TavrinMFASetup ERROR\] second
)"))) << text;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SetupCheckLogFile, ExistingLooseModeIsTightened) {
  root.writeFile(InstallerContract::setupLogPath(), "old\n", 0644);
  SetupLog::warning("new");
  EXPECT_EQ(tavrin::test::readWholeFile(path).substr(0, 4), "old\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SetupCheckLogFile, RefusesLinksForeignFilesAndNonFiles) {
  const std::string target = root.path("/private/tmp/target");
  root.writeFile("/private/tmp/target", "keep\n", 0644);

  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  SetupLog::info("through a symbolic link");
  EXPECT_EQ(tavrin::test::readWholeFile(target), "keep\n");
  unlink(path.c_str());

  // A second name for another file would let anyone who can write the shared directory aim the log at it.
  ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
  SetupLog::info("through a hard link");
  EXPECT_EQ(tavrin::test::readWholeFile(target), "keep\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "mode of the other file left alone";
  unlink(path.c_str());

  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SetupLog::info("into a pipe");  // must not block
  unlink(path.c_str());

  if (geteuid() == 0) {
    root.writeFile(InstallerContract::setupLogPath(), "theirs\n", 0600);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    SetupLog::info("into another user's file");
    EXPECT_EQ(tavrin::test::readWholeFile(path), "theirs\n");
  }
}

TEST_F(SetupCheckLogFile, SuspensionStopsWritingForGood) {
  SetupLog::info("before");
  const std::string before = tavrin::test::readWholeFile(path);
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(SetupLog::isTemporaryFileLoggingSuspended());
  SetupLog::suspendTemporaryFileLogging();
  EXPECT_TRUE(SetupLog::isTemporaryFileLoggingSuspended());
  SetupLog::error("after");
  EXPECT_EQ(tavrin::test::readWholeFile(path), before);
  unlink(path.c_str());
  SetupLog::info("after removal");
  EXPECT_FALSE(root.exists(InstallerContract::setupLogPath()));
}

TEST_F(SetupCheckLogFile, LinesFromSeveralThreadsStayWholeAndStopAtSuspension) {
  const std::string payload(3000, 'x');  // long enough that unserialised writes could interleave
  std::atomic<bool> suspended{false};
  std::atomic<int> afterSuspension{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const bool late = suspended.load();
        SetupLog::info("thread " + std::to_string(t) + " " + payload);
        if (late) ++afterSuspension;
      }
    });
  }
  threads.emplace_back([&] {
    SetupLog::suspendTemporaryFileLogging();
    suspended = true;
  });
  for (auto& thread : threads) thread.join();
  const std::string text = tavrin::test::readWholeFile(path);
  const std::regex line(R"(\[[^\]]+\] \[TavrinMFASetup INFO\] thread [0-3] x{3000}\n)");
  std::size_t lines = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) ++lines;
  const std::size_t lineLength = text.empty() ? 1 : text.find('\n') + 1;
  EXPECT_EQ(lines * lineLength, text.size()) << "every byte belongs to a whole line";
  EXPECT_LE(lines + static_cast<std::size_t>(afterSuspension.load()), 200u);
  // Nothing reaches the file once the suspension returned.
  SetupLog::info("late");
  EXPECT_EQ(tavrin::test::readWholeFile(path).size(), text.size());
}

TEST_F(SetupCheckLogFile, MissingDirectoryLosesTheLineQuietly) {
  rmdir(root.path("/private/tmp").c_str());
  SetupLog::info("nowhere to go");
  EXPECT_FALSE(root.exists(InstallerContract::setupLogPath()));
}

TEST(SetupCheckDebugLog, LevelFromEnvironmentThenPreferences) {
  tavrin::test::TempSystemRoot root;
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<tavrin::platform::PlistValue> prefs;
    DebugLogLevel level;
  } cases[] = {
      {nullptr, std::nullopt, DebugLogLevel::off},
      {"2", std::nullopt, DebugLogLevel::debug},
      {"+3", std::nullopt, DebugLogLevel::trace},
      {"0", tavrin::platform::PlistValue(3), DebugLogLevel::off},
      {"7", std::nullopt, DebugLogLevel::off},
      {"7", tavrin::platform::PlistValue(1), DebugLogLevel::info},
      {"debug", tavrin::platform::PlistValue(2), DebugLogLevel::debug},
      {" 2", std::nullopt, DebugLogLevel::off},
      {"", tavrin::platform::PlistValue(std::string(" 3 ")), DebugLogLevel::trace},
      {nullptr, tavrin::platform::PlistValue(2.9), DebugLogLevel::debug},
      {nullptr, tavrin::platform::PlistValue(4), DebugLogLevel::off},
      {nullptr, tavrin::platform::PlistValue(std::string("high")), DebugLogLevel::off},
  };
  for (const auto& c : cases) {
    if (c.env) setenv(DebugLog::levelEnvironmentVariable, c.env, 1);
    else unsetenv(DebugLog::levelEnvironmentVariable);
    unlink(root.path(InstallerContract::userPreferencesPath).c_str());
    if (c.prefs) root.writePlist(InstallerContract::userPreferencesPath, tavrin::platform::PlistValue::Dict{{"logLevel", *c.prefs}});
    EXPECT_EQ(DebugLog::level(), c.level) << (c.env ? c.env : "<unset>");
  }
  root.writeFile(InstallerContract::userPreferencesPath, "not a property list");
  unsetenv(DebugLog::levelEnvironmentVariable);
  EXPECT_EQ(DebugLog::level(), DebugLogLevel::off);
}

TEST(SetupCheckDebugLog, WritesOnlyUpToTheLevelAndOnlyWhenEnabled) {
  tavrin::test::TempSystemRoot root;
  setenv(DebugLog::levelEnvironmentVariable, "2", 1);
  int built = 0;
  auto message = [&built](const char* text) {
    return [&built, text] {
      ++built;
      return std::string(text);
    };
  };
  testing::internal::CaptureStderr();
  DebugLog::log(DebugLogLevel::info, message("i"));
  DebugLog::log(DebugLogLevel::debug, "d with secretKey");
  DebugLog::log(DebugLogLevel::trace, message("t"));
  DebugLog::log(DebugLogLevel::off, message("o"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[TavrinMFASetup INFO] i\n[TavrinMFASetup DEBUG] d with secretKey\n");
  EXPECT_EQ(built, 1) << "messages of lines not written are never built";

  EXPECT_TRUE(DebugLog::isTerminalOutputEnabled());
  DebugLog::setTerminalOutputEnabled(false);
  EXPECT_FALSE(DebugLog::isTerminalOutputEnabled());
  setenv(DebugLog::levelEnvironmentVariable, "3", 1);
  testing::internal::CaptureStderr();
  DebugLog::log(DebugLogLevel::info, message("quiet"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(built, 1);
  DebugLog::setTerminalOutputEnabled(true);
  testing::internal::CaptureStderr();
  DebugLog::log(DebugLogLevel::trace, message("t"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[TavrinMFASetup TRACE] t\n");
}

TEST(SetupCheckDebugLog, RawLevels) {
  for (std::int64_t raw : {-1, 4, 100}) EXPECT_EQ(debugLogLevelFromRawValue(raw), std::nullopt) << raw;
  EXPECT_EQ(debugLogLevelFromRawValue(0), DebugLogLevel::off);
  EXPECT_EQ(debugLogLevelFromRawValue(3), DebugLogLevel::trace);
}

}  // namespace

// The application check as the command line runs it: on another thread, joined with a bounded wait.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "tests/support/TempSystemRoot.h"

namespace {

// Answers each check with `answer` from a thread of its own, or keeps the completion when told to hang.
class FakeChecker : public ApplicationChecking {
 public:
  explicit FakeChecker(std::optional<ApplicationCheckResult> answer) : answer_(std::move(answer)) {}

  void checkApplication(const SetupInput& input, const std::string& appVersion,
                        const std::map<std::string, std::string>& params,
                        ApplicationCheckCompletion completion) override {
    std::lock_guard lock(m_);
    seenInput = input;
    seenVersion = appVersion;
    seenParams = params;
    if (!answer_) {
      held = std::move(completion);
      return;
    }
    std::thread([completion, answer = *answer_] { completion(answer); }).detach();
  }

  std::mutex m_;
  SetupInput seenInput;
  std::string seenVersion;
  std::map<std::string, std::string> seenParams;
  ApplicationCheckCompletion held;

 private:
  std::optional<ApplicationCheckResult> answer_;
};

class SetupCliCheck : public ::testing::Test {
 protected:
  void SetUp() override { root.makeParents(InstallerContract::setupLogPath()); }
  std::string setupLog() const { return root.readFile(InstallerContract::setupLogPath()); }

  // The error text, or "" when the check passed.
  std::string check(const std::shared_ptr<FakeChecker>& checker, double wait = 5.0) {
    try {
      CLIRunner::checkApplication(input, checker, "9.9.9", {{"silentMode", "True"}}, wait);
    } catch (const CLIError& e) {
      EXPECT_TRUE(std::holds_alternative<cli_error::applicationCheckFailed>(e.value()));
      return e.description();
    }
    return "";
  }

  tavrin::test::TempSystemRoot root;
  SetupInput input{" https://api.tavrin.example/ ", "token", "key", FailMode::deny, false,
                   ConnectorLogLevel::normal, false, false};
};

std::string failure(const std::string& reason) {
  return "Tavrin application check failed: " + reason +
         "\nCheck --api-url, --system-token and --secret-key. Nothing was installed.";
}

TEST_F(SetupCliCheck, PassingCheckReturnsAndIsLogged) {
  auto checker = std::make_shared<FakeChecker>(ApplicationCheckResult{});
  EXPECT_EQ(check(checker), "");
  EXPECT_EQ(checker->seenInput, input);
  EXPECT_EQ(checker->seenVersion, "9.9.9");
  EXPECT_EQ(checker->seenParams.at("silentMode"), "True");
  EXPECT_NE(setupLog().find("[TavrinMFASetup INFO] CLI application check succeeded\n"), std::string::npos);
}

TEST_F(SetupCliCheck, FailuresCarryTheDescriptionAndLogTheCase) {
  struct Case {
    ApplicationCheckError error;
    std::string reason;
  };
  const Case cases[] = {
      // The setup log's support replacement rewrites the key's name inside the case name.
      {ApplicationCheckError::invalidSecretKey{}, "invalid<credential-secret-key>"},
      {ApplicationCheckError::unexpectedHTTPStatus{401}, "unexpectedHTTPStatus(401)"},
      {ApplicationCheckError::apiError{"Tenant \"a\" off"}, "apiError(\"Tenant \\\"a\\\" off\")"},
      // Control characters and quote marks in a server's text are escaped, never written raw.
      {ApplicationCheckError::apiError{"it's\r\ndown\t\x1b[2J"}, "apiError(\"it\\'s\\r\\ndown\\t\\u{1B}[2J\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(std::make_shared<FakeChecker>(ApplicationCheckResult{c.error})), failure(c.error.description()));
    EXPECT_NE(setupLog().find("[TavrinMFASetup WARN] CLI application check failed reason=" + c.reason + "\n"),
              std::string::npos)
        << c.reason;
  }
  EXPECT_EQ(setupLog().find("succeeded"), std::string::npos);
}

TEST_F(SetupCliCheck, UnansweredCheckTimesOutAndItsLateAnswerIsIgnored) {
  auto checker = std::make_shared<FakeChecker>(std::nullopt);
  EXPECT_EQ(check(checker, 0.05), failure(ApplicationCheckError(ApplicationCheckError::timedOut{}).description()));
  EXPECT_NE(setupLog().find("CLI application check failed reason=timedOut\n"), std::string::npos);

  // The check's task may start after the wait has already run out.
  ApplicationCheckCompletion late;
  for (int i = 0; i < 200 && !late; ++i) {
    {
      std::lock_guard lock(checker->m_);
      late = std::move(checker->held);
    }
    if (!late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(late);
  late(std::nullopt);
  EXPECT_EQ(setupLog().find("succeeded"), std::string::npos);
}

}  // namespace

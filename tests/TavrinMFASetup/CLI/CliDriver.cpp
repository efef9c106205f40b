// The command-line run as a program of its own, with a scripted application check so black-box tests can
// reach the install steps without the vendor service.
//   TAVRIN_TEST_CLI_CHECK         "ok" or an error case name (invalidSecretKey, apiError, timedOut)
//   TAVRIN_TEST_CLI_CHECK_RECORD  file the scripted check writes what it was given to
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"

namespace {

class ScriptedChecker : public ApplicationChecking {
 public:
  ScriptedChecker(std::string mode, double timeout) : mode_(std::move(mode)), timeout_(timeout) {}

  void checkApplication(const SetupInput& input, const std::string& appVersion,
                        const std::map<std::string, std::string>& params,
                        ApplicationCheckCompletion completion) override {
    if (const char* record = std::getenv("TAVRIN_TEST_CLI_CHECK_RECORD")) {
      std::ofstream out(record);
      out << "timeout=" << timeout_ << "\nappVersion=" << appVersion << "\napiBaseURL=" << input.apiBaseURL
          << "\nsilentMode=" << (params.count("silentMode") ? params.at("silentMode") : "<none>") << "\n";
    }
    if (mode_ == "ok") return completion(std::nullopt);
    if (mode_ == "invalidSecretKey") return completion(ApplicationCheckError::invalidSecretKey{});
    if (mode_ == "apiError") return completion(ApplicationCheckError::apiError{"Tenant \"x\" is suspended."});
    completion(ApplicationCheckError::timedOut{});
  }

 private:
  std::string mode_;
  double timeout_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("TAVRIN_TEST_CLI_CHECK")) {
    CLIRunner::setApplicationCheckerFactory([m = std::string(mode)](double timeout) {
      return std::make_shared<ScriptedChecker>(m, timeout);
    });
  }
  runCommandLineAndExit(std::vector<std::string>(argv + 1, argv + argc));
}

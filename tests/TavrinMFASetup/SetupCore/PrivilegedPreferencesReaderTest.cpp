#include <filesystem>

#include <gtest/gtest.h>

#include "TavrinMFASetup/SetupCore/PrivilegedPreferencesReader.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/SystemRoot.h"
#include "tests/TavrinMFASetup/standins/SetupStandins.h"
#include "tests/support/TempSystemRoot.h"

using tavrin::platform::PlistValue;
using tavrin::test::SetupTool;
namespace pre = privileged_reader_error;

namespace {

// Answers every command with a fixed result (or throws), remembering what it was asked.
class ScriptedAdministratorRunner : public AdministratorCommandRunner {
 public:
  explicit ScriptedAdministratorRunner(AdministratorCommandResult result) : result_(std::move(result)) {}
  bool throwLaunchFailure = false;
  std::vector<std::string> command;
  std::optional<std::string> prompt;
  AdministratorCommandResult run(const std::vector<std::string>& c, const std::optional<std::string>& p, bool) override {
    command = c;
    prompt = p;
    if (throwLaunchFailure) throw SetupError::shellLaunchFailed("Failed to launch pkexec: gone");
    return result_;
  }

 private:
  AdministratorCommandResult result_;
};

AdministratorCommandResult failure(std::int32_t number, std::string message) { return {false, "", number, std::move(message)}; }
AdministratorCommandResult success(std::string output) { return {true, std::move(output), 0, ""}; }

PrivilegedReaderError readError(PrivilegedPreferencesReader& reader) {
  try {
    reader.readSync();
  } catch (const PrivilegedReaderError& e) {
    return e;
  }
  ADD_FAILURE() << "read succeeded";
  return PrivilegedReaderError(pre::invalidOutput{});
}

}  // namespace

TEST(SetupInstallReader, MapsEveryFailureToOneCase) {
  struct Case { const char* name; AdministratorCommandResult result; PrivilegedReaderError expected; const char* text; };
  const Case cases[] = {
      {"cancelled", failure(-128, "User canceled."), PrivilegedReaderError(pre::userCanceled{}),
       "The administrator authorization was canceled."},
      {"no such file", failure(1, "/L/p.plist: No such file or directory"), PrivilegedReaderError(pre::plistMissing{}),
       "No existing Tavrin MFA preferences plist found."},
      {"could not be opened, any number", failure(-128 + 1, "it could not be opened"),
       PrivilegedReaderError(pre::plistMissing{}), "No existing Tavrin MFA preferences plist found."},
      {"other failure", failure(5, "tool broke"), PrivilegedReaderError(pre::scriptFailed{5, "tool broke"}),
       "Could not read existing preferences (exit 5): tool broke"},
      {"array output", success("[1, 2]"), PrivilegedReaderError(pre::invalidOutput{}),
       "Existing preferences plist could not be parsed as JSON."},
      {"not JSON", success("{\"a\": "), PrivilegedReaderError(pre::invalidOutput{}),
       "Existing preferences plist could not be parsed as JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedAdministratorRunner>(c.result);
    PrivilegedPreferencesReader reader(InstallerContract::userPreferencesPath, runner);
    const auto e = readError(reader);
    EXPECT_EQ(e, c.expected);
    EXPECT_EQ(e.description(), c.text);
  }

  auto runner = std::make_shared<ScriptedAdministratorRunner>(success("{}"));
  runner->throwLaunchFailure = true;
  PrivilegedPreferencesReader reader(InstallerContract::userPreferencesPath, runner);
  EXPECT_EQ(readError(reader), PrivilegedReaderError(pre::scriptFailed{-1, "Failed to launch pkexec: gone"}));
}

TEST(SetupInstallReader, KeepsOnlyNonSecretSettingsFromTheJson) {
  // The application's own English catalog, so the prompt is the real text.
  setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_INSTALL_RESOURCES_DIR, 1);
  setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
  auto runner = std::make_shared<ScriptedAdministratorRunner>(success(
      "\n {\"apiBaseURL\":\" https://x.example/ \",\"systemToken\":\"tok\",\"secretKey\":\" \\n\",\"failMode\":\"bypass\","
      "\"offlineAuth\":\"YES\",\"logLevel\":\"2\",\"debugTavrinRequests\":0,\"enableSensitiveDataLogging\":true} \n"));
  PrivilegedPreferencesReader reader(InstallerContract::userPreferencesPath, runner);
  ExistingPreferences expected;
  expected.apiBaseURL = " https://x.example/ ";
  expected.failMode = FailMode::bypass;
  expected.offlineAuth = true;
  expected.logLevel = ConnectorLogLevel::debug;
  expected.debugTavrinRequests = false;
  expected.enableSensitiveDataLogging = true;
  expected.systemTokenPresent = true;
  expected.secretKeyPresent = false;
  EXPECT_EQ(reader.readSync(), expected);

  // Nothing usable is still a record, unlike the unprivileged read.
  EXPECT_EQ(PrivilegedPreferencesReader::parseJsonOutput("{\"other\":1,\"logLevel\":7,\"apiBaseURL\":\"\"}"),
            ExistingPreferences{});

  // The tool gets the file as one argument and the prompt as the catalog has it, unescaped.
  EXPECT_EQ(runner->command, (std::vector<std::string>{tavrin::platform::systemPath("/usr/bin/plutil"), "-convert",
                                                       "json", "-o", "-",
                                                       tavrin::platform::systemPath(InstallerContract::userPreferencesPath)}));
  EXPECT_EQ(runner->prompt, "Tavrin MFA Setup wants to read the current Tavrin MFA settings.");
}

TEST(SetupInstallReader, ReadsTheInstalledFileThroughTheTool) {
  tavrin::test::TempSystemRoot root;
  tavrin::test::installSetupTool(root, SetupTool::plutil);
  // A path with quotes and a backslash shows the file reaches the tool as one untouched argument.
  const std::string odd = "/Library/Preferences/it's \"odd\" \\ name.plist";
  for (const std::string& path : {std::string(InstallerContract::userPreferencesPath), odd}) {
    SCOPED_TRACE(path);
    root.writePlist(path, PlistValue(PlistValue::Dict{{"systemToken", "secret-token"}, {"logLevel", 3},
                                                      {"failMode", "deny"}, {"offlineAuth", false}}),
                    true);
    PrivilegedPreferencesReader reader(path);
    const ExistingPreferences p = reader.readSync();
    EXPECT_TRUE(p.systemTokenPresent);
    EXPECT_FALSE(p.systemToken.has_value());
    EXPECT_EQ(p.logLevel, ConnectorLogLevel::trace);
    EXPECT_EQ(p.failMode, FailMode::deny);
    EXPECT_EQ(p.offlineAuth, false);
  }
  std::filesystem::remove(root.path(InstallerContract::userPreferencesPath));
  PrivilegedPreferencesReader reader;
  EXPECT_EQ(readError(reader), PrivilegedReaderError(pre::plistMissing{}));
}

TEST(SetupInstallReader, AsynchronousReadCompletesOnTheGlobalQueue) {
  auto backend = tavrin::dispatch::ManualBackend::install();
  auto runner = std::make_shared<ScriptedAdministratorRunner>(failure(-128, "User canceled."));
  PrivilegedPreferencesReader reader(InstallerContract::userPreferencesPath, runner);
  int calls = 0;
  std::exception_ptr error;
  reader.read([&](std::optional<ExistingPreferences> value, std::exception_ptr e) {
    ++calls;
    EXPECT_FALSE(value.has_value());
    error = e;
  });
  EXPECT_EQ(calls, 0) << "ran inline";
  backend->runUntilIdle();
  tavrin::dispatch::ManualBackend::uninstall();
  ASSERT_EQ(calls, 1);
  try {
    std::rethrow_exception(error);
  } catch (const PrivilegedReaderError& e) {
    EXPECT_EQ(e, PrivilegedReaderError(pre::userCanceled{}));
    EXPECT_EQ(e.debugDescription(), "userCanceled");
  }
}

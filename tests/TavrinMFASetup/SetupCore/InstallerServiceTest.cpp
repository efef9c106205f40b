#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "InstallTestSupport.h"
#include "TavrinMFASetup/SetupCore/InstallerService.h"
#include "TavrinMFASetup/SetupCore/SetupLog.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/SystemRoot.h"
#include "tests/TavrinMFASetup/standins/SetupStandins.h"

using install_test::fullPayload;
using install_test::minimalPayload;
using tavrin::test::SetupTool;
namespace fs = std::filesystem;

namespace {

// What the scripted runner saw of the payload while the "installer" ran.
struct SeenPayload {
  std::string name;
  unsigned mode = 0;
  BootstrapPayload payload;
};

class ScriptedInstallerRunner : public PrivilegedInstallerRunning {
 public:
  std::function<PrivilegedRunResult()> answer = [] { return PrivilegedRunResult{0, "installed"}; };
  std::vector<std::string> packages;
  std::vector<SeenPayload> seen;
  PrivilegedRunResult runInstaller(const std::string& packagePath) override {
    packages.push_back(packagePath);
    for (const auto& e : fs::directory_iterator(tavrin::platform::systemPath("/tmp"))) {
      const std::string name = e.path().filename();
      if (name.rfind("tavrinmfa-bootstrap-", 0) != 0) continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::ifstream in(e.path());
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      seen.push_back({name, static_cast<unsigned>(st.st_mode & 07777), BootstrapPayload::decodePropertyList(bytes)});
    }
    return answer();
  }
};

nlohmann::json manifestJson() {
  return {{"pluginVersion", "1.4.0"}, {"installerContractVersion", 1}, {"bundleName", "TavrinMFA.bundle"},
          {"bundleIdentifier", "com.tavrin.macos.mfa"}, {"mechanismName", "TavrinMFA:authenticate"},
          {"preferencesDomain", "com.tavrin.macos.mfa"}};
}

std::string otherArchitecture() { return HardwareArchitecture::current() == "arm64" ? "x86_64" : "arm64"; }

}  // namespace

class SetupInstallService : public ::testing::Test {
 protected:
  void SetUp() override {
    root.makeParents("/tmp/x");
    resources = root.root() + "/app/TavrinMFASetup.app/Contents/Resources";
    fs::create_directories(resources);
    writeManifest(manifestJson());
    addResource("TavrinMFA.pkg");
    for (const char* v : {"TAVRIN_STANDIN_INSTALLER_EXIT", "TAVRIN_STANDIN_INSTALLER_REMOVE_PAYLOAD",
                          InstallerService::unprivilegedInstallerEnvironmentKey})
      unsetenv(v);
  }
  void writeManifest(const nlohmann::json& j) { std::ofstream(resources + "/EmbeddedPluginManifest.json") << j.dump(); }
  void addResource(const std::string& name) { std::ofstream(resources + "/" + name) << "xar!"; }
  std::vector<std::string> payloadsLeft() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.path("/tmp")))
      if (e.path().filename().string().rfind("tavrinmfa-bootstrap-", 0) == 0) names.push_back(e.path().filename());
    return names;
  }
  InstallerService service(std::shared_ptr<PrivilegedInstallerRunning> r) {
    return InstallerService(tavrin::platform::Bundle(resources), BootstrapPayloadWriter(), std::move(r));
  }
  SetupError installError(InstallerService s) {
    try {
      s.install(fullPayload(), [&](const InstallProgressEvent& e) { events.push_back(e); });
    } catch (const SetupError& e) {
      return e;
    }
    ADD_FAILURE() << "install succeeded";
    return SetupError::missingEmbeddedManifest();
  }

  tavrin::test::TempSystemRoot root;
  std::string resources;
  std::shared_ptr<ScriptedInstallerRunner> runner = std::make_shared<ScriptedInstallerRunner>();
  std::vector<InstallProgressEvent> events;
};

TEST_F(SetupInstallService, SucceedsWithTwoEventsAndNoPayloadLeft) {
  const InstallResult result = service(runner).install(fullPayload(), [&](const auto& e) { events.push_back(e); });

  EXPECT_EQ(events, (std::vector<InstallProgressEvent>{install_progress::runningPackage{"TavrinMFA.pkg"},
                                                       install_progress::packageCompleted{}}));
  EXPECT_EQ(runner->packages, std::vector<std::string>{resources + "/TavrinMFA.pkg"});
  ASSERT_EQ(runner->seen.size(), 1u) << "the installer saw exactly one payload";
  EXPECT_EQ(runner->seen[0].mode, 0600u);
  EXPECT_EQ(runner->seen[0].payload, fullPayload());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "installed");
  EXPECT_EQ(result.bootstrapPayloadURL, "/tmp/" + runner->seen[0].name);
  EXPECT_FALSE(root.exists(result.bootstrapPayloadURL));
  EXPECT_TRUE(payloadsLeft().empty());
  EXPECT_TRUE(SetupLog::isTemporaryFileLoggingSuspended());
  const std::string log = install_test::setupLogText(root);
  EXPECT_NE(log.find("embedded manifest loaded pluginVersion=1.4.0 displayVersion=<none> releaseChannel=<none> contract=1"),
            std::string::npos);
  EXPECT_NE(log.find("installer package start name=TavrinMFA.pkg"), std::string::npos);
  EXPECT_EQ(log.find("installer package exit code="), std::string::npos) << "written after the installer ran";
}

TEST_F(SetupInstallService, RefusesAManifestThatDoesNotFitBeforeWritingAnything) {
  struct Case { const char* name; std::function<void()> arrange; SetupError expected; const char* text; };
  const std::string other = otherArchitecture();
  const Case cases[] = {
      {"contract 2", [&] { auto j = manifestJson(); j["installerContractVersion"] = 2; writeManifest(j); },
       SetupError::unsupportedInstallerContract(2),
       "Embedded plugin artifact uses installerContractVersion 2, but this app supports only 1."},
      {"other architecture", [&] { auto j = manifestJson(); j["targetArchitecture"] = other; writeManifest(j); },
       SetupError::unsupportedHardwareArchitecture(other, HardwareArchitecture::current()), nullptr},
      {"no manifest", [&] { fs::remove(resources + "/EmbeddedPluginManifest.json"); },
       SetupError::missingEmbeddedManifest(), "EmbeddedPluginManifest.json is missing from the app bundle."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const SetupError e = installError(service(runner));
    EXPECT_EQ(e, c.expected);
    if (c.text) {
      EXPECT_EQ(e.description(), c.text);
    }
  }
  writeManifest(manifestJson());
  std::ofstream(resources + "/EmbeddedPluginManifest.json") << "{ not json";
  EXPECT_TRUE(std::holds_alternative<setup_error::manifestReadFailed>(installError(service(runner)).value()));

  EXPECT_TRUE(runner->packages.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(install_test::setupLogText(root).find("writing bootstrap payload"), std::string::npos);
  const std::string log = install_test::setupLogText(root);
  for (const std::string& line :
       {std::string("[TavrinMFASetup INFO] installer service start\n"),
        std::string("[TavrinMFASetup ERROR] unsupported installer contract embedded=2 supported=1\n"),
        "[TavrinMFASetup ERROR] unsupported hardware architecture embedded=" + other +
            " actual=" + HardwareArchitecture::current() + "\n",
        std::string("[TavrinMFASetup ERROR] embedded manifest load failed: "
                    "EmbeddedPluginManifest.json is missing from the app bundle.\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(SetupInstallService, FindsThePackageTheManifestNames) {
  auto j = manifestJson();
  j["targetArchitecture"] = HardwareArchitecture::current();
  j["packageName"] = "Custom.pkg";
  writeManifest(j);
  const SetupError e = installError(service(runner));
  EXPECT_EQ(e.description(), "Embedded installer package is missing: Custom.pkg");
  EXPECT_TRUE(payloadsLeft().empty()) << "the written payload was not removed";
  EXPECT_TRUE(runner->packages.empty());
  const std::string log = install_test::setupLogText(root);
  const auto missing = log.find("[TavrinMFASetup ERROR] embedded installer package missing name=Custom.pkg\n");
  ASSERT_NE(missing, std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] bootstrap payload removed path=/tmp/tavrinmfa-bootstrap-", missing),
            std::string::npos);

  addResource("Custom.pkg");
  service(runner).install(minimalPayload(), nullptr);
  EXPECT_EQ(runner->packages, std::vector<std::string>{resources + "/Custom.pkg"});
}

TEST_F(SetupInstallService, RemovesThePayloadWhenTheInstallerFailsOrThrows) {
  runner->answer = [] { return PrivilegedRunResult{1, "installer: The install failed."}; };
  const SetupError failed = installError(service(runner));
  EXPECT_EQ(failed, SetupError::installerFailed(1, "installer: The install failed."));
  EXPECT_EQ(failed.description(), "Installer failed with exit code 1:\n\ninstaller: The install failed.");
  EXPECT_EQ(events, std::vector<InstallProgressEvent>{install_progress::runningPackage{"TavrinMFA.pkg"}});
  EXPECT_TRUE(payloadsLeft().empty());

  runner->answer = []() -> PrivilegedRunResult { throw std::runtime_error("runner exploded"); };
  EXPECT_THROW(service(runner).install(minimalPayload(), nullptr), std::runtime_error);
  EXPECT_TRUE(payloadsLeft().empty());
  EXPECT_EQ(runner->seen.size(), 2u);
}

TEST_F(SetupInstallService, TheEnvironmentSwitchPicksTheDirectRunnerOnlyForExactlyOne) {
  struct Case { const char* value; bool direct; };
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv(InstallerService::unprivilegedInstallerEnvironmentKey, c.value, 1);
    } else {
      unsetenv(InstallerService::unprivilegedInstallerEnvironmentKey);
    }
    InstallerService s{tavrin::platform::Bundle(resources)};
    EXPECT_EQ(dynamic_cast<UnprivilegedInstallerRunner*>(s.privilegedRunner().get()) != nullptr, c.direct);
    EXPECT_EQ(dynamic_cast<AdminPromptInstallerRunner*>(s.privilegedRunner().get()) != nullptr, !c.direct);
  }
}

TEST_F(SetupInstallService, AsynchronousInstallRunsOnTheGlobalQueue) {
  auto backend = tavrin::dispatch::ManualBackend::install();
  std::optional<InstallResult> result;
  int completions = 0;
  service(runner).installAsync(
      minimalPayload(), [&](const InstallProgressEvent& e) { events.push_back(e); },
      [&](std::optional<InstallResult> r, std::exception_ptr error) {
        ++completions;
        EXPECT_FALSE(error);
        result = std::move(r);
      });
  EXPECT_EQ(completions, 0);
  backend->runUntilIdle();
  tavrin::dispatch::ManualBackend::uninstall();
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(events.size(), 2u);
}

// The real runners against the stand-in installer tool.
class SetupInstallRunners : public SetupInstallService {
 protected:
  void SetUp() override {
    SetupInstallService::SetUp();
    tavrin::test::installSetupTool(root, SetupTool::installer);
    record = root.path("/tmp/installer-record.json");
    setenv("TAVRIN_STANDIN_INSTALLER_RECORD", record.c_str(), 1);
  }
  nlohmann::json recorded() const { return nlohmann::json::parse(tavrin::test::readWholeFile(record)); }
  std::string record;
};

TEST_F(SetupInstallRunners, BothRunnersHandTheToolThePackagePathUnchanged) {
  // Quotes and a backslash in the bundle's location must survive into the tool's arguments.
  const std::string oddResources = root.root() + "/it's \"odd\" \\ dir/Resources";
  fs::create_directories(oddResources);
  fs::copy(resources, oddResources, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const std::string package = oddResources + "/TavrinMFA.pkg";
  setenv("TAVRIN_STANDIN_INSTALLER_REMOVE_PAYLOAD", "1", 1);

  struct Case {
    const char* name;
    std::shared_ptr<PrivilegedInstallerRunning> runner;
    std::vector<std::string> arguments;
    const char* outputEnd;
  };
  const std::string pkexec = tavrin::test::installSetupTool(root, SetupTool::pkexec);
  const Case cases[] = {
      {"direct", std::make_shared<UnprivilegedInstallerRunner>(), {"-pkg", package, "-target", "/"},
       "installer: The install was successful.\n"},
      {"administrator, already root", std::make_shared<AdminPromptInstallerRunner>(),
       {"-verboseR", "-dumplog", "-pkg", package, "-target", "/"}, "installer: The install was successful.\n"},
      {"administrator through pkexec",
       std::make_shared<AdminPromptInstallerRunner>(std::make_shared<SystemAdministratorCommandRunner>(
           SystemAdministratorCommandRunner::Options{false, pkexec, nullptr})),
       {"-verboseR", "-dumplog", "-pkg", package, "-target", "/"}, "installer: The install was successful.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallResult result =
        InstallerService(tavrin::platform::Bundle(oddResources), BootstrapPayloadWriter(), c.runner).install(fullPayload(), nullptr);
    const auto r = recorded();
    EXPECT_EQ(r["arguments"].get<std::vector<std::string>>(), c.arguments);
    ASSERT_EQ(r["payloads"].size(), 1u);
    EXPECT_EQ(r["payloads"][0]["mode"], 0600);
    EXPECT_EQ(BootstrapPayload::decodePropertyList(r["payloads"][0]["contents"].get<std::string>()), fullPayload());
    EXPECT_TRUE(result.output.ends_with(c.outputEnd)) << result.output;
    EXPECT_TRUE(payloadsLeft().empty());
  }
}

TEST_F(SetupInstallRunners, ToolFailuresBecomeInstallerFailed) {
  setenv("TAVRIN_STANDIN_INSTALLER_EXIT", "1", 1);
  const SetupError direct = installError(service(std::make_shared<UnprivilegedInstallerRunner>()));
  ASSERT_TRUE(std::holds_alternative<setup_error::installerFailed>(direct.value()));
  const auto& f = std::get<setup_error::installerFailed>(direct.value());
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_EQ(f.output, "installer: Package name is TavrinMFA\ninstaller: Installing at base path /\n"
                      "installer: The install failed.\n");
  EXPECT_TRUE(direct.description().ends_with(":\n\n" + f.output));
  EXPECT_TRUE(payloadsLeft().empty());
}

TEST_F(SetupInstallRunners, AFailedAdministratorRunStopsTheSetupLog) {
  setenv("TAVRIN_STANDIN_INSTALLER_EXIT", "1", 1);
  const SetupError admin = installError(service(std::make_shared<AdminPromptInstallerRunner>()));
  ASSERT_TRUE(std::holds_alternative<setup_error::installerFailed>(admin.value()));
  EXPECT_EQ(std::get<setup_error::installerFailed>(admin.value()).exitCode, 1);
  // Standard error is part of the message, as with "2>&1".
  EXPECT_NE(std::get<setup_error::installerFailed>(admin.value()).output.find("installer log: script failed"),
            std::string::npos);
  EXPECT_TRUE(payloadsLeft().empty());
  EXPECT_TRUE(SetupLog::isTemporaryFileLoggingSuspended());
  EXPECT_EQ(install_test::setupLogText(root).find("bootstrap payload removed"), std::string::npos);
}

TEST_F(SetupInstallRunners, ACancelledPromptRemovesThePayloadAndKeepsTheLog) {
  setenv("TAVRIN_STANDIN_PKEXEC_DISMISS", "1", 1);
  const std::string pkexec = tavrin::test::installSetupTool(root, SetupTool::pkexec);
  auto admin = std::make_shared<SystemAdministratorCommandRunner>(SystemAdministratorCommandRunner::Options{false, pkexec, nullptr});
  const SetupError e = installError(service(std::make_shared<AdminPromptInstallerRunner>(admin)));
  EXPECT_EQ(e, SetupError::installerFailed(-128, "User canceled."));
  EXPECT_TRUE(payloadsLeft().empty());
  EXPECT_FALSE(SetupLog::isTemporaryFileLoggingSuspended());
  SetupLog::info("a later line");
  const std::string log = install_test::setupLogText(root);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] running installer with administrator authorization package=TavrinMFA.pkg\n"),
            std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup ERROR] administrator installer authorization canceled\n"), std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] bootstrap payload removed path=/tmp/tavrinmfa-bootstrap-"), std::string::npos);
  EXPECT_NE(log.find("a later line"), std::string::npos);
}

TEST_F(SetupInstallRunners, AMissingToolIsALaunchFailure) {
  fs::remove(root.path("/usr/sbin/installer"));
  const SetupError e = installError(service(std::make_shared<UnprivilegedInstallerRunner>()));
  ASSERT_TRUE(std::holds_alternative<setup_error::shellLaunchFailed>(e.value()));
  // The text names the tool's macOS path, not where the system root put it.
  EXPECT_EQ(e.description().rfind("Failed to launch /usr/sbin/installer: ", 0), 0u) << e.description();
  EXPECT_TRUE(payloadsLeft().empty());
  const std::string log = install_test::setupLogText(root);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] running installer directly package=TavrinMFA.pkg\n"), std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] bootstrap payload removed path=/tmp/tavrinmfa-bootstrap-"), std::string::npos);
}

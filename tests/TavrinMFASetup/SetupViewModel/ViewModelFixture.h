/*
 * Lets a test decide when each asynchronous step of the view model finishes. The scripted services
 * record their calls and keep the completions, which the test invokes by hand, and queued work
 * waits until the backend is drained. The fixture shares these services with the model, so a test
 * sets their state before start() and reads their records afterwards.
 */
#pragma once
// Scripted services and a fixture that builds a view model on the manual dispatch backend inside a
// temporary system root (the setup log lands there), with the source tree's catalogs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/SetupViewModel/SetupViewModel.h"
#include "tavrin/platform/Dispatch.h"
#include "tests/support/TempSystemRoot.h"

namespace setup_vm_test {

struct ScriptedPreflight : SetupPreflightScanning {
  PreflightState state{false, false, false};
  int scans = 0;
  PreflightState scan() override {
    ++scans;
    return state;
  }
};

struct ScriptedReader : SetupPrivilegedReading {
  // Nothing is answered on its own: a read stays open until the test calls the stored completion.
  std::vector<Completion> pending;
  void read(Completion completion) override { pending.push_back(std::move(completion)); }
};

struct ScriptedChecker : ApplicationChecking {
  struct Call {
    SetupInput input;
    std::string appVersion;
    std::map<std::string, std::string> params;
    ApplicationCheckCompletion completion;
  };
  std::vector<Call> calls;
  void checkApplication(const SetupInput& input, const std::string& appVersion,
                        const std::map<std::string, std::string>& params, ApplicationCheckCompletion completion) override {
    calls.push_back({input, appVersion, params, std::move(completion)});
  }
};

struct ScriptedInstaller : SetupInstalling {
  // Every payload is kept, but progress and completion belong to the latest install alone.
  std::vector<BootstrapPayload> payloads;
  Progress progress;
  Completion completion;
  void installAsync(const BootstrapPayload& payload, Progress p, Completion c) override {
    payloads.push_back(payload);
    progress = std::move(p);
    completion = std::move(c);
  }
};

inline EmbeddedPluginManifest testManifest() {
  EmbeddedPluginManifest manifest;
  manifest.pluginVersion = "2.4.0";
  manifest.installerContractVersion = 1;
  manifest.bundleName = "TavrinMFA.bundle";
  manifest.bundleIdentifier = "com.tavrin.macos.mfa";
  manifest.mechanismName = "TavrinMFA:authenticate";
  manifest.preferencesDomain = "com.tavrin.macos.mfa";
  return manifest;
}

class ViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before a model is created. Clearing the language variable next keeps a setting
    // in the developer's shell from changing the texts under test.
    setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_RESOURCES_SOURCE_DIR, 1);
    unsetenv("TAVRINMFASETUP_UI_LANGUAGE");
    root.makeParents(InstallerContract::setupLogPath());  // the macOS temporary directory always exists
    backend = tavrin::dispatch::ManualBackend::install();
  }
  void TearDown() override {
    // The order matters. The fixture lets go of the model first, then leftover work runs while the
    // backend is still installed, so nothing queued reaches the next test.
    model.reset();
    backend->runUntilIdle();
    tavrin::dispatch::ManualBackend::uninstall();
  }

  SetupViewModelServices services() {
    SetupViewModelServices s;
    s.preflightService = preflight;
    s.installerService = installer;
    s.privilegedReader = reader;
    s.applicationChecker = checker;
    // Both lambdas read the fixture's members when they are called, so a test can change manifest
    // or bundleVersion right up to the creation of the model.
    s.loadManifest = [this] { return manifest; };
    s.bundleShortVersion = [this] { return bundleVersion; };
    return s;
  }

  // Builds the model and lets the queued preflight refresh run.
  SetupViewModel& start(std::optional<std::string> appVersion = std::nullopt) {
    // A second call replaces the model but keeps the scripted services with their counts and
    // stored calls. Tests that loop over cases must clear those where they matter.
    model = SetupViewModel::create(services(), std::move(appVersion));
    backend->drainMain();
    return *model;
  }

  std::string setupLog() const { return root.readFile(InstallerContract::setupLogPath()); }

  static SetupInput validInput() {
    // Sets just the URL and the two secrets and leaves the rest at the defaults, which is enough
    // for install() to reach the installer.
    SetupInput input;
    input.apiBaseURL = "https://api.tavrin.example/";
    input.systemToken = "token-1";
    input.secretKey = "key-1";
    return input;
  }

  tavrin::test::TempSystemRoot root;
  std::shared_ptr<tavrin::dispatch::ManualBackend> backend;
  std::shared_ptr<ScriptedPreflight> preflight = std::make_shared<ScriptedPreflight>();
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  std::shared_ptr<ScriptedChecker> checker = std::make_shared<ScriptedChecker>();
  std::shared_ptr<ScriptedInstaller> installer = std::make_shared<ScriptedInstaller>();
  std::optional<EmbeddedPluginManifest> manifest = testManifest();
  std::optional<std::string> bundleVersion;
  std::shared_ptr<SetupViewModel> model;
};

}  // namespace setup_vm_test

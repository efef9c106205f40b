// The engine's services behind the view model's seams.
#include <filesystem>

#include "SetupViewModelServices.h"
#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "TavrinMFASetup/SetupCore/EmbeddedPluginManifest.h"
#include "TavrinMFASetup/SetupCore/InstallerService.h"
#include "TavrinMFASetup/SetupCore/PreflightService.h"
#include "TavrinMFASetup/SetupCore/PrivilegedPreferencesReader.h"
#include "tavrin/platform/Bundle.h"
#include "tavrin/platform/Plist.h"

namespace {

class DefaultPreflight : public SetupPreflightScanning {
 public:
  // The scan runs on the caller's thread and its result is returned directly, unlike the two
  // services below, which answer through a completion.
  PreflightState scan() override { return service_.scan(); }

 private:
  PreflightService service_;
};

class DefaultPrivilegedReader : public SetupPrivilegedReading {
 public:
  // The completion is passed on without a change of thread; the view model's own callback moves
  // the answer to the main queue.
  void read(Completion completion) override { reader_.read(std::move(completion)); }

 private:
  PrivilegedPreferencesReader reader_;
};

class DefaultInstaller : public SetupInstalling {
 public:
  // No runner: the service picks the administrator-prompt runner (or the direct one when asked to).
  void installAsync(const BootstrapPayload& payload, Progress progress, Completion completion) override {
    service_.installAsync(payload, std::move(progress), std::move(completion));
  }

 private:
  InstallerService service_;
};

}  // namespace

SetupViewModelServices makeDefaultSetupViewModelServices() {
  SetupViewModelServices services;
  services.preflightService = std::make_shared<DefaultPreflight>();
  services.installerService = std::make_shared<DefaultInstaller>();
  services.privilegedReader = std::make_shared<DefaultPrivilegedReader>();
  services.applicationChecker = std::make_shared<ApplicationCheckService>();
  services.loadManifest = []() -> std::optional<EmbeddedPluginManifest> {
    try {
      return EmbeddedPluginManifest::load(tavrin::platform::Bundle::main());
    } catch (...) {
      return std::nullopt;
    }
  };
  services.bundleShortVersion = tavrin::platform::mainBundleShortVersion;
  return services;
}

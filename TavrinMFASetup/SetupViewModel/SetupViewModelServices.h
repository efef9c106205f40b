#pragma once
// The services the window flow runs, behind small interfaces so the flow can be driven by scripted ones.
// Defaults (makeDefaultSetupViewModelServices) wrap the engine's preflight scan, privileged reader,
// application check and installer service.
//
// Failures travel as std::exception_ptr holding the engine's own exception types (SetupError,
// PrivilegedReaderError, ...). Completions may be called on any thread, exactly once.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "TavrinMFASetup/SetupCore/BootstrapPayload.h"
#include "TavrinMFASetup/SetupCore/EmbeddedPluginManifest.h"
#include "TavrinMFASetup/SetupCore/PreflightState.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "TavrinMFASetup/SetupCore/SetupInput.h"
#include "TavrinMFASetup/SetupCore/SetupPreferences.h"

class SetupPreflightScanning {
 public:
  virtual ~SetupPreflightScanning() = default;
  // Synchronous; never fails.
  virtual PreflightState scan() = 0;
};

class SetupPrivilegedReading {
 public:
  virtual ~SetupPrivilegedReading() = default;
  // Shows the administrator prompt; exactly one of the two arguments is set.
  using Completion = std::function<void(std::optional<ExistingPreferences>, std::exception_ptr)>;
  virtual void read(Completion completion) = 0;
};

class SetupInstalling {
 public:
  virtual ~SetupInstalling() = default;
  using Progress = std::function<void(const InstallProgressEvent&)>;
  // Exactly one of the two arguments is set.
  using Completion = std::function<void(std::optional<InstallResult>, std::exception_ptr)>;
  virtual void installAsync(const BootstrapPayload& payload, Progress progress, Completion completion) = 0;
};

struct SetupViewModelServices {
  std::shared_ptr<SetupPreflightScanning> preflightService;
  std::shared_ptr<SetupInstalling> installerService;
  std::shared_ptr<SetupPrivilegedReading> privilegedReader;
  std::shared_ptr<ApplicationChecking> applicationChecker;
  // The embedded manifest of the main bundle; any failure counts as none.
  std::function<std::optional<EmbeddedPluginManifest>()> loadManifest;
  // The main bundle's "CFBundleShortVersionString" when it is a string.
  std::function<std::optional<std::string>()> bundleShortVersion;
};

// The engine's services as the window application uses them.
SetupViewModelServices makeDefaultSetupViewModelServices();

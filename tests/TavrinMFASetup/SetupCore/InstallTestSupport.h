#pragma once
// Shared bits of the installation tests: a full and a minimal payload, and the setup log as written.
#include <string>

#include "TavrinMFASetup/SetupCore/BootstrapPayload.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "tests/support/TempSystemRoot.h"

namespace install_test {

inline BootstrapPayload minimalPayload() {
  BootstrapPayload p;
  p.installerContractVersion = 1;
  p.apiBaseURL = "https://api.tavrin.example/";
  p.systemToken = "TOKEN-visible-only-in-payload";
  p.secretKey = "KEY-visible-only-in-payload";
  p.failMode = "deny";
  p.offlineAuth = false;
  p.cleanReinstall = true;
  p.createdAtISO8601 = "2026-01-31T08:05:09Z";
  return p;
}

inline BootstrapPayload fullPayload() {
  BootstrapPayload p = minimalPayload();
  p.installerLogPath = "/private/tmp/custom-install.log";
  p.setupLogPath = InstallerContract::setupLogPath();
  p.requestTimeoutMs = 1500;
  p.logLevel = 3;
  p.debugTavrinRequests = true;
  p.enableSensitiveDataLogging = true;
  p.preserveExisting = false;
  return p;
}

inline std::string setupLogText(const tavrin::test::TempSystemRoot& root) {
  return root.readFile(InstallerContract::setupLogPath());
}

}  // namespace install_test

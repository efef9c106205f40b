#pragma once
// What the command line asked for. Defaults are those of a run with no flags.
#include <cstdint>
#include <optional>
#include <string>

#include "TavrinMFASetup/SetupCore/SetupInput.h"

struct CLIOptions {
  std::optional<std::string> apiURL;
  std::optional<std::string> systemToken;
  std::optional<std::string> secretKey;
  FailMode failMode = FailMode::bypass;
  bool offlineAuth = true;
  std::optional<bool> cleanReinstall;
  std::optional<std::string> installerLogPath;
  std::optional<std::int64_t> requestTimeoutMs;
  ConnectorLogLevel logLevel = ConnectorLogLevel::normal;
  bool debugTavrinRequests = false;
  bool enableSensitiveDataLogging = false;
  bool quiet = false;
  bool showHelp = false;
  bool showVersion = false;

  bool operator==(const CLIOptions&) const = default;
};

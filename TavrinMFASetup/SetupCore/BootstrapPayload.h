#pragma once
// The settings handed to the installer package in a private temporary file (an XML property list), which
// the package's scripts turn into the plug-in's preferences. It carries the credentials in clear text, so
// it is created exclusively, owner-only, and removed after the one installer run it is written for.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/Plist.h"

struct BootstrapPayload {
  std::int64_t installerContractVersion = 0;
  std::string apiBaseURL;
  std::string systemToken;
  std::string secretKey;
  std::string failMode;  // "bypass" or "deny"
  bool offlineAuth = true;
  bool cleanReinstall = false;
  std::string createdAtISO8601;
  std::optional<std::string> installerLogPath;
  std::optional<std::string> setupLogPath;
  std::optional<std::int64_t> requestTimeoutMs;
  std::optional<std::int64_t> logLevel;
  std::optional<bool> debugTavrinRequests;
  std::optional<bool> enableSensitiveDataLogging;
  std::optional<bool> preserveExisting;

  // The root dictionary; absent optionals are left out.
  tavrin::platform::PlistValue::Dict encode() const;
  std::string toXml() const;

  // Keys 0 to 7 required with their types, the optional ones absent when missing; a wrong type fails;
  // unknown keys are ignored. Throws PlatformFailure.
  static BootstrapPayload decode(const tavrin::platform::PlistValue& value);
  static BootstrapPayload decodePropertyList(std::string_view bytes);

  // UTC with whole seconds and a "Z" suffix, e.g. "2026-01-31T08:05:09Z".
  static std::string iso8601(std::time_t when);
  static std::string iso8601Now();

  bool operator==(const BootstrapPayload&) const = default;
};

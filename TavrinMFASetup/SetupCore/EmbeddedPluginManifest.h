#pragma once
// The JSON resource shipped beside the installer package: which plug-in the package installs, for which
// processor, under which contract version and release channel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/Bundle.h"
#include "tavrin/platform/Json.h"

struct EmbeddedPluginManifest {
  std::string pluginVersion;
  std::optional<std::int64_t> pluginBuild;
  std::optional<std::string> releaseChannel;
  std::optional<std::string> pluginDisplayVersion;
  std::optional<std::string> targetArchitecture;
  std::int64_t installerContractVersion = 0;
  std::string bundleName;
  std::string bundleIdentifier;
  std::string mechanismName;
  std::string preferencesDomain;
  std::optional<std::string> packageName;

  // Resource "EmbeddedPluginManifest" of type "json" in `bundle`. Throws SetupError missingEmbeddedManifest
  // when the bundle has none, PlatformFailure when the file cannot be read or does not decode.
  static EmbeddedPluginManifest load(const tavrin::platform::Bundle& bundle);

  // Strict decoding of the manifest bytes (throws PlatformFailure, never returns a partial manifest).
  static EmbeddedPluginManifest decode(std::string_view json);
  // The keys in declaration order, absent optionals left out.
  tavrin::platform::Json encode() const;

  // Staging for release channel "dev" exactly, production otherwise; "https://<host>/".
  std::string defaultAPIURL() const;
  // True without a target architecture, else exact equality.
  bool supports(std::string_view hardwareArchitecture) const;

  bool operator==(const EmbeddedPluginManifest&) const = default;
};

// The two built-in API base URLs in the manifest's form ("https://<host>/").
std::string setupProductionAPIBaseURL();
std::string setupStagingAPIBaseURL();

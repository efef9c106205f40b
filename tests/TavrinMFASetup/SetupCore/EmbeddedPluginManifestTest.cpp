// The embedded manifest, the bundle's resource look-up, the contract constants and the processor family.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "TavrinMFASetup/SetupCore/EmbeddedPluginManifest.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "tavrin/platform/Bundle.h"
#include "tavrin/platform/Json.h"
#include "tavrin/platform/SystemRoot.h"
#include "tests/support/TempSystemRoot.h"

namespace fs = std::filesystem;
using tavrin::platform::Json;

namespace {

constexpr const char* kRequiredOnly = R"({
  "pluginVersion": "1.2.3",
  "installerContractVersion": 1,
  "bundleName": "TavrinMFA.bundle",
  "bundleIdentifier": "com.tavrin.macos.mfa.plugin",
  "mechanismName": "TavrinMFA:authenticate",
  "preferencesDomain": "com.tavrin.macos.mfa"
})";

// The required keys plus one override (or removal, with a null json) of a single key.
std::string requiredWith(const std::string& key, const std::optional<Json>& value) {
  Json o = Json::parse(kRequiredOnly);
  if (value) o[key] = *value;
  else o.erase(key);
  return o.dump();
}

class SetupModelManifest : public ::testing::Test {
 protected:
  tavrin::test::TempSystemRoot dir;
  std::string resources() const { return dir.root() + "/Resources"; }
  tavrin::platform::Bundle bundleWith(const std::string& json) {
    fs::create_directories(resources());
    dir.writeFile("/Resources/EmbeddedPluginManifest.json", json);
    return tavrin::platform::Bundle(resources());
  }
};

TEST_F(SetupModelManifest, RequiredKeysOnlyLoadWithOptionalsAbsent) {
  const auto m = EmbeddedPluginManifest::load(bundleWith(kRequiredOnly));
  EXPECT_EQ(m.pluginVersion, "1.2.3");
  EXPECT_EQ(m.installerContractVersion, 1);
  EXPECT_EQ(m.bundleIdentifier, "com.tavrin.macos.mfa.plugin");
  EXPECT_FALSE(m.pluginBuild);
  EXPECT_FALSE(m.releaseChannel);
  EXPECT_FALSE(m.pluginDisplayVersion);
  EXPECT_FALSE(m.targetArchitecture);
  EXPECT_FALSE(m.packageName);
  EXPECT_EQ(m.defaultAPIURL(), setupProductionAPIBaseURL());
  EXPECT_TRUE(m.supports("arm64"));
  EXPECT_TRUE(m.supports("x86_64"));
}

TEST_F(SetupModelManifest, OptionalsDecodeNullIsAbsentAndUnknownKeysAreIgnored) {
  Json o = Json::parse(kRequiredOnly);
  o["pluginBuild"] = 42;
  o["releaseChannel"] = "beta";
  o["pluginDisplayVersion"] = nullptr;
  o["targetArchitecture"] = "arm64";
  o["packageName"] = "Other.pkg";
  o["somethingNew"] = Json::array({1, 2});
  const auto m = EmbeddedPluginManifest::load(bundleWith(o.dump()));
  EXPECT_EQ(m.pluginBuild, 42);
  EXPECT_EQ(m.releaseChannel, "beta");
  EXPECT_FALSE(m.pluginDisplayVersion);
  EXPECT_EQ(m.targetArchitecture, "arm64");
  EXPECT_EQ(m.packageName, "Other.pkg");
}

TEST_F(SetupModelManifest, EncodeKeepsDeclarationOrderLeavesOutAbsentAndRoundTrips) {
  EmbeddedPluginManifest m = EmbeddedPluginManifest::decode(kRequiredOnly);
  m.packageName = "TavrinMFA.pkg";
  m.pluginBuild = 7;
  EXPECT_EQ(m.encode().dump(),
            R"({"pluginVersion":"1.2.3","pluginBuild":7,"installerContractVersion":1,)"
            R"("bundleName":"TavrinMFA.bundle","bundleIdentifier":"com.tavrin.macos.mfa.plugin",)"
            R"("mechanismName":"TavrinMFA:authenticate","preferencesDomain":"com.tavrin.macos.mfa",)"
            R"("packageName":"TavrinMFA.pkg"})");
  EXPECT_EQ(EmbeddedPluginManifest::decode(m.encode().dump()), m);

  EmbeddedPluginManifest other = m;
  other.releaseChannel = "";  // present-but-empty differs from absent
  EXPECT_NE(other, m);
}

TEST_F(SetupModelManifest, MalformedOrMistypedManifestFailsAsAWhole) {
  struct Case { const char* name; std::string json; long code; };
  const Case cases[] = {
      {"not JSON", "{\"pluginVersion\": ", 4864},
      {"empty file", "", 4864},
      {"top-level array", "[]", 4864},
      {"top-level string", "\"x\"", 4864},
      {"build as string", requiredWith("pluginBuild", Json("1")), 4864},
      {"build as Boolean", requiredWith("pluginBuild", Json(true)), 4864},
      {"build with a fraction", requiredWith("pluginBuild", Json(1.5)), 4864},
      {"contract beyond Int", requiredWith("installerContractVersion", Json(18446744073709551615ull)), 4864},
      {"channel as number", requiredWith("releaseChannel", Json(1)), 4864},
      {"identifier as number", requiredWith("bundleIdentifier", Json(3)), 4864},
      {"identifier missing", requiredWith("bundleIdentifier", std::nullopt), 4865},
      {"contract missing", requiredWith("installerContractVersion", std::nullopt), 4865},
      {"required null", requiredWith("mechanismName", Json(nullptr)), 4865},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tavrin::platform::Bundle bundle = bundleWith(c.json);
    try {
      EmbeddedPluginManifest::load(bundle);
      ADD_FAILURE() << "loaded";
    } catch (const PlatformFailure& e) {
      EXPECT_EQ(e.error().domain, tavrin::platform::kCocoaErrorDomain);
      EXPECT_EQ(e.error().code, c.code);
      EXPECT_FALSE(e.description().empty());
    }
  }
}

TEST_F(SetupModelManifest, WholeNumberWrittenWithFractionPartDecodes) {
  EXPECT_EQ(EmbeddedPluginManifest::decode(requiredWith("installerContractVersion", Json(2.0))).installerContractVersion,
            2);
}

TEST_F(SetupModelManifest, NoResourceThrowsMissingEmbeddedManifest) {
  fs::create_directories(resources());
  dir.writeFile("/Resources/EmbeddedPluginManifest.JSON", kRequiredOnly);  // look-up is exact
  for (const tavrin::platform::Bundle& bundle : {tavrin::platform::Bundle(resources()), tavrin::platform::Bundle(dir.root() + "/nowhere"), tavrin::platform::Bundle("")}) {
    try {
      EmbeddedPluginManifest::load(bundle);
      ADD_FAILURE() << "loaded from " << bundle.resourcesDirectory();
    } catch (const SetupError& e) {
      EXPECT_TRUE(std::holds_alternative<setup_error::missingEmbeddedManifest>(e.value()));
      EXPECT_STREQ(e.what(), "EmbeddedPluginManifest.json is missing from the app bundle.");
    }
  }
}

TEST_F(SetupModelManifest, UnreadableResourceThrowsTheReadError) {
  fs::create_directories(resources() + "/EmbeddedPluginManifest.json");
  try {
    EmbeddedPluginManifest::load(tavrin::platform::Bundle(resources()));
    ADD_FAILURE() << "loaded";
  } catch (const SetupError&) {
    ADD_FAILURE() << "reported as missing";
  } catch (const PlatformFailure& e) {
    EXPECT_EQ(e.error().domain, tavrin::platform::kCocoaErrorDomain);
    EXPECT_EQ(e.error().code, 256);
    ASSERT_TRUE(e.error().underlying);
    EXPECT_EQ(e.error().underlying->code, EISDIR);
  }
}

TEST(SetupModelManifestRules, DefaultAPIURLIsStagingOnlyForExactlyDev) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"dev", true}, {"DEV", false}, {" dev", false},
      {"dev\n", false},      {"", false},   {"release", false},
  };
  for (const auto& [channel, staging] : cases) {
    EmbeddedPluginManifest m;
    m.releaseChannel = channel;
    EXPECT_EQ(m.defaultAPIURL(), staging ? setupStagingAPIBaseURL() : setupProductionAPIBaseURL())
        << channel.value_or("<absent>");
  }
}

TEST(SetupModelManifestRules, BaseURLsAreSecureHostWithOneSlash) {
  for (const std::string& url : {setupProductionAPIBaseURL(), setupStagingAPIBaseURL()}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    const std::string rest = url.substr(8);
    EXPECT_EQ(rest.find('/'), rest.size() - 1);
    EXPECT_GT(rest.size(), 1u);
  }
  EXPECT_NE(setupProductionAPIBaseURL(), setupStagingAPIBaseURL());
  EXPECT_EQ(setupProductionAPIBaseURL(), std::string(TAVRIN_PRODUCTION_API_BASE_URL) + "/");
}

TEST(SetupModelManifestRules, SupportsIsExactWhenATargetIsNamed) {
  struct Case { std::optional<std::string> target; const char* arch; bool supported; };
  const Case cases[] = {
      {std::nullopt, "arm64", true}, {std::nullopt, "", true},   {"arm64", "arm64", true},
      {"arm64", "x86_64", false},    {"x86_64", "arm64", false}, {"ARM64", "arm64", false},
      {"", "arm64", false},          {"", "", true},
  };
  for (const auto& c : cases) {
    EmbeddedPluginManifest m;
    m.targetArchitecture = c.target;
    EXPECT_EQ(m.supports(c.arch), c.supported) << c.target.value_or("<absent>") << " / " << c.arch;
  }
}

TEST(SetupModelManifestRules, ShippedManifestMatchesTheContract) {
  const auto m = EmbeddedPluginManifest::load(tavrin::platform::Bundle(TAVRIN_SETUP_RESOURCES_SOURCE_DIR));
  EXPECT_EQ(m.installerContractVersion, InstallerContract::version);
  EXPECT_EQ(m.mechanismName, InstallerContract::mechanismName);
  EXPECT_EQ(m.preferencesDomain, InstallerContract::preferencesDomain);
  EXPECT_EQ(fs::path(InstallerContract::currentBundlePath).filename(), m.bundleName);
  const std::string package = m.packageName.value_or(InstallerContract::packageName);
  EXPECT_TRUE(tavrin::platform::Bundle(TAVRIN_SETUP_RESOURCES_SOURCE_DIR).pathForResource(package, ""));
  EXPECT_TRUE(m.supports(HardwareArchitecture::current()));
}

// The bundle carries the build's channel, so a development build defaults to staging.
TEST(SetupModelManifestRules, BundledManifestCarriesTheBuildsChannel) {
  auto expected = EmbeddedPluginManifest::load(tavrin::platform::Bundle(TAVRIN_SETUP_RESOURCES_SOURCE_DIR));
#ifdef TAVRIN_DEV_BUILD
  expected.releaseChannel = "dev";
  const std::string url = setupStagingAPIBaseURL();
#else
  const std::string url = setupProductionAPIBaseURL();
#endif
  const auto bundled = EmbeddedPluginManifest::load(tavrin::platform::Bundle(TAVRIN_SETUP_BUNDLED_MANIFEST_DIR));
  EXPECT_EQ(bundled, expected);
  EXPECT_EQ(bundled.defaultAPIURL(), url);
}

TEST(SetupModelBundle, ResourceLookUpStaysInsideResources) {
  tavrin::test::TempSystemRoot dir;
  dir.writeFile("/Resources/TavrinMFA.pkg", "p");
  dir.writeFile("/outside.pkg", "o");
  const tavrin::platform::Bundle bundle(dir.root() + "/Resources");
  EXPECT_EQ(bundle.pathForResource("TavrinMFA", "pkg"), dir.root() + "/Resources/TavrinMFA.pkg");
  EXPECT_EQ(bundle.pathForResource("TavrinMFA.pkg", ""), dir.root() + "/Resources/TavrinMFA.pkg");
  for (const auto& [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
           {"TavrinMFA", ""}, {"Other", "pkg"}, {"../outside", "pkg"}, {"..", ""}, {"", "pkg"}}) {
    EXPECT_FALSE(bundle.pathForResource(name, type)) << name << " . " << type;
  }
}

TEST(SetupModelBundle, ResourcesDirectoryFromSeamElseBesideTheProgram) {
  if (!tavrin::platform::systemRootSupported()) GTEST_SKIP() << "build without test seams";
  unsetenv("TAVRIN_TEST_SETUP_RESOURCES");
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(tavrin::platform::mainBundleResourcesDirectory(), (exe.parent_path().parent_path() / "Resources").string());

  setenv("TAVRIN_TEST_SETUP_RESOURCES", "/some/where/Resources", 1);
  EXPECT_EQ(tavrin::platform::mainBundleResourcesDirectory(), "/some/where/Resources");
  EXPECT_EQ(tavrin::platform::Bundle::main().resourcesDirectory(), "/some/where/Resources");
  unsetenv("TAVRIN_TEST_SETUP_RESOURCES");
}

TEST(SetupModelContract, PerUserLogPathsUseThePlainDecimalId) {
  const std::pair<std::uint32_t, const char*> cases[] = {{0, "0"}, {501, "501"}, {4294967295u, "4294967295"}};
  for (const auto& [uid, text] : cases) {
    EXPECT_EQ(InstallerContract::setupLogPathForUser(uid), std::string("/private/tmp/tavrinmfa-setup-") + text + ".log");
    EXPECT_EQ(InstallerContract::archivedSetupLogPathForUser(uid),
              std::string(InstallerContract::setupLogArchiveDirectory) + "/tavrinmfa-setup-" + text + ".log");
  }
  EXPECT_EQ(InstallerContract::setupLogPath(), InstallerContract::setupLogPathForUser(getuid()));
  EXPECT_EQ(InstallerContract::archivedSetupLogPath(), InstallerContract::archivedSetupLogPathForUser(getuid()));
}

TEST(SetupModelContract, ArchitectureFromMachineName) {
  const std::pair<const char*, const char*> cases[] = {
      {"aarch64", "arm64"}, {"arm64", "arm64"}, {"x86_64", "x86_64"}, {"armv7l", "x86_64"}, {"", "x86_64"}};
  for (const auto& [machine, family] : cases) EXPECT_EQ(HardwareArchitecture::fromMachineName(machine), family) << machine;

  struct utsname info {};
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(HardwareArchitecture::current(), HardwareArchitecture::fromMachineName(info.machine));
}

}  // namespace

/*
 * Tests the bootstrap payload, a property list that carries setup's choices to the installer
 * package, and the writer that puts it on disk and removes it again. The payload tests go through
 * encode and decode, and one stores the encoded settings as plug-in preferences and reads them
 * back through the plug-in's own configuration class. The writer tests work below a temporary
 * system root and check file mode, naming, failures and log lines. The file holds credentials,
 * which is why its mode, its leftovers and the log text are all checked.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "InstallTestSupport.h"
#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/Configuration/TavrinPreferenceResolvers.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFASetup/SetupCore/BootstrapPayloadWriter.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"

using install_test::fullPayload;
using install_test::minimalPayload;
using tavrin::platform::PlistValue;
namespace fs = std::filesystem;

TEST(SetupInstallPayload, EncodesOnlyPresentFieldsAndDecodesBack) {
  // The minimal payload encodes to 8 keys and the full one to 15. Counting them shows that an
  // absent optional field leaves out its key and is not written as an empty value.
  struct Case { const char* name; BootstrapPayload payload; std::size_t keys; };
  for (const Case& c : {Case{"minimal", minimalPayload(), 8}, Case{"full", fullPayload(), 15}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload.encode().size(), c.keys);
    EXPECT_EQ(BootstrapPayload::decodePropertyList(c.payload.toXml()), c.payload);
  }
  const auto d = fullPayload().encode();
  // A property list keeps booleans, integers and reals apart, and decoding below refuses a wrong
  // type, so the encoded types are part of the contract.
  EXPECT_TRUE(d.at("installerContractVersion").isInteger());
  EXPECT_TRUE(d.at("offlineAuth").isBool());
  EXPECT_TRUE(d.at("requestTimeoutMs").isInteger());
  EXPECT_EQ(*d.at("createdAtISO8601").asString(), "2026-01-31T08:05:09Z");
}

TEST(SetupInstallPayload, DecodingRequiresTheFixedKeysWithTheirTypes) {
  // Both helpers take a payload that decodes and change one key in a copy, so a failure can come
  // only from that key.
  auto without = [](const char* key) {
    auto d = fullPayload().encode();
    d.erase(key);
    return PlistValue(d);
  };
  auto with = [](const char* key, PlistValue v) {
    auto d = minimalPayload().encode();
    d[key] = std::move(v);
    return PlistValue(d);
  };
  struct Bad { const char* name; PlistValue value; };
  // A real 1.0 is refused as the contract version although it equals 1, and "3" is not read as a
  // number. The type has to match and no conversion is tried.
  const Bad bad[] = {
      {"no cleanReinstall", without("cleanReinstall")},
      {"no createdAtISO8601", without("createdAtISO8601")},
      {"offlineAuth as string", with("offlineAuth", PlistValue("true"))},
      {"contract as real", with("installerContractVersion", PlistValue(1.0))},
      {"logLevel as string", with("logLevel", PlistValue("3"))},
      {"root is an array", PlistValue(PlistValue::Array{})},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(BootstrapPayload::decode(c.value), PlatformFailure);
  }
  EXPECT_THROW(BootstrapPayload::decodePropertyList("not a plist"), PlatformFailure);

  // A missing optional key decodes to no value and leaves the other fields as they were.
  const auto noLevel = BootstrapPayload::decode(without("logLevel"));
  EXPECT_FALSE(noLevel.logLevel.has_value());
  EXPECT_EQ(noLevel.requestTimeoutMs, 1500);
  // An unknown key is ignored, so a payload with an additional setting still decodes and equals
  // the one without it.
  EXPECT_EQ(BootstrapPayload::decode(with("somethingNew", PlistValue(7))), minimalPayload());
}

TEST(SetupInstallPayload, TimestampIsUtcWithWholeSeconds) {
  EXPECT_EQ(BootstrapPayload::iso8601(0), "1970-01-01T00:00:00Z");
  // 1769846709 is 20484 whole days plus 29109 seconds, and 29109 is 8 hours, 5 minutes and 9
  // seconds, hence 08:05:09 on the last day of January 2026.
  EXPECT_EQ(BootstrapPayload::iso8601(1769846709), "2026-01-31T08:05:09Z");
}

// The package copies the payload's settings into the plug-in's domain under the same keys; the plug-in must
// read every one of them, with the payload's types, as the value given rather than a fallback.
TEST(SetupInstallPayload, ThePluginReadsEverySettingItCarries) {
  tavrin::test::TempSystemRoot root;
  const BootstrapPayload payload = fullPayload();
  const auto encoded = payload.encode();
  PlistValue::Dict preferences;
  using C = TavrinMFAConfiguration;
  // The names come from the plug-in and are looked up in the payload's encoding, so a key renamed
  // on one side only stops the test here.
  for (std::string_view key : {C::prefsApiBaseURLKey(), C::prefsSystemTokenKey(), C::prefsSecretKeyKey(),
                               C::prefsFailModeKey(), C::prefsOfflineAuthKey(), C::prefsRequestTimeoutMsKey(),
                               C::prefsLogLevelKey(), C::prefsDebugTavrinRequestsKey(),
                               C::prefsEnableSensitiveDataLoggingKey()}) {
    const auto it = encoded.find(std::string(key));
    ASSERT_NE(it, encoded.end()) << key;
    preferences.emplace(it->first, it->second);
  }
  // This is the preferences file of the plug-in's domain below the temporary root, and it must
  // exist before the configuration is read.
  root.writePlist("/Library/Preferences/com.tavrin.macos.mfa.plist", PlistValue(preferences));

  const TavrinMFAConfiguration configuration("https://built-in.tavrin.example/");
  TavrinMFARegisterForbiddenSecretKey("");
  // The source is checked next to the value because a fallback that happened to equal the
  // payload's value would otherwise pass unnoticed.
  const std::string user(TavrinPreferenceResolvers::kSourceUser);
  EXPECT_EQ(configuration.apiBaseURL().absoluteString(), payload.apiBaseURL);
  EXPECT_EQ(configuration.apiBaseURLSource(), user);
  EXPECT_EQ(configuration.systemToken(), payload.systemToken);
  EXPECT_EQ(configuration.secretKey(), payload.secretKey);
  EXPECT_EQ(configuration.failMode(), TavrinMFAFailMode::deny);
  EXPECT_EQ(configuration.failModeSource(), user);
  EXPECT_EQ(configuration.offlineAuth(), payload.offlineAuth);
  EXPECT_EQ(configuration.offlineAuthSource(), user);
  EXPECT_EQ(configuration.requestTimeoutMs(), *payload.requestTimeoutMs);
  EXPECT_EQ(configuration.requestTimeoutMsSource(), user);
  EXPECT_EQ(configuration.logLevel(), *payload.logLevel);
  EXPECT_EQ(configuration.logLevelSource(), user);
  EXPECT_EQ(configuration.debugTavrinRequests(), *payload.debugTavrinRequests);
  EXPECT_EQ(configuration.debugTavrinRequestsSource(), user);
  EXPECT_EQ(configuration.enableSensitiveDataLogging(), *payload.enableSensitiveDataLogging);
  EXPECT_EQ(configuration.enableSensitiveDataLoggingSource(), user);
}

class SetupInstallPayloadWriter : public ::testing::Test {
 protected:
  // Creates the /tmp directory below the root, which the writer needs for its default location.
  void SetUp() override { root.makeParents("/tmp/x"); }
  // Finds payload files by prefix. The failure test needs this because a write that throws returns
  // no path to look for.
  std::vector<std::string> payloadFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.path("/tmp")))
      if (e.path().filename().string().rfind("tavrinmfa-bootstrap-", 0) == 0) names.push_back(e.path().filename());
    return names;
  }
  tavrin::test::TempSystemRoot root;
  BootstrapPayloadWriter writer;
};

TEST_F(SetupInstallPayloadWriter, WritesAnOwnerOnlyFileUnderAFreshNameWhateverTheUmask) {
  // The two extremes of the umask: 0 removes no permission bits and 0777 removes all of them.
  // Since both files must end up as 0600, the writer cannot rely on the creation mode alone.
  const mode_t previous = ::umask(0);
  const std::string first = writer.write(fullPayload());
  ::umask(0777);
  const std::string second = writer.write(minimalPayload());
  ::umask(previous);

  // The name carries an upper-case UUID, which keeps two writes from meeting on the same path.
  const std::regex name(R"(/tmp/tavrinmfa-bootstrap-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.plist)");
  EXPECT_TRUE(std::regex_match(first, name)) << first;
  EXPECT_TRUE(std::regex_match(second, name)) << second;
  EXPECT_NE(first, second);
  for (const auto& [path, payload] : {std::pair{first, fullPayload()}, std::pair{second, minimalPayload()}}) {
    struct stat st {};
    // lstat does not follow links, so the type check sees the entry itself.
    ASSERT_EQ(::lstat(root.path(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(BootstrapPayload::decodePropertyList(root.readFile(path)), payload);
  }

  const std::string log = install_test::setupLogText(root);
  EXPECT_NE(log.find("writing bootstrap payload contract=1 cleanReinstall=true preserveExisting=false logLevel=3 "
                     "debugTavrinRequests=true enableSensitiveDataLogging=true"),
            std::string::npos);
  EXPECT_NE(log.find("writing bootstrap payload contract=1 cleanReinstall=true preserveExisting=false logLevel=1 "
                     "debugTavrinRequests=false enableSensitiveDataLogging=false"),
            std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] bootstrap payload written path=" + first), std::string::npos);
  EXPECT_EQ(log.find("visible-only-in-payload"), std::string::npos) << "a credential reached the setup log";
}

// Creation has to be exclusive. An existing file must keep its content, and a link must not be
// followed, whether its target exists or not; a plain create would write into the victim or bring
// the missing target into being.
TEST_F(SetupInstallPayloadWriter, NeverWritesThroughAnExistingEntry) {
  root.writeFile("/tmp/victim", "keep me");
  struct Case { const char* name; std::function<void(const std::string&)> make; };
  const Case cases[] = {
      {"regular file", [&](const std::string& p) { root.writeFile(p, "original"); }},
      {"symbolic link", [&](const std::string& p) { fs::create_symlink(root.path("/tmp/victim"), root.path(p)); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(root.path("/tmp/nowhere"), root.path(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, which gives each case a path
    // of its own.
    const std::string path = std::string("/tmp/existing-") + std::to_string(&c - cases) + ".plist";
    c.make(path);
    try {
      writer.write(fullPayload(), path);
      ADD_FAILURE() << "write succeeded";
    } catch (const SetupError& e) {
      EXPECT_EQ(e.value(), SetupError::Case(setup_error::payloadWriteFailed{"Failed to write bootstrap payload: File exists"}));
    }
    // Whatever was there must still be there: the link as a link, or the file with its old text.
    EXPECT_TRUE(fs::is_symlink(root.path(path)) || root.readFile(path) == "original");
  }
  EXPECT_EQ(root.readFile("/tmp/victim"), "keep me");
  EXPECT_FALSE(root.exists("/tmp/nowhere"));
  EXPECT_NE(install_test::setupLogText(root).find("[TavrinMFASetup ERROR] bootstrap payload write failed: File exists"),
            std::string::npos);
}

TEST_F(SetupInstallPayloadWriter, AWriteThatFailsPartWayLeavesNoFile) {
  // A file-size limit below the payload's size makes the write fail after the file was created.
  std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, going over the limit makes the write fail with an error; by default the
  // signal would end the test process.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Only the soft limit is lowered. Keeping the hard limit lets an unprivileged process raise the
  // soft one again afterwards.
  const rlimit tiny{64, previous.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The error is kept and judged later because the limit holds for the whole process: test output
  // sent to a file could fail as well until it is restored.
  std::optional<SetupError> error;
  try {
    writer.write(fullPayload());
  } catch (const SetupError& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "Failed to write bootstrap payload: File too large");
  EXPECT_TRUE(payloadFiles().empty());
}

TEST_F(SetupInstallPayloadWriter, AMissingDirectoryFailsTheWrite) {
  // The writer does not create its directory; a missing one is an error for the caller.
  BootstrapPayloadWriter elsewhere("/private/var/tmp/not-there");
  EXPECT_THROW(elsewhere.write(minimalPayload()), SetupError);
}

// Removal reports through the log and does not throw. A removed file and one that is already gone
// are both INFO, since the package may have consumed it first, and a failure is only a WARN.
TEST_F(SetupInstallPayloadWriter, RemovalNeverFailsAndSaysWhatItFound) {
  const std::string path = writer.write(minimalPayload());
  writer.remove(path);
  EXPECT_FALSE(root.exists(path));
  writer.remove(path);  // as when the package already consumed it
  // A directory with content cannot be removed by a plain unlink or rmdir, so this forces the
  // failure. The check at the end shows that removal is not recursive either.
  fs::create_directories(root.path("/tmp/a-directory/inside"));
  writer.remove("/tmp/a-directory");

  const std::string log = install_test::setupLogText(root);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] bootstrap payload removed path=" + path), std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup INFO] bootstrap payload already removed by the installer package path=" + path),
            std::string::npos);
  EXPECT_NE(log.find("[TavrinMFASetup WARN] bootstrap payload could not be removed path=/tmp/a-directory error="),
            std::string::npos);
  EXPECT_TRUE(root.exists("/tmp/a-directory/inside"));
}

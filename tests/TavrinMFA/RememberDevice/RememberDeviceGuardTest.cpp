// The remember-device guard in a temporary system root, with one loopback stand-in as the whole lookup plan
// (named through TAVRIN_TEST_PUBLIC_IP_SERVICES once per process) and a recording wipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "IPServiceStandIn.h"
#include "LookupLogFixture.h"
#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/RememberDevice/TavrinMFARememberDeviceIPGuard.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/Url.h"
#include "tests/support/HostilePlists.h"

namespace {

namespace fs = std::filesystem;
using tavrin::platform::PlistValue;
using tavrin::test::IPServiceStandIn;
using Guard = TavrinMFARememberDeviceIPGuard;

constexpr const char* kOld = "203.0.113.7";
constexpr const char* kNew = "198.51.100.1";
constexpr const char* kPrefs = "/Library/Preferences/com.tavrin.macos.mfa.plist";
// A severity, where the line has one, comes before this tag and the event name follows it
// directly, so the expected lines below are built by plain concatenation.
constexpr const char* kTag = "TavrinMFA:RememberDeviceIPGuard event=";

// The plan is fixed once per process, so every test of this program shares one stand-in.
IPServiceStandIn& service() {
  static IPServiceStandIn* s = [] {
    auto* standIn = new IPServiceStandIn;
    ::setenv("TAVRIN_TEST_PUBLIC_IP_SERVICES", standIn->url().c_str(), 1);
    return standIn;
  }();
  return *s;
}

// One run of the wipe callback: its two arguments plus the raw text of the shadow file at that
// moment, which tells whether the new address had been stored yet.
struct WipeCall {
  std::string reason, attemptId, shadowAtWipe;
};

// Tests seed a shadow file, run the guard through enforce() or directly, and then compare three
// results: the recorded wipes, the stored address and the guard's log lines.
class RememberDeviceGuard : public tavrin::test::LookupLogFixture {
 protected:
  void SetUp() override {
    LookupLogFixture::SetUp();
    // The answer ends in a line break on purpose. Tests later expect the stored address to equal
    // kNew exactly, so the guard has to drop the break before it stores the value.
    service().setAnswer({200, std::string(kNew) + "\n"});
    hitsBefore_ = service().hits();
  }
  void TearDown() override {
    // Each test gets this check for nothing: neither address may appear in the log unless the test
    // has set sensitiveOn_. It reads the log before the base class tears the fixture down.
    if (!sensitiveOn_) {
      const std::string text = logText();
      for (const char* ip : {kOld, kNew}) EXPECT_EQ(text.find(ip), std::string::npos) << "address in the log: " << ip;
    }
    LookupLogFixture::TearDown();
  }

  // Writes the whole preferences file anew and then builds the configuration. Entries of `extra`
  // replace defaults of the same key, so {"secretKey", ""} turns "secret-key-1" into an empty key
  // for that call and leaves no trace in the next.
  TavrinMFAConfiguration configuration(PlistValue::Dict extra = {}) {
    PlistValue::Dict prefs{{"systemToken", "token-1"}, {"secretKey", "secret-key-1"}};
    for (auto& [k, v] : extra) prefs[k] = v;
    root.writePlist(kPrefs, PlistValue(prefs));
    return TavrinMFAConfiguration("https://api.example.test");
  }

  // Runs the check with a wipe that answers `wipeResult` and notes what the shadow held when it ran.
  void enforce(const TavrinMFAConfiguration& config, bool wipeResult = true, const char* attemptId = "ATT-1") {
    // The views are copied into strings because they need not outlive the call. The shadow is read
    // inside the callback, since after enforceIfNeeded() returns it may already hold the new
    // address.
    Guard::enforceIfNeeded(config, attemptId, [&, wipeResult](std::string_view reason, std::string_view attempt) {
      wipes.push_back({std::string(reason), std::string(attempt), shadowText()});
      return wipeResult;
    });
  }

  std::string shadowPath() const { return root.path(Guard::kShadowFilePath); }
  std::string dirPath() const { return root.path(Guard::kShadowDirectoryPath); }
  // The raw text serves for byte-for-byte comparisons; storedAddress() parses the file instead.
  std::string shadowText() const { return tavrin::test::readWholeFile(shadowPath()); }

  // A private shadow directory holding `ip` as the stored address.
  void storeShadow(const PlistValue& value, bool binary = false) {
    // Modes are set with chmod after creation, so the starting state does not depend on the umask
    // of whoever runs the tests.
    fs::create_directories(dirPath());
    ::chmod(dirPath().c_str(), 0700);
    // writePlist takes the path as seen inside the temporary root, while chmod needs the real path
    // that shadowPath() returns.
    root.writePlist(Guard::kShadowFilePath, value, binary);
    ::chmod(shadowPath().c_str(), 0600);
  }
  // The fixed updatedAt of 1.5 helps to notice a rewrite: the guard stores the current time there,
  // so a file it wrote again would no longer match the seeded text.
  static PlistValue shadowOf(const char* ip) { return PlistValue(PlistValue::Dict{{"publicIP", ip}, {"updatedAt", 1.5}}); }

  std::optional<std::string> storedAddress() const {
    // An unreadable file, a top level that is no dictionary, a missing key and a value that is no
    // string all give nullopt, so a comparison with kNew fails cleanly instead of dereferencing
    // null.
    auto value = tavrin::platform::readPlistFile(shadowPath());
    if (!value || !value->asDict()) return std::nullopt;
    auto it = value->asDict()->find("publicIP");
    if (it == value->asDict()->end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is not followed. The mask keeps the
    // setuid, setgid and sticky bits, so a result of 0700 also says that none of those is set; a
    // missing entry gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // `outcome` may carry further fields, as in "non_2xx status=500". The attempt is 1/1 because the
  // plan holds a single service, and N stands in place of the measured time, which differs from
  // run to run.
  std::string lookupLine(const std::string& outcome) const {
    return "L2 " + std::string(kTag) + "public_ip_lookup_end attemptId=ATT-1 outcome=" + outcome +
           " endpoint=" + TavrinLogger::redactedURL(tavrin::platform::Url::parse(service().url())) +
           " attempt=1/1 durationMs=N";
  }
  // The check without an attempt id logs "-" in its place, so tests of that form pass "-" as
  // `attempt`.
  static std::string startLine(bool enabled, const char* attempt = "ATT-1") {
    return "L2 severity=debug " + std::string(kTag) + "remember_device_check_start attemptId=" + attempt +
           " enabled=" + (enabled ? "1" : "0");
  }
  // The first argument must end in a blank because the tag follows at once: "L1 severity=warn ",
  // or just "L2 " for end lines that carry no severity.
  static std::string endLine(const std::string& levelAndSeverity, const std::string& suffix,
                             const char* attempt = "ATT-1") {
    return levelAndSeverity + kTag + "remember_device_check_end attemptId=" + attempt + " " + suffix +
           " durationMs=N";
  }
  int requests() const { return service().hits() - hitsBefore_; }

  std::vector<WipeCall> wipes;
  bool sensitiveOn_ = false;
  int hitsBefore_ = 0;
};

TEST_F(RememberDeviceGuard, FirstRunCreatesAPrivateShadowWithoutWiping) {
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  enforce(configuration());
  EXPECT_TRUE(wipes.empty());
  EXPECT_EQ(storedAddress(), kNew);
  auto value = tavrin::platform::readPlistFile(shadowPath());
  // Must be an ASSERT, since the lines below dereference the value.
  ASSERT_TRUE(value && value->asDict());
  const auto& updatedAt = value->asDict()->at("updatedAt");
  ASSERT_TRUE(updatedAt.isReal());
  // One second of slack lets a stored time that was rounded down still pass.
  EXPECT_GE(*updatedAt.numberAsDouble(), before - 1);
  EXPECT_NE(shadowText().find("<?xml"), std::string::npos);
  EXPECT_EQ(modeOf(dirPath()), 0700u);
  EXPECT_EQ(modeOf(shadowPath()), 0600u);
  EXPECT_EQ(guardLines(),
            (std::vector<std::string>{
                startLine(true), lookupLine("success"),
                endLine("L1 severity=info ", "outcome=shadow_initialized action=store_shadow currentIPPresent=1")}));
  // Nothing else is left in the directory (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dirPath()), fs::directory_iterator()), 1);
}

TEST_F(RememberDeviceGuard, UnchangedAddressKeepsTheSessionAndTheFile) {
  // The stored address ends in a line break here. The looked-up one loses its own break before
  // use, so the stored one has to be trimmed as well for the two to count as equal.
  storeShadow(shadowOf("198.51.100.1\n"));
  const std::string before = shadowText();
  enforce(configuration());
  EXPECT_TRUE(wipes.empty());
  EXPECT_EQ(shadowText(), before);
  EXPECT_EQ(guardLines().back(),
            endLine("L2 ", "outcome=ip_unchanged action=keep_existing_session currentIPPresent=1"));
}

TEST_F(RememberDeviceGuard, ChangedAddressWipesFirstThenStoresOnlyWhenTheWipeWorked) {
  // After a failed wipe kOld must stay stored. If kNew were written anyway, the next check would
  // find the address unchanged and the wipe would not be tried again.
  const struct {
    bool wipeResult;
    const char* expectedStored;
    std::string end;
  } cases[] = {
      {true, kNew,
       endLine("L1 severity=warn ", "outcome=ip_changed action=clear_storage_and_store_shadow currentIPPresent=1")},
      {false, kOld, endLine("L1 severity=error ", "outcome=ip_changed action=clear_storage_failed currentIPPresent=1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wipeResult ? "wipe done" : "wipe failed");
    // Emptying the log each round leaves guardLines() with the lines of this case alone.
    root.writeFile(kLogPath, "", 0600);
    wipes.clear();
    storeShadow(shadowOf(kOld));
    enforce(configuration(), c.wipeResult);
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_EQ(wipes[0].reason, "public IP changed");
    EXPECT_EQ(wipes[0].attemptId, "ATT-1");
    EXPECT_NE(wipes[0].shadowAtWipe.find(kOld), std::string::npos) << "the wipe runs before the new address is stored";
    EXPECT_EQ(storedAddress(), c.expectedStored);
    EXPECT_EQ(guardLines(), (std::vector<std::string>{startLine(true), lookupLine("success"), c.end}));
  }
}

TEST_F(RememberDeviceGuard, LookupFailureChangesNothingAndNeverTouchesTheShadow) {
  storeShadow(shadowOf(kOld));
  const std::string before = shadowText();
  // The body is a valid address although the status is 500, so the test fails if the guard takes
  // an address from an answer that is not 2xx.
  service().setAnswer({500, kNew});

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch starts after the seeding and the read above, so their own file accesses are not
  // counted. A watch on a directory also reports opens of the files in it.
  ASSERT_GE(::inotify_add_watch(watch, dirPath().c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE), 0);
  enforce(configuration());
  char events[4096];
  // Has to come before shadowText() below, which opens the file and would itself raise an event.
  // With IN_NONBLOCK an empty queue returns -1 at once instead of waiting.
  const ssize_t n = ::read(watch, events, sizeof events);
  ::close(watch);

  EXPECT_LT(n, 0) << "the shadow directory was opened or changed";
  EXPECT_TRUE(wipes.empty());
  EXPECT_EQ(shadowText(), before);
  EXPECT_EQ(guardLines(),
            (std::vector<std::string>{
                startLine(true), lookupLine("non_2xx status=500"),
                endLine("L1 severity=warn ", "outcome=lookup_failed action=keep_existing_session")}));
}

TEST_F(RememberDeviceGuard, SwitchedOffOrUnconfiguredAsksNobodyAndTouchesNothing) {
  const struct {
    const char* name;
    PlistValue::Dict prefs;
    // The value expected in the start line's enabled= field. It follows the address check's own
    // switch: with the connector off the line still says enabled=1, and the reason appears in the
    // end line.
    bool checkEnabled;
    std::string reason;
  } cases[] = {
      {"check off", {{"rememberDeviceIPCheckEnabled", false}}, false, "disabled"},
      {"connector off", {{"enabled", false}}, true, "disabled_or_unconfigured"},
      {"secret key empty", {{"secretKey", ""}}, true, "disabled_or_unconfigured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(kLogPath, "", 0600);
    const auto config = configuration(c.prefs);
    // The attempt-less form: its lines carry "attemptId=-".
    Guard::enforceIfNeeded(config, [&](std::string_view, std::string_view) {
      wipes.push_back({});
      return true;
    });
    EXPECT_EQ(guardLines(), (std::vector<std::string>{startLine(c.checkEnabled, "-"),
                                                      endLine("L2 ", "outcome=skipped reason=" + c.reason, "-")}));
  }
  // Counted over all three cases together, since hitsBefore_ is taken once in SetUp().
  EXPECT_EQ(requests(), 0);
  EXPECT_TRUE(wipes.empty());
  // symlink_status also notices a dangling link, so this says that no entry of any kind was
  // created at the directory's path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dirPath())));
}

TEST_F(RememberDeviceGuard, UnusableStoredValueCountsAsNothingStored) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {"number", [&] { storeShadow(PlistValue(PlistValue::Dict{{"publicIP", 7}})); }, "shadow_initialized"},
      {"not an address", [&] { storeShadow(shadowOf("somewhere")); }, "shadow_initialized"},
      {"empty dictionary", [&] { storeShadow(PlistValue(PlistValue::Dict{})); }, "shadow_initialized"},
      {"not a property list",
       [&] {
         // storeShadow() is called for the private directory it makes; the file is then
         // overwritten with plain text. That text holds the old address, so a reader that merely
         // searched for one would cause a wipe.
         storeShadow(shadowOf(kOld));
         root.writeFile(Guard::kShadowFilePath, "publicIP=203.0.113.7", 0600);
       },
       "shadow_initialized"},
      // Any property-list format is readable: a binary one holding the current address is "unchanged".
      {"binary format", [&] { storeShadow(shadowOf(kNew), true); }, "ip_unchanged"},
  };
  // Files that once took the reader down read as nothing stored.
  for (const auto& hostile : tavrin::test::hostilePlists()) {
    // The bytes are copied into the closure because `hostile` refers to a loop element that is
    // gone by the time prepare() runs; a reference would dangle.
    cases.push_back({hostile.name,
                     [&, bytes = hostile.bytes] {
                       storeShadow(shadowOf(kOld));
                       root.writeFile(Guard::kShadowFilePath, bytes, 0600);
                     },
                     "shadow_initialized"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(kLogPath, "", 0600);
    c.prepare();
    enforce(configuration());
    EXPECT_TRUE(wipes.empty());
    EXPECT_EQ(storedAddress(), kNew);
    // The blank after the outcome makes the match cover the whole word, not a longer outcome that
    // starts the same way.
    EXPECT_NE(guardLines().back().find("outcome=" + c.outcome + " "), std::string::npos) << guardLines().back();
  }
}

// A directory someone else could have placed or changed: nothing is read from it, nothing written, no wipe.
TEST_F(RememberDeviceGuard, UntrustedShadowDirectoryIsLeftAloneWithTheReasonLogged) {
  const struct {
    const char* name;
    std::function<void(const std::string& dir, const std::string& elsewhere)> prepare;
    std::string reason;
    int code;
  } cases[] = {
      {"symbolic link",
       [](const std::string& dir, const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, dir); },
       "symlink", ELOOP},
      {"owned by someone else",
       [](const std::string& dir, const std::string& elsewhere) {
         // The directory moves into place as a whole, so nothing is left at `elsewhere`; the
         // choice of storedFile below depends on that.
         fs::rename(elsewhere, dir);
         // Giving a directory to another user needs root privileges, so this case fails when the
         // tests run as an ordinary user.
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "owner", EPERM},
      {"a file",
       [this](const std::string& dir, const std::string&) { root.writeFile(Guard::kShadowDirectoryPath, kOld, 0600); },
       "not_directory", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::test::TempSystemRoot fresh;  // each case in a clean root
    fresh.writeFile(kLogPath, "", 0600);
    wipes.clear();
    // A private directory elsewhere holding the old address, then put in place as the case says.
    const std::string elsewhere = fresh.path("/private/var/tmp/elsewhere");
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    fresh.writePlist("/private/var/tmp/elsewhere/public-ip-shadow.plist", shadowOf(kOld));
    const std::string before = tavrin::test::readWholeFile(elsewhere + "/public-ip-shadow.plist");
    const std::string dir = fresh.path(Guard::kShadowDirectoryPath);
    c.prepare(dir, elsewhere);
    // In the owner case the stored file has moved along with its directory; in the others
    // `elsewhere` still exists and holds it.
    const std::string storedFile = fs::exists(elsewhere) ? elsewhere + "/public-ip-shadow.plist"
                                                         : dir + "/public-ip-shadow.plist";
    const unsigned modeBefore = modeOf(dir);

    enforce(configuration());  // reads the preferences of the root in force, `fresh`

    EXPECT_TRUE(wipes.empty());
    if (c.code != ENOTDIR) {
      EXPECT_EQ(tavrin::test::readWholeFile(storedFile), before);
    }
    // A guard that reset the mode before checking the directory could show up here, as the entry
    // must be left exactly as found.
    EXPECT_EQ(modeOf(dir), modeBefore);
    const std::string text = fresh.readFile(kLogPath);
    EXPECT_NE(text.find("severity=error " + std::string(kTag) + "shadow_directory_unsafe attemptId=ATT-1 reason=" +
                        c.reason + "\n"),
              std::string::npos)
        << text;
    // The line break in the expected text pins the end of the number: EPERM is 1 on Linux, and
    // without the break "code=1" would also match "code=13".
    EXPECT_NE(text.find("severity=error " + std::string(kTag) + "shadow_write_failed attemptId=ATT-1 error=domain=" +
                        "NSPOSIXErrorDomain code=" + std::to_string(c.code) + "\n"),
              std::string::npos)
        << text;
    if (c.code == EPERM) {
      EXPECT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
  }
}

// A write that fails at the last step is reported before the end line; the check still ends normally and
// leaves no temporary file behind.
TEST_F(RememberDeviceGuard, FailedShadowWriteIsLoggedBeforeTheEndLine) {
  // A directory where the file belongs makes the final rename fail.
  const auto blockShadowPath = [this] {
    // The file must go first, since a directory cannot be created over it. Renaming a plain file
    // onto a directory then fails with EISDIR, the code expected in the log.
    fs::remove(shadowPath());
    fs::create_directory(shadowPath());
  };
  const struct {
    const char* name;
    bool storedBefore;  // else the shadow path is blocked from the start
    std::string end;
  } cases[] = {
      {"nothing stored", false,
       endLine("L1 severity=info ", "outcome=shadow_initialized action=store_shadow currentIPPresent=1")},
      {"changed, wipe done", true,
       endLine("L1 severity=warn ", "outcome=ip_changed action=clear_storage_and_store_shadow currentIPPresent=1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(kLogPath, "", 0600);
    // The previous round left a directory at the shadow path, and storeShadow() could not write
    // its file there.
    fs::remove_all(dirPath());
    storeShadow(shadowOf(kOld));
    if (!c.storedBefore) blockShadowPath();
    // The callback runs between the reading of the old address and the writing of the new one, so
    // blocking the path here lets the read succeed and the write fail. With nothing stored it is
    // not expected to run, hence the earlier block.
    Guard::enforceIfNeeded(configuration(), "ATT-1", [&](std::string_view, std::string_view) {
      blockShadowPath();
      return true;
    });
    EXPECT_EQ(guardLines(),
              (std::vector<std::string>{startLine(true), lookupLine("success"),
                                        "L1 severity=error " + std::string(kTag) +
                                            "shadow_write_failed attemptId=ATT-1 error=domain=NSPOSIXErrorDomain code=" +
                                            std::to_string(EISDIR),
                                        c.end}));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(shadowPath())));
    // The one remaining entry is the blocking directory itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dirPath()), fs::directory_iterator()), 1) << "temporary file left";
  }
}

// Our own directory with a looser mode is still ours: it is read, and the write makes it private again.
TEST_F(RememberDeviceGuard, OwnShadowDirectoryWithALooseModeIsUsedAndMadePrivate) {
  for (const mode_t mode : {0755, 0777}) {
    // The trace shows the mode in decimal: 0755 appears as 493 and 0777 as 511.
    SCOPED_TRACE(mode);
    root.writeFile(kLogPath, "", 0600);
    wipes.clear();
    storeShadow(shadowOf(kOld));
    // Comes after storeShadow(), which sets the directory to 0700.
    ASSERT_EQ(::chmod(dirPath().c_str(), mode), 0);
    enforce(configuration());
    EXPECT_EQ(wipes.size(), 1u) << "the stored address was read";
    EXPECT_EQ(storedAddress(), kNew);
    EXPECT_EQ(modeOf(dirPath()), 0700u);
    EXPECT_EQ(guardLines(), (std::vector<std::string>{
                                startLine(true), lookupLine("success"),
                                endLine("L1 severity=warn ", "outcome=ip_changed action=clear_storage_and_store_shadow "
                                                             "currentIPPresent=1")}));
  }
}

// Entries in our own directory that are not a small regular file are not read (and cannot block); the new
// address replaces the entry itself, never what a link points to.
TEST_F(RememberDeviceGuard, ShadowThatIsNotASmallRegularFileIsReplacedWithoutFollowingIt) {
  const std::string target = root.path("/private/var/tmp/target.plist");
  // A fifo opened for plain reading waits for a writer, so a guard that did so would hang. Both
  // links and the large file hold the old address, so reading any of them would show up as a wipe.
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(shadowPath().c_str(), 0600), 0); }},
      {"symbolic link",
       [&] {
         root.writePlist("/private/var/tmp/target.plist", shadowOf(kOld));
         fs::create_symlink(target, shadowPath());
       }},
      // Another name for the same bytes: read, it would count as the old address and wipe.
      {"hard link",
       [&] {
         root.writePlist("/private/var/tmp/target.plist", shadowOf(kOld));
         ::chmod(target.c_str(), 0600);
         ASSERT_EQ(::link(target.c_str(), shadowPath().c_str()), 0);
       }},
      {"too large",
       [&] {
         // The padding alone is as long as the limit, so the key names and markup around it push
         // the file over it.
         PlistValue::Dict big{{"publicIP", kOld}, {"padding", std::string(Guard::kMaxShadowFileBytes, 'x')}};
         root.writePlist(Guard::kShadowFilePath, PlistValue(big));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.writeFile(kLogPath, "", 0600);
    fs::remove_all(dirPath());
    fs::create_directories(dirPath());
    ::chmod(dirPath().c_str(), 0700);
    c.prepare();
    // Taken after prepare(), because both link cases write the target there.
    const std::string targetBefore = tavrin::test::readWholeFile(target);
    enforce(configuration());
    EXPECT_TRUE(wipes.empty()) << "an unread shadow is nothing stored";
    // symlink_status does not follow links, so a link left in place would fail this even if its
    // target were a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shadowPath())));
    EXPECT_EQ(storedAddress(), kNew);
    EXPECT_EQ(tavrin::test::readWholeFile(target), targetBefore);
    EXPECT_EQ(guardLines().back(),
              endLine("L1 severity=info ", "outcome=shadow_initialized action=store_shadow currentIPPresent=1"));
  }
}

TEST_F(RememberDeviceGuard, AddressIsLoggedOnlyAsASensitiveDetailWhenAllowed) {
  // Turns off the address check in TearDown(), since this test expects the address in the log.
  sensitiveOn_ = true;
  ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
  ::setenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", "1", 1);
  enforce(configuration());
  const auto lines = guardLines();
  // Guards the index below: with fewer than two lines, size() - 2 would wrap around to a huge
  // number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            endLine("L1 severity=info ", "outcome=shadow_initialized action=store_shadow currentIPPresent=1"));
  // The writer turns the marker into the line's privacy field.
  EXPECT_EQ(lines.back(), "L3 " + std::string(kTag) + "public_ip_detail attemptId=ATT-1 publicIP=" + kNew);
  // The whole log is searched, not just the guard's lines, so an address logged by another
  // component would be counted too.
  std::istringstream in(logText());
  int withAddress = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(kNew) == std::string::npos) continue;
    ++withAddress;
    EXPECT_NE(line.find(" privacy=sensitive "), std::string::npos) << line;
  }
  EXPECT_EQ(withAddress, 1);

  // Level 3 alone is not enough.
  ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
  root.writeFile(kLogPath, "", 0600);
  // The first run stored kNew, so this one takes the unchanged path rather than the first-run
  // path.
  enforce(configuration());
  EXPECT_EQ(logText().find(kNew), std::string::npos);
}

}  // namespace

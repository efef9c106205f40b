// Command line, start-up checks, the lock and the log level, seen from outside the built tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "LogRotateFixture.h"
#include "tests/support/HostilePlists.h"

namespace fs = std::filesystem;
using namespace tavrin::test;

namespace {

// Runs the built tool in a temporary system root and compares its exit status, exact output and
// the files it leaves. Tests plant a lock, directory or preferences file, call run(), and then
// look at the result from outside. The log level is not printed, so it is inferred from which old
// archive survives and from the name of a new one. Expected messages hold the macOS paths, not
// their places under the temporary root.
const std::string kUsage =
    "Usage: tavrinmfa-logrotate [--prepare | --rotate-if-needed | --force]\n"
    "\n"
    "Prepares and rotates /private/var/tmp/TavrinMFA.log. Rotation occurs\n"
    "daily or above 4 MiB. Normal-level archives are retained for 90\n"
    "days; Debug and Trace archives are retained for seven days. Run as root.\n";

// The three subclasses add nothing to the fixture. GoogleTest names a suite after its class, so
// they let the groups be filtered and reported apart.
class LogRotateCli : public LogRotateFixture {};
class LogRotateLock : public LogRotateFixture {};
class LogRotateLevel : public LogRotateFixture {};

TEST_F(LogRotateCli, UsageFormsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool onStdout;
  };
  // "-hx" and "--he" show that options must match whole, without clusters or abbreviations. Two
  // options fail together though either is valid alone, and an empty argument is an error like no
  // argument.
  const Case cases[] = {
      {{}, 1, false},
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
      {{"-hx"}, 1, false},
      {{"--he"}, 1, false},
      {{"--prepare", "--force"}, 1, false},
      {{"--rotate"}, 1, false},
      {{""}, 1, false},
  };
  // Pins the expected text itself, so a stray edit to kUsage fails here before the tool is run.
  ASSERT_EQ(kUsage.size(), 277u);
  for (const auto& c : cases) {
    std::string shown = c.args.empty() ? "<none>" : c.args[0];
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.onStdout ? kUsage : "") << shown;
    EXPECT_EQ(r.err, c.onStdout ? "" : kUsage) << shown;
  }
  // Neither help nor a usage error touches the system.
  EXPECT_TRUE(logDirNames().empty());
  // A missing lock file shows that arguments are settled before the lock is opened.
  EXPECT_FALSE(fs::exists(root.path(std::string(kSupportDir) + "/.TavrinMFA.logrotate.lock")));
}

TEST_F(LogRotateCli, SuccessPrintsNothing) {
  // The runs share one root, so the later options meet the files left by the earlier ones.
  for (const char* option : {"--prepare", "--rotate-if-needed", "--force"}) {
    RunResult r = run({option});
    EXPECT_EQ(r.status, 0) << option << ": " << r.err;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err, "") << option;
  }
}

TEST_F(LogRotateCli, NonRootIsRefusedAndNothingChanges) {
  RunResult r = run({"--prepare"}, {.asUser = "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrinmfa-logrotate: must run as root: " + binary() + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(logDirNames().empty());
  // Help needs no privilege.
  EXPECT_EQ(run({"--help"}, {.asUser = "nobody"}).status, 0);
}

TEST_F(LogRotateCli, MissingSupportDirectoryIsFatal) {
  fs::remove_all(root.path(kSupportDir));
  RunResult r = run({"--prepare"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrinmfa-logrotate: lstat /Library/Application Support/Tavrin: No such file or directory\n");
  // The failure must come before the log is created, since the lock lives in the missing
  // directory.
  EXPECT_FALSE(logExists("TavrinMFA.log"));
}

TEST_F(LogRotateCli, SymlinkedLogDirectoryIsRefused) {
  std::string dir = root.path(kLogDir);
  fs::remove_all(dir);
  fs::create_directories(root.root() + "/elsewhere");
  // The link leads to a real, empty directory, so only a check of the path itself, without
  // following links, can refuse it.
  fs::create_directory_symlink(root.root() + "/elsewhere", dir);
  RunResult r = run({"--prepare"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrinmfa-logrotate: directory path is not a real directory: /private/var/tmp\n");
  EXPECT_TRUE(fs::is_empty(root.root() + "/elsewhere"));
}

TEST_F(LogRotateLock, LockIsCreatedAndSecured) {
  std::string lock = root.path(std::string(kSupportDir) + "/.TavrinMFA.logrotate.lock");
  // A root-owned lock with loose rights is tightened, not refused.
  root.writeFile(std::string(kSupportDir) + "/.TavrinMFA.logrotate.lock", "", 0666);
  ASSERT_EQ(run({"--prepare"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, adminGid());
  // The 07777 mask also compares the set-id and sticky bits, so 0666 must have become exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogRotateLock, UnsafeLockFilesAreFatal) {
  // lockMac is the path as the tool sees it, which writeFile takes; the lambdas get the mapped
  // path p for direct system calls.
  const std::string lockMac = std::string(kSupportDir) + "/.TavrinMFA.logrotate.lock";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string err;
  };
  const Case cases[] = {
      {"other owner",
       [&](const std::string& p) {
         // Mode 0600 is already right, so the owner is the one thing left to refuse.
         root.writeFile(lockMac, "", 0600);
         ASSERT_EQ(::chown(p.c_str(), nobodyUid(), 0), 0);
       },
       "tavrinmfa-logrotate: lock has unexpected owner: .TavrinMFA.logrotate.lock\n"},
      {"symbolic link",
       [&](const std::string& p) { fs::create_symlink(root.root() + "/target", p); },
       "tavrinmfa-logrotate: open lock .TavrinMFA.logrotate.lock: Too many levels of symbolic links\n"},
      {"hard link",
       [&](const std::string& p) {
         root.writeFile(lockMac, "", 0600);
         ASSERT_EQ(::link(p.c_str(), (root.root() + "/second").c_str()), 0);
       },
       "tavrinmfa-logrotate: refusing file with unexpected hard links: .TavrinMFA.logrotate.lock\n"},
  };
  for (const auto& c : cases) {
    std::string p = root.path(lockMac);
    // Clears what the previous case planted. Removing a symbolic link removes the link, not its
    // target.
    fs::remove(p);
    fs::remove(root.root() + "/second");
    c.make(p);
    RunResult r = run({"--prepare"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_FALSE(logExists("TavrinMFA.log")) << c.what;
    // The planted link dangles, so an open that followed it and created the file would leave
    // "target" behind.
    EXPECT_FALSE(fs::exists(root.root() + "/target")) << c.what;
  }
}

TEST_F(LogRotateLock, SecondRunWaitsForTheFirst) {
  std::string lock = root.path(std::string(kSupportDir) + "/.TavrinMFA.logrotate.lock");
  root.writeFile(std::string(kSupportDir) + "/.TavrinMFA.logrotate.lock", "", 0600);
  // Close-on-exec is essential: a descriptor inherited by the tool would keep this lock held after
  // the test closes its own, and the tool would wait on itself for ever.
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Set on the runner thread and read here, hence atomic; -1 means the child has not been started
  // yet.
  std::atomic<pid_t> child{-1};
  RunResult r;
  // run() returns only when the tool ends, so it needs its own thread. r may be read only after
  // the join.
  std::thread runner([&] { r = run({"--prepare"}, {.beforeExec = [&](pid_t pid) { child = pid; }}); });
  // The kernel lists a blocked flock waiter as "-> FLOCK ... <pid>" in /proc/locks.
  bool waiting = false;
  // Polls up to 2000 times, 5 ms apart, so it gives up after roughly ten seconds.
  for (int i = 0; i < 2000 && !waiting; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      // A waiter's line splits into number, "->", "FLOCK", "ADVISORY", "WRITE" and process id,
      // which puts the id at index 5.
      if (f.size() > 5 && f[1] == "->" && f[2] == "FLOCK" && child > 0 && f[5] == std::to_string(child)) {
        waiting = true;
      }
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not an ASSERT: returning early would destroy a joinable thread, which ends the whole test
  // program.
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(logExists("TavrinMFA.log"));
  ::close(fd);
  // The close above released the lock. Joining before it would leave both sides waiting.
  runner.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(logExists("TavrinMFA.log"));
}

// Each case writes (or plants) a preferences file; a 30-day-old legacy archive survives only at level 1.
TEST_F(LogRotateLevel, LevelSourcesAndLimits) {
  using tavrin::platform::PlistValue;
  // The archive is dated 30 days before this, between the seven-day and 90-day limits, so its
  // survival tells the levels apart.
  const long long start = 1800000000;
  struct Case {
    const char* what;
    std::function<void()> make;
    bool verbose;
  };
  const std::string prefs = kPrefsPath;
  // v and binary are captured by value because the returned function runs after these parameters
  // are gone.
  auto plist = [&](PlistValue v, bool binary = false) {
    return [&, v, binary] { root.writePlist(prefs, PlistValue(PlistValue::Dict{{"logLevel", v}}), binary); };
  };
  // An XML file of exactly size bytes, padded with white space inside the plist element.
  auto padded = [&](size_t size) {
    return [&, size] {
      std::string xml = tavrin::platform::toXmlPlist(PlistValue(PlistValue::Dict{{"logLevel", PlistValue(2)}}));
      // size must be at least the length of the unpadded XML, or the unsigned subtraction wraps to
      // a huge count.
      xml.insert(xml.find("<dict>"), std::string(size - xml.size(), ' '));
      root.writeFile(prefs, xml);
    };
  };
  // 0 and 4 lie just outside the accepted levels, and 2.5 must not be cut to 2. 4294967298 is 2^32
  // + 2, so a reader that kept only 32 bits would wrongly see 2.
  std::vector<Case> cases = {
      {"none", [] {}, false},
      {"integer 2", plist(PlistValue(2)), true},
      {"integer 3 binary", plist(PlistValue(3), true), true},
      {"real 2.0", plist(PlistValue(2.0)), true},
      {"real 2.5", plist(PlistValue(2.5)), false},
      {"zero", plist(PlistValue(0)), false},
      {"four", plist(PlistValue(4)), false},
      {"beyond 32 bits", plist(PlistValue(std::int64_t{4294967298})), false},
      {"string", plist(PlistValue("2")), false},
      {"not a dictionary", [&] { root.writePlist(prefs, PlistValue(PlistValue::Array{PlistValue(2)})); }, false},
      {"malformed", [&] { root.writeFile(prefs, "<plist><dict><key>logLevel"); }, false},
      {"empty file", [&] { root.writeFile(prefs, ""); }, false},
      {"over 1 MiB",
       [&] {
         std::string xml = tavrin::platform::toXmlPlist(PlistValue(PlistValue::Dict{{"logLevel", PlistValue(2)}}));
         xml.insert(xml.find("<dict>"), std::string(1048577, ' '));
         root.writeFile(prefs, xml);
       },
       false},
      {"exactly 1 MiB", padded(1048576), true},
      {"1 MiB and one byte", padded(1048577), false},
      {"symbolic link",
       [&] {
         root.writePlist("/Library/real.plist", PlistValue(PlistValue::Dict{{"logLevel", PlistValue(2)}}));
         // The target holds a valid level 2, so following the link would show up as verbose.
         fs::create_symlink(root.path("/Library/real.plist"), root.path(prefs));
       },
       false},
      {"hard link",
       [&] {
         root.writePlist(prefs, PlistValue(PlistValue::Dict{{"logLevel", PlistValue(2)}}));
         fs::create_hard_link(root.path(prefs), root.path("/Library/second.plist"));
       },
       false},
  };
  // Files that once crashed the tool or held it for seconds: read as none, so level 1.
  const auto hostile = tavrin::test::hostilePlists();
  // The cases keep pointers and references into hostile, so it must outlive the loop below and
  // stay unchanged.
  for (const auto& h : hostile) cases.push_back({h.name.c_str(), [&] { root.writeFile(prefs, h.bytes); }, false});
  for (const auto& c : cases) {
    fs::remove(root.path(prefs));
    fs::remove(root.path("/Library/real.plist"));
    fs::remove(root.path("/Library/second.plist"));
    c.make();
    // Written anew for each case, as a verbose run deletes it. The time is set afterwards because
    // writing would reset it.
    writeLog("TavrinMFA.log.3", "old\n");
    setMtime("TavrinMFA.log.3", start - 30 * 86400);
    RunResult r = run({"--prepare"}, {.startTime = start});
    // Even an unreadable preferences file must not fail the run; it only falls back to level 1.
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(logExists("TavrinMFA.log.3"), !c.verbose) << c.what;
  }
}

TEST_F(LogRotateLevel, ArchivesCarryTheRunsLevel) {
  using tavrin::platform::PlistValue;
  root.writePlist(kPrefsPath, PlistValue(PlistValue::Dict{{"logLevel", PlistValue(3)}}));
  writeLog("TavrinMFA.log", "x\n");
  RunResult r = run({"--force"}, {.startTime = 1797508800});
  ASSERT_EQ(r.status, 0) << r.err;
  // The pinned clock 1797508800 is 2026-12-17 12:00:00 UTC, and L3 comes from the preferences. The
  // process id differs between runs, so it is taken from the result.
  EXPECT_TRUE(logExists("TavrinMFA.log.20261217T120000Z.L3." + std::to_string(r.pid) + ".0"));
}

}  // namespace

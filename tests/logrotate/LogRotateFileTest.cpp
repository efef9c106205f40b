// Preparation of the active log and the archive scan, against real files, ACLs and attributes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LogRotateFixture.h"

namespace fs = std::filesystem;
using namespace tavrin::test;

namespace {

constexpr long long kStart = 1797508800;  // 2026-12-17 12:00:00 UTC
constexpr long long kDay = 86400;

class LogRotatePrepare : public LogRotateFixture {};
class LogRotateScan : public LogRotateFixture {};

TEST_F(LogRotatePrepare, CreatesTheActiveLogFromNothing) {
  RunResult r = run({"--prepare"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The comparison is exact, so a temporary file left next to the new log would fail the test too.
  EXPECT_EQ(logDirNames(), std::vector<std::string>{"TavrinMFA.log"});
  EXPECT_EQ(readLog("TavrinMFA.log"), "");
  expectActiveModel("TavrinMFA.log");
  // A second run finds it in the model and leaves it as it is.
  ino_t inode = statLog("TavrinMFA.log").st_ino;
  ASSERT_EQ(run({"--prepare"}).status, 0);
  EXPECT_EQ(statLog("TavrinMFA.log").st_ino, inode);
}

// The checks run in a forked child under the agent's ids, so each one comes back as an exit
// status, and errno is tested in the child where the call failed.
TEST_F(LogRotatePrepare, AgentAppendsButCannotTruncateOrRead) {
  ASSERT_EQ(run({"--prepare"}).status, 0);
  const std::string path = logPath("TavrinMFA.log");
  EXPECT_EQ(asAgent([&] {
              int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
              // Status 1 means the open failed and 2 a short or failed write, so a failure tells
              // which step was refused.
              if (fd < 0) return 1;
              return ::write(fd, "agent line\n", 11) == 11 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(readLog("TavrinMFA.log"), "agent line\n");
  // The agent's access entry is -w-, so opening for reading fails with EACCES, the answer of a
  // permission check.
  EXPECT_EQ(asAgent([&] { return ::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1; }), 0);
  // The access entry does grant writing, so the refusals below rest on the append-only attribute
  // and cannot be tested without it.
  if (!appendAttributeWorks()) GTEST_SKIP() << "append-only attribute unavailable (filesystem, capability)";
  struct Case { const char* what; int flags; };
  // The kernel answers EPERM when an append-only file is opened for writing without O_APPEND, or
  // with O_TRUNC even if O_APPEND is set. EACCES here would mean the access list had refused
  // instead.
  for (Case c : {Case{"truncate", O_WRONLY | O_TRUNC}, Case{"overwrite", O_WRONLY}, Case{"append+truncate", O_WRONLY | O_APPEND | O_TRUNC}}) {
    EXPECT_EQ(asAgent([&] { return ::open(path.c_str(), c.flags) < 0 && errno == EPERM ? 0 : 1; }), 0) << c.what;
  }
  EXPECT_EQ(asAgent([&] { return ::truncate(path.c_str(), 0) < 0 ? 0 : 1; }), 0);
  EXPECT_EQ(readLog("TavrinMFA.log"), "agent line\n");
}

TEST_F(LogRotatePrepare, PluginCreatedFileIsBroughtToTheModel) {
  // What the plug-in leaves when it finds no log: its own 0200 file, owned by its account.
  writeLog("TavrinMFA.log", "first line\n", 0200);
  // After the run the owner must have gone from the agent to root and the mode from 0200 to 0660,
  // with the line still in place.
  ASSERT_EQ(::chown(logPath("TavrinMFA.log").c_str(), agentUid(), 65534), 0);
  RunResult r = run({"--prepare"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectActiveModel("TavrinMFA.log");
  EXPECT_EQ(readLog("TavrinMFA.log"), "first line\n");
  EXPECT_EQ(logDirNames(), std::vector<std::string>{"TavrinMFA.log"});
}

// The plug-in creates the log between the tool's check and its install: the tool's exclusive rename loses,
// its temporary file goes, and the plug-in's file (with its line) is brought to the model.
TEST_F(LogRotatePrepare, LogCreatedByThePluginMeanwhileWinsTheInstall) {
  // The fault makes the tool stop, run() then calls whileStopped and continues the tool
  // afterwards, so the file is certain to appear inside that gap and not just by chance.
  RunResult r = run({"--prepare"}, {.fault = "stop-before-install", .whileStopped = [&](pid_t) {
                                      writeLog("TavrinMFA.log", "plugin line\n", 0200);
                                      // A failed ASSERT in this lambda returns from the lambda
                                      // only; run() still continues the tool.
                                      ASSERT_EQ(::chown(logPath("TavrinMFA.log").c_str(), agentUid(), 65534), 0);
                                    }});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readLog("TavrinMFA.log"), "plugin line\n");
  expectActiveModel("TavrinMFA.log");
  EXPECT_EQ(logDirNames(), std::vector<std::string>{"TavrinMFA.log"});
}

TEST_F(LogRotatePrepare, WrongAccessEntriesAreRewritten) {
  // In turn the lists add a read entry for nobody, let the agent read, put nobody in the agent's
  // place, let the group write, and carry no named entry while others may read. Each has to end as
  // the one list in expectActiveModel.
  const char* cases[] = {
      "user::rw-,user:_securityagent:-w-,user:nobody:r--,group::r--,mask::rw-,other::---",
      "user::rw-,user:_securityagent:rw-,group::r--,mask::rw-,other::---",
      "user::rw-,user:nobody:-w-,group::r--,mask::rw-,other::---",
      "user::rw-,user:_securityagent:-w-,group::rw-,mask::rw-,other::---",
      "user::rw-,group::r--,other::r--",
  };
  for (const char* acl : cases) {
    // 06640 asks for the set-user-ID and set-group-ID bits as well. expectActiveModel compares all
    // of 07777, so they must be gone after the run.
    writeLog("TavrinMFA.log", "kept\n", 06640);
    setAcl("TavrinMFA.log", acl);
    RunResult r = run({"--prepare"});
    ASSERT_EQ(r.status, 0) << acl << ": " << r.err;
    expectActiveModel("TavrinMFA.log");
    EXPECT_EQ(readLog("TavrinMFA.log"), "kept\n") << acl;
    // An append-only file cannot be deleted even by root, so the attribute is cleared before the
    // file makes way for the next case.
    setAppendOnly("TavrinMFA.log", false);
    fs::remove(logPath("TavrinMFA.log"));
  }
}

TEST_F(LogRotatePrepare, UnsafeActiveLogsAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string err;
  };
  const Case cases[] = {
      {"two hard links",
       [&] {
         writeLog("TavrinMFA.log", "x\n", 0640);
         // The second name lies outside the log directory, so logDirNames() still lists one entry
         // and the link count is what gives the file away.
         fs::create_hard_link(logPath("TavrinMFA.log"), root.root() + "/elsewhere");
       },
       "tavrinmfa-logrotate: refusing file with unexpected hard links: TavrinMFA.log\n"},
      {"symbolic link",
       [&] { fs::create_symlink(root.root() + "/elsewhere", logPath("TavrinMFA.log")); },
       "tavrinmfa-logrotate: refusing non-regular file: TavrinMFA.log\n"},
      {"directory", [&] { fs::create_directory(logPath("TavrinMFA.log")); },
       "tavrinmfa-logrotate: refusing non-regular file: TavrinMFA.log\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logPath("TavrinMFA.log"));
    // With elsewhere gone, the symbolic link case points at nothing, so the refusal has to come
    // from the link itself.
    fs::remove(root.root() + "/elsewhere");
    c.make();
    RunResult r = run({"--force"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // Nothing else appears: no archive, no temporary file.
    EXPECT_EQ(logDirNames(), std::vector<std::string>{"TavrinMFA.log"}) << c.what;
  }
}

// All files are laid out first and one run judges them together, so a name may occur only once in
// the table. Pairs on either side of a limit fix it to the second: at level 2 an age of 604800 is
// kept and 604801 deleted, at level 1 90 days is kept and one second more deleted.
TEST_F(LogRotateScan, NameGrammarAndRetention) {
  // Secured files are kept and brought to the archive model. Untouched ones have names outside the
  // grammar and must keep their mode and access list, however old they are.
  enum Outcome { Deleted, Secured, Untouched };
  struct Case {
    std::string name;
    // Seconds by which the modification time lies before the tool's clock; a negative age puts it
    // in the future.
    long long age;
    Outcome outcome;
  };
  const Case cases[] = {
      {"TavrinMFA.log.20260101T000000Z.L2.512.0", 8 * kDay, Deleted},  // level in the name wins
      {"TavrinMFA.log.20260101T000000Z.L1.512.0", 8 * kDay, Secured},
      {"TavrinMFA.log.20260101T000000Z.L3.512.0", 8 * kDay, Deleted},
      {"TavrinMFA.log.20260101T000000Z.L1.512.1", 90 * kDay, Secured},
      {"TavrinMFA.log.20260101T000000Z.L1.512.2", 90 * kDay + 1, Deleted},
      {"TavrinMFA.log.20260101T000000Z.L2.1.0", 604800, Secured},
      {"TavrinMFA.log.20260101T000000Z.L2.1.1", 604801, Deleted},
      {"TavrinMFA.log.99999999T999999Z.L2.1.2", -kDay, Secured},  // future: kept; digits not a date
      {"TavrinMFA.log.3", 30 * kDay, Secured},                   // legacy: current level 1
      {"TavrinMFA.log.17", 91 * kDay, Deleted},
      {"TavrinMFA.log.0", 400 * kDay, Untouched},
      {"TavrinMFA.log.03", 400 * kDay, Untouched},
      {"TavrinMFA.log.3.gz", 400 * kDay, Untouched},
      {"TavrinMFA.log.20260101T000000Z.L4.1.0", 400 * kDay, Untouched},
      {"TavrinMFA.log.20260101T000000Z.L0.1.0", 400 * kDay, Untouched},
      {"TavrinMFA.log.20260101T00000Z.L1.1.0", 400 * kDay, Untouched},
      {"TavrinMFA.log.20260101T000000Z.L1.1", 400 * kDay, Untouched},
      {"TavrinMFA.log.20260101T000000Z.L1.1.0.gz", 400 * kDay, Untouched},
      {"TavrinMFA.log.", 400 * kDay, Untouched},
      {".TavrinMFA.log.new.731.2", 60, Deleted},  // empty stale temporary
      {".TavrinMFA.log.new.731", 60, Untouched},
      {".TavrinMFA.log.new.731.2x", 60, Untouched},
      {"other.log", 400 * kDay, Untouched},
  };
  for (const auto& c : cases) {
    // A temporary that holds data becomes an archive instead of being deleted, as
    // StaleTemporaryWithDataIsKeptAsArchive checks, so the dotted names are written empty.
    bool temporary = c.name.front() == '.';
    writeLog(c.name, temporary ? "" : "data\n", 0644);
    // This list fits neither model, because the agent may write and others may read, so a
    // rewritten file and one left alone can be told apart afterwards.
    setAcl(c.name, "user::rw-,user:_securityagent:-w-,group::r--,mask::rw-,other::r--");
    // The time is set last, because writing the file would move it to now.
    setMtime(c.name, kStart - c.age);
  }
  // The pinned clock equals the kStart used for the times above; with the real clock the
  // one-second limits could not be hit.
  RunResult r = run({"--prepare"}, {.startTime = kStart});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Deleted: EXPECT_FALSE(logExists(c.name)); break;
      case Secured:
        ASSERT_TRUE(logExists(c.name));
        expectArchiveModel(c.name);
        // Securing changes the owner, mode and list but must leave the time alone, since the age
        // is counted from it.
        EXPECT_EQ(statLog(c.name).st_mtime, kStart - c.age);
        break;
      case Untouched:
        ASSERT_TRUE(logExists(c.name));
        EXPECT_EQ(statLog(c.name).st_mode & 07777, 0664u);  // the ACL mask shows in the group bits
        EXPECT_EQ(statLog(c.name).st_uid, 0u);
        EXPECT_NE(aclText(c.name).find("_securityagent"), std::string::npos);
        break;
    }
  }
}

// The kernel refuses to delete an append-only file or to change its owner, mode or access list, so
// the tool has to clear the attribute first on both the kept and the expired archive.
TEST_F(LogRotateScan, AppendOnlyArchiveIsStrippedAndPrunable) {
  if (!appendAttributeWorks()) GTEST_SKIP() << "append-only attribute unavailable (filesystem, capability)";
  writeLog("TavrinMFA.log.20260101T000000Z.L1.1.0", "kept\n", 0640);
  writeLog("TavrinMFA.log.20260101T000000Z.L1.1.1", "old\n", 0640);
  // The time goes in before the attribute, because setting explicit times on an append-only file
  // is refused. At 100 days the file is past the 90 allowed at level 1.
  setMtime("TavrinMFA.log.20260101T000000Z.L1.1.1", kStart - 100 * kDay);
  setAppendOnly("TavrinMFA.log.20260101T000000Z.L1.1.0", true);
  setAppendOnly("TavrinMFA.log.20260101T000000Z.L1.1.1", true);
  RunResult r = run({"--prepare"}, {.startTime = kStart});
  ASSERT_EQ(r.status, 0) << r.err;
  expectArchiveModel("TavrinMFA.log.20260101T000000Z.L1.1.0");
  EXPECT_FALSE(logExists("TavrinMFA.log.20260101T000000Z.L1.1.1"));
}

TEST_F(LogRotateScan, StaleTemporaryWithDataIsKeptAsArchive) {
  // The old log of a rotation that was cut short between its exchange and its publication.
  writeLog(".TavrinMFA.log.new.731.0", "line that must survive\n", 0640);
  // The file gets the active log's list and attribute, as a log just exchanged out would have. The
  // list comes first, since the attribute would block the change.
  setAcl(".TavrinMFA.log.new.731.0", "user::rw-,user:_securityagent:-w-,group::r--,mask::rw-,other::---");
  setAppendOnly(".TavrinMFA.log.new.731.0", true);
  RunResult r = run({"--prepare"}, {.startTime = kStart});
  ASSERT_EQ(r.status, 0) << r.err;
  // The archive is named after the run that publishes it: kStart as the stamp, level 1, that run's
  // process id in place of 731, and counter 0.
  std::string archive = "TavrinMFA.log.20261217T120000Z.L1." + std::to_string(r.pid) + ".0";
  EXPECT_FALSE(logExists(".TavrinMFA.log.new.731.0"));
  ASSERT_TRUE(logExists(archive));
  EXPECT_EQ(readLog(archive), "line that must survive\n");
  expectArchiveModel(archive);
}

TEST_F(LogRotateScan, UnsafeArchiveNamesEndTheRunBeforePreparation) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string err;
  };
  const std::string name = "TavrinMFA.log.20260101T000000Z.L1.1.0";
  const Case cases[] = {
      {"hard link",
       [&] {
         writeLog(name, "x\n", 0640);
         fs::create_hard_link(logPath(name), root.root() + "/elsewhere");
       },
       "tavrinmfa-logrotate: refusing file with unexpected hard links: " + name + "\n"},
      {"symbolic link", [&] { fs::create_symlink(root.root() + "/elsewhere", logPath(name)); },
       "tavrinmfa-logrotate: refusing non-regular file: " + name + "\n"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(logPath(name).c_str(), 0640), 0); },
       "tavrinmfa-logrotate: refusing non-regular file: " + name + "\n"},
      {"stale temporary directory", [&] { fs::create_directory(logPath(".TavrinMFA.log.new.1.1")); },
       "tavrinmfa-logrotate: refusing non-regular file: .TavrinMFA.log.new.1.1\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(logPath(name));
    fs::remove_all(logPath(".TavrinMFA.log.new.1.1"));
    fs::remove(root.root() + "/elsewhere");
    c.make();
    // run() waits without a time limit, so a tool that blocked on opening the FIFO would hang the
    // test here.
    RunResult r = run({"--prepare"}, {.startTime = kStart});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // A missing active log shows that the scan comes before the log is created and that its
    // refusal stops the run.
    EXPECT_FALSE(logExists("TavrinMFA.log")) << c.what;
  }
}

}  // namespace

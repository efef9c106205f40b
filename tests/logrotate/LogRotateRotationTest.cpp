// The rotation decision, the exchange and publication, recovery, and writers that append meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LogRotateFixture.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"

namespace fs = std::filesystem;
using namespace tavrin::test;

namespace {

constexpr long long kStart = 1797508800;  // 2026-12-17 12:00:00 UTC
const std::string kStamp = "20261217T120000Z";

class LogRotateRotation : public LogRotateFixture {
 protected:
  void clearLogDir() {
    for (const auto& n : logDirNames()) {
      setAppendOnly(n, false);
      fs::remove_all(logPath(n));
    }
  }
  std::vector<std::string> archives() {
    std::vector<std::string> out;
    for (const auto& n : logDirNames()) {
      if (n.rfind("TavrinMFA.log.", 0) == 0) out.push_back(n);
    }
    return out;
  }
  static std::string archiveName(pid_t pid, int counter, int level = 1) {
    return "TavrinMFA.log." + kStamp + ".L" + std::to_string(level) + "." + std::to_string(pid) + "." +
           std::to_string(counter);
  }
  void rotateUnderTwoWriters(const RunOptions& options);
  long long birthTime(const std::string& name) {
    struct statx sx {};
    if (::statx(AT_FDCWD, logPath(name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME)) {
      return -1;
    }
    return sx.stx_btime.tv_sec;
  }
};

// True once the process has ended; its exit status goes to *code.
bool ended(pid_t pid, int* code) {
  if (*code >= 0) return true;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  return true;
}

bool writeAll(int fd, const std::string& s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

TEST_F(LogRotateRotation, SizeAndBirthTimeThresholds) {
  struct Case {
    off_t size;
    long long sinceBirth;  // start time minus birth time
    bool rotates;
  };
  const Case cases[] = {
      {4194304, 3600, false}, {4194305, 3600, true}, {4194305, -3600, true},  // size alone decides
      {10, 86400, true},      {10, 86399, false},    {10, -1, false},         // birth time in the future
      {0, 10 * 86400, false},                                                  // empty never ages out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, born " + std::to_string(c.sinceBirth) + " s before");
    clearLogDir();
    writeLog("TavrinMFA.log", "", 0640);
    ASSERT_EQ(::truncate(logPath("TavrinMFA.log").c_str(), c.size), 0);
    long long born = birthTime("TavrinMFA.log");
    if (born < 0) {
      if (c.size <= 4194304) continue;  // the age rule needs a birth time
      born = kStart;
    }
    RunResult r = run({"--rotate-if-needed"}, {.startTime = born + c.sinceBirth});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(archives().size(), c.rotates ? 1u : 0u);
    EXPECT_EQ(statLog("TavrinMFA.log").st_size, c.rotates ? 0 : c.size);
    // --prepare alone never rotates.
    if (!c.rotates) {
      ASSERT_EQ(run({"--prepare"}, {.startTime = born + c.sinceBirth}).status, 0);
      EXPECT_TRUE(archives().empty());
    }
  }
}

TEST_F(LogRotateRotation, ForcePublishesUnderTheNextFreeName) {
  writeLog("TavrinMFA.log", "current\n", 0640);
  setMtime("TavrinMFA.log", kStart - 5000);
  RunResult r = run({"--force"}, {.startTime = kStart, .beforeExec = [&](pid_t pid) {
                                    writeLog(archiveName(pid, 0), "older\n", 0640);
                                    setMtime(archiveName(pid, 0), kStart - 10);
                                  }});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readLog(archiveName(r.pid, 0)), "older\n");
  ASSERT_TRUE(logExists(archiveName(r.pid, 1)));
  EXPECT_EQ(readLog(archiveName(r.pid, 1)), "current\n");
  expectArchiveModel(archiveName(r.pid, 1));
  EXPECT_EQ(statLog(archiveName(r.pid, 1)).st_mtime, kStart - 5000);
  EXPECT_EQ(readLog("TavrinMFA.log"), "");
  expectActiveModel("TavrinMFA.log");
  EXPECT_EQ(archives().size(), 2u);
  EXPECT_EQ(logDirNames().size(), 3u);  // no temporary file left
}

// The log directory is writable by every account. What another account puts there under the tool's names
// (a leftover temporary with forged lines, an archive, a FIFO, hard links, a link, the very name this run
// will publish under) is never published, adopted or read, and ends no run: each gets one warning, a
// temporary goes by its name, the rest stays as it was, and the log is rotated as if they were not there.
TEST_F(LogRotateRotation, AnotherAccountsEntriesArePassedOverAndTheLogStillRotates) {
  const std::string forged = "forged line of another account\n";
  const std::string oldArchive = "TavrinMFA.log.20260101T000000Z.L1.1.0";  // far past its retention
  const std::string fifo = "TavrinMFA.log.20260101T000000Z.L2.1.1";
  const std::string linked = "TavrinMFA.log.17", secondLink = "TavrinMFA.log.18";
  const std::string link = "TavrinMFA.log.4";
  const std::string temporary = ".TavrinMFA.log.new.4242.0";
  const std::string fifoTemporary = ".TavrinMFA.log.new.4242.1";
  const std::string directoryTemporary = ".TavrinMFA.log.new.4242.2";
  auto giveAway = [&](const std::string& name) {
    ASSERT_EQ(::lchown(logPath(name).c_str(), nobodyUid(), 65534), 0) << name;
  };
  writeLog("TavrinMFA.log", "current\n", 0640);
  writeLog(temporary, forged, 0644);
  writeLog(oldArchive, forged, 0666);
  setMtime(oldArchive, kStart - 400 * 86400);
  writeLog(linked, forged, 0644);
  fs::create_hard_link(logPath(linked), logPath(secondLink));
  ASSERT_EQ(::mkfifo(logPath(fifo).c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(logPath(fifoTemporary).c_str(), 0644), 0);
  fs::create_directory(logPath(directoryTemporary));
  writeLog("TavrinMFA.log.0", forged, 0644);  // not an archive name: no warning either
  fs::create_symlink(root.root() + "/elsewhere", logPath(link));
  for (const auto& name : {temporary, oldArchive, linked, fifo, fifoTemporary, directoryTemporary,
                           std::string("TavrinMFA.log.0"), link}) {
    giveAway(name);
  }
  std::string taken;  // the first name this run would publish under, taken by the other account
  RunResult r = run({"--force"}, {.startTime = kStart, .beforeExec = [&](pid_t pid) {
                                    taken = archiveName(pid, 0);
                                    writeLog(taken, forged, 0644);
                                    giveAway(taken);
                                  }});
  ASSERT_EQ(r.status, 0) << r.err;

  // The log was rotated under the next free name.
  ASSERT_TRUE(logExists(archiveName(r.pid, 1)));
  EXPECT_EQ(readLog(archiveName(r.pid, 1)), "current\n");
  expectArchiveModel(archiveName(r.pid, 1));
  EXPECT_EQ(readLog("TavrinMFA.log"), "");
  expectActiveModel("TavrinMFA.log");

  // The temporaries are gone without a trace in any archive; everything else is as the other account left it.
  EXPECT_FALSE(logExists(temporary));
  EXPECT_FALSE(logExists(fifoTemporary));
  for (const auto& name : archives()) {
    if (fs::is_regular_file(fs::symlink_status(logPath(name))) && statLog(name).st_uid == 0) {
      EXPECT_EQ(readLog(name).find("forged"), std::string::npos) << name;
    }
  }
  const std::vector<std::string> untouched{oldArchive, linked, secondLink, fifo, directoryTemporary,
                                           "TavrinMFA.log.0", link, taken};
  for (const auto& name : untouched) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(logExists(name));
    const struct stat st = statLog(name);
    EXPECT_EQ(st.st_uid, nobodyUid());
    EXPECT_EQ(st.st_gid, 65534u);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(readLog(name), forged);
    }
  }
  EXPECT_EQ(statLog(oldArchive).st_mode & 07777, 0666u);
  EXPECT_EQ(statLog(oldArchive).st_mtime, kStart - 400 * 86400);
  EXPECT_EQ(statLog(linked).st_nlink, 2u);
  EXPECT_TRUE(S_ISFIFO(statLog(fifo).st_mode));
  EXPECT_TRUE(S_ISLNK(statLog(link).st_mode));
  EXPECT_EQ(logDirNames().size(), untouched.size() + 2);  // and the active log and its archive, no temporary

  // One warning each, in whatever order the directory listed them.
  std::vector<std::string> warnings;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) warnings.push_back(line);
  std::sort(warnings.begin(), warnings.end());
  std::vector<std::string> expected{
      "tavrinmfa-logrotate: cannot remove temporary file of another owner " + directoryTemporary +
          ": Is a directory",
      "tavrinmfa-logrotate: removed temporary file of another owner: " + temporary,
      "tavrinmfa-logrotate: removed temporary file of another owner: " + fifoTemporary,
  };
  for (const auto& name : {oldArchive, linked, secondLink, fifo, link, taken}) {
    expected.push_back("tavrinmfa-logrotate: ignoring file of another owner: " + name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(warnings, expected);

  // A run that finds only them rotates too.
  RunResult again = run({"--force"}, {.startTime = kStart});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(logExists(archiveName(again.pid, 0)));
}

TEST_F(LogRotateRotation, ForceOnAnEmptyLogMakesAnEmptyArchive) {
  RunResult r = run({"--force"}, {.startTime = kStart});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(archives(), std::vector<std::string>{archiveName(r.pid, 0)});
  EXPECT_EQ(readLog(archiveName(r.pid, 0)), "");
  expectArchiveModel(archiveName(r.pid, 0));
  expectActiveModel("TavrinMFA.log");
}

TEST_F(LogRotateRotation, FailedPublicationPutsTheOldLogBack) {
  writeLog("TavrinMFA.log", "current\n", 0640);
  RunResult r = run({"--force"}, {.startTime = kStart, .beforeExec = [&](pid_t pid) {
                                    for (int i = 0; i < 1000; ++i) writeLog(archiveName(pid, i), "", 0640);
                                  }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrinmfa-logrotate: publish rotated archive TavrinMFA.log.: File exists\n");
  EXPECT_EQ(readLog("TavrinMFA.log"), "current\n");
  expectActiveModel("TavrinMFA.log");
  EXPECT_EQ(archives().size(), 1000u);
  // The fresh file stays for the next run, which removes it while it is empty and nobody writes to it.
  const std::string fresh = ".TavrinMFA.log.new." + std::to_string(r.pid) + ".0";
  EXPECT_TRUE(logExists(fresh));
  EXPECT_EQ(readLog(fresh), "");
  ASSERT_EQ(run({"--prepare"}, {.startTime = kStart}).status, 0);
  EXPECT_FALSE(logExists(fresh));
  EXPECT_EQ(readLog("TavrinMFA.log"), "current\n");
}

// Appends text to the active log as the plug-in does: as _securityagent, opening it by name.
void appendAsAgent(const std::string& path, const std::string& text) {
  EXPECT_EQ(asAgent([&] {
              int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
              return fd >= 0 && writeAll(fd, text) ? 0 : 1;
            }),
            0)
      << "agent append failed";
}

// A rotation cut short after its exchange puts the old log back at once. What was appended to the fresh log
// meanwhile, also through a descriptor held open across the exchange back, stays in the fresh file: the next
// run publishes it as an archive once it holds data and keeps it while it is empty and open for writing.
TEST_F(LogRotateRotation, CutShortRotationKeepsEveryLineOfTheFreshLog) {
  struct Case {
    std::string fault;
    std::string err;
    bool linesBeforeExchangeBack;
  };
  const std::string exitErr = "tavrinmfa-logrotate: injected fault after exchange: TavrinMFA.log\n";
  const std::string publishErr = "tavrinmfa-logrotate: publish rotated archive TavrinMFA.log.: Input/output error\n";
  const Case cases[] = {
      // a fatal exit: the exit handler swaps back
      {"stop-after-exchange,exit-after-exchange", exitErr, true},
      {"stop-after-exchange,exit-after-exchange", exitErr, false},
      // the recovery step of a failed publication
      {"stop-after-exchange,publish-fails", publishErr, true},
      {"stop-after-exchange,publish-fails", publishErr, false},
  };
  const std::string path = logPath("TavrinMFA.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + (c.linesBeforeExchangeBack ? ", lines before the exchange back" : ", none before"));
    clearLogDir();
    writeLog("TavrinMFA.log", "old line\n", 0640);
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t held = -1;
    bool writerReady = false;
    std::string fresh;
    RunResult r = run({"--force"}, {.startTime = kStart, .fault = c.fault, .whileStopped = [&](pid_t pid) {
                                      fresh = ".TavrinMFA.log.new." + std::to_string(pid) + ".0";
                                      EXPECT_EQ(readLog("TavrinMFA.log"), "");
                                      if (c.linesBeforeExchangeBack) appendAsAgent(path, "reopened line\n");
                                      // Opens the fresh log now and appends again after the exchange back.
                                      held = spawnAsAgent([&] {
                                        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
                                        if (fd < 0) return 1;
                                        if (c.linesBeforeExchangeBack && !writeAll(fd, "held line before\n")) return 2;
                                        char b = 'r';
                                        if (::write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1) return 3;
                                        return writeAll(fd, "held line after\n") ? 0 : 4;
                                      });
                                      // Only the writer keeps these ends, so its early end shows as end of file.
                                      ::close(ready[1]);
                                      ::close(go[0]);
                                      char b;
                                      writerReady = ::read(ready[0], &b, 1) == 1;
                                    }});
    ASSERT_TRUE(writerReady);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readLog("TavrinMFA.log"), "old line\n");
    expectActiveModel("TavrinMFA.log");
    EXPECT_TRUE(logExists(fresh));
    if (logExists(fresh)) expectActiveModel(fresh);

    // The next run while the writer still holds its descriptor.
    RunResult next = run({"--prepare"}, {.startTime = kStart});
    ASSERT_EQ(next.status, 0) << next.err;
    if (c.linesBeforeExchangeBack) {
      EXPECT_EQ(archives(), std::vector<std::string>{archiveName(next.pid, 0)});
    } else {
      EXPECT_TRUE(archives().empty());
      EXPECT_EQ(readLog(fresh), "");
    }
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(held, &status, 0), held);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ready[0]);
    ::close(go[1]);

    RunResult last = run({"--prepare"}, {.startTime = kStart});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(readLog("TavrinMFA.log"), "old line\n");
    std::string all;
    for (const auto& n : logDirNames()) all += readLog(n);
    for (const std::string line : {"reopened line\n", "held line before\n", "held line after\n"}) {
      size_t expected = c.linesBeforeExchangeBack || line == "held line after\n" ? 1 : 0;
      size_t count = 0;
      for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++count;
      EXPECT_EQ(count, expected) << line;
    }
    std::vector<std::string> published = archives();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(logDirNames(), (std::vector<std::string>{"TavrinMFA.log", published[0]}));
    expectArchiveModel(published[0]);
  }
}

// When the exchange back fails too, the fresh log stays active and the old one keeps its data.
TEST_F(LogRotateRotation, FailedRecoveryLeavesAnActiveLogAndTheOldData) {
  writeLog("TavrinMFA.log", "old line\n", 0640);
  std::string temporary;
  RunResult r = run({"--force"}, {.fault = "stop-after-exchange", .whileStopped = [&](pid_t pid) {
                                    temporary = ".TavrinMFA.log.new." + std::to_string(pid) + ".0";
                                    // Without the temporary name neither publication nor exchange back can work.
                                    ASSERT_EQ(::rename(logPath(temporary).c_str(), logPath("aside").c_str()), 0);
                                  }});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrinmfa-logrotate: active log is safe but old log recovery failed: " + temporary + "\n");
  EXPECT_EQ(readLog("aside"), "old line\n");
  EXPECT_EQ(readLog("TavrinMFA.log"), "");
  expectActiveModel("TavrinMFA.log");
  EXPECT_EQ(logDirNames(), (std::vector<std::string>{"TavrinMFA.log", "aside"}));
}

// Every line, numbered per writer, must be in exactly one of the files afterwards.
void expectEveryLineOnce(const std::vector<std::string>& texts, const std::regex& pattern,
                         const std::map<std::string, int>& linesPerWriter) {
  std::map<std::string, std::vector<int>> seen;
  for (const auto& [writer, count] : linesPerWriter) seen[writer].assign(static_cast<size_t>(count), 0);
  for (const auto& text : texts) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      auto& counts = seen[(*it)[1].str()];
      size_t index = std::stoul((*it)[2].str());
      if (index < counts.size()) ++counts[index];
    }
  }
  for (const auto& [writer, counts] : seen) {
    int missing = 0, doubled = 0;
    for (int n : counts) {
      missing += n == 0;
      doubled += n > 1;
    }
    EXPECT_EQ(missing, 0) << writer;
    EXPECT_EQ(doubled, 0) << writer;
  }
}

// Two writers append while the tool rotates again and again; every run uses options.
void LogRotateRotation::rotateUnderTwoWriters(const RunOptions& options) {
  ASSERT_EQ(run({"--prepare"}, options).status, 0);
  const std::string path = logPath("TavrinMFA.log");
  constexpr int kLines = 20000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // One writer keeps its descriptor across every rotation; the other opens the log for each line.
  pid_t held = spawnAsAgent([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    (void)!::write(ready[1], "h", 1);
    for (int i = 0; i < kLines; ++i) {
      if (!writeAll(fd, "held " + std::to_string(i) + ";\n")) return 2;
    }
    return 0;
  });
  pid_t reopen = spawnAsAgent([&] {
    (void)!::write(ready[1], "r", 1);
    for (int i = 0; i < kLines; ++i) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 || !writeAll(fd, "reopen " + std::to_string(i) + ";\n")) return 3;
      ::close(fd);
    }
    return 0;
  });
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int rotations = 0, heldCode = -1, reopenCode = -1;
  while (rotations < 3 || !ended(held, &heldCode) || !ended(reopen, &reopenCode)) {
    RunResult r = run({"--force"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    ++rotations;
  }
  EXPECT_EQ(heldCode, 0);
  EXPECT_EQ(reopenCode, 0);
  std::vector<std::string> texts;
  for (const auto& n : logDirNames()) texts.push_back(readLog(n));
  expectEveryLineOnce(texts, std::regex("(held|reopen) (\\d+);\n"), {{"held", kLines}, {"reopen", kLines}});
  EXPECT_GE(archives().size(), 3u);
}

TEST_F(LogRotateRotation, WritersAppendingDuringRotationsLoseNoLine) { rotateUnderTwoWriters({}); }

// Without the attribute every run re-applies the model to the live log; that must never shut the agent out.
TEST_F(LogRotateRotation, WritersLoseNoLineWhenTheAttributeCannotBeSet) {
  RunResult probe = run({"--prepare"}, {.withoutAppendAttribute = true});
  if (probe.status == kCannotDropCapability) GTEST_SKIP() << "cannot drop CAP_LINUX_IMMUTABLE here";
  ASSERT_EQ(probe.status, 0) << probe.err;
  rotateUnderTwoWriters({.withoutAppendAttribute = true});
  EXPECT_FALSE(appendOnly("TavrinMFA.log"));
  EXPECT_EQ(aclText("TavrinMFA.log"), "user::rw-,user:_securityagent:-w-,group::r--,mask::rw-,other::---");
  EXPECT_EQ(statLog("TavrinMFA.log").st_mode & 07777, 0660u);
}

TEST_F(LogRotateRotation, PluginLogWriterKeepsEveryLineAcrossRotations) {
  ASSERT_EQ(run({"--prepare"}).status, 0);
  constexpr int kLines = 300;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = spawnAsAgent([&] {
    (void)!::write(ready[1], "w", 1);
    for (int i = 0; i < kLines; ++i) TavrinMFALogMessageAlways(("writer-line " + std::to_string(i) + " end").c_str());
    return 0;
  });
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int rotations = 0, code = -1;
  while (rotations < 3 || !ended(writer, &code)) {
    RunResult r = run({"--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    ++rotations;
  }
  EXPECT_EQ(code, 0);
  std::vector<std::string> texts;
  for (const auto& n : logDirNames()) texts.push_back(readLog(n));
  expectEveryLineOnce(texts, std::regex("(writer-line) (\\d+) end"), {{"writer-line", kLines}});
  expectActiveModel("TavrinMFA.log");
}

}  // namespace

// The file rule against real files, and concurrent writers.
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LogWriterFixture.h"

namespace tavrin::test {
namespace {

using LogWriterFile = LogWriterFixture;

// lstat looks at the link itself, so a symbolic link reports its own type and mode, not its
// target's. The file type bits stay in the result, and a missing path gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST_F(LogWriterFile, MissingFileIsCreatedOwnerWriteOnly) {
  ::umask(0);  // the mode must not depend on the caller's mask
  TavrinMFALogMessage("first");
  EXPECT_EQ(modeOf(logPath()), S_IFREG | 0200);
  TavrinMFALogMessage("second");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(messageOf(lines[0]), "first");
  EXPECT_EQ(messageOf(lines[1]), "second");
}

TEST_F(LogWriterFile, SafeFilesAreAppendedTo) {
  // None of these modes grants anything to others; group access, up to read and write in 0660, is
  // accepted.
  for (unsigned mode : {0200u, 0600u, 0640u, 0660u}) {
    SCOPED_TRACE(mode);
    root.writeFile(kTavrinMFALogFilePath, "old\n", mode);
    TavrinMFALogMessage("appended");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old");
    EXPECT_EQ(messageOf(lines[1]), "appended");
    EXPECT_EQ(modeOf(logPath()) & 07777, mode) << "an existing file keeps its mode";
  }
}

TEST_F(LogWriterFile, UnsafePathsGetNothing) {
  const std::string elsewhere = root.root() + "/elsewhere.log";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string watched;  // the file whose content must stay "old\n" (empty: nothing to watch)
  };
  // The inner lambda runs later, from the case table, so it copies mode instead of referring to a
  // parameter that is gone by then.
  auto file = [&](unsigned mode) { return [=, this] { root.writeFile(kTavrinMFALogFilePath, "old\n", mode); }; };
  const Case cases[] = {
      {"readable by others", file(0644), logPath()},
      {"writable by others", file(0602), logPath()},
      {"directory", [&] { ASSERT_EQ(::mkdir(logPath().c_str(), 0700), 0); }, ""},
      {"symbolic link to a safe file",
       [&] {
         // The target has mode 0600, which is accepted on a plain file, so the link is the sole
         // reason for a refusal.
         root.writeFile("/elsewhere.log", "old\n", 0600);
         ASSERT_EQ(::symlink(elsewhere.c_str(), logPath().c_str()), 0);
       },
       elsewhere},
      {"dangling symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), logPath().c_str()), 0); }, ""},
      {"second hard link",
       [&] {
         root.writeFile(kTavrinMFALogFilePath, "old\n", 0600);
         ASSERT_EQ(::link(logPath().c_str(), elsewhere.c_str()), 0);
       },
       logPath()},
      // Must not block waiting for a reader.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(logPath().c_str(), 0600), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken after the case is built and with the type bits, so replacing a directory, link or FIFO
    // with a regular file shows up as well as a chmod.
    mode_t before = modeOf(logPath());
    TavrinMFALogMessage("must not appear");
    EXPECT_EQ(modeOf(logPath()), before) << "the path is left as it was";
    if (!c.watched.empty()) {
      EXPECT_EQ(readWholeFile(c.watched), "old\n");
    }
    // For the dangling link this name must stay absent: a writer that followed the link would
    // create it, and its content would not be the old line.
    if (::access(elsewhere.c_str(), F_OK) == 0) {
      EXPECT_EQ(readWholeFile(elsewhere), "old\n") << "nothing written through a link";
    }
    // Both names must be free before the next case, since mkdir, symlink, link and mkfifo fail
    // with EEXIST. Removing a link leaves its target, hence the separate removal of elsewhere.
    std::remove(logPath().c_str());
    ::rmdir(logPath().c_str());
    std::remove(elsewhere.c_str());
  }
}

TEST_F(LogWriterFile, NextLineRetriesAfterUnsafeFileIsFixed) {
  // 0644 is refused because others may read it; the writer must neither remember that refusal nor
  // keep the line for later.
  root.writeFile(kTavrinMFALogFilePath, "", 0644);
  TavrinMFALogMessage("dropped");
  ASSERT_EQ(::chmod(logPath().c_str(), 0600), 0);
  TavrinMFALogMessage("kept");
  EXPECT_EQ(messageOf(onlyLine()), "kept");
}

TEST_F(LogWriterFile, MissingDirectoryDropsLine) {
  // rmdir needs an empty directory, which holds because nothing was logged yet. The writer must
  // not bring the directory back itself.
  ASSERT_EQ(::rmdir(root.path("/private/var/tmp").c_str()), 0);
  TavrinMFALogMessage("nowhere to go");
  EXPECT_FALSE(root.exists(kTavrinMFALogFilePath));
}

TEST_F(LogWriterFile, DescriptorTest) {
  root.writeFile(kTavrinMFALogFilePath, "", 0600);
  int fd = TavrinMFAOpenPreparedLogFile();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(TavrinMFALogFileDescriptorIsSafe(fd));
  // O_NONBLOCK (which keeps a FIFO from blocking the open) may stay: it changes nothing on a regular file.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND), O_WRONLY | O_APPEND);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

TEST_F(LogWriterFile, ConcurrentWritersKeepWholeLinesInAttemptOrder) {
  constexpr int kThreads = 6, kLines = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string m = "TavrinMFA:Worker event=step attemptId=T" + std::to_string(t) + " i=" + std::to_string(i);
        // i = 0, 5, 10, 15 and 20 carry a raw line feed. Left unescaped, it would split one
        // message over two lines and break both the count of 150 and the pattern.
        if (i % 5 == 0) m += " multi\nline";
        TavrinMFALogMessage(m.c_str());
      }
    });
  }
  // Registration shares the lock with writers; the key never occurs in the lines.
  for (int i = 0; i < 50; ++i) TavrinMFARegisterForbiddenSecretKey(i % 2 ? "unused-key" : nullptr);
  for (auto& th : threads) th.join();

  const std::regex whole(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z schema=2 level=1 severity=info privacy=public component=Worker pid=\d+ seq=(\d+) TavrinMFA:Worker event=step attemptId=T(\d+) i=(\d+)( multi\\nline)?$)");
  std::map<int, int> lastSeq;
  auto lines = logLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    // Groups 1 to 3 are the sequence number, the thread and its loop index. Indexes start at 0 and
    // numbers at 1, so i=4 must carry seq=5.
    int seq = std::stoi(m[1]), t = std::stoi(m[2]), i = std::stoi(m[3]);
    EXPECT_EQ(seq, i + 1) << l;
    EXPECT_EQ(seq, lastSeq[t] + 1) << "per-attempt order in the file: " << l;
    lastSeq[t] = seq;
  }
}

TEST_F(LogWriterFile, SharedAttemptNumbersFollowFileOrder) {
  // Numbering and appending happen under one lock, so the file lists one attempt's numbers in order.
  constexpr int kThreads = 8, kLines = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) TavrinMFALogMessage("TavrinMFA:Worker event=step attemptId=SHARED");
    });
  }
  for (auto& th : threads) th.join();
  auto lines = logLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The messages are identical, so position alone decides: index 0 must carry seq=1 and index 199
  // seq=200, whichever thread wrote them.
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(messageOf(lines[i]), "seq=" + std::to_string(i + 1) + " TavrinMFA:Worker event=step attemptId=SHARED");
}

// The process identifier is read once per process, so a forked child must not write its parent's.
TEST_F(LogWriterFile, ForkedChildWritesItsOwnPid) {
  root.writeFile(kTavrinMFALogFilePath, "", 0600);
  // Logging before the fork makes the parent read its identifier first, so the child inherits a
  // process where that has already happened. Without this line the child's own first read would
  // hide a stale value.
  TavrinMFALogMessage("parent");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the test framework's teardown or static destructors a
  // second time.
  if (child == 0) {
    TavrinMFALogMessage("child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // messageOf looks for the current process's identifier and would return nothing for the child's
  // line, so both lines are searched directly.
  EXPECT_NE(lines[0].find(" pid=" + std::to_string(::getpid()) + " parent"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" pid=" + std::to_string(child) + " child"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tavrin::test

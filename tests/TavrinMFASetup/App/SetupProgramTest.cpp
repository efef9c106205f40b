// The built program's mode decision, run with no display: the command line must work without one, and
// every other start reaches the window path (which then fails to open a display).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CLIRunner.h"
#include "InstallerContract.h"
#include "TempSystemRoot.h"

namespace {

// The status stays -1 if the pipe could not be made or a signal ended the child. Statuses 126 and
// 127 come from the child branch below when it could not redirect stderr or could not execute the
// program.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the bundle's program in `root` with DISPLAY and WAYLAND_DISPLAY removed; stderr is discarded.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& root) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("TAVRINMFASETUP_LOG_LEVEL");
    ::setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
    // execv wants mutable char pointers, hence the casts. The pointers refer to strings owned by
    // the caller's vector, which the forked child has its own copy of, and the list must end in a
    // null pointer.
    std::vector<char*> argv{const_cast<char*>(TAVRIN_SETUP_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProgramRun run;
  char buf[4096];
  pollfd fd{out[0], POLLIN, 0};
  // The parent has already closed its write end, so the read returns 0 once the child's side is
  // gone; with that end still open the loop would only stop on the timeout. The 30 seconds apply
  // to each wait for output, not to the whole run.
  while (::poll(&fd, 1, 30000) > 0) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(SetupProgram, HelpRunsWithoutADisplayAndLogsTheCommandLineStart) {
  tavrin::test::TempSystemRoot root;
  root.makeParents(InstallerContract::setupLogPath());
  ProgramRun run = runProgram({"--help"}, root.root());
  EXPECT_EQ(run.status, 0);
  // Only the start of the output is compared, so text after the help is allowed. Output shorter
  // than the help gives a shorter substring and fails the comparison.
  EXPECT_EQ(run.out.substr(0, CLIRunner::helpText.size()), CLIRunner::helpText);
  EXPECT_NE(root.readFile(InstallerContract::setupLogPath()).find("INFO] process start mode=cli argumentCount=1\n"),
            std::string::npos);
}

// A recognised flag selects the command line wherever it stands: "install --version" gives
// mode=cli with argumentCount=2, while "install" or "-x install" still means the window. The exit
// status is not checked here, just the logged decision.
TEST(SetupProgram, ModeDecision) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "process start mode=gui\n"},
      {{"install"}, "process start mode=gui\n"},
      {{"-x", "install"}, "process start mode=gui\n"},
      {{"-h"}, "process start mode=cli argumentCount=1\n"},
      {{"install", "--version"}, "process start mode=cli argumentCount=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    // A fresh root for each case keeps an earlier case's start line out of this log.
    tavrin::test::TempSystemRoot root;
    root.makeParents(InstallerContract::setupLogPath());
    runProgram(c.args, root.root());
    const std::string log = root.readFile(InstallerContract::setupLogPath());
    EXPECT_NE(log.find("INFO] " + c.line), std::string::npos) << log;
    // The second search begins one character past the first match. With no match at all, npos + 1
    // wraps to 0 and this check passes, so a missing line is reported by the check above.
    EXPECT_EQ(log.find("process start", log.find("process start") + 1), std::string::npos) << "one start line";
  }
}

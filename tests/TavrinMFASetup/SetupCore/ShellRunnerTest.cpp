/*
 * Runs real programs through ShellRunner and checks the status and the output that come back, with
 * the two streams apart or combined. The first tests mostly hand a script to /bin/sh and cover
 * large output, the cap on kept bytes, the time limit and launch errors. The later ones drive
 * SystemAdministratorCommandRunner, directly or through a pkexec placed in a temporary root, and
 * check how a status and its output become a result. Environment variables set before a run steer
 * that pkexec.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "TavrinMFASetup/SetupCore/AdministratorRunner.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "TavrinMFASetup/SetupCore/ShellRunner.h"
#include "tests/TavrinMFASetup/standins/SetupStandins.h"

using tavrin::test::SetupTool;

namespace {
ShellRunner::Result sh(const std::string& script, std::vector<std::string> extra = {}) {
  // The argument after the script becomes $0, so the extra arguments start at $1 and "$@" holds
  // exactly those.
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ShellRunner().run("/bin/sh", args);
}
}  // namespace

TEST(SetupInstallShell, ReturnsStatusAndBothStreamsSeparately) {
  struct Case { const char* script; std::int32_t status; const char* out; const char* err; };
  // A nonzero exit is an ordinary result, not an exception. A program ended by a signal reports
  // the bare signal number, so SIGTERM gives 15 and not the shell's 143. Bytes that are not valid
  // UTF-8, here \377 and a lone \303, each come back as U+FFFD.
  const Case cases[] = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"printf partial; exit 3", 3, "partial", ""},
      {"printf '\\377ok\\303'", 0, "\xEF\xBF\xBDok\xEF\xBF\xBD", ""},
      {"kill -TERM $$", 15, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(sh(c.script), (ShellRunner::Result{c.status, c.out, c.err}));
  }
}

TEST(SetupInstallShell, ArgumentsReachTheProgramVerbatim) {
  // Each entry would be changed, split or lost if the arguments were joined into one command line.
  // The empty string must arrive as an argument of its own, seen as [] in the output.
  const std::vector<std::string> tricky{"it's", "say \"hi\"", "back\\slash", "$HOME; rm -rf /", "", "line\nfeed"};
  const auto r = sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", tricky);
  EXPECT_EQ(r.standardOutput, "[it's][say \"hi\"][back\\slash][$HOME; rm -rf /][][line\nfeed]");
}

TEST(SetupInstallShell, DrainsLargeOutputOnBothStreams) {
  // Both streams get far more than a pipe holds. A runner that read standard output to its end
  // before touching standard error would wait forever, because the script would be stuck writing
  // the b's.
  const auto r = sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2500000 /dev/zero | tr '\\0' b >&2; "
                    "head -c 1000 /dev/zero | tr '\\0' c");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.standardOutput.size(), 3001000u);
  ASSERT_EQ(r.standardError.size(), 2500000u);
  // The first byte that is not an a must be the first c, at offset 3000000, so nothing was lost or
  // reordered across the pause for standard error.
  EXPECT_EQ(r.standardOutput.find_first_not_of('a'), 3000000u);
  EXPECT_EQ(r.standardError.find_first_not_of('b'), std::string::npos);
}

TEST(SetupInstallShell, OutputOverTheCapKeepsItsTailAndTheProgramRunsToItsEnd) {
  const std::size_t cap = ShellRunner::maximumKeptBytes;
  struct Case {
    const char* name;
    std::string script;
    std::size_t dropped;  // bytes of standard output before the kept tail
    std::string outTail;  // how standard output ends
  };
  // The first script writes 10000000 bytes plus the 3 of END, and all but the last cap bytes are
  // dropped. In the second, the extra 1 is the second half of the split character, which counts as
  // dropped too.
  const Case cases[] = {
      {"both streams", "head -c 10000000 /dev/zero | tr '\\0' a; printf END; head -c 6000000 /dev/zero >&2; exit 5",
       10000003 - cap, "aaaEND"},
      // An odd number of bytes puts the cut inside a two-byte character, which is dropped whole.
      {"cut inside a character", "yes '\xc3\xa9\xc3\xa9' | tr -d '\\n' | head -c 12000000; printf '!'",
       12000001 - cap + 1, "\xc3\xa9\xc3\xa9!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sh(c.script);
    const std::string marker = "[" + std::to_string(c.dropped) + " earlier bytes dropped]\n";
    EXPECT_EQ(r.standardOutput.rfind(marker, 0), 0u) << r.standardOutput.substr(0, 60);
    // The cap limits the kept bytes alone; the marker line comes on top of it.
    EXPECT_LE(r.standardOutput.size(), cap + marker.size());
    EXPECT_TRUE(r.standardOutput.ends_with(c.outTail));
    // A replacement character here would mean that the split character was repaired instead of
    // dropped.
    EXPECT_EQ(r.standardOutput.find("\xEF\xBF\xBD"), std::string::npos);
  }
  // Exit code 5 shows that the script ran on after the cap was passed. Standard error has a cap
  // and a dropped count of its own.
  const auto both = sh(cases[0].script);
  EXPECT_EQ(both.status, 5);
  EXPECT_TRUE(both.standardError.starts_with("[" + std::to_string(6000000 - cap) + " earlier bytes dropped]\n"));
}

TEST(SetupInstallShell, AProgramPastItsTimeLimitIsStoppedWithANote) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* script;
    bool combine;
  };
  // exec replaces the shell, so the program that sleeps or prints without end is the very process
  // the runner started.
  const Case cases[] = {
      {"silent", "printf started; exec sleep 1000", false},
      {"silent, combined", "printf started; exec sleep 1000", true},
      {"endless output", "printf started; exec yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args{"-c", c.script};
    const auto r = c.combine ? ShellRunner().runCombined("/bin/sh", args, milliseconds(300))
                             : ShellRunner().run("/bin/sh", args, milliseconds(300));
    EXPECT_EQ(r.status, SIGKILL);
    const std::string note = "/bin/sh did not finish within 300 milliseconds and was stopped.";
    if (c.combine) {
      // The combined output has no separate error stream, so the note follows the program's own
      // text on a new line. Otherwise it stands alone in standard error.
      EXPECT_EQ(r.standardOutput, "started\n" + note);
    } else {
      EXPECT_EQ(r.standardError, note);
      // yes can write more than the cap within the limit. The output then opens with the
      // dropped-bytes marker, whose first character is "[", instead of "started".
      EXPECT_TRUE(r.standardOutput.starts_with("started") || r.standardOutput.starts_with("[")) << c.name;
    }
    // The 200 extra bytes leave room for the marker and the note.
    EXPECT_LE(r.standardOutput.size(), ShellRunner::maximumKeptBytes + 200);
  }
}

TEST(SetupInstallShell, OutputHeldOpenByALeftoverProcessDoesNotHoldTheRun) {
  // The background sleep keeps the pipe open after the shell has exited.
  const auto r = sh("sleep 1000 & echo $!; printf done");
  // Getting here at once shows that the run ends with the shell and does not wait for end of file
  // on the pipe, which would take 1000 seconds.
  EXPECT_EQ(r.status, 0);
  // The first line is the process id of the background sleep. It is needed to kill that process,
  // which would otherwise outlive the test.
  const auto newline = r.standardOutput.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.standardOutput;
  EXPECT_EQ(r.standardOutput.substr(newline + 1), "done");
  ::kill(static_cast<pid_t>(std::stol(r.standardOutput.substr(0, newline))), SIGKILL);
}

TEST(SetupInstallShell, CombinedKeepsTheStreamsInOrder) {
  // The b goes to standard error between two writes to standard output and must keep its place,
  // while standardError stays empty.
  const auto r = ShellRunner().runCombined("/bin/sh", {"-c", "printf a; printf b >&2; printf c"});
  EXPECT_EQ(r, (ShellRunner::Result{0, "abc", ""}));
}

TEST(SetupInstallShell, AProgramThatCannotStartThrowsLaunchFailed) {
  // The three paths fail in different ways: a missing file, a bare name that is found nowhere, and
  // a file that exists but is not executable.
  for (const char* path : {"/nonexistent/tool", "relative-tool-that-is-not-here", "/etc/passwd"}) {
    SCOPED_TRACE(path);
    try {
      ShellRunner().run(path, {});
      ADD_FAILURE() << "started";
    } catch (const SetupError& e) {
      ASSERT_TRUE(std::holds_alternative<setup_error::shellLaunchFailed>(e.value()));
      EXPECT_EQ(e.description().rfind(std::string("Failed to launch ") + path + ": ", 0), 0u) << e.description();
    }
  }
}

class SetupInstallAdmin : public ::testing::Test {
 protected:
  tavrin::test::TempSystemRoot root;
  // Declared after root because its initializer uses root, and members are initialized in the
  // order of their declaration.
  std::string pkexec = tavrin::test::installSetupTool(root, SetupTool::pkexec);
};

TEST_F(SetupInstallAdmin, RunsDirectlyOrThroughPkexecAndMapsFailures) {
  const std::string record = root.path("/tmp/pkexec-args");
  root.makeParents("/tmp/pkexec-args");
  setenv("TAVRIN_STANDIN_PKEXEC_RECORD", record.c_str(), 1);
  const std::vector<std::string> ok{"/bin/sh", "-c", "printf 'it'\"'\"'s'; printf ' err' >&2", "x"};
  const std::vector<std::string> fails{"/bin/sh", "-c", "printf out; printf ' why \\n' >&2; exit 4"};

  struct Case { const char* name; bool direct; bool combine; const std::vector<std::string>* command;
                AdministratorCommandResult expected; };
  // On failure the message is the trimmed standard error, or the trimmed combined output, while
  // output itself stays untrimmed: "out why \n" next to "out why". On success errorMessage is
  // empty, even though the script wrote " err" to standard error.
  const Case cases[] = {
      {"direct", true, false, &ok, {true, "it's", 0, ""}},
      {"direct combined", true, true, &ok, {true, "it's err", 0, ""}},
      {"pkexec", false, false, &ok, {true, "it's", 0, ""}},
      {"direct failure", true, false, &fails, {false, "out", 4, "why"}},
      {"pkexec failure combined", false, true, &fails, {false, "out why \n", 4, "out why"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the direct failure would find the record left by the pkexec case before it.
    std::remove(record.c_str());
    SystemAdministratorCommandRunner runner({c.direct, pkexec, nullptr});
    const auto r = runner.run(*c.command, std::string("prompt"), c.combine);
    EXPECT_EQ(r.succeeded, c.expected.succeeded);
    EXPECT_EQ(r.output, c.expected.output);
    EXPECT_EQ(r.errorNumber, c.expected.errorNumber);
    EXPECT_EQ(r.errorMessage, c.expected.errorMessage);
    // pkexec gets the program and its arguments as they are, one by one.
    std::string expectedRecord;
    if (!c.direct)
      for (const auto& a : *c.command) expectedRecord += a + "\n";
    // A direct run must leave no record. In a pkexec run the prompt text must not show up among
    // the arguments.
    EXPECT_EQ(tavrin::test::readWholeFile(record), expectedRecord);
  }
}

TEST_F(SetupInstallAdmin, ADismissedPromptIsUserCanceled) {
  setenv("TAVRIN_STANDIN_PKEXEC_DISMISS", "1", 1);
  SystemAdministratorCommandRunner runner({false, pkexec, nullptr});
  const auto r = runner.run({"/bin/true"}, std::nullopt, false);
  EXPECT_FALSE(r.succeeded);
  // pkexec exits with 126 when its dialog is dismissed. That status gets its own number here, so a
  // caller can tell a cancel from a failed command.
  EXPECT_EQ(r.errorNumber, AdministratorCommandRunner::userCanceledNumber);

  // Run directly, a command's own status 126 is only a failure.
  SystemAdministratorCommandRunner direct({true, pkexec, nullptr});
  EXPECT_EQ(direct.run({"/bin/sh", "-c", "exit 126"}, std::nullopt, false).errorNumber, 126);
}

TEST_F(SetupInstallAdmin, AMissingPkexecIsALaunchFailure) {
  // A pkexec that cannot be started is thrown as an error, not returned as a result with succeeded
  // set to false.
  SystemAdministratorCommandRunner runner({false, root.path("/usr/bin/no-pkexec"), nullptr});
  EXPECT_THROW(runner.run({"/bin/true"}, std::nullopt, false), SetupError);
}

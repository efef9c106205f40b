// End to end through the real entry point and session: the stand-in host loads the test bundle (scripted
// coordinator) as a child process in a temporary system root.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/HostProcess.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Paths are written as an installed system names them. They are passed to root, which places the
// files under the temporary directory.
constexpr const char* kLogPath = "/private/var/tmp/TavrinMFA.log";
constexpr const char* kInstalledBundle = "/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle";

// Runs the host with a clean environment: no display, no inherited seams or log settings.
HostRun runHost(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const HostOutputWatcher& watch = {}) {
  // The qualified name reaches the runHost of the enclosing namespace. Unqualified lookup would
  // stop at this wrapper, which hides that one and does not take five arguments.
  return tavrin::test::runHost(TAVRIN_AUTHHOST_PATH, args, env, {"DISPLAY", "WAYLAND_DISPLAY"}, watch);
}

class AuthHost : public ::testing::Test {
 protected:
  void SetUp() override { root.writeFile(kLogPath, "", 0600); }

  // Fills in what a test leaves out and keeps what it passes: an option is added when it is
  // absent, and emplace does not replace an existing variable. Tests that need the exact command
  // line call runHost directly.
  HostRun host(std::vector<std::string> args, std::map<std::string, std::string> env = {},
               const HostOutputWatcher& watch = {}) {
    if (std::find(args.begin(), args.end(), "--bundle") == args.end()) {
      args.insert(args.begin(), {"--bundle", TAVRIN_TEST_BUNDLE_DIR});
    }
    // Bounds a run whose mechanism does not finish. The value is in seconds, and tests about the
    // timeout pass their own.
    if (std::find(args.begin(), args.end(), "--timeout") == args.end()) {
      args.insert(args.end(), {"--timeout", "20"});
    }
    env.emplace("TAVRIN_SYSTEM_ROOT", root.root());
    env.emplace("TAVRINMFA_LOG_LEVEL", "2");
    return runHost(args, env, watch);
  }

  // Reads the file anew at each call, so it sees what the latest run appended. The default empty
  // needle is found in every line and so returns the whole log.
  std::vector<std::string> logLines(const std::string& needle = "") const {
    std::vector<std::string> lines;
    std::istringstream in(root.readFile(kLogPath));
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != std::string::npos) lines.push_back(l);
    return lines;
  }

  // GoogleTest builds a new fixture for each test, so tests share no files, but several runs
  // inside one test share this root and its log.
  TempSystemRoot root;
};

TEST_F(AuthHost, PublishesTheScriptedResultExactlyOnce) {
  struct Case {
    const char* outcome;
    const char* published;
    // The host's exit status mirrors what was published: 0 allow, 1 deny, 2 undefined. Later tests
    // expect 3 when nothing was published.
    int exitStatus;
    // The log keeps a distinction that the published value loses: user_canceled is published as
    // deny but logged under its own name, while error is logged as undefined.
    const char* loggedOutcome;
  };
  const Case cases[] = {
      {"allow", "allow", 0, "allow"},
      {"deny", "deny", 1, "deny"},
      {"user_canceled", "deny", 1, "user_canceled"},
      {"error", "undefined", 2, "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The runs of this loop share one log. Without emptying it, the second case would find two
    // selected-result lines where one is expected.
    root.writeFile(kLogPath, "", 0600);
    HostRun run = host({"--context-username", "alice"},
                   {{"TAVRIN_TEST_SCRIPTED_OUTCOME", c.outcome}, {"TAVRIN_TEST_SCRIPTED_REASON", "scripted_case"}});
    EXPECT_EQ(run.status, c.exitStatus) << run.err;
    const auto lines = run.outLines();
    // An assertion that returns, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("result=") + c.published);
    // The first count takes a SetResult with whatever value, the second just the expected value
    // with status 0. Together they show that the single callback was the right one.
    EXPECT_EQ(run.count("callback=SetResult "), 1u) << run.out;
    EXPECT_EQ(run.count(std::string("callback=SetResult result=") + c.published + " status=0"), 1u) << run.out;
    EXPECT_EQ(run.count("callback=GetContextValue key=username status=0 present=1"), 1u) << run.out;
    EXPECT_EQ(run.count("callback=GetHintValue"), 0u) << "the context had the name";
    const std::string o = c.loggedOutcome;
    EXPECT_EQ(logLines("event=authorization_result_selected").size(), 1u);
    // This needle fits the selection line, where reason follows outcome directly. The end line
    // puts a result field between them and is matched by the next check. For user_canceled that
    // one reads "outcome=user_canceled result=user_canceled reason=scripted_case", with
    // appleResult=deny further on.
    EXPECT_EQ(logLines("outcome=" + o + " reason=scripted_case appleResult=" + c.published).size(), 1u);
    EXPECT_EQ(logLines("outcome=" + o + " result=" + o + " reason=scripted_case appleCallback=set_result appleResult=" +
                       c.published + " published=1")
                  .size(),
              1u);
  }
}

TEST_F(AuthHost, LogHoldsTheAttemptStartAndEndLinesInTheirExactFormat) {
  // The expected name makes the scripted coordinator deny on a mismatch, so status 0 also shows
  // that "alice" arrived intact.
  HostRun run = host({"--context-username", "alice"}, {{"TAVRIN_TEST_SCRIPTED_OUTCOME", "allow"},
                                                   {"TAVRIN_TEST_SCRIPTED_REASON", "verified"},
                                                   {"TAVRIN_TEST_SCRIPTED_EXPECT_USERNAME", "alice"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Holds one capture group, the sequence number, so the attempt id that follows in both patterns
  // is group 2. A new group in here would shift the indexes used below.
  const std::string prefix =
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z schema=2 level=1 severity=info privacy=public "
      "component=AuthorizationMechanism pid=\\d+ seq=(\\d+) TavrinMFA:AuthorizationMechanism ";
  const std::string uuid = "([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})";
  auto starts = logLines("event=auth_attempt_start");
  auto ends = logLines("event=auth_attempt_end");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  // The matches keep iterators into starts[0] and ends[0], so both vectors must stay unchanged
  // while s and e are read.
  std::smatch s, e;
  // regex_match has to cover the whole line, so an added, missing or reordered field fails the
  // test.
  ASSERT_TRUE(std::regex_match(starts[0], s,
                               std::regex(prefix + "event=auth_attempt_start attemptId=" + uuid +
                                          " mechanism=authorization_plugin reusedMechanism=0")))
      << starts[0];
  ASSERT_TRUE(std::regex_match(ends[0], e,
                               std::regex(prefix + "event=auth_attempt_end attemptId=" + uuid +
                                          " terminal=set_result outcome=allow result=allow reason=verified "
                                          "appleCallback=set_result appleResult=allow published=1 "
                                          "terminalOutcome=completed osStatus=0 durationMs=\\d+")))
      << ends[0];
  // The start line is the first record of the run, and the end line must therefore carry a higher
  // number.
  EXPECT_EQ(s[1], "1");
  EXPECT_EQ(s[2], e[2]) << "both lines belong to one attempt";
  EXPECT_GT(std::stoi(e[1]), 1);
  EXPECT_EQ(logLines("source=context usernamePresent=1").size(), 1u);
  EXPECT_NE(run.err.find("no display available"), std::string::npos) << "ran on a plain GLib loop";
}

TEST_F(AuthHost, UsernameComesFromTheHintWhenTheContextHasNone) {
  HostRun run = host({"--hint-username", "bob"},
                 {{"TAVRIN_TEST_SCRIPTED_OUTCOME", "allow"}, {"TAVRIN_TEST_SCRIPTED_EXPECT_USERNAME", "bob"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The context is asked first and its failure leads to the hint. The plug-in's log line below
  // must repeat the same status as contextStatus.
  EXPECT_EQ(run.count("callback=GetContextValue key=username status=-60008 present=0"), 1u) << run.out;
  EXPECT_EQ(run.count("callback=GetHintValue key=username status=0 present=1"), 1u) << run.out;
  EXPECT_EQ(logLines("contextStatus=-60008 hintCallback=1 hintAttempted=1 hintStatus=0 source=hint").size(), 1u);
}

TEST_F(AuthHost, NameArrivesWithOrWithoutItsTerminatorAndAnotherNameIsDenied) {
  struct Case {
    const char* format;
    const char* expected;
    int exitStatus;
  };
  // The first two rows differ in the value format alone and must give the same name. The third
  // expects a name one character short, which turns the scripted allow into a deny and so shows
  // that the comparison is exact.
  const Case cases[] = {
      {"c-string", "alice", 0},
      {"bytes", "alice", 0},
      {"c-string", "alic", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.expected);
    // The leading space and trailing newline must be gone by the time the coordinator compares the
    // name, since "alice" is what it expects.
    HostRun run = host({"--context-username", " alice\n", "--value-format", c.format},
                   {{"TAVRIN_TEST_SCRIPTED_OUTCOME", "allow"}, {"TAVRIN_TEST_SCRIPTED_EXPECT_USERNAME", c.expected}});
    EXPECT_EQ(run.status, c.exitStatus) << run.out << run.err;
  }
  // The log is not emptied between the cases, so this counts over all three. The mismatch of the
  // last one appears twice, in the selection line and in the attempt's end line.
  EXPECT_EQ(logLines("reason=unexpected_username").size(), 2u);
}

TEST_F(AuthHost, InvokeFromAnotherThreadPublishesOnTheMainLoop) {
  HostRun run = host({"--context-username", "alice", "--invoke-thread", "other"},
                 {{"TAVRIN_TEST_SCRIPTED_OUTCOME", "allow"}, {"TAVRIN_TEST_SCRIPTED_DELAY_MS", "50"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.count("callback=SetResult result=allow status=0"), 1u);
}

TEST_F(AuthHost, DeactivateOrDestroyMidAttemptPublishesNothing) {
  struct Case {
    const char* option;
    const char* endFields;
    // A deactivate is answered with one DidDeactivate callback, a destroy with none.
    size_t didDeactivate;
  };
  // The expected fields stop before durationMs, which differs from run to run, and are searched
  // for as part of the line.
  const Case cases[] = {
      {"--deactivate-after",
       "terminal=deactivate outcome=deactivated result=deactivated reason=authorization_host_deactivate "
       "appleCallback=did_deactivate appleResult=- published=0 terminalOutcome=completed osStatus=0",
       1},
      {"--destroy-after",
       "terminal=destroy outcome=destroyed result=destroyed reason=authorization_host_destroy appleCallback=none "
       "appleResult=- published=0 terminalOutcome=completed osStatus=0",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    root.writeFile(kLogPath, "", 0600);
    // The scripted answer is due after 60 seconds and the option fires after 100 ms, so the
    // attempt is still open when it is ended.
    HostRun run = host({"--context-username", "alice", c.option, "100"},
                   {{"TAVRIN_TEST_SCRIPTED_OUTCOME", "allow"}, {"TAVRIN_TEST_SCRIPTED_DELAY_MS", "60000"}});
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(run.outLines().back(), "result=none");
    EXPECT_EQ(run.count("callback=SetResult"), 0u);
    EXPECT_EQ(run.count("callback=DidDeactivate status=0"), c.didDeactivate);
    auto ends = logLines("event=auth_attempt_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].find(c.endFields), std::string::npos) << ends[0];
  }
}

// Delays that count from SIGUSR2 do not start at the invoke: without the signal nothing is deactivated.
TEST_F(AuthHost, DelaysFromTheSignalWaitForIt) {
  // A delay of 0 would fire at once if it counted from the invoke. No signal is sent here, so the
  // half-second timeout has to end the run.
  HostRun run = host({"--context-username", "alice", "--delays-from-sigusr2", "--deactivate-after", "0", "--timeout", "0.5"},
                     {{"TAVRIN_TEST_SCRIPTED_DELAY_MS", "60000"}});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.count("callback=DidDeactivate"), 0u);
  EXPECT_NE(run.err.find("timed out after 0.5 seconds"), std::string::npos) << run.err;
}

TEST_F(AuthHost, DeactivateAfterThePublishedResultKeepsIt) {
  // The scripted deny has no delay and is published well before the 200 ms are over. The host
  // stays up for the deactivate, which must neither change the exit status nor log a second end
  // line.
  HostRun run = host({"--context-username", "alice", "--deactivate-after", "200"},
                 {{"TAVRIN_TEST_SCRIPTED_OUTCOME", "deny"}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.count("callback=DidDeactivate status=0"), 1u);
  EXPECT_EQ(logLines("event=auth_attempt_end").size(), 1u);
}

// The end of a run races with checks still queued on the main loop (an invoke returning on its own thread
// while the deactivate fires) and with sources that already removed themselves (a signal, the timeout):
// none of it may reach GLib as a released loop or an unknown source.
TEST_F(AuthHost, EndingRacesLeaveGLibQuiet) {
  // Which thread gets ahead varies, so the run is repeated to meet different orders.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    HostRun run = host({"--context-username", "a", "--invoke-thread", "other", "--deactivate-after", "0"});
    // Either side may win: status 1 when the deny is published first, 3 when the deactivate comes
    // before it.
    EXPECT_TRUE(run.status == 1 || run.status == 3) << run.out << run.err;
    // GLib marks failed precondition checks with this word on standard error.
    EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
  }
  bool sent = false;
  HostRun run = host({"--context-username", "a"}, {{"TAVRIN_TEST_SCRIPTED_DELAY_MS", "60000"}},
                     [&](pid_t pid, const std::string& out) {
                       // The request for the user name shows that the attempt has begun, and the
                       // 60 second delay keeps it open. The flag stops later output from sending a
                       // second signal, while a failed kill leaves it false for another try.
                       if (!sent && out.find("callback=GetContextValue") != std::string::npos) {
                         sent = ::kill(pid, SIGINT) == 0;
                       }
                     });
  ASSERT_TRUE(sent) << run.out << run.err;
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.outLines().back(), "result=none");
  EXPECT_NE(run.err.find("interrupted; ending the mechanism"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("CRITICAL"), std::string::npos) << run.err;
}

TEST_F(AuthHost, TimeoutEndsTheRunWithNothingPublished) {
  HostRun run = host({"--context-username", "alice", "--timeout", "0.3"}, {{"TAVRIN_TEST_SCRIPTED_DELAY_MS", "60000"}});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.outLines().back(), "result=none");
  EXPECT_NE(run.err.find("timed out after 0.3 seconds"), std::string::npos) << run.err;
  EXPECT_EQ(logLines("terminal=destroy").size(), 1u) << "the host destroys the mechanism on its way out";
}

TEST_F(AuthHost, DefaultBundleIsTheInstalledOneUnderTheSystemRoot) {
  HostRun missing = host({"--bundle", root.path(kInstalledBundle) + "-absent"});
  EXPECT_EQ(missing.status, 65);

  // Calls runHost directly because host() would add a --bundle option and hide the default.
  HostRun none = runHost({}, {{"TAVRIN_SYSTEM_ROOT", root.root()}});
  EXPECT_EQ(none.status, 65);
  EXPECT_NE(none.err.find("bundle not found: " + root.path(kInstalledBundle)), std::string::npos) << none.err;

  // A recursive copy creates the target directory but not its missing parents.
  root.makeParents(kInstalledBundle);
  fs::copy(TAVRIN_TEST_BUNDLE_DIR, root.path(kInstalledBundle), fs::copy_options::recursive);
  HostRun run = runHost({"--context-username", "alice"},
                    {{"TAVRIN_SYSTEM_ROOT", root.root()}, {"TAVRIN_TEST_SCRIPTED_OUTCOME", "allow"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(AuthHost, ItsOwnErrorsGetOneLineAndAStatusFrom64) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // The statuses tell the stages apart: 64 for the command line, 65 for a bundle that is not
  // there, 66 for one without the entry point, 68 for a mechanism that the loaded bundle refuses.
  const Case cases[] = {
      {{"--frobnicate"}, 64, "unknown option: --frobnicate"},
      {{"--context-username", "alice", "--mechanism"}, 64, "missing value for --mechanism"},
      {{"--invoke-thread", "both"}, 64, "--invoke-thread must be main or other"},
      {{"--deactivate-after", "-5"}, 64, "--deactivate-after needs milliseconds"},
      {{"--timeout", "0"}, 64, "--timeout needs a positive number"},
      {{"--bundle", "/nonexistent/TavrinMFA.bundle"}, 65, "bundle not found: /nonexistent/TavrinMFA.bundle"},
      {{"--bundle", TAVRIN_NOENTRY_BUNDLE_DIR}, 66, "does not export AuthorizationPluginCreate"},
      {{"--bundle", TAVRIN_TEST_BUNDLE_DIR, "--mechanism", "TavrinMFA:Authenticate"}, 68,
       "failed with status -60003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The arguments must reach the host unchanged. With host(), the appended --timeout would
    // become the value of the trailing --mechanism in the second row, and the expected error would
    // not occur.
    HostRun run = runHost(c.args, {{"TAVRIN_SYSTEM_ROOT", root.root()}});
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> errors;
    std::istringstream in(run.err);
    // The notice about the missing display is no error of the host, and counting it would break
    // the one-line check.
    for (std::string l; std::getline(in, l);)
      if (l.find("no display available") == std::string::npos) errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(errors[0].rfind("tavrin-authhost: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    // No callback line means that the host gave up before the mechanism called back into it.
    EXPECT_EQ(run.out.find("callback="), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::test

// Black-box runs of the command line against a temporary system root with the stand-in system tools.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "TavrinMFASetup/SetupCore/BootstrapPayload.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "tavrin/platform/Plist.h"
#include "tests/TavrinMFASetup/standins/SetupStandins.h"
#include "tests/support/TempSystemRoot.h"

namespace fs = std::filesystem;
using tavrin::platform::PlistValue;

namespace {

// Result of one driver run. The two streams are kept apart because the tests check which of them a
// message goes to.
struct ProgramRun {
  // Exit code of the driver, or 128 plus the signal number if a signal ended it. It stays -1 if
  // the pipes could not be made. Code 120 means the child could not switch user, and 127 that the
  // driver could not be executed.
  int status = -1;
  std::string out, err;
};

// Runs the driver with this process's environment minus every TAVRIN*/TAVRINMFASETUP* variable, plus `env`.
ProgramRun runDriver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& input = "", std::optional<uid_t> asUser = std::nullopt) {
  // One pipe per standard stream, with index 0 as the read end and index 1 as the write end.
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must drop its copies of the pipe ends. If it kept in[1] open, the driver would
    // wait for more input, since its own process would still hold a write end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // Names are collected first and removed afterwards, because unsetenv changes the environ array
    // that the loop is walking.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.starts_with("TAVRIN")) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    // Set after the cleanup, since the variables of the fixture start with the same prefix and
    // would be removed as well.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. A failure ends the child at once, so a test meant for a plain user cannot go on as
    // root.
    if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(*asUser) != 0)) ::_exit(120);
    // The array borrows the character data of args, which lives until execv replaces the process.
    // execv takes non-const pointers, hence the casts, and needs the null entry at the end.
    std::vector<char*> argv{const_cast<char*>(TAVRIN_SETUP_CLI_DRIVER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // All input goes in before any output is read, so it has to stay small enough for the pipe. The
  // negation uses the result, because a cast to void alone does not silence the unused-result
  // warning in GCC.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  ProgramRun run;
  // Both outputs are watched together. Reading one to its end first could stall both sides once
  // the driver fills the other pipe.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // Thirty seconds without activity on either pipe, or a poll error, ends the reading.
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is handled like readable data, because bytes written before the driver closed
      // its end may still be in the pipe. The read below tells the two apart.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the finished stream drops out while
        // the other one is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A run ended by signal 9 gives 137, which cannot be mistaken for the 0 or 1 the tests expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A path as seen on the Mac. The tests map it into the temporary root before they touch the real
// file system.
const char* kAppContents = "/Applications/TavrinMFA-Setup.app/Contents";

// Builds a small Mac file tree for each test: the app bundle with its resources, the system tools,
// a token file and a world-writable /private/tmp. A run is steered through env, so a test changes
// an entry there before it calls runDriver. The runs depend on root rights, as the log name and
// the payload owner are checked against uid 0.
class SetupCliProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root.root().c_str(), 0755);
    // Creates the directories above the named path. Together with the two chmod calls this lets
    // the run as another user enter the root and write its own log to /private/tmp.
    root.makeParents("/private/tmp/x");
    ::chmod(root.path("/private/tmp").c_str(), 01777);
    const std::string contents = kAppContents;
    root.writePlist(contents + "/Info.plist", PlistValue(PlistValue::Dict{{"CFBundleShortVersionString", "3.1.4"}}));
    // The two plugin versions differ on purpose: "2.0 (2)" shows up in the --version text, while
    // "2.0.0" is what the application check records as appVersion.
    root.writeFile(contents + "/Resources/EmbeddedPluginManifest.json",
                   R"j({"pluginVersion":"2.0.0","pluginDisplayVersion":"2.0 (2)","installerContractVersion":1,)j"
                   R"("bundleName":"TavrinMFA.bundle","bundleIdentifier":"com.tavrin.macos.mfa.plugin",)"
                   R"("mechanismName":"TavrinMFA:authenticate","preferencesDomain":"com.tavrin.macos.mfa"})");
    root.writeFile(contents + "/Resources/TavrinMFA.pkg", "package");
    fs::copy_file(TAVRIN_SETUP_SOURCE_RESOURCES "/Localization-en.json",
                  root.path(contents + "/Resources/Localization-en.json"));
    tavrin::test::installSetupTool(root, tavrin::test::SetupTool::installer);
    tavrin::test::installSetupTool(root, tavrin::test::SetupTool::security);
    // The blanks and line breaks around the token let the install test show that it reaches the
    // payload as "tok-123".
    root.writeFile("/etc/token", "\n  tok-123  \n", 0600);
    // Holds the root that replaces "/", the resource directory, the result the application check
    // should give and the files where the installer and the check leave their records.
    env = {{"TAVRIN_SYSTEM_ROOT", root.root()},
           {"TAVRIN_TEST_SETUP_RESOURCES", root.path(contents + "/Resources")},
           {"TAVRIN_STANDIN_INSTALLER_RECORD", root.path("/installer-record.json")},
           {"TAVRIN_TEST_CLI_CHECK", "ok"},
           {"TAVRIN_TEST_CLI_CHECK_RECORD", root.path("/check-record.txt")}};
  }

  // Uses all three ways to give a value: the URL directly and with outer spaces, the token from a
  // file, the key from standard input. A run with these arguments therefore needs secretInput as
  // its input.
  std::vector<std::string> validArgs() const {
    return {"--api-url", " https://api.tavrin.example/ ", "--system-token", "@" + root.path("/etc/token"),
            "--secret-key", "-"};
  }
  // Extra options go after the valid ones, so they are parsed last.
  std::vector<std::string> with(std::vector<std::string> extra) const {
    auto args = validArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The log name carries the uid of the user who ran the driver, so a run as another user has its
  // own file.
  std::string setupLog(const std::string& uid = "0") const {
    return root.readFile("/private/tmp/tavrinmfa-setup-" + uid + ".log");
  }
  bool installerRan() const { return root.exists("/installer-record.json"); }
  // Lists payload files still in /private/tmp. They hold the credentials, so the list must be
  // empty after a run, whether it succeeded or failed.
  std::vector<std::string> leftoverPayloads() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.path("/private/tmp")))
      if (e.path().filename().string().starts_with("tavrinmfa-bootstrap-")) names.push_back(e.path().string());
    return names;
  }
  // The one payload the installer saw.
  BootstrapPayload seenPayload() const {
    // Some tests run the installer several times and still expect a single payload here, so the
    // record must describe the latest run alone.
    auto record = nlohmann::json::parse(root.readFile("/installer-record.json"));
    EXPECT_EQ(record["payloads"].size(), 1u);
    // at() throws on an empty array, so a missing payload ends the test with an error instead of
    // an invalid access.
    const auto& seen = record["payloads"].at(0);
    // The octal 0600 is 384 in the JSON record. The file must be readable by its owner alone, and
    // the next check makes that owner root.
    EXPECT_EQ(seen["mode"].get<unsigned>(), 0600u);
    EXPECT_EQ(seen["uid"].get<unsigned>(), 0u);
    const std::string contents = seen["contents"].get<std::string>();
    return BootstrapPayload::decodePropertyList(contents);
  }

  tavrin::test::TempSystemRoot root;
  std::map<std::string, std::string> env;
  // Trimmed to "key-456" by the standard input source, the value that the tests then look for in
  // payload and logs.
  const std::string secretInput = "  key-456 \n";
};

// Help wins when both help and version are asked for, and -q does not silence the version line.
TEST_F(SetupCliProgram, HelpAndVersionExitZeroWithoutInstalling) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, CLIRunner::helpText + "\n"},
      {{"-h", "--version", "--fail-mode", "deny"}, CLIRunner::helpText + "\n"},
      {{"--version"}, "Tavrin MFA Setup 3.1.4 (Connector 2.0 (2))\n"},
      {{"--version", "-q"}, "Tavrin MFA Setup 3.1.4 (Connector 2.0 (2))\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = runDriver(c.args, env);
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // Without the manifest the connector version cannot be read, and the text says "unknown" instead
  // of failing.
  fs::remove(root.path(std::string(kAppContents) + "/Resources/EmbeddedPluginManifest.json"));
  EXPECT_EQ(runDriver({"--version"}, env).out, "Tavrin MFA Setup 3.1.4 (Connector unknown)\n");
  EXPECT_FALSE(installerRan());
}

TEST_F(SetupCliProgram, NonRootStopsAtOnceWithOnlyTheFailureLine) {
  // Picks the user for the run and also names the log file that is read further down.
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  // Options are parsed first, so a value source the user cannot read would fail before the root check.
  const ProgramRun run = runDriver({"--api-url", "https://api.tavrin.example/", "--system-token", "tok",
                                    "--secret-key", "-", "--log-level", "trace"},
                                   env, secretInput, nobody);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, CLIError::requiresRoot().description() + "\n");
  const std::string log = setupLog(std::to_string(nobody));
  // Exactly one line, even with trace logging asked for: the root check comes before the other log
  // entries.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("[TavrinMFASetup ERROR] CLI failed: " + CLIError::requiresRoot().description() + "\n"),
            std::string::npos);
  EXPECT_FALSE(installerRan());
}

TEST_F(SetupCliProgram, FailuresBeforeTheInstallWriteNothing) {
  // The length is given because a plain literal would end at the NUL. It counts three letters, the
  // NUL, two letters and the line break, which makes 7.
  root.writeFile("/etc/nul-token", std::string("tok\0en\n", 7), 0600);
  // errStart is compared as a prefix of standard error. An empty logLine skips just the extra log
  // check, and checkRuns tells whether the run got as far as the application check.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string check;
    std::string errStart;
    std::string logLine;
    bool checkRuns;
  };
  const Case cases[] = {
      {"usage", {"--help", "--bogus"}, "ok", "Invalid usage: unknown argument: --bogus\n\n", "", false},
      {"missing", {"--api-url", "https://api.tavrin.example/"}, "ok", "Missing required argument: --system-token",
       "", false},
      {"validation", {"--api-url", "http://api.tavrin.example/", "--system-token", "same", "--secret-key", " same"},
       "ok", "Validation failed:\n  - ", "[TavrinMFASetup WARN] CLI validation failed errorCount=2\n", false},
      {"check", validArgs(), "invalidSecretKey", "Tavrin application check failed: The Secret Key is invalid.\n",
       // The setup log's support replacement rewrites the key's name inside the case name.
       "CLI application check failed reason=invalid<credential-secret-key>\n", true},
      // The value after "=" is a secret typed in the wrong form: it is named nowhere.
      {"secret after =", {"--api-url", "https://api.tavrin.example/", "--secret-key=KEY-789"}, "ok",
       "Invalid usage: unknown argument: --secret-key=\n\nRun with --help for usage.\n", "", false},
      {"NUL in the token", {"--api-url", "https://api.tavrin.example/", "--system-token",
                            "@" + root.path("/etc/nul-token"), "--secret-key", "-"},
       "ok", "Validation failed:\n  - Enter the System Token without control characters such as tabs or line breaks.\n",
       "[TavrinMFASetup WARN] CLI validation failed errorCount=1\n", false},
      {"endless value source", {"--api-url", "https://api.tavrin.example/", "--system-token", "@/dev/zero"}, "ok",
       "File '/dev/zero' is larger than 1 MiB.\n", "", false},
  };
  for (const auto& c : cases) {
    // Both files would otherwise survive from the case before, and an old check record would make
    // a run that stopped early look as if it had reached the check.
    fs::remove(root.path("/private/tmp/tavrinmfa-setup-0.log"));
    fs::remove(root.path("/check-record.txt"));
    env["TAVRIN_TEST_CLI_CHECK"] = c.check;
    const ProgramRun run = runDriver(c.args, env, secretInput);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_TRUE(run.err.starts_with(c.errStart)) << c.name << ": " << run.err;
    const std::string log = setupLog();
    // The failure is logged for all cases, including usage errors found before any option takes
    // effect.
    EXPECT_NE(log.find("CLI failed: "), std::string::npos) << c.name;
    if (!c.logLine.empty()) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_EQ(root.exists("/check-record.txt"), c.checkRuns) << c.name;
    // Just one case contains this text. It must reach neither the terminal nor the log, even
    // though the argument holding it is reported as unknown.
    EXPECT_EQ(run.err.find("KEY-789"), std::string::npos) << c.name;
    EXPECT_EQ(log.find("KEY-789"), std::string::npos) << c.name;
    EXPECT_FALSE(installerRan()) << c.name;
    EXPECT_TRUE(leftoverPayloads().empty()) << c.name;
  }
}

TEST_F(SetupCliProgram, InvalidBytesInArgumentsReachThePayloadAsReplacementCharacters) {
  // The literal is split before "a.log" because "a" is a hex digit and would be taken into the
  // escape.
  const ProgramRun run = runDriver(with({"--log", "/var/log/\xff\xfe" "a.log"}), env, secretInput);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(seenPayload().installerLogPath, "/var/log/\xef\xbf\xbd\xef\xbf\xbd" "a.log");
  // Replaces the token file that validArgs points to. The lone lead byte C3 is followed by the
  // line break, so it never completes a character and becomes one replacement.
  root.writeFile("/etc/token", "tok\xc3\n", 0600);
  ASSERT_EQ(runDriver(validArgs(), env, secretInput).status, 0);
  EXPECT_EQ(seenPayload().systemToken, "tok\xef\xbf\xbd");
}

TEST_F(SetupCliProgram, InstallHandsOverTrimmedSettingsAndRemovesThePayload) {
  // The options all differ from the defaults, so a setting that is lost on the way to the payload
  // shows up in the checks below.
  const ProgramRun run = runDriver(
      with({"--log-level", "debug", "--enable-sensitive-data-logging", "--request-timeout", "1500", "--fail-mode",
            "deny", "--offline-auth", "0"}),
      env, secretInput);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Running installer package TavrinMFA.pkg\nInstaller completed successfully.\n"
            "Installation finished successfully.\n");
  // Sensitive logging was asked for at level debug, which is not enough: the option is turned off
  // with this notice. It takes trace to keep it.
  EXPECT_EQ(run.err, std::string(CLIRunner::sensitiveDataLoggingDowngradedNotice) + "\n");

  const auto record = nlohmann::json::parse(root.readFile("/installer-record.json"));
  // The package path lies in the temporary root, but the target stays "/" as it would on a Mac.
  EXPECT_EQ(record["arguments"],
            nlohmann::json({"-pkg", root.path(std::string(kAppContents) + "/Resources/TavrinMFA.pkg"), "-target",
                            "/"}));
  const BootstrapPayload payload = seenPayload();
  EXPECT_EQ(payload.installerContractVersion, 1);
  // The URL was given with outer spaces, which are gone by the time the payload is written.
  EXPECT_EQ(payload.apiBaseURL, "https://api.tavrin.example/");
  EXPECT_EQ(payload.systemToken, "tok-123");
  EXPECT_EQ(payload.secretKey, "key-456");
  EXPECT_EQ(payload.failMode, "deny");
  EXPECT_FALSE(payload.offlineAuth);
  EXPECT_FALSE(payload.cleanReinstall);
  EXPECT_TRUE(std::regex_match(payload.createdAtISO8601, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // No --log option was given, so this stays empty. The setup log path beside it is the plain Mac
  // path without the temporary root in front.
  EXPECT_EQ(payload.installerLogPath, std::nullopt);
  EXPECT_EQ(payload.setupLogPath, "/private/tmp/tavrinmfa-setup-0.log");
  EXPECT_EQ(payload.requestTimeoutMs, 1500);
  EXPECT_EQ(payload.logLevel, 2);
  EXPECT_EQ(payload.debugTavrinRequests, false);
  EXPECT_EQ(payload.enableSensitiveDataLogging, false);
  EXPECT_EQ(payload.preserveExisting, false);
  EXPECT_TRUE(leftoverPayloads().empty());

  // The request timeout of 1500 milliseconds reaches the check as 1.5 seconds. Unlike the payload,
  // the check still gets the URL with its spaces.
  EXPECT_EQ(root.readFile("/check-record.txt"),
            "timeout=1.5\nappVersion=2.0.0\napiBaseURL= https://api.tavrin.example/ \nsilentMode=True\n");
  const std::string log = setupLog();
  // This line shows the options as parsed: sensitive logging is still true, and cleanReinstall is
  // nil because no flag was given. The preflight line checked next has the decided value, false.
  EXPECT_NE(log.find("CLI options parsed failMode=deny offlineAuth=false cleanReinstall=nil "
                     "requestTimeoutMs=Optional(1500) logLevel=2 debugTavrinRequests=false "
                     "enableSensitiveDataLogging=true customInstallerLog=false\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CLI preflight complete recommendedAction=continueInstall cleanReinstall=false\n"),
            std::string::npos);
  EXPECT_EQ(log.find("tok-123"), std::string::npos);
  EXPECT_EQ(log.find("key-456"), std::string::npos);
}

TEST_F(SetupCliProgram, CleanReinstallFollowsThePreflightUnlessAFlagDecides) {
  // extra holds the flag that may overrule the preflight, and expected is the cleanReinstall value
  // in the payload.
  struct Case {
    const char* name;
    bool bundleInstalled;
    std::vector<std::string> extra;
    bool expected;
  };
  const Case cases[] = {
      {"fresh", false, {}, false},
      {"bundle left", true, {}, true},
      {"bundle left, kept", true, {"--no-clean-reinstall"}, false},
      {"fresh, forced", false, {"--clean-reinstall"}, true},
  };
  for (const auto& c : cases) {
    // Clears what an earlier case put there, so "fresh, forced" starts without a bundle. An empty
    // Info.plist inside the bundle is enough for the preflight to ask for a clean reinstall.
    fs::remove_all(root.path(InstallerContract::currentBundlePath));
    if (c.bundleInstalled) root.writeFile(std::string(InstallerContract::currentBundlePath) + "/Contents/Info.plist", "");
    const ProgramRun run = runDriver(with(c.extra), env, secretInput);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(seenPayload().cleanReinstall, c.expected) << c.name;
  }
}

TEST_F(SetupCliProgram, QuietKeepsNoticesAndProfileWarningsOnStandardError) {
  // The profile sets three keys, but the note names just enabled and failMode. The managed
  // systemToken is covered by the separate connection warning after it.
  root.writePlist(InstallerContract::managedPreferencesPath,
                  PlistValue(PlistValue::Dict{{"systemToken", "managed"}, {"failMode", "deny"}, {"enabled", true}}));
  const ProgramRun run =
      runDriver(with({"-q", "--enable-sensitive-data-logging", "--log", " /var/log/x.log"}), env, secretInput);
  ASSERT_EQ(run.status, 0) << run.err;
  // Quiet empties standard output while the warnings still go to standard error, in a fixed order:
  // the downgrade notice, the profile note, then the connection warning.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, std::string(CLIRunner::sensitiveDataLoggingDowngradedNotice) +
                         "\nNote: a configuration profile on this Mac sets enabled, failMode; Tavrin MFA uses those "
                         "values instead of the options given here.\n" +
                         CLIRunner::configurationProfileConnectionWarning + "\n");
  // The leading space is part of the path and is kept, unlike the outer spaces of the URL.
  EXPECT_EQ(seenPayload().installerLogPath, " /var/log/x.log");
}

TEST_F(SetupCliProgram, InstallerFailureIsReportedAndThePayloadRemoved) {
  env["TAVRIN_STANDIN_INSTALLER_EXIT"] = "1";
  const ProgramRun run = runDriver(validArgs(), env, secretInput);
  EXPECT_EQ(run.status, 1);
  // The start line is printed before the installer runs. The two success lines must be absent
  // after a failure.
  EXPECT_EQ(run.out, "Running installer package TavrinMFA.pkg\n");
  EXPECT_TRUE(run.err.starts_with("Installer failed with exit code 1:\n\n")) << run.err;
  EXPECT_NE(run.err.find("installer: The install failed."), std::string::npos) << run.err;
  EXPECT_TRUE(leftoverPayloads().empty());
  // The setup log stops once the installer has run.
  EXPECT_EQ(setupLog().find("CLI failed"), std::string::npos);
}


TEST_F(SetupCliProgram, InstallerFailuresPrintTheWholeOutputAndTheToolsMacOSPath) {
  // A NUL in the tool's output does not end the printed error.
  root.writeFile("/installer-output", std::string("before\0after\n", 13));
  // The installer prints this file between its own lines. The 13 bytes are "before", a NUL,
  // "after" and a line break, and the expected text below is built with the same explicit length.
  env["TAVRIN_STANDIN_INSTALLER_OUTPUT_FILE"] = root.path("/installer-output");
  env["TAVRIN_STANDIN_INSTALLER_EXIT"] = "1";
  const ProgramRun failed = runDriver(validArgs(), env, secretInput);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Installer failed with exit code 1:\n\ninstaller: Package name is TavrinMFA\n"
                        "installer: Installing at base path /\n" + std::string("before\0after\n", 13) +
                        "installer: The install failed.\n\n");

  // With the tool gone the launch itself fails. The message must name the Mac path, not its place
  // in the temporary root, and the payload has to be removed on this path too.
  fs::remove(root.path("/usr/sbin/installer"));
  const ProgramRun missing = runDriver(validArgs(), env, secretInput);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Failed to launch /usr/sbin/installer: No such file or directory\n");
  EXPECT_TRUE(leftoverPayloads().empty());
}

TEST_F(SetupCliProgram, QuietSwitchesTheDiagnosticsOffForTheRun) {
  // Turns on diagnostics on standard error through the environment. The variable stays set for the
  // second run, where --quiet has to win over it.
  env["TAVRINMFASETUP_LOG_LEVEL"] = "2";
  const ProgramRun loud = runDriver(with({"--log", "/var/log/i.log"}), env, secretInput);
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.err.find("[TavrinMFASetup INFO] CLI install: start\n"), std::string::npos) << loud.err;
  // The diagnostic line repeats the URL and the log path as given, spaces included. The two checks
  // after it make sure the credentials are left out.
  EXPECT_NE(loud.err.find("[TavrinMFASetup DEBUG] options apiURL= https://api.tavrin.example/  failMode=bypass "
                          "offlineAuth=true cleanReinstall=nil requestTimeoutMs=nil logLevel=1 "
                          "debugTavrinRequests=false enableSensitiveDataLogging=false "
                          "installerLogPath=Optional(\"/var/log/i.log\")\n"),
            std::string::npos)
      << loud.err;
  EXPECT_EQ(loud.err.find("tok-123"), std::string::npos);
  EXPECT_EQ(loud.err.find("key-456"), std::string::npos);

  const ProgramRun quiet = runDriver(with({"--quiet"}), env, secretInput);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // Without --quiet the same environment would put the diagnostics here, so an empty stream shows
  // that the flag turned them off.
  EXPECT_EQ(quiet.err, "");
}


TEST_F(SetupCliProgram, LoggingOptionsReachThePayloadAndTheCheckTimeout) {
  // note tells whether the downgrade notice is expected, and timeoutMs stays empty when the option
  // is not given. checkTimeout is in seconds as text: 300000 milliseconds become "300", and with
  // no option the check uses 20.
  struct Case {
    std::vector<std::string> extra;
    std::int64_t level;
    bool sensitive;
    bool note;
    std::optional<std::int64_t> timeoutMs;
    std::string checkTimeout;
  };
  const Case cases[] = {
      {{}, 1, false, false, std::nullopt, "20"},
      {{"--log-level", "trace", "--enable-sensitive-data-logging"}, 3, true, false, std::nullopt, "20"},
      {{"--log-level", "trace"}, 3, false, false, std::nullopt, "20"},
      {{"--enable-sensitive-data-logging", "--request-timeout", "300000"}, 1, false, true, 300000, "300"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = runDriver(with(c.extra), env, secretInput);
    ASSERT_EQ(run.status, 0) << run.err;
    // The notice appears when sensitive logging is asked for below trace. With trace, or without
    // the flag, it must be absent.
    EXPECT_EQ(run.err.find("sensitive data logging was set to false") != std::string::npos, c.note) << run.err;
    const BootstrapPayload payload = seenPayload();
    EXPECT_EQ(payload.logLevel, c.level);
    EXPECT_EQ(payload.enableSensitiveDataLogging, c.sensitive);
    EXPECT_EQ(payload.requestTimeoutMs, c.timeoutMs);
    // The line break closes the match, so "20" cannot be found inside a longer number such as
    // "200".
    EXPECT_NE(root.readFile("/check-record.txt").find("timeout=" + c.checkTimeout + "\n"), std::string::npos);
  }
}

}  // namespace

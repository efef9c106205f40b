// Mode decision, option parsing, secret value sources, help and version texts of the command line.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "tests/support/TempSystemRoot.h"

namespace {

using Args = std::vector<std::string>;

// Rebuilds the full text of a usage error around its variable middle part, so the tables below
// hold just that part. The blank line and the help hint take part in the comparison too.
std::string usageText(const std::string& message) {
  return "Invalid usage: " + message + "\n\nRun with --help for usage.";
}

// Throws away what parse returns and gives the error text, or "" when it succeeded.
std::string parseError(const Args& args) {
  // Just CLIError is caught. Another exception type leaves the helper and fails the calling test,
  // so a wrong kind of error cannot pass as a message.
  try {
    CLIRunner::parse(args);
  } catch (const CLIError& e) {
    return e.description();
  }
  // The empty result cannot equal a text from usageText, so arguments that are wrongly accepted
  // show up as a mismatch in the caller.
  return "";
}

// Makes standard input of this test process read the given bytes (each test runs in its own process).
void feedStdin(const std::string& bytes) {
  int fds[2];
  // The ASSERT macros need a function that returns void. A failure here is recorded and leaves
  // this helper, not the test that called it.
  ASSERT_EQ(::pipe(fds), 0);
  // Nothing reads the pipe yet, so the bytes must fit in its buffer or this write would block.
  // Larger input needs a writer thread, as in the test for stdin over the limit.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // From here descriptor 0 is the read end. The write end is already closed, so a reader gets the
  // bytes and then end of file instead of waiting for more.
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
}

// Any argument may trigger the command line mode, not just the first: {"-x", "-h"} does. A leading
// "--" is enough even when the option is unknown, while single-dash words count just as exact
// matches, so "-help" does not pass for "-h".
TEST(SetupCliMode, ShouldRunOnDoubleDashOrShortTrigger) {
  struct Case {
    Args args;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{"-x"}, false},
      {{"install"}, false},
      {{"-help"}, false},
      {{"-"}, false},
      {{"-q"}, true},
      {{"-h"}, true},
      {{"install", "--bogus"}, true},
      {{"--"}, true},
      {{"-x", "-h"}, true},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep argument borders visible in a failure message, which matters for values
    // such as "-" and "--".
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(CLIRunner::shouldRun(c.args), c.expected) << joined;
  }
}

TEST(SetupCliParse, DefaultsWithNoArguments) {
  const CLIOptions options = CLIRunner::parse({});
  // Shows that parse adds nothing to a default-built object. It would still hold if a default
  // itself changed, so the lines after it pin the values.
  EXPECT_EQ(options, CLIOptions{});
  EXPECT_EQ(options.failMode, FailMode::bypass);
  EXPECT_TRUE(options.offlineAuth);
  // Empty means that neither reinstall flag was given, which must stay distinct from an explicit
  // false.
  EXPECT_FALSE(options.cleanReinstall.has_value());
  EXPECT_FALSE(options.requestTimeoutMs.has_value());
  EXPECT_EQ(options.logLevel, ConnectorLogLevel::normal);
}

// Whole option objects are compared, so a flag that also changes a field it should leave alone
// fails its case.
TEST(SetupCliParse, FlagsSetTheirFields) {
  struct Case {
    const char* name;
    Args args;
    // Turns a default-built CLIOptions into the expected result. An empty body says the arguments
    // end at the defaults: with "--fail-mode deny --fail-mode bypass" the last value wins, and
    // bypass is the default.
    std::function<void(CLIOptions&)> expect;
  };
  const Case cases[] = {
      {"help", {"--help"}, [](CLIOptions& o) { o.showHelp = true; }},
      {"help short", {"-h"}, [](CLIOptions& o) { o.showHelp = true; }},
      {"version", {"--version"}, [](CLIOptions& o) { o.showVersion = true; }},
      {"quiet", {"--quiet"}, [](CLIOptions& o) { o.quiet = true; }},
      {"quiet short", {"-q"}, [](CLIOptions& o) { o.quiet = true; }},
      {"api url kept as given", {"--api-url", " https://x/ "}, [](CLIOptions& o) { o.apiURL = " https://x/ "; }},
      {"value that looks like a flag", {"--api-url", "--quiet"}, [](CLIOptions& o) { o.apiURL = "--quiet"; }},
      {"raw secrets keep spaces", {"--system-token", " tok ", "--secret-key", "\tkey\n"},
       [](CLIOptions& o) {
         // A secret typed directly on the command line keeps its outer whitespace in parse.
         // Trimming belongs to values read from a file or from standard input.
         o.systemToken = " tok ";
         o.secretKey = "\tkey\n";
       }},
      {"fail mode deny", {"--fail-mode", "deny"}, [](CLIOptions& o) { o.failMode = FailMode::deny; }},
      {"fail mode bypass", {"--fail-mode", "deny", "--fail-mode", "bypass"}, [](CLIOptions&) {}},
      {"offline auth trimmed", {"--offline-auth", " 1 "}, [](CLIOptions&) {}},
      {"offline auth off", {"--offline-auth", "0\n"}, [](CLIOptions& o) { o.offlineAuth = false; }},
      {"clean then no clean", {"--clean-reinstall", "--no-clean-reinstall"},
       [](CLIOptions& o) { o.cleanReinstall = false; }},
      {"no clean then clean", {"--no-clean-reinstall", "--clean-reinstall"},
       [](CLIOptions& o) { o.cleanReinstall = true; }},
      {"log keeps spaces", {"--log", " /tmp/a b.log "}, [](CLIOptions& o) { o.installerLogPath = " /tmp/a b.log "; }},
      {"timeout plus sign", {"--request-timeout", "+2500"}, [](CLIOptions& o) { o.requestTimeoutMs = 2500; }},
      {"timeout spaces", {"--request-timeout", " 2500\n"}, [](CLIOptions& o) { o.requestTimeoutMs = 2500; }},
      {"timeout lowest", {"--request-timeout", "1"}, [](CLIOptions& o) { o.requestTimeoutMs = 1; }},
      {"timeout highest", {"--request-timeout", "300000"}, [](CLIOptions& o) { o.requestTimeoutMs = 300000; }},
      {"log level word", {"--log-level", " TRACE\n"}, [](CLIOptions& o) { o.logLevel = ConnectorLogLevel::trace; }},
      {"log level number", {"--log-level", "3"}, [](CLIOptions& o) { o.logLevel = ConnectorLogLevel::trace; }},
      {"log level debug", {"--log-level", "Debug"}, [](CLIOptions& o) { o.logLevel = ConnectorLogLevel::debug; }},
      {"log level normal", {"--log-level", "trace", "--log-level", "1"}, [](CLIOptions&) {}},
      {"debug requests", {"--debug-tavrin-requests"}, [](CLIOptions& o) { o.debugTavrinRequests = true; }},
      {"sensitive", {"--enable-sensitive-data-logging"}, [](CLIOptions& o) { o.enableSensitiveDataLogging = true; }},
  };
  for (const auto& c : cases) {
    CLIOptions expected;
    c.expect(expected);
    CLIOptions actual;
    try {
      actual = CLIRunner::parse(c.args);
    } catch (const CLIError& e) {
      // The case is recorded and skipped. actual still holds the defaults here, so comparing it
      // would add a misleading second failure, or a match for cases that expect the defaults.
      ADD_FAILURE() << c.name << ": " << e.description();
      continue;
    }
    EXPECT_EQ(actual, expected) << c.name;
  }
}

// Messages quote the value before trimming: " 2 " appears with its spaces although --offline-auth
// accepts " 1 ". The --fail-mode value is matched exactly, so " deny" and "Bypass" are both
// refused. An unknown argument is cut after its first "=", which turns "--=x=y" into "--=".
TEST(SetupCliParse, SyntaxErrorsNameTheValueAsGiven) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"--help", "--bogus"}, "unknown argument: --bogus"},
      {{"--HELP"}, "unknown argument: --HELP"},
      {{"install"}, "unknown argument: install"},
      // A value typed after "=" is left out, so a secret given that way is not echoed.
      {{"--secret-key=KEY"}, "unknown argument: --secret-key="},
      {{"--api-url=https://api.tavrin.example/", "--system-token", "t"}, "unknown argument: --api-url="},
      {{"--=x=y"}, "unknown argument: --="},
      {{"-k=KEY"}, "unknown argument: -k="},
      {{"--bogus\xff"}, "unknown argument: --bogus\xef\xbf\xbd"},
      {{"--api-url"}, "--api-url requires a value"},
      {{"--quiet", "--secret-key"}, "--secret-key requires a value"},
      {{"--log"}, "--log requires a value"},
      {{"--fail-mode", "Bypass"}, "--fail-mode must be 'bypass' or 'deny' (got 'Bypass')"},
      {{"--fail-mode", " deny"}, "--fail-mode must be 'bypass' or 'deny' (got ' deny')"},
      {{"--offline-auth", "yes"}, "--offline-auth must be 0 or 1 (got 'yes')"},
      {{"--offline-auth", " 2 "}, "--offline-auth must be 0 or 1 (got ' 2 ')"},
      {{"--log", "  \t"}, "--log requires a non-empty path"},
      {{"--log", ""}, "--log requires a non-empty path"},
      {{"--log-level", "verbose"}, "--log-level must be normal, debug, trace, 1, 2, or 3 (got 'verbose')"},
      {{"--log-level", "01"}, "--log-level must be normal, debug, trace, 1, 2, or 3 (got '01')"},
      {{"--log-level", "0"}, "--log-level must be normal, debug, trace, 1, 2, or 3 (got '0')"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.args), usageText(c.message)) << c.message;

  // Covers both neighbours of the range 1 to 300000, values that merely start like a number
  // ("2e3", "25 00"), blanks, and a twenty-digit number too large for 64 bits, which must be
  // refused rather than wrap into the range.
  const std::string timeoutCases[] = {"0", "300001", "-5", "2e3", "abc", "", " ", "25 00", "99999999999999999999"};
  for (const auto& v : timeoutCases) {
    EXPECT_EQ(parseError({"--request-timeout", v}),
              usageText("--request-timeout must be an integer from 1 to 300000 milliseconds (got '" + v + "')"))
        << "[" << v << "]";
  }
}

// A bad byte turns into U+FFFD, written here as EF BF BD. The two stray bytes FF FE give two
// replacements, while the cut-off sequence E2 82 gives a single one.
TEST(SetupCliParse, ArgumentsAreDecodedAsUtf8) {
  const CLIOptions options = CLIRunner::parse({"--api-url", "https://api.tavrin.example/\xc3", "--system-token",
                                               "t\xff\xfeok", "--secret-key", "k\xe2\x82", "--log", "/x\xc0.log"});
  EXPECT_EQ(options.apiURL, "https://api.tavrin.example/\xef\xbf\xbd");
  EXPECT_EQ(options.systemToken, "t\xef\xbf\xbd\xef\xbf\xbdok");
  EXPECT_EQ(options.secretKey, "k\xef\xbf\xbd");
  EXPECT_EQ(options.installerLogPath, "/x\xef\xbf\xbd.log");
  // A complete two-byte sequence passes through unchanged, so replacement touches just malformed
  // input.
  EXPECT_EQ(CLIRunner::parse({"--secret-key", "k\xc3\xa9y"}).secretKey, "k\xc3\xa9y");
}

TEST(SetupCliParse, FirstErrorStopsTheWalkBeforeLaterSecretsAreRead) {
  // The input serves as a probe: had parse resolved the later "-", the direct read at the end
  // would find nothing left.
  feedStdin("from-stdin\n");
  EXPECT_EQ(parseError({"--bogus", "--secret-key", "-"}), usageText("unknown argument: --bogus"));
  // Standard input is still unread.
  EXPECT_EQ(CLIRunner::resolveValue("-"), "from-stdin");
}

TEST(SetupCliValueSource, StdinIsReadToItsEndAndTrimmed) {
  // The line break between the two lines must survive while the outer spaces and the mixed CR and
  // LF ending go. This also shows that reading does not stop at the first line.
  feedStdin("  line one\nline two \r\n\n");
  const CLIOptions options = CLIRunner::parse({"--secret-key", "-"});
  EXPECT_EQ(options.secretKey, "line one\nline two");
}

TEST(SetupCliValueSource, InvalidUtf8FromStdinBecomesReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one:
  // "\xffb" would be a single oversized escape.
  feedStdin("a\xff" "b\n");
  EXPECT_EQ(CLIRunner::resolveValue("-"), "a\xef\xbf\xbd" "b");
}

TEST(SetupCliValueSource, SecondStdinReadFindsNothing) {
  // The token option drains the pipe to its end, so the key option that follows meets end of file
  // and gets an empty value, which is an error rather than an empty key.
  feedStdin("token\n");
  try {
    CLIRunner::parse({"--system-token", "-", "--secret-key", "-"});
    FAIL() << "expected an error";
  } catch (const CLIError& e) {
    // The kind is checked besides the text because a failed value source is not a usage error and
    // carries no "Invalid usage" prefix or help hint.
    EXPECT_TRUE(std::holds_alternative<cli_error::valueReadFailed>(e.value()));
    EXPECT_EQ(e.description(), "Empty value read from stdin.");
  }
}

TEST(SetupCliValueSource, FilesAreReadWholeAndTrimmed) {
  tavrin::test::TempSystemRoot root;
  // The inner space must stay; just the outer blanks and line breaks are trimmed.
  root.writeFile("/etc/secret", "\n  s3cr3t value \n", 0600);
  root.writeFile("/etc/blank", " \t\n\r\n", 0600);
  const std::string secret = root.path("/etc/secret");
  const std::string blank = root.path("/etc/blank");
  const std::string missing = root.path("/etc/missing");

  EXPECT_EQ(CLIRunner::resolveValue("@" + secret), "s3cr3t value");

  // raw is the argument with its leading "@", and message is the complete error text. The path is
  // quoted without the "@", and the system's own error text follows it.
  struct Case {
    std::string raw;
    std::string message;
  };
  const Case failures[] = {
      {"@" + blank, "File '" + blank + "' is empty."},
      {"@" + missing, "Failed to read '" + missing + "': No such file or directory"},
      {"@", "Failed to read '': No such file or directory"},
      {"@" + root.path("/etc"), "Failed to read '" + root.path("/etc") + "': Is a directory"},
  };
  for (const auto& c : failures) {
    try {
      CLIRunner::parse({"--system-token", c.raw});
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.raw << " was accepted";
    } catch (const CLIError& e) {
      EXPECT_TRUE(std::holds_alternative<cli_error::valueReadFailed>(e.value())) << c.raw;
      EXPECT_EQ(e.description(), c.message);
    }
  }
}

TEST(SetupCliValueSource, ASourceOverOneMebibyteIsRefused) {
  tavrin::test::TempSystemRoot root;
  const std::size_t limit = CLIRunner::maximumValueSourceBytes;
  // This file is exactly as long as the limit and is accepted; the trimmed newline makes the value
  // one byte shorter. The next file is one byte over the limit and must be refused.
  root.writeFile("/etc/at-limit", std::string(limit - 1, 'k') + "\n", 0600);
  root.writeFile("/etc/over", std::string(limit + 1, 'k'), 0600);
  EXPECT_EQ(CLIRunner::resolveValue("@" + root.path("/etc/at-limit")), std::string(limit - 1, 'k'));

  const std::string over = root.path("/etc/over");
  const std::pair<std::string, std::string> failures[] = {
      {"@" + over, "File '" + over + "' is larger than 1 MiB."},
      // An endless source ends at the bound, not in an allocation failure.
      {"@/dev/zero", "File '/dev/zero' is larger than 1 MiB."},
  };
  for (const auto& [raw, message] : failures) {
    try {
      CLIRunner::resolveValue(raw);
      ADD_FAILURE() << raw << " was accepted";
    } catch (const CLIError& e) {
      EXPECT_TRUE(std::holds_alternative<cli_error::valueReadFailed>(e.value())) << raw;
      EXPECT_EQ(e.description(), message);
    }
  }
}

TEST(SetupCliValueSource, StdinOverOneMebibyteIsRefused) {
  // More than a pipe holds: a writer thread feeds it while the value is read.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The descriptor is captured by value, so the thread owns its copy and closes it on its own,
  // apart from what the test does with fds.
  std::thread writer([fd = fds[1]] {
    // 32 chunks of 65536 bytes make 2 MiB, twice the limit, so the reader gives up while data is
    // still to come.
    const std::string chunk(65536, 's');
    for (int i = 0; i < 32; ++i)
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    ::close(fd);
  });
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  try {
    CLIRunner::resolveValue("-");
    ADD_FAILURE() << "accepted";
  } catch (const CLIError& e) {
    EXPECT_EQ(e.description(), "Value read from stdin is larger than 1 MiB.");
  }
  ::close(STDIN_FILENO);  // the writer's next write fails instead of blocking
  // The join can finish because fds[0] was closed after dup2, which left descriptor 0 as the last
  // read end. With SIGPIPE ignored, the failing write returns -1 and ends the loop instead of
  // killing the process.
  writer.join();
}

// For the other options "-" and "@x" are plain text. Even in resolveValue the marker counts just
// at the start or as the whole value, so "a@b" and "--" come back unchanged.
TEST(SetupCliValueSource, OnlyTheSecretFlagsUseValueSources) {
  const CLIOptions options = CLIRunner::parse({"--api-url", "-", "--log", "@x"});
  EXPECT_EQ(options.apiURL, "-");
  EXPECT_EQ(options.installerLogPath, "@x");
  EXPECT_EQ(CLIRunner::resolveValue("a@b"), "a@b");
  EXPECT_EQ(CLIRunner::resolveValue("--"), "--");
}

}  // namespace

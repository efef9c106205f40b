// Help, version and error texts of the command line.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinMFASetup/CLI/CLIRunner.h"

namespace {

// Splits on newlines the way getline does, so a final newline adds no empty element: "a\nb" and
// "a\nb\n" both give two lines. An empty line in the middle stays as an empty string, which the
// blank-line checks rely on.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Returns all.size() when the line is absent, one past the last index, so a caller has to compare
// the result before using it as a subscript.
std::size_t indexOf(const std::vector<std::string>& all, const std::string& line) {
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == line) return i;
  return all.size();
}

TEST(SetupCliText, HelpHasItsFixedLinesInOrder) {
  const std::string& help = CLIRunner::helpText;
  ASSERT_FALSE(help.empty());
  // Checked on the raw string because lines() gives the same result with or without one trailing
  // newline.
  EXPECT_NE(help.back(), '\n');
  const auto all = lines(help);
  ASSERT_EQ(all.size(), 64u);

  // The numbers are 1-based line numbers of the help text, hence the number - 1 below. Inserting
  // or removing a help line shifts every later entry, the blank-line list and the total of 64.
  const std::pair<std::size_t, std::string> fixed[] = {
      {1, "Tavrin MFA Installer"},
      {5, "CLI / headless mode: pass any of the flags below to run non-interactively."},
      {6, "Must be invoked as root (use sudo) \u2014 the installer pkg requires elevated privileges."},
      {8, "Typical invocation:"},
      {9, "  sudo /Applications/TavrinMFA-Setup.app/Contents/MacOS/TavrinMFASetup \\"},
      {10, "      --api-url " TAVRIN_PRODUCTION_API_BASE_URL " \\"},
      {14, "Required:"},
      {15, "  --api-url URL              Tavrin MFA API base URL: " TAVRIN_PRODUCTION_API_BASE_URL},
      {16, "                             (" TAVRIN_STAGING_API_BASE_URL " for staging)."},
      {17, "  --system-token VALUE       Tenant system token. See \"Value sources\" below."},
      {20, "Optional:"},
      {42, "  --enable-sensitive-data-logging"},
      {43, "                             Allow unredacted sensitive values. Takes effect only"},
      {49, "  --help, -h                 Show this help and exit."},
      {51, "Value sources for --system-token and --secret-key:"},
      {53, "  -              Read one line from stdin:       --secret-key -"},
      {57, "process listings (ps) or shell history."},
      {60, "(api/app/init). If the check fails, nothing is installed."},
      {62, "Exit codes:"},
      {63, "  0   success"},
      {64, "  1   usage / validation / install error"},
  };
  for (const auto& [number, text] : fixed) EXPECT_EQ(all[number - 1], text) << "line " << number;
  for (std::size_t blank : {2u, 4u, 7u, 13u, 19u, 50u, 55u, 58u, 61u}) EXPECT_EQ(all[blank - 1], "") << blank;
  EXPECT_TRUE(all[11].starts_with("      --secret-key ")) << all[11];
  EXPECT_NE(all[11].back(), '\\');
}

TEST(SetupCliText, HelpOptionRowsKeepTheDescriptionColumn) {
  const auto all = lines(CLIRunner::helpText);
  const std::size_t required = indexOf(all, "Required:");
  const std::size_t sources = indexOf(all, "Value sources for --system-token and --secret-key:");
  ASSERT_LT(required, sources);
  // Descriptions start at index 29: in the --api-url row, 2 spaces, 13 characters of "--api-url
  // URL" and 14 spaces of padding add up to 29.
  const std::string indent(29, ' ');
  std::size_t rows = 0;
  for (std::size_t i = required + 1; i < sources; ++i) {
    const std::string& line = all[i];
    if (line.empty() || line == "Optional:") continue;
    ++rows;
    // A continuation row must have exactly 29 leading spaces; a 30th space would fail the next
    // check.
    if (line.starts_with(indent)) {
      EXPECT_NE(line[29], ' ') << line;
      continue;
    }
    ASSERT_TRUE(line.starts_with("  --")) << line;
    // This flag with its two leading spaces is 33 characters long and runs past the description
    // column, so its description has to begin on the following row.
    if (line == "  --enable-sensitive-data-logging") {
      EXPECT_TRUE(all[i + 1].starts_with(indent));
      continue;
    }
    ASSERT_GT(line.size(), 29u) << line;
    // Index 28 must still be padding and 29 the first character of the description, which catches
    // both a shifted description and a flag that has grown into the column.
    EXPECT_EQ(line[28], ' ') << line;
    EXPECT_NE(line[29], ' ') << line;
  }
  EXPECT_EQ(rows, 33u);

  // The three rows after the heading form a table of their own: the form at index 2, its
  // explanation at 17, the example at 49. In the stdin row the explanation is 25 characters, so it
  // ends at 42 and 7 spaces lead to 49.
  for (std::size_t i = sources + 1; i < sources + 4; ++i) {
    const std::string& line = all[i];
    ASSERT_GT(line.size(), 49u) << line;
    EXPECT_NE(line[2], ' ');
    EXPECT_EQ(line[16], ' ') << line;
    EXPECT_NE(line[17], ' ') << line;
    EXPECT_EQ(line[48], ' ') << line;
    EXPECT_TRUE(line.substr(49).starts_with("--secret-key ")) << line;
  }
}

TEST(SetupCliText, VersionLineTakesTheBestConnectorVersion) {
  EmbeddedPluginManifest manifest;
  manifest.pluginVersion = "2.4.0";
  // The copy keeps pluginVersion "2.4.0" and adds a display version, so the last expectation shows
  // that the display version wins when both are set.
  EmbeddedPluginManifest display = manifest;
  display.pluginDisplayVersion = "2.4 (beta)";

  // The two parts fall back to "unknown" independently of each other.
  EXPECT_EQ(CLIRunner::versionLine(std::nullopt, std::nullopt), "Tavrin MFA Setup unknown (Connector unknown)");
  EXPECT_EQ(CLIRunner::versionLine("1.2.3", std::nullopt), "Tavrin MFA Setup 1.2.3 (Connector unknown)");
  EXPECT_EQ(CLIRunner::versionLine("1.2.3", manifest), "Tavrin MFA Setup 1.2.3 (Connector 2.4.0)");
  EXPECT_EQ(CLIRunner::versionLine(std::nullopt, display), "Tavrin MFA Setup unknown (Connector 2.4 (beta))");
}

TEST(SetupCliText, ErrorDescriptions) {
  // Usage errors end with the --help hint, while the other kinds do not. Validation messages are
  // joined as bullets, and an empty list still leaves one bare bullet after the heading.
  const std::pair<CLIError, std::string> cases[] = {
      {CLIError::invalidUsage("x"), "Invalid usage: x\n\nRun with --help for usage."},
      {CLIError::missingArgument("--api-url"), "Missing required argument: --api-url\n\nRun with --help for usage."},
      {CLIError::validationFailed({"A.", "B."}), "Validation failed:\n  - A.\n  - B."},
      {CLIError::validationFailed({}), "Validation failed:\n  - "},
      {CLIError::valueReadFailed("as is"), "as is"},
      {CLIError::installFailed("Installer failed"), "Installer failed"},
      {CLIError::applicationCheckFailed("Timed out."),
       "Tavrin application check failed: Timed out.\nCheck --api-url, --system-token and --secret-key. Nothing "
       "was installed."},
      {CLIError::requiresRoot(),
       "CLI mode must be run as root (e.g. via sudo) \xe2\x80\x94 the installer pkg requires elevated privileges."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    // what() has to give the same text as description(), so a handler that reads either one shows
    // the same message.
    EXPECT_STREQ(error.what(), text.c_str());
  }
}

}  // namespace

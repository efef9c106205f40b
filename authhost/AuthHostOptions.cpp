/*
 * Turns the argument list into an Options value, or into a one-line error at the first argument it
 * cannot accept. Flags are handled first; any other argument must be a known option followed by
 * its value, which is range-checked before it is stored. The small parsers return nullopt for bad
 * input, and the message is worded where the option's name is known. When an option is repeated,
 * the last value wins.
 */
#include "AuthHostOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

namespace tavrin::authhost {

namespace {

std::optional<long> parseMilliseconds(const std::string& s) {
  auto n = platform::parseStrictInt64(s);
  // The upper limit is one day, 24 * 3600 * 1000 = 86400000 ms, which also fits the unsigned int
  // that GLib timers take.
  if (!n || *n < 0 || *n > 24L * 3600 * 1000) return std::nullopt;
  return static_cast<long>(*n);
}

std::optional<int> parseStatus(const std::string& s) {
  auto n = platform::parseStrictInt64(s);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<double> parseSeconds(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtod sets errno only on failure, so an old value must be cleared first. The end pointer
  // rejects trailing text such as "5s", and isfinite rejects "inf" and "nan".
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0 || v > 24 * 3600) return std::nullopt;
  return v;
}

}  // namespace

std::string usageText() {
  return "usage: tavrin-authhost [--bundle DIR] [--context-username NAME] [--hint-username NAME]\n"
         "                       [--mechanism ID] [--invoke-thread main|other] [--deactivate-after MS]\n"
         "                       [--destroy-after MS] [--timeout SECONDS]\n"
         "                       [--context-status N] [--hint-status N] [--no-hint-callback]\n"
         "                       [--set-result-status N] [--value-format c-string|bytes]\n"
         "                       [--repeat N] [--press-close-button] [--delays-from-sigusr2]\n";
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error) {
  Options o;
  bool bundleGiven = false;
  auto fail = [&](const std::string& message) -> std::optional<Options> {
    if (error) *error = message;
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Parsing goes on after --help, so a bad argument later in the list still makes the whole call
    // fail.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--no-hint-callback") {
      o.hintCallback = false;
      continue;
    }
    if (a == "--press-close-button") {
      o.pressCloseButton = true;
      continue;
    }
    if (a == "--delays-from-sigusr2") {
      o.delaysFromSignal = true;
      continue;
    }
    // Checked before the value is read, so an unknown option and a missing value get different
    // messages. A name added here also needs a branch below, or its value is consumed without
    // effect.
    static const char* const kValued[] = {"--bundle", "--context-username", "--hint-username", "--mechanism",
                                          "--invoke-thread", "--deactivate-after", "--destroy-after", "--timeout",
                                          "--context-status", "--hint-status", "--set-result-status",
                                          "--value-format", "--repeat"};
    bool known = false;
    for (const char* k : kValued) known = known || a == k;
    if (!known) return fail("unknown option: " + a);
    if (i + 1 >= args.size()) return fail("missing value for " + a);
    // Moves past the value so the loop does not read it as an option: for "--repeat 3" at index 0,
    // index 1 is taken here and parsing resumes at index 2. A value that starts with dashes is
    // taken as it stands.
    const std::string& v = args[++i];
    if (a == "--bundle") {
      if (v.empty()) return fail("empty value for --bundle");
      o.bundle = v;
      bundleGiven = true;
    } else if (a == "--context-username") {
      // An empty value still sets the optional, so a present but empty user name differs from none
      // at all.
      o.contextUsername = v;
    } else if (a == "--hint-username") {
      o.hintUsername = v;
    } else if (a == "--mechanism") {
      o.mechanism = v;
    } else if (a == "--invoke-thread") {
      if (v == "main") o.invokeThread = InvokeThread::main;
      else if (v == "other") o.invokeThread = InvokeThread::other;
      else return fail("--invoke-thread must be main or other, not: " + v);
    } else if (a == "--deactivate-after" || a == "--destroy-after") {
      auto ms = parseMilliseconds(v);
      if (!ms) return fail(a + " needs milliseconds (0 to 86400000), not: " + v);
      (a == "--deactivate-after" ? o.deactivateAfterMs : o.destroyAfterMs) = *ms;
    } else if (a == "--timeout") {
      auto s = parseSeconds(v);
      if (!s) return fail("--timeout needs a positive number of seconds, not: " + v);
      o.timeoutSeconds = *s;
    } else if (a == "--context-status" || a == "--hint-status" || a == "--set-result-status") {
      auto s = parseStatus(v);
      if (!s) return fail(a + " needs a 32-bit integer, not: " + v);
      if (a == "--context-status") o.contextStatus = *s;
      else if (a == "--hint-status") o.hintStatus = *s;
      else o.setResultStatus = *s;
    } else if (a == "--repeat") {
      auto n = platform::parseStrictInt64(v);
      if (!n || *n < 1 || *n > 100000) return fail("--repeat needs a count from 1 to 100000, not: " + v);
      o.repeat = static_cast<int>(*n);
    } else if (a == "--value-format") {
      if (v == "c-string") o.valueFormat = ValueFormat::cString;
      else if (v == "bytes") o.valueFormat = ValueFormat::bytes;
      else return fail("--value-format must be c-string or bytes, not: " + v);
    }
  }
  if (!bundleGiven) o.bundle = platform::systemPath(kDefaultBundleMacPath);
  return o;
}

}  // namespace tavrin::authhost

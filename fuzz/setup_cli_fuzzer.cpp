// The setup application's command line with its value sources: NUL-separated arguments, standard input
// and "@NAME" files from a folder of the harness's own. Parsing ends in options or a CLIError, never in
// anything else; every argument is taken as UTF-8 with each ill-formed piece replaced by U+FFFD, and a
// value read from a source is trimmed and never empty. The folder is removed at exit and on abort.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "tavrin/platform/Strings.h"

using tavrin::fuzz::check;

namespace {

// Written before the folder is used, then only read: the abort handler needs them ready.
char gFolder[] = "/tmp/tavrin-fuzz-cli.XXXXXX";
constexpr const char* kFiles[] = {"token", "key", "empty", "blank"};
char gFilePaths[std::size(kFiles)][sizeof gFolder + 16];
struct sigaction gPreviousAbort;

// Async-signal-safe: unlink and rmdir on ready-made paths.
void removeFolder() {
  for (const auto& path : gFilePaths) ::unlink(path);
  ::rmdir(gFolder);
}

// Runs before the fuzzer's own report of the crash, which then ends the process.
void onAbort(int signal, siginfo_t* info, void* context) {
  removeFolder();
  ::sigaction(SIGABRT, &gPreviousAbort, nullptr);
  if ((gPreviousAbort.sa_flags & SA_SIGINFO) && gPreviousAbort.sa_sigaction) {
    gPreviousAbort.sa_sigaction(signal, info, context);
  } else {
    ::raise(SIGABRT);  // delivered, by the restored action, once this handler returns
  }
}

// libFuzzer sets its crash handlers after initialisation and leaves one that is already there alone, so
// ours goes in front of it at the first input.
void chainAbortHandler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = onAbort;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGABRT, &action, &gPreviousAbort) != 0) std::abort();
    return true;
  }();
  (void)installed;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A value source stays inside the harness's folder: plain names only, so no input reaches a device or a
// file outside it (the size of what a source may hold is bounded by the reader, not by this harness).
bool sourceStaysInside(const std::string& arg) {
  if (!arg.starts_with("@")) return true;
  const std::string name = arg.substr(1);
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// UTF-8 with every maximal ill-formed subpart replaced by U+FFFD, the Unicode practice: a byte that
// cannot start a sequence is one subpart, and so is a start with the continuation bytes that fit it.
std::string decodeReplacingInvalid(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    while (length > 0 && taken < length && i + taken < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
      ++taken;
    }
    if (length > 0 && taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!::mkdtemp(gFolder)) std::abort();
  const std::string dir = gFolder;
  for (std::size_t i = 0; i < std::size(kFiles); ++i)
    std::snprintf(gFilePaths[i], sizeof gFilePaths[i], "%s/%s", gFolder, kFiles[i]);
  std::atexit(removeFolder);
  writeFile(dir + "/token", "  SYSTEMTOKEN\n");
  writeFile(dir + "/key", "\tkey with \xff bytes\r\n");
  writeFile(dir + "/empty", "");
  writeFile(dir + "/blank", " \n\t\n");
  if (::chdir(gFolder) != 0) std::abort();
  // Standard input: a small value, rewound before every run.
  const int fd = ::memfd_create("stdin", 0);
  if (fd < 0 || ::write(fd, " from stdin\n", 12) != 12 || ::dup2(fd, STDIN_FILENO) < 0) std::abort();
  ::close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chainAbortHandler();
  const auto args = tavrin::fuzz::splitArguments(tavrin::fuzz::bytesOf(data, size));
  for (const auto& arg : args) {
    if (!sourceStaysInside(arg)) return -1;  // not added to the corpus
  }
  std::vector<std::string> decoded;
  for (const auto& arg : args) decoded.push_back(decodeReplacingInvalid(arg));
  ::lseek(STDIN_FILENO, 0, SEEK_SET);
  (void)CLIRunner::shouldRun(args);
  try {
    const CLIOptions options = CLIRunner::parse(args);
    // A secret is an argument as decoded, or what a source held: trimmed and not empty. Either way no
    // ill-formed byte is left in it.
    for (const auto* value : {&options.systemToken, &options.secretKey}) {
      if (!*value) continue;
      check(tavrin::platform::isValidUtf8(**value));
      if (std::find(decoded.begin(), decoded.end(), **value) != decoded.end()) continue;
      check(!(*value)->empty() && **value == tavrin::platform::trimWhitespaceAndNewlines(**value));
    }
    // The other texts are arguments as decoded.
    for (const auto* text : {&options.apiURL, &options.installerLogPath}) {
      if (*text) check(std::find(decoded.begin(), decoded.end(), **text) != decoded.end());
    }
    if (options.requestTimeoutMs) check(CLIRunner::requestTimeoutRangeMs.contains(*options.requestTimeoutMs));
    (void)CLIRunner::effectiveSensitiveDataLogging(options);
    try {
      (void)CLIRunner::requiredInput(options);
    } catch (const CLIError& e) {
      check(std::holds_alternative<cli_error::missingArgument>(e.value()));
    }
  } catch (const CLIError& e) {
    check(!e.description().empty());
    check(std::holds_alternative<cli_error::invalidUsage>(e.value()) ||
          std::holds_alternative<cli_error::valueReadFailed>(e.value()));
  }
  return 0;
}

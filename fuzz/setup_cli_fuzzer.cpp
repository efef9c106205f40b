// The setup application's command line with its value sources: NUL-separated arguments, standard input
// and "@NAME" files from a folder of the harness's own. Parsing ends in options or a CLIError, never in
// anything else, and a value read from a source is trimmed and never empty.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CLIRunner.h"
#include "FuzzSupport.h"
#include "tavrin/platform/Strings.h"

using tavrin::fuzz::check;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char folder[] = "/tmp/tavrin-fuzz-cli.XXXXXX";
  if (!::mkdtemp(folder)) std::abort();
  const std::string dir = folder;
  static const char* const kFiles[] = {"token", "key", "empty", "blank"};
  std::atexit([] {
    for (const char* name : kFiles) ::unlink((std::string(folder) + "/" + name).c_str());
    ::rmdir(folder);
  });
  writeFile(dir + "/token", "  SYSTEMTOKEN\n");
  writeFile(dir + "/key", "\tkey with \xff bytes\r\n");
  writeFile(dir + "/empty", "");
  writeFile(dir + "/blank", " \n\t\n");
  if (::chdir(folder) != 0) std::abort();
  // Standard input: a small value, rewound before every run.
  const int fd = ::memfd_create("stdin", 0);
  if (fd < 0 || ::write(fd, " from stdin\n", 12) != 12 || ::dup2(fd, STDIN_FILENO) < 0) std::abort();
  ::close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = tavrin::fuzz::splitArguments(tavrin::fuzz::bytesOf(data, size));
  for (const auto& arg : args) {
    if (!sourceStaysInside(arg)) return -1;  // not added to the corpus
  }
  ::lseek(STDIN_FILENO, 0, SEEK_SET);
  (void)CLIRunner::shouldRun(args);
  try {
    const CLIOptions options = CLIRunner::parse(args);
    // A secret is an argument as given, or what a source held: trimmed and not empty.
    for (const auto* value : {&options.systemToken, &options.secretKey}) {
      if (!*value || std::find(args.begin(), args.end(), **value) != args.end()) continue;
      check(!(*value)->empty() && **value == tavrin::platform::trimWhitespaceAndNewlines(**value));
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

// One log line through the writer beside its floor, interleaved, on the disk and on a RAM-backed folder
// (tmpfs, /dev/shm), since a disk's fsync hides the writer's own cost.
//   writer  TavrinMFALogMessageAtLevel(1, line) with a registered secret key, at the default level, the
//           preferences file present (without logLevel) and no managed file;
//   floor   what the writer must do for that line and nothing else: open without following links, fstat,
//           stat the two preferences files the level look-up consults, write the same bytes, fsync, close.
// Prints min/median microseconds per line and the ratio writer/floor. TAVRIN_BENCH_ROUNDS sets the rounds.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BenchPair.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"

namespace {

namespace fs = std::filesystem;
using tavrin::platform::PlistValue;

const char* kMessage =
    "severity=info TavrinMFA:TransactionService event=transaction_init_result attemptId=3F2A9C1E-77B0-4E55-9D11-"
    "0A1B2C3D4E5F status=200 durationMs=184 apiReachable=1";

// A system root in `parent` with the log folder and a preferences file, removed at exit.
struct Root {
  std::string dir;
  explicit Root(const std::string& parent) {
    std::string tmpl = parent + "/tavrin-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::create_directories(dir + "/private/var/tmp");
    fs::create_directories(dir + "/Library/Preferences");
    PlistValue prefs(PlistValue::Dict{{"apiBaseURL", "https://api.tavrin.example"},
                                      {"systemToken", "bench-token"},
                                      {"secretKey", "bench-secret-key/value"},
                                      {"failMode", "deny"},
                                      {"enabled", true}});
    std::ofstream(dir + "/Library/Preferences/com.tavrin.macos.mfa.plist") << tavrin::platform::toXmlPlist(prefs);
    // The preferences cache serves only a file that changed over two seconds ago, as an installed one has.
    ::sleep(3);
  }
  ~Root() { fs::remove_all(dir); }
  void use() const { ::setenv("TAVRIN_SYSTEM_ROOT", dir.c_str(), 1); }
};

void runOn(const std::string& label, const std::string& parent, int rounds, int ops) {
  Root root(parent);
  root.use();
  const std::string logPath = tavrin::platform::systemPath(kTavrinMFALogFilePath);
  const std::string managed = tavrin::platform::systemPath("/Library/Managed Preferences/com.tavrin.macos.mfa.plist");
  const std::string prefs = tavrin::platform::systemPath("/Library/Preferences/com.tavrin.macos.mfa.plist");
  {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
  }
  TavrinMFALogMessageAtLevel(1, kMessage);
  std::string line;
  std::getline(std::ifstream(logPath), line);
  line += '\n';

  auto writer = [] { TavrinMFALogMessageAtLevel(1, kMessage); };
  auto floor = [&] {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) std::abort();
    struct stat st {};
    ::fstat(fd, &st);
    ::stat(managed.c_str(), &st);
    ::stat(prefs.c_str(), &st);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
  };
  tavrin::bench::runPair("writer line, " + label, writer, floor, rounds, ops);
}

}  // namespace

int main() {
  ::unsetenv("TAVRINMFA_LOG_LEVEL");
  ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
  TavrinMFARegisterForbiddenSecretKey("bench-secret-key/value");
  const int rounds = tavrin::bench::rounds(15);
  const char* disk = std::getenv("TAVRIN_BENCH_DISK_DIR");
  runOn("disk (" + std::string(disk ? disk : "/var/tmp") + ")", disk ? disk : "/var/tmp", rounds, 100);
  runOn("tmpfs (/dev/shm)", "/dev/shm", rounds, 2000);
  return 0;
}

// Lines per second through the log writer, beside a bare open/append/fsync/close loop writing the same
// bytes: the gap between the two is the writer's own cost (look-ups, redaction, formatting).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "TavrinMFALog.h"
#include "tavrin/platform/SystemRoot.h"

namespace {

const char* kMessage =
    "severity=info TavrinMFA:TransactionService event=transaction_init_result attemptId=3F2A9C1E-77B0-4E55-9D11-"
    "0A1B2C3D4E5F status=200 durationMs=184 apiReachable=1";

// A private system root for the run, removed at exit.
struct BenchRoot {
  std::string dir;
  BenchRoot() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tavrin-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    setenv("TAVRIN_SYSTEM_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/private/var/tmp");
    TavrinMFARegisterForbiddenSecretKey("bench-secret-key/value");
  }
  ~BenchRoot() { std::filesystem::remove_all(dir); }
  std::string logPath() const { return tavrin::platform::systemPath(kTavrinMFALogFilePath); }
};

BenchRoot& benchRoot() {
  static BenchRoot r;
  return r;
}

void BM_WriterLine(benchmark::State& state) {
  BenchRoot& r = benchRoot();
  std::filesystem::remove(r.logPath());
  for (auto _ : state) TavrinMFALogMessageAtLevel(1, kMessage);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_WriterLine)->UseRealTime();

// The disk's floor: the same line's bytes, one open/append/fsync/close each.
void BM_BareAppendFsync(benchmark::State& state) {
  BenchRoot& r = benchRoot();
  std::filesystem::remove(r.logPath());
  TavrinMFALogMessageAtLevel(1, kMessage);
  std::ifstream in(r.logPath());
  std::string line;
  std::getline(in, line);
  line += '\n';
  const std::string path = r.dir + "/bare.log";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot open");
      break;
    }
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::fsync(fd);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines");
}
BENCHMARK(BM_BareAppendFsync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

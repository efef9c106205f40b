#include "TempSystemRoot.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tavrin/platform/SystemRoot.h"

namespace fs = std::filesystem;

namespace tavrin::test {

namespace {

// Whether a process runs one of the web engine's helper programs (network, web content).
bool isWebEngineHelper(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  const std::string name = exe.filename().string();
  return exe.parent_path().filename().string().rfind("webkit2gtk", 0) == 0 && name.rfind("WebKit", 0) == 0;
}

// The web engine keeps its store below the root and writes into it from its own processes, which outlive the
// test's objects: the process-wide web context lives until this process exits, and a host's helpers outlast
// the host. They are ended, and waited for, before the root goes.
void endWebEngineHelpers() {
  std::vector<int> pidfds;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      // The pidfd names this process for good; the program is checked after, so a reused pid is never hit.
      // (The C library's own wrappers are declared without C linkage in this release's header.)
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      if (isWebEngineHelper(pid) && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
        pidfds.push_back(fd);
      else ::close(fd);
    }
  }
  // A pidfd turns readable when its process has ended; the bound only keeps a stuck kernel from hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const int fd : pidfds) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 100) <= 0 && std::chrono::steady_clock::now() < deadline) continue;
    ::close(fd);
  }
}

}  // namespace

TempSystemRoot::TempSystemRoot() {
  // Helpers of a child (the host) that has exited come to this process, so that they can be waited for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string base = fs::temp_directory_path().string() + "/tavrin-root-XXXXXX";
  std::string buf = base;
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf;
  if (const char* prev = std::getenv("TAVRIN_SYSTEM_ROOT")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  setenv("TAVRIN_SYSTEM_ROOT", root_.c_str(), 1);
}

TempSystemRoot::~TempSystemRoot() {
  endWebEngineHelpers();
  if (hadPrevious_) setenv("TAVRIN_SYSTEM_ROOT", previous_.c_str(), 1);
  else unsetenv("TAVRIN_SYSTEM_ROOT");
  std::error_code ec;
  // Files made append-only or immutable by a test would block removal; the tests that do so clear it.
  fs::remove_all(root_, ec);
}

std::string TempSystemRoot::path(std::string_view macPath) const { return platform::systemPath(macPath); }

void TempSystemRoot::makeParents(std::string_view macPath) const {
  fs::create_directories(fs::path(path(macPath)).parent_path());
}

void TempSystemRoot::writeFile(std::string_view macPath, std::string_view bytes, unsigned mode) const {
  makeParents(macPath);
  std::string p = path(macPath);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + p);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void TempSystemRoot::writePlist(std::string_view macPath, const platform::PlistValue& value, bool binary) const {
  std::string xml = platform::toXmlPlist(value);
  if (!binary) {
    writeFile(macPath, xml);
    return;
  }
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node, &bin, &len);
  writeFile(macPath, std::string_view(bin, len));
  free(bin);
  plist_free(node);
}

std::string readWholeFile(const std::string& realPath) {
  std::ifstream in(realPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempSystemRoot::readFile(std::string_view macPath) const { return readWholeFile(path(macPath)); }

bool TempSystemRoot::exists(std::string_view macPath) const {
  struct stat st;
  return ::lstat(path(macPath).c_str(), &st) == 0;
}

}  // namespace tavrin::test

/*
 * Finds the window module from the running program's own path, checks the opened file, loads it
 * and calls its entry point. Every failure goes through refuse, which logs the reason, prints it
 * and supplies the exit status.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "SetupLog.h"
#include "WindowModule.h"

namespace {

std::string ownExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no NUL and does not report truncation, so a result that fills all 4096 bytes may
  // be cut short and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

int refuse(const std::string& reason) {
  const std::string message = "Cannot open the setup window: " + reason;
  SetupLog::error(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

namespace WindowModule {

int run() {
  const std::string program = ownExecutablePath();
  if (program.empty()) return refuse("the program's own path is unknown");
  // With the program at /a/Contents/MacOS/x, two steps up give /a/Contents, and the module is
  // /a/Contents/PlugIns/TavrinMFASetupWindow.so.
  const std::string path = parentOf(parentOf(program)) + "/" + relativePath;

  // Checked on the open descriptor and loaded through it, so the file checked is the file loaded.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse(path + ": " + std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    problem = "owned by neither root nor the running user";
  } else if (st.st_mode & S_IWOTH) {
    problem = "writable by other users";
  }
  if (!problem.empty()) {
    ::close(fd);
    return refuse(path + ": " + problem);
  }
  // RTLD_NOW makes an unresolved symbol fail here, not later while the window runs. The mapping
  // outlasts the descriptor, which can be closed straight after.
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) return refuse(path + ": " + ::dlerror());
  auto entry = reinterpret_cast<int (*)()>(::dlsym(handle, TAVRIN_SETUP_WINDOW_ENTRY));
  if (!entry) return refuse(path + ": no entry point " TAVRIN_SETUP_WINDOW_ENTRY);
  // The module stays loaded until the process ends.
  return entry();
}

}  // namespace WindowModule

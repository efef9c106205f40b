#include "ShellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SetupError.h"

extern char** environ;

namespace {

// Invalid UTF-8 becomes U+FFFD per bad byte, as the platform's lossy decoding does.
std::string decodeUtf8Lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

ShellRunner::Result runProcess(const std::string& executable, const std::vector<std::string>& arguments, bool combine) {
  auto launchFailed = [&](int err) {
    return SetupError::shellLaunchFailed("Failed to launch " + executable + ": " + std::strerror(err));
  };
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) throw launchFailed(errno);
  if (!combine && ::pipe2(err.fd, O_CLOEXEC) != 0) throw launchFailed(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, combine ? out.fd[1] : err.fd[1], STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw launchFailed(rc);

  // Our copies of the write ends must go, or the reads below never see end of file.
  ::close(out.fd[1]);
  out.fd[1] = -1;
  if (!combine) {
    ::close(err.fd[1]);
    err.fd[1] = -1;
  }

  // Both pipes are drained together so a child filling one of them never blocks.
  std::string collected[2];
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {combine ? -1 : err.fd[0], POLLIN, 0}};
  int openCount = combine ? 1 : 2;
  char buf[65536];
  while (openCount > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        collected[k].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[k].fd = -1;
        --openCount;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ShellRunner::Result result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : status);
  result.standardOutput = decodeUtf8Lossy(collected[0]);
  result.standardError = decodeUtf8Lossy(collected[1]);
  return result;
}

}  // namespace

ShellRunner::Result ShellRunner::run(const std::string& executable, const std::vector<std::string>& arguments) const {
  return runProcess(executable, arguments, false);
}

ShellRunner::Result ShellRunner::runCombined(const std::string& executable,
                                             const std::vector<std::string>& arguments) const {
  return runProcess(executable, arguments, true);
}

/*
 * Starts a program with posix_spawn and gathers its output until it ends or its time limit passes.
 * run() and runCombined() differ only in the flag they hand to runProcess(), which spawns the
 * child and then loops in poll() over the output pipes and the child's exit. What it reads goes
 * into one TailBuffer per stream; after the loop the kept bytes are decoded and put into the
 * Result together with the status. The write ends must be closed here right after the spawn, and
 * the child must be reaped before its status is read.
 */
#include "ShellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include "SetupError.h"
#include "tavrin/platform/SystemRoot.h"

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
    // Continuation bytes, C0, C1 and F5 to FF match no branch here, so len stays 0 and the byte is
    // replaced.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    // The length test comes before the loop, so a sequence cut off at the end of the input is
    // never read past its last byte.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80, for example, decodes
    // to 0, which is below 0x800.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      // Just one byte is passed over, so the following ones are looked at again: E2 82 41 gives
      // two U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Owns both descriptors. Code that closes one end itself must set it to -1, or the destructor
// would close that number a second time, when it may already belong to another file.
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

// Keeps the last `limit` bytes of everything appended, counting what it dropped.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}

  void append(const char* data, std::size_t n) {
    total_ += n;
    // A chunk that fills the limit alone replaces everything kept so far.
    if (n >= limit_) {
      kept_.assign(data + (n - limit_), limit_);
      return;
    }
    kept_.append(data, n);
    // Trimmed in batches so a long stream costs linear time.
    if (kept_.size() > 2 * limit_) kept_.erase(0, kept_.size() - limit_);
  }

  // The kept tail, led by a note when earlier bytes were dropped. The cut never splits a UTF-8 sequence.
  std::string take() {
    // append() lets the buffer grow to twice the limit, so the exact cut is made here.
    if (kept_.size() > limit_) kept_.erase(0, kept_.size() - limit_);
    if (total_ == kept_.size()) return std::move(kept_);
    // The cut may land inside a character, so up to three leading continuation bytes go too and
    // are counted as dropped. With a limit of 4, the seven bytes of "ab€cd" first leave 82 AC
    // "cd", then "cd", and the note says 5.
    std::size_t skip = 0;
    while (skip < 3 && skip < kept_.size() && (static_cast<unsigned char>(kept_[skip]) & 0xC0) == 0x80) ++skip;
    kept_.erase(0, skip);
    return "[" + std::to_string(total_ - kept_.size()) + " earlier bytes dropped]\n" + kept_;
  }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::string kept_;
};

// The macOS form of a tool's path: the mapped path under a system root loses the root.
std::string shownPath(const std::string& path) {
  if (auto root = tavrin::platform::systemRoot()) {
    // The slash test keeps a sibling directory from matching: under root /tmp/r, /tmp/r/usr/bin/x
    // becomes /usr/bin/x, but /tmp/root/x stays as it is.
    if (path.size() > root->size() && path.compare(0, root->size(), *root) == 0 && path[root->size()] == '/')
      return path.substr(root->size());
  }
  return path;
}

// Whole seconds are shown as seconds: 1000 gives "1 second", 1800000 gives "1800 seconds", and
// 1500 stays "1500 milliseconds".
std::string durationText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " milliseconds";
}

int pollTimeout(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::time_point now) {
  if (until <= now) return 0;
  // Rounded up, because 0.4 ms cut down to 0 would make poll() return at once and the loop spin
  // until the time is reached.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

ShellRunner::Result runProcess(const std::string& executable, const std::vector<std::string>& arguments, bool combine,
                               std::chrono::milliseconds timeLimit) {
  using Clock = std::chrono::steady_clock;
  // Takes the error number as a parameter because posix_spawn returns its error, while pipe2 sets
  // errno.
  auto launchFailed = [&](int err) {
    return SetupError::shellLaunchFailed("Failed to launch " + shownPath(executable) + ": " + std::strerror(err));
  };
  Pipe out, err;
  // With O_CLOEXEC the pipe descriptors close in the child at exec; the copies dup2 makes for its
  // standard output and error do not carry the flag and stay open.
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
  const auto deadline = Clock::now() + timeLimit;

  // Our copies of the write ends must go, or the reads below never see end of file.
  ::close(out.fd[1]);
  out.fd[1] = -1;
  if (!combine) {
    ::close(err.fd[1]);
    err.fd[1] = -1;
  }

  // The child's exit is one more event to wait for; without pidfds the wait polls now and then.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  bool exited = false;
  bool timedOut = false;
  Clock::time_point lingerUntil{};
  auto reap = [&](bool block) {
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means there is no child left to wait for, so it ends the waiting as well; otherwise
    // the loop would never see an exit.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      lingerUntil = Clock::now() + ShellRunner::lingeringOutputLimit;
    }
  };

  // Both pipes are drained together so a child filling one of them never blocks; past the cap the bytes
  // are read and dropped.
  TailBuffer collected[2] = {TailBuffer(ShellRunner::maximumKeptBytes), TailBuffer(ShellRunner::maximumKeptBytes)};
  // poll() skips a negative descriptor, so in combined mode the second slot stays idle.
  int readFds[2] = {out.fd[0], combine ? -1 : err.fd[0]};
  int openCount = combine ? 1 : 2;
  char buf[65536];
  for (;;) {
    const auto now = Clock::now();
    // The exit alone does not end the loop: output still in the pipes is read until end of file,
    // or until the linger time is over when another process holds a write end open.
    if (exited && (openCount == 0 || now >= lingerUntil)) break;
    // After the kill the loop goes on, so what the program wrote before it was stopped is still
    // collected.
    if (!exited && now >= deadline) {
      ::kill(pid, SIGKILL);
      timedOut = true;
      reap(true);
      continue;
    }
    int wait = pollTimeout(exited ? lingerUntil : deadline, now);
    pollfd fds[3] = {{readFds[0], POLLIN, 0}, {readFds[1], POLLIN, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
    if (!exited && pidfd < 0) wait = std::min(wait, 50);
    if (::poll(fds, 3, wait) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        collected[k].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Takes the finished stream out of the later polls, which would otherwise report its
        // hang-up again and again.
        readFds[k] = -1;
        --openCount;
      }
    }
    // A ready pidfd means the child has ended, so the blocking wait returns at once; in the other
    // cases the child may still be running and the wait must not block.
    if (!exited && (pidfd < 0 || fds[2].revents != 0 || openCount == 0)) reap(pidfd >= 0 && fds[2].revents != 0);
  }
  if (!exited) {
    // Only a failing poll leaves the loop early: the child must not outlive the run.
    ::kill(pid, SIGKILL);
    reap(true);
  }
  if (pidfd >= 0) ::close(pidfd);

  ShellRunner::Result result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : status);
  result.standardOutput = decodeUtf8Lossy(collected[0].take());
  result.standardError = decodeUtf8Lossy(collected[1].take());
  if (timedOut) {
    // The notice goes to standard output in combined mode, where standard error stays empty.
    std::string& text = combine ? result.standardOutput : result.standardError;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += shownPath(executable) + " did not finish within " + durationText(timeLimit) + " and was stopped.";
  }
  return result;
}

}  // namespace

ShellRunner::Result ShellRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeLimit) const {
  return runProcess(executable, arguments, false, timeLimit);
}

ShellRunner::Result ShellRunner::runCombined(const std::string& executable, const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeLimit) const {
  return runProcess(executable, arguments, true, timeLimit);
}

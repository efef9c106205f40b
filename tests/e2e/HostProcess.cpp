/*
 * Starts a program with a filtered environment and drains its standard output and error through
 * two pipes until both reach end of file, then folds its wait status into one number. The line
 * helpers work afterwards on the collected output, splitting it anew on each call. Everything
 * happens on the calling thread, so both callbacks hold up the reading while they run.
 */
#include "HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

extern char** environ;

namespace tavrin::test {

std::vector<std::string> HostRun::outLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> HostRun::linesStartingWith(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (auto& l : outLines())
    if (l.rfind(prefix, 0) == 0) lines.push_back(l);
  return lines;
}

HostRun runHost(const std::string& hostPath, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
                const HostOutputWatcher& watch, const std::function<void(int pid)>& started) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    const std::string name = s.substr(0, s.find('='));
    // A name that env sets is dropped here because it is appended below, which keeps the child
    // from getting two entries for it.
    if (name.rfind("TAVRIN", 0) == 0 || env.count(name) ||
        std::find(unset.begin(), unset.end(), name) != unset.end()) {
      continue;
    }
    envStrings.push_back(s);
  }
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers, like those in argv, point into the strings' own storage, so neither string
  // vector may change from here to execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{hostPath};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return {};
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or the reads would never see end of file and the loop would
  // not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid > 0 && started) started(pid);
  HostRun run;
  // Both pipes are polled together so that a child filling one cannot stall while the parent waits
  // on the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (i == 0 && watch) watch(pid, run.out);
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe keeps its slot while the other
        // drains.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Exit code 3 gives 3, and death by signal 9 gives 137. A failed execve shows up as 127.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

}  // namespace tavrin::test

#pragma once
// Runs the stand-in authorization host as a child process and collects what it printed.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavrin::test {

struct HostRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  std::vector<std::string> outLines() const;
  // Lines of standard output that start with prefix.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const;
  size_t count(const std::string& prefix) const { return linesStartingWith(prefix).size(); }
};

// Called with the child's id and its standard output so far, each time more of it arrives.
using HostOutputWatcher = std::function<void(pid_t, const std::string&)>;

// The child gets this process's environment without TAVRIN*/TAVRINMFA_* variables and without the names in
// `unset`, plus `env`. `started` is called with the child's process id once it runs (on this thread, before
// the output is read), for tests that signal the host on an event.
HostRun runHost(const std::string& hostPath, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::vector<std::string>& unset = {},
                const HostOutputWatcher& watch = {}, const std::function<void(int pid)>& started = {});

}  // namespace tavrin::test

#pragma once
// Lets a test hold a stand-in tool at its start, waiting on an event instead of a time:
//   TAVRIN_STANDIN_<TOOL>_RUNS  file that gets one line per run, written before the gate
//   TAVRIN_STANDIN_<TOOL>_GATE  a FIFO: the tool opens it for reading, which the test sees as its own open
//                               for writing returning ("the tool has started"), and goes on once the test
//                               closes its end
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tavrin_standin {

inline void passGate(const std::string& tool) {
  if (const char* runs = std::getenv(("TAVRIN_STANDIN_" + tool + "_RUNS").c_str()); runs && *runs) {
    std::ofstream(runs, std::ios::app) << "run\n";
  }
  const char* gate = std::getenv(("TAVRIN_STANDIN_" + tool + "_GATE").c_str());
  if (!gate || !*gate) return;
  int fd;
  do {
    fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char buffer[64];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

}  // namespace tavrin_standin

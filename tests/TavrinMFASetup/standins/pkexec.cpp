// Stand-in for pkexec, so the administrator runner's unprivileged path runs here: execs the program with
// its arguments.
//   TAVRIN_STANDIN_PKEXEC_DISMISS  "1": end with 126, as when the authentication dialog is dismissed
//   TAVRIN_STANDIN_PKEXEC_RECORD   file that receives the arguments, one per line
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("TAVRIN_STANDIN_PKEXEC_RECORD")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  const char* dismiss = std::getenv("TAVRIN_STANDIN_PKEXEC_DISMISS");
  if (dismiss && std::strcmp(dismiss, "1") == 0) {
    std::cerr << "Error executing command as another user: Request dismissed\n";
    return 126;
  }
  if (argc < 2 || argv[1][0] != '/') {
    std::cerr << "pkexec: the program must be given by absolute path\n";
    return 127;
  }
  execv(argv[1], argv + 1);
  std::cerr << "Cannot run program " << argv[1] << ": " << std::strerror(errno) << "\n";
  return 127;
}

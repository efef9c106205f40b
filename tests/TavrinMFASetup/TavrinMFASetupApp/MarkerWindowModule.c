// Stands in for the setup window module: loading it leaves a marker file (named by the environment of the
// program under test), and its entry point gives 42, so a test tells whether any of its code ran.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMarker(void) {
  const char* path = getenv("WINDOW_MODULE_MARKER");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

__attribute__((visibility("default"))) int TavrinMFASetupRunWindow(void) { return 42; }

#pragma once
// The window lives in a module inside the bundle, Contents/PlugIns/TavrinMFASetupWindow.so, so that the
// command line never maps the GUI libraries. The program opens it only to run the window.

// The module's one entry point: runs the window application until it quits; the process exit status.
#define TAVRIN_SETUP_WINDOW_ENTRY "TavrinMFASetupRunWindow"
extern "C" int TavrinMFASetupRunWindow(void);

namespace WindowModule {

// The module's path relative to the bundle's Contents directory.
inline constexpr const char* relativePath = "PlugIns/TavrinMFASetupWindow.so";

// Program side: finds the module beside the running program (Contents/MacOS/<program>) and refuses it unless
// it is a regular file and it and every folder from Contents down to it are owned by root or the running
// user and writable by nobody else (by their group only when that is group 0); then opens it and runs the
// window. On a refusal or a load failure it says why on standard error and returns 1.
int run();

}  // namespace WindowModule

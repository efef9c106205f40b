#pragma once
// The program entry: the headless command line when the arguments ask for it, else the window. The
// command-line path never touches GTK.
#include <string>
#include <vector>

namespace Main {
// Never returns.
[[noreturn]] void main(int argc, char** argv);
}  // namespace Main

// Runs the window application until it quits; the process exit status.
int runWindowApplication();

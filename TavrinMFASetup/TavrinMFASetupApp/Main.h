#pragma once
// The program entry: the headless command line when the arguments ask for it, else the window, which is
// loaded from its module only then. The program itself links no GUI library.
#include <string>
#include <vector>

namespace Main {
// Never returns.
[[noreturn]] void main(int argc, char** argv);
}  // namespace Main

// Runs the window application until it quits; the process exit status. Defined in the window module.
int runWindowApplication();

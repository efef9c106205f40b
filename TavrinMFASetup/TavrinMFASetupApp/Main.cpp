/*
 * Chooses between the command line and the window from the arguments, logs which one was taken,
 * and ends the process either way.
 */
#include "Main.h"

#include <cstdlib>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "TavrinMFASetup/SetupCore/SetupLog.h"
#include "WindowModule.h"

void Main::main(int argc, char** argv) {
  std::vector<std::string> args;
  // Skips argv[0], the program name, so argumentCount leaves it out.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  if (CLIRunner::shouldRun(args)) {
    SetupLog::info("process start mode=cli argumentCount=" + std::to_string(args.size()));
    runCommandLineAndExit(std::move(args));
  }
  SetupLog::info("process start mode=gui");
  std::exit(WindowModule::run());
}

int main(int argc, char** argv) {
  Main::main(argc, argv);
}

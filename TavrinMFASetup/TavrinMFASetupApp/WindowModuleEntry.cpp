// The window module's entry point: the only symbol the module exports.
#include "Main.h"
#include "WindowModule.h"

extern "C" __attribute__((visibility("default"))) int TavrinMFASetupRunWindow(void) { return runWindowApplication(); }

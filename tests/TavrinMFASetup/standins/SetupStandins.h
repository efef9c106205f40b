#pragma once
// Puts the stand-in system tools (installer, security, plutil, pkexec) into a temporary system root at the
// paths the setup application runs them from.
#include <string>
#include <string_view>

#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

enum class SetupTool { installer, security, plutil, pkexec };

// The macOS path the application uses for the tool ("/usr/sbin/installer", ...).
std::string_view setupToolPath(SetupTool tool);
// Copies the stand-in into the root at that path (mode 0755) and returns its real path.
std::string installSetupTool(const TempSystemRoot& root, SetupTool tool);

}  // namespace tavrin::test

#pragma once
// Maps the fixed macOS paths the system uses to real paths on this machine.
//
// With the system-root build option on and TAVRIN_SYSTEM_ROOT naming a directory R, a macOS path P lives at
// R + P exactly as on macOS ("/tmp/x" is first spelled "/private/tmp/x", "/var/tmp/x" as "/private/var/tmp/x").
// Without a root, "/private/tmp" and "/tmp" map to Linux "/tmp", "/private/var/tmp" to "/var/tmp", and every
// other path stays as it is. Text shown to people (log lines, help) always uses the macOS form.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// The real path for a macOS path. Relative paths are returned unchanged.
std::string systemPath(std::string_view macPath);

// The root directory in force, if the build honours one and the environment sets it (read on every call).
std::optional<std::string> systemRoot();

// True when the build was configured with the system-root option (and so has the TAVRIN_TEST_* seams).
bool systemRootSupported();

#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
// The value of a TAVRIN_TEST_* seam variable. Builds without the option have no seams: every call site sits
// under the same condition, so the names are not even in the binary.
std::optional<std::string> testSeam(const char* name);
#endif

}  // namespace tavrin::platform

/*
 * Locates the running program's resources directory, finds files in it and reads the version from
 * the bundle's Info.plist. The directory is derived from the executable's own path, and both
 * look-ups build on it; a step that fails reaches the caller as nullopt.
 */
#include "tavrin/platform/Bundle.h"

#include <filesystem>
#include <system_error>

#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

std::optional<std::string> mainBundleResourcesDirectory() {
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  if (auto seam = testSeam("TAVRIN_TEST_SETUP_RESOURCES"); seam && !seam->empty()) return seam;
#endif
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // .../Contents/MacOS/<program> → .../Contents/Resources
  return (exe.parent_path().parent_path() / "Resources").string();
}

// An undeterminable directory is kept as an empty string, which pathForResource answers with
// nullopt.
Bundle Bundle::main() { return Bundle(mainBundleResourcesDirectory().value_or(std::string())); }

// The checks below run on the joined name, so a slash in the type is refused too: "a" with type
// "b/c" makes "a.b/c" and gives nullopt.
std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  if (resourcesDirectory_.empty() || name.empty()) return std::nullopt;
  std::string file(name);
  if (!type.empty()) {
    // Appended piece by piece: "." + std::string trips GCC 12's -Wrestrict at -O3.
    file += '.';
    file += type;
  }
  // Only files directly in Resources: a name must not reach outside it.
  if (file == "." || file == ".." || file.find('/') != std::string::npos || file.find('\0') != std::string::npos)
    return std::nullopt;
  const fs::path path = fs::path(resourcesDirectory_) / file;
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  return path.string();
}

std::optional<std::string> bundleShortVersionAt(const std::string& infoPlistRealPath) {
  auto plist = readPlistFile(infoPlistRealPath);
  if (!plist || !plist->asDict()) return std::nullopt;
  auto it = plist->asDict()->find("CFBundleShortVersionString");
  if (it == plist->asDict()->end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}

std::optional<std::string> mainBundleShortVersion() {
  auto resources = mainBundleResourcesDirectory();
  if (!resources) return std::nullopt;
  // Info.plist sits beside Resources, so .../Contents/Resources/../Info.plist names
  // .../Contents/Info.plist.
  return bundleShortVersionAt(*resources + "/../Info.plist");
}

}  // namespace tavrin::platform

#pragma once
// The running program's bundle (the main bundle): its Resources directory, found from the program
// (.../<Name>.app/Contents/MacOS/<program> → .../Contents/Resources), and its information list. Tests point
// the directory elsewhere with the TAVRIN_TEST_SETUP_RESOURCES seam.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// The Resources directory of the running program's bundle (a real path), or nullopt when it cannot be told.
std::optional<std::string> mainBundleResourcesDirectory();

// CFBundleShortVersionString of the Info.plist at a real path, when it is a string.
std::optional<std::string> bundleShortVersionAt(const std::string& infoPlistRealPath);
// The same for the running program's bundle (Contents/Info.plist beside its Resources directory).
std::optional<std::string> mainBundleShortVersion();

class Bundle {
 public:
  // A bundle whose resources live in `resourcesDirectory` (a real path).
  explicit Bundle(std::string resourcesDirectory) : resourcesDirectory_(std::move(resourcesDirectory)) {}

  // The running program's own bundle (its Resources directory may not exist; look-ups then find nothing).
  static Bundle main();

  const std::string& resourcesDirectory() const { return resourcesDirectory_; }

  // The real path of resource `name` + "." + `type` (just `name` when `type` is empty) when it exists in
  // the Resources directory itself. Names holding "/" or "\0", or "." and "..", find nothing.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

 private:
  std::string resourcesDirectory_;
};

}  // namespace tavrin::platform

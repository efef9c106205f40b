#pragma once
// The application bundle's resources. The main bundle's Resources directory is found from the running
// program (.../TavrinMFASetup.app/Contents/MacOS/TavrinMFASetup → .../Contents/Resources); tests point it
// elsewhere with the TAVRIN_TEST_SETUP_RESOURCES seam.
#include <optional>
#include <string>
#include <string_view>

// The Resources directory of the running application (a real path), or nullopt when it cannot be told.
std::optional<std::string> setupResourcesDirectory();

// CFBundleShortVersionString of the Info.plist at a real path, when it is a string.
std::optional<std::string> bundleShortVersionAt(const std::string& infoPlistRealPath);
// The same for the running application (Contents/Info.plist beside its Resources directory).
std::optional<std::string> mainBundleShortVersion();

class SetupBundle {
 public:
  // A bundle whose resources live in `resourcesDirectory` (a real path).
  explicit SetupBundle(std::string resourcesDirectory) : resourcesDirectory_(std::move(resourcesDirectory)) {}

  // The application's own bundle (its Resources directory may not exist; look-ups then find nothing).
  static SetupBundle main();

  const std::string& resourcesDirectory() const { return resourcesDirectory_; }

  // The real path of resource `name` + "." + `type` (just `name` when `type` is empty) when it exists in
  // the Resources directory itself. Names holding "/" or "\0", or "." and "..", find nothing.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

 private:
  std::string resourcesDirectory_;
};

#pragma once
// Looks at what an earlier installation left on the Mac: the plug-in bundle, its preferences file, the
// mechanism in the console-login right, and a configuration profile's settings. Never fails.
#include <memory>
#include <optional>
#include <string_view>

#include "PreflightState.h"
#include "ShellRunner.h"
#include "tavrin/platform/Plist.h"

class PreflightService {
 public:
  explicit PreflightService(std::shared_ptr<const ShellRunner> shellRunner = std::make_shared<ShellRunner>())
      : shellRunner_(std::move(shellRunner)) {}

  PreflightState scan() const;

  // The non-secret settings of a preferences file at a macOS path, read as the current user; nullopt when
  // it cannot be read or holds nothing usable. Token and key only set their presence flags.
  static std::optional<ExistingPreferences> readExistingPreferences(std::string_view macPath);
  // The key rules of that read, shared with the privileged read; every field may come out absent.
  static ExistingPreferences existingPreferences(const tavrin::platform::PlistValue::Dict& settings);

 private:
  bool authdbContainsMechanism() const;
  std::shared_ptr<const ShellRunner> shellRunner_;
};

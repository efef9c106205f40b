#pragma once
// What the preflight scan found of an earlier installation.
#include <optional>

#include "SetupInput.h"
#include "SetupPreferences.h"

struct PreflightState {
  bool hasCurrentBundle = false;
  bool hasUserPreferences = false;
  bool hasMechanismInstalled = false;
  std::optional<ExistingPreferences> existingPreferences;
  std::optional<ManagedPreferences> managedPreferences;

  PreflightState(bool hasCurrentBundle_, bool hasUserPreferences_, bool hasMechanismInstalled_,
                 std::optional<ExistingPreferences> existingPreferences_ = std::nullopt,
                 std::optional<ManagedPreferences> managedPreferences_ = std::nullopt)
      : hasCurrentBundle(hasCurrentBundle_),
        hasUserPreferences(hasUserPreferences_),
        hasMechanismInstalled(hasMechanismInstalled_),
        existingPreferences(std::move(existingPreferences_)),
        managedPreferences(std::move(managedPreferences_)) {}

  // A bundle or mechanism left behind calls for a clean reinstall; a preferences file alone does not.
  RecommendedAction recommendedAction() const;
  bool isUpdate() const;

  bool operator==(const PreflightState&) const = default;
};

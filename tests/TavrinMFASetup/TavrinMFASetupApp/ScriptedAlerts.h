#pragma once
// An alert presenter that records what it was asked to show and gives a set answer.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "TavrinMFASetup/TavrinMFASetupApp/TavrinMFASetupAppDelegate.h"

struct ScriptedAlerts : SetupAlertPresenting {
  std::optional<std::size_t> answer;
  std::vector<SetupAlert> shown;
  // Runs while the alert is "open", as the user's other actions would during a modal loop.
  std::function<void()> whileShown;
  std::optional<std::size_t> runModal(const SetupAlert& alert) override {
    shown.push_back(alert);
    if (whileShown) whileShown();
    return answer;
  }
};

#pragma once
// The application delegate's decisions, kept free of GTK: whether a quit request may end the application
// (asking the view model's policy, showing an alert where the policy says so). The window shell supplies
// the alert presenter; tests supply a scripted one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinMFASetup/SetupViewModel/SetupViewModel.h"

struct SetupAlert {
  enum class Style { warning, informational };
  Style style = Style::warning;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // in the order they were added; the first one not destructive is the default
  std::optional<std::size_t> destructiveButton;

  bool operator==(const SetupAlert&) const = default;
};

class SetupAlertPresenting {
 public:
  virtual ~SetupAlertPresenting() = default;
  // Runs the alert modally; the index of the chosen button, or nullopt when it was dismissed otherwise.
  virtual std::optional<std::size_t> runModal(const SetupAlert& alert) = 0;
};

class TavrinMFASetupAppDelegate {
 public:
  enum class TerminateReply { terminateNow, terminateCancel };

  explicit TavrinMFASetupAppDelegate(std::shared_ptr<SetupAlertPresenting> alerts) : alerts_(std::move(alerts)) {}

  // Absent until the root view is first shown; a quit request before that ends the application at once.
  std::function<SetupTerminationPolicy()> terminationPolicyProvider;

  // A provider that holds the view model weakly and answers allow once it is gone.
  static std::function<SetupTerminationPolicy()> providerFor(const std::shared_ptr<SetupViewModel>& viewModel);

  // Reads the policy once, before any alert is shown.
  TerminateReply applicationShouldTerminate();
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

  // The two alerts, with texts looked up now in the interface language.
  static SetupAlert discardAlert();
  static SetupAlert installationInProgressAlert();

 private:
  std::shared_ptr<SetupAlertPresenting> alerts_;
};

/*
 * Decides whether a quit request may go ahead: it asks a stored provider for the current policy
 * and, where that policy needs it, shows a modal alert. The provider is called anew for each
 * request, so the answer follows the view model's present state.
 */
#include "TavrinMFASetupAppDelegate.h"

#include "TavrinMFASetup/Localization/L10n.h"

std::function<SetupTerminationPolicy()> TavrinMFASetupAppDelegate::providerFor(
    const std::shared_ptr<SetupViewModel>& viewModel) {
  // The weak pointer keeps the stored provider from prolonging the view model's life; once the
  // model is gone, quitting is allowed.
  std::weak_ptr<SetupViewModel> weak = viewModel;
  return [weak] {
    if (auto model = weak.lock()) return model->terminationPolicy();
    return SetupTerminationPolicy::allow;
  };
}

SetupAlert TavrinMFASetupAppDelegate::discardAlert() {
  SetupAlert alert;
  alert.style = SetupAlert::Style::warning;
  alert.messageText = L10n::text(L10nKey::alertCancelTitle);
  alert.informativeText = L10n::text(L10nKey::alertCancelMessage);
  alert.buttons = {L10n::text(L10nKey::alertCancelConfirm), L10n::text(L10nKey::alertCancelContinue)};
  alert.destructiveButton = 0;
  return alert;
}

SetupAlert TavrinMFASetupAppDelegate::installationInProgressAlert() {
  SetupAlert alert;
  alert.style = SetupAlert::Style::informational;
  alert.messageText = L10n::text(L10nKey::alertProgressTitle);
  alert.informativeText = L10n::text(L10nKey::alertProgressMessage);
  alert.buttons = {L10n::text(L10nKey::commonOK)};
  return alert;
}

TavrinMFASetupAppDelegate::TerminateReply TavrinMFASetupAppDelegate::applicationShouldTerminate() {
  // No provider is set until startFlow() has made the view model, so earlier requests quit at
  // once.
  if (!terminationPolicyProvider) return TerminateReply::terminateNow;
  switch (terminationPolicyProvider()) {
    case SetupTerminationPolicy::allow:
      return TerminateReply::terminateNow;
    case SetupTerminationPolicy::confirmDiscard: {
      auto choice = alerts_->runModal(discardAlert());
      // Index 0 is the confirm button from discardAlert(); index 1, or nullopt from a dismissed
      // dialog, compares unequal and cancels.
      return choice == std::optional<std::size_t>(0) ? TerminateReply::terminateNow : TerminateReply::terminateCancel;
    }
    case SetupTerminationPolicy::blockDuringInstallation:
      alerts_->runModal(installationInProgressAlert());
      return TerminateReply::terminateCancel;
  }
  return TerminateReply::terminateCancel;
}

#pragma once
// The window application's single state holder: which screen is shown, what the scan found, what the
// administrator entered, which fields are locked, and the check and installation outcomes. It owns no
// widgets. Everything runs on the main queue; observers are told after each change so a view re-reads it.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SetupViewModelServices.h"
#include "TavrinMFASetup/Localization/LocalizedMessage.h"
#include "TavrinMFASetup/SetupCore/CredentialValidator.h"

enum class SetupTerminationPolicy { allow, confirmDiscard, blockDuringInstallation };

class SetupViewModel : public std::enable_shared_from_this<SetupViewModel> {
 public:
  enum class Screen { scanning, status, form, bypassMFA, logging, summary, progress, result };

  // Builds the view model and queues the one preflight refresh on the main queue.
  static std::shared_ptr<SetupViewModel> create(SetupViewModelServices services = makeDefaultSetupViewModelServices(),
                                                std::optional<std::string> applicationVersion = std::nullopt);

  SetupViewModel(const SetupViewModel&) = delete;
  SetupViewModel& operator=(const SetupViewModel&) = delete;

  // ---- observation ----
  using ObserverId = std::uint64_t;
  ObserverId addObserver(std::function<void()> observer);
  void removeObserver(ObserverId id);

  // ---- published state ----
  Screen screen() const { return screen_; }
  const std::optional<PreflightState>& preflightState() const { return preflightState_; }
  const SetupInput& input() const { return input_; }
  bool cleanReinstall() const { return cleanReinstall_; }
  const std::vector<LocalizedMessage>& progressMessages() const { return progressMessages_; }
  bool installSucceeded() const { return installSucceeded_; }
  const std::optional<UserFacingMessage>& resultMessage() const { return resultMessage_; }
  bool performedUpdate() const { return performedUpdate_; }
  bool isCheckingApplication() const { return isCheckingApplication_; }
  const std::optional<UserFacingMessage>& applicationCheckError() const { return applicationCheckError_; }
  const UpdateFieldLocks& updateFieldLocks() const { return updateFieldLocks_; }
  bool existingValuesLoaded() const { return existingValuesLoaded_; }
  // True while the privileged read started from the status screen is outstanding (one at a time).
  bool isReadingExistingValues() const { return isReadingExistingValues_; }

  // The screens edit the input in place.
  void setInput(const SetupInput& input);
  void editInput(const std::function<void(SetupInput&)>& edit);

  const std::string& applicationVersion() const { return applicationVersion_; }

  // ---- derived ----
  bool isUpdateMode() const;
  std::optional<ManagedPreferences> managedPreferences() const;
  ManagedFieldLocks managedFieldLocks() const;
  SetupInput effectiveInput() const;
  CredentialValidation validation() const;
  SetupTerminationPolicy terminationPolicy() const;

  // ---- synchronous actions ----
  void goBackToStatus();
  void goToLogging();
  void goToSummary();
  void goBackToForm();
  void goBackToBypassMFA();
  void goBackToLogging();
  void credentialsDidChange();
  void selectCleanReinstall(bool value);

  // ---- asynchronous actions: return at once, finish on the main queue ----
  void refreshPreflight();  // the scan itself runs synchronously on the calling (main) thread
  void continueFromStatus();
  void goToBypassMFA();
  void install();

  // The merge rule of installed settings onto an input (token and key are never taken over).
  static void overlay(const ExistingPreferences& existing, SetupInput& input);

 private:
  explicit SetupViewModel(SetupViewModelServices services, std::optional<std::string> applicationVersion);

  void notify();
  template <typename T>
  void publish(T& field, T value);

  void captureBaseline();
  void navigate(Screen to);
  bool isSkipped(Screen screen) const;
  Screen firstShown(std::initializer_list<Screen> walk, Screen whenAllSkipped) const;
  Screen nextConfigurationScreen(Screen after) const;
  Screen previousConfigurationScreen(Screen before) const;
  SetupInput cleanInputFromManifest() const;

  void finishPrivilegedRead(std::optional<ExistingPreferences> existing, std::exception_ptr error);
  void finishApplicationCheck(const SetupInput& snapshot, const ApplicationCheckResult& error);
  void finishInstall(bool updateMode, std::optional<InstallResult> result, std::exception_ptr error);
  void appendProgress(const InstallProgressEvent& event);

  // published
  Screen screen_ = Screen::scanning;
  std::optional<PreflightState> preflightState_;
  SetupInput input_;
  bool cleanReinstall_ = false;
  std::vector<LocalizedMessage> progressMessages_;
  bool installSucceeded_ = false;
  std::optional<UserFacingMessage> resultMessage_;
  bool performedUpdate_ = false;
  bool isCheckingApplication_ = false;
  std::optional<UserFacingMessage> applicationCheckError_;
  UpdateFieldLocks updateFieldLocks_;
  bool existingValuesLoaded_ = false;
  bool isReadingExistingValues_ = false;

  // plain
  SetupViewModelServices services_;
  std::string applicationVersion_;
  SetupInput baselineInput_;
  bool baselineCleanReinstall_ = false;
  SetupInput cleanInstallInput_;
  SetupInput updateInput_;

  std::map<ObserverId, std::function<void()>> observers_;
  ObserverId nextObserverId_ = 1;
};

// The message the form shows for a failed application check, and the result screen's message for a failed
// installation (the engine's error types mapped to keys, arguments and details).
UserFacingMessage applicationCheckErrorMessage(const ApplicationCheckError& error);
UserFacingMessage setupErrorResultMessage(std::exception_ptr error);

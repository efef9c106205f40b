#include "SetupViewModel.h"

#include <utility>

#include "TavrinMFASetup/Localization/L10n.h"
#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/SetupCore/PrivilegedPreferencesReader.h"
#include "TavrinMFASetup/SetupCore/SetupLog.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Strings.h"

using tavrin::platform::trimWhitespaceAndNewlines;

namespace {

const char* boolWord(bool value) { return value ? "true" : "false"; }

std::string descriptionOf(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so the empty case is answered first.
  if (!error) return "Unknown error.";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

// Used for the debug log, where the reader's own error type gives its debugDescription(); the
// setup log gets descriptionOf() for the same error.
std::string privilegedReaderErrorRendering(std::exception_ptr error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const PrivilegedReaderError& e) {
    return e.debugDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

// The model has to be owned by a shared_ptr, because the methods that start background work call
// weak_from_this(), which is empty without such an owner.
std::shared_ptr<SetupViewModel> SetupViewModel::create(SetupViewModelServices services,
                                                       std::optional<std::string> applicationVersion) {
  std::shared_ptr<SetupViewModel> model(new SetupViewModel(std::move(services), std::move(applicationVersion)));
  // The first refresh is queued, never run inside construction, and keeps the model alive until it ran.
  tavrin::dispatch::mainQueue().async([model] { model->refreshPreflight(); });
  return model;
}

SetupViewModel::SetupViewModel(SetupViewModelServices services, std::optional<std::string> applicationVersion)
    : services_(std::move(services)) {
  std::optional<EmbeddedPluginManifest> manifest;
  if (services_.loadManifest) manifest = services_.loadManifest();

  // The first source that has a version wins: the caller's argument, the manifest, the bundle,
  // then a fixed "1.0.0". The application check sends this value along.
  if (applicationVersion) {
    applicationVersion_ = *applicationVersion;
  } else if (manifest) {
    applicationVersion_ = manifest->pluginVersion;
  } else if (auto version = services_.bundleShortVersion ? services_.bundleShortVersion() : std::nullopt) {
    applicationVersion_ = *version;
  } else {
    applicationVersion_ = "1.0.0";
  }

  if (manifest) {
    input_.apiBaseURL = manifest->defaultAPIURL();
    SetupLog::info("GUI initialized manifestDefaultAPIURL channel=" + manifest->releaseChannel.value_or("<none>"));
  } else {
    SetupLog::warning("GUI initialized without readable embedded manifest");
  }
  // Both saved inputs start from the same defaults, so switching modes has something to restore,
  // and the baseline is taken last so that these defaults do not count as edits.
  cleanInstallInput_ = input_;
  updateInput_ = input_;
  captureBaseline();
}

// ---- observation ----

SetupViewModel::ObserverId SetupViewModel::addObserver(std::function<void()> observer) {
  // Ids only count up and are not handed out again, so removing an observer twice cannot hit
  // another one.
  ObserverId id = nextObserverId_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void SetupViewModel::removeObserver(ObserverId id) { observers_.erase(id); }

void SetupViewModel::notify() {
  // A copy: an observer may add or remove observers while being told.
  auto observers = observers_;
  for (auto& [id, observer] : observers) {
    // An observer that an earlier one removed in this round is not called any more; one added in
    // this round is first told at the next change.
    if (observers_.count(id)) observer();
  }
}

template <typename T>
void SetupViewModel::publish(T& field, T value) {
  // Stored before the observers run, so they read the new value. They run synchronously and even
  // when the value is unchanged, which means that between two publish() calls they see the state
  // half updated; the order of those calls matters.
  field = std::move(value);
  notify();
}

void SetupViewModel::setInput(const SetupInput& input) { publish(input_, input); }

// Lets several fields change under a single notification, since observers are told only after the
// whole edit is done.
void SetupViewModel::editInput(const std::function<void(SetupInput&)>& edit) {
  SetupInput copy = input_;
  edit(copy);
  publish(input_, std::move(copy));
}

// ---- derived ----

bool SetupViewModel::isUpdateMode() const {
  // False until a scan has finished. Validation, screen skipping and the payload all depend on
  // this answer, so choosing a clean reinstallation switches them together.
  return preflightState_ && preflightState_->isUpdate() && !cleanReinstall_;
}

std::optional<ManagedPreferences> SetupViewModel::managedPreferences() const {
  if (!preflightState_) return std::nullopt;
  return preflightState_->managedPreferences;
}

ManagedFieldLocks SetupViewModel::managedFieldLocks() const { return ManagedFieldLocks(managedPreferences()); }

// Lays the profile's values over a copy and leaves input_ alone: with offlineAuth true in the
// input and false in the profile, the result has false while input_ keeps true.
SetupInput SetupViewModel::effectiveInput() const {
  SetupInput result = input_;
  auto managed = managedPreferences();
  if (!managed) return result;
  if (managed->failMode) result.failMode = *managed->failMode;
  if (managed->offlineAuth) result.offlineAuth = *managed->offlineAuth;
  if (managed->logLevel) result.logLevel = *managed->logLevel;
  if (managed->debugTavrinRequests) result.debugTavrinRequests = *managed->debugTavrinRequests;
  if (managed->enableSensitiveDataLogging) result.enableSensitiveDataLogging = *managed->enableSensitiveDataLogging;
  return result;
}

CredentialValidation SetupViewModel::validation() const {
  // Only an update passes the locks, which exempt the fields kept from the installation; a clean
  // installation is validated without them.
  if (isUpdateMode()) return CredentialValidator::validate(input_, updateFieldLocks_);
  return CredentialValidator::validate(input_);
}

SetupTerminationPolicy SetupViewModel::terminationPolicy() const {
  // The screen is tested before the input, because during and after an installation the input
  // usually differs from the baseline and must not lead to the discard question.
  if (screen_ == Screen::progress) return SetupTerminationPolicy::blockDuringInstallation;
  if (screen_ == Screen::result) return SetupTerminationPolicy::allow;
  if (!(input_ == baselineInput_)) return SetupTerminationPolicy::confirmDiscard;
  if (cleanReinstall_ != baselineCleanReinstall_) return SetupTerminationPolicy::confirmDiscard;
  return SetupTerminationPolicy::allow;
}

// ---- navigation ----

void SetupViewModel::captureBaseline() {
  // What is stored here counts as unedited; terminationPolicy() compares against it. It must be
  // called after loaded values have been put into input_, or they would look like the user's
  // changes.
  baselineInput_ = input_;
  baselineCleanReinstall_ = cleanReinstall_;
}

// A screen is skipped only in update mode and only when each of its fields is locked, by the
// installation or by the profile. If the installation keeps failMode and the profile sets
// offlineAuth, bypassMFA is skipped; with either one free it is shown. The form depends on the
// installation's locks alone.
bool SetupViewModel::isSkipped(Screen screen) const {
  if (!isUpdateMode()) return false;
  const UpdateFieldLocks& update = updateFieldLocks_;
  const ManagedFieldLocks managed = managedFieldLocks();
  switch (screen) {
    case Screen::form:
      return update.credentialsComplete();
    case Screen::bypassMFA:
      return (update.failMode || managed.failMode) && (update.offlineAuth || managed.offlineAuth);
    case Screen::logging:
      return (update.logLevel || managed.logLevel) && (update.debugTavrinRequests || managed.debugTavrinRequests) &&
             (update.enableSensitiveDataLogging || managed.enableSensitiveDataLogging);
    default:
      return false;
  }
}

// The order of the walk decides: forward walks list the screens as the user meets them, backward
// walks in reverse.
SetupViewModel::Screen SetupViewModel::firstShown(std::initializer_list<Screen> walk, Screen whenAllSkipped) const {
  for (Screen screen : walk) {
    if (!isSkipped(screen)) return screen;
  }
  return whenAllSkipped;
}

// In an update that keeps the credentials and both bypassMFA fields but not logLevel, Continue on
// the status screen leads straight to logging.
SetupViewModel::Screen SetupViewModel::nextConfigurationScreen(Screen after) const {
  switch (after) {
    case Screen::scanning:
    case Screen::status:
      return firstShown({Screen::form, Screen::bypassMFA, Screen::logging}, Screen::summary);
    case Screen::form:
      return firstShown({Screen::bypassMFA, Screen::logging}, Screen::summary);
    case Screen::bypassMFA:
      return firstShown({Screen::logging}, Screen::summary);
    default:
      return Screen::summary;
  }
}

// Walks back by the same skip rule, so Back never lands on a screen that Continue passed over
// under the same locks; with nothing left to show it ends at status.
SetupViewModel::Screen SetupViewModel::previousConfigurationScreen(Screen before) const {
  switch (before) {
    case Screen::summary:
      return firstShown({Screen::logging, Screen::bypassMFA, Screen::form}, Screen::status);
    case Screen::logging:
      return firstShown({Screen::bypassMFA, Screen::form}, Screen::status);
    case Screen::bypassMFA:
      return firstShown({Screen::form}, Screen::status);
    default:
      return Screen::status;
  }
}

// Only the installation's end leaves the progress screen.
void SetupViewModel::navigate(Screen to) {
  // finishInstall() therefore sets the screen with publish() directly, as this guard would stop
  // it.
  if (screen_ == Screen::progress) return;
  publish(screen_, to);
}

void SetupViewModel::goBackToStatus() { navigate(Screen::status); }
// Named after its usual target, but lands on the summary when logging is skipped.
void SetupViewModel::goToLogging() { navigate(nextConfigurationScreen(Screen::bypassMFA)); }
void SetupViewModel::goToSummary() { navigate(Screen::summary); }
// Passes the screen being left, not the target, so it falls back to status when the form is
// skipped.
void SetupViewModel::goBackToForm() { navigate(previousConfigurationScreen(Screen::bypassMFA)); }
void SetupViewModel::goBackToBypassMFA() { navigate(previousConfigurationScreen(Screen::logging)); }
void SetupViewModel::goBackToLogging() { navigate(previousConfigurationScreen(Screen::summary)); }

// An error from the last check no longer fits the edited credentials, so it is cleared.
void SetupViewModel::credentialsDidChange() { publish(applicationCheckError_, std::optional<UserFacingMessage>()); }

void SetupViewModel::selectCleanReinstall(bool value) {
  if (value == cleanReinstall_) return;
  // The input is saved under the mode being left, before the flag flips. Values typed for a clean
  // installation thus return when the user switches to update and back, and neither mode's values
  // leak into the other.
  if (cleanReinstall_) {
    cleanInstallInput_ = input_;
  } else {
    updateInput_ = input_;
  }
  publish(cleanReinstall_, value);
  publish(input_, value ? cleanInstallInput_ : updateInput_);
  publish(applicationCheckError_, std::optional<UserFacingMessage>());
}

// ---- preflight ----

void SetupViewModel::overlay(const ExistingPreferences& existing, SetupInput& input) {
  // A value the installation lacks leaves the input's default in place. The token and the key are
  // not copied; they are represented only by their locks.
  if (existing.apiBaseURL) input.apiBaseURL = *existing.apiBaseURL;
  if (existing.failMode) input.failMode = *existing.failMode;
  if (existing.offlineAuth) input.offlineAuth = *existing.offlineAuth;
  if (existing.logLevel) input.logLevel = *existing.logLevel;
  if (existing.debugTavrinRequests) input.debugTavrinRequests = *existing.debugTavrinRequests;
  // Must follow the logLevel line, because the flag is kept only together with trace: a stored
  // true with any other resulting level becomes false.
  if (existing.enableSensitiveDataLogging) {
    input.enableSensitiveDataLogging =
        *existing.enableSensitiveDataLogging && input.logLevel == ConnectorLogLevel::trace;
  }
}

// Starts from a fresh SetupInput, so credentials typed before a refresh are not carried over; only
// the API URL comes from the manifest.
SetupInput SetupViewModel::cleanInputFromManifest() const {
  SetupInput clean;
  if (services_.loadManifest) {
    if (auto manifest = services_.loadManifest()) clean.apiBaseURL = manifest->defaultAPIURL();
  }
  return clean;
}

void SetupViewModel::refreshPreflight() {
  SetupLog::info("GUI preflight refresh start");
  publish(screen_, Screen::scanning);

  // Runs synchronously, so the caller waits here; the scanning screen was published first so that
  // observers hear of it before the wait.
  PreflightState state = services_.preflightService->scan();
  publish(preflightState_, std::optional<PreflightState>(state));
  // The recommendation presets the mode, and the choice of input below depends on it.
  publish(cleanReinstall_, state.recommendedAction() == RecommendedAction::cleanReinstall);
  // The next Continue in update mode has to read the protected values again, since the
  // installation may have changed since the last scan.
  publish(existingValuesLoaded_, false);
  publish(applicationCheckError_, std::optional<UserFacingMessage>());
  publish(updateFieldLocks_, UpdateFieldLocks(state.existingPreferences));

  cleanInstallInput_ = cleanInputFromManifest();
  updateInput_ = cleanInstallInput_;
  if (state.existingPreferences) overlay(*state.existingPreferences, updateInput_);
  // Comes after both saved inputs are rebuilt, as one of them becomes the current input; the
  // baseline is then taken from it before the status screen appears.
  publish(input_, cleanReinstall_ ? cleanInstallInput_ : updateInput_);
  captureBaseline();
  publish(screen_, Screen::status);

  SetupLog::info(std::string("GUI preflight refresh complete action=") + rawValue(state.recommendedAction()) +
                 " cleanReinstall=" + boolWord(cleanReinstall_));
}

void SetupViewModel::continueFromStatus() {
  if (!preflightState_) return;
  // A second Continue while the administrator prompt is up would start a second read whose late answer
  // could move a later screen.
  if (isReadingExistingValues_) return;
  // After one successful read, later Continues go straight on. A failed read leaves the flag
  // false, so returning to status and continuing asks again.
  if (isUpdateMode() && !existingValuesLoaded_) {
    publish(isReadingExistingValues_, true);
    std::weak_ptr<SetupViewModel> weak = weak_from_this();
    services_.privilegedReader->read([weak](std::optional<ExistingPreferences> existing, std::exception_ptr error) {
      tavrin::dispatch::mainQueue().async([weak, existing = std::move(existing), error]() mutable {
        if (auto self = weak.lock()) self->finishPrivilegedRead(std::move(existing), error);
      });
    });
    return;
  }
  navigate(nextConfigurationScreen(Screen::status));
}

void SetupViewModel::finishPrivilegedRead(std::optional<ExistingPreferences> existing, std::exception_ptr error) {
  // Cleared before the check below, so that Continue works again even when the answer itself is
  // ignored.
  publish(isReadingExistingValues_, false);
  // Meant for the status screen and the update that asked for it; once the flow moved on, or a clean
  // installation is chosen, it changes nothing (its values belong to the update's input only).
  if (screen_ != Screen::status || !isUpdateMode()) return;
  if (existing && !error) {
    SetupInput merged = input_;
    overlay(*existing, merged);
    publish(input_, merged);
    publish(updateFieldLocks_, UpdateFieldLocks(existing));
    // The merged values become both the update's saved input and the baseline, so leaving right
    // after the read does not ask about discarding changes.
    updateInput_ = input_;
    baselineInput_ = input_;
    publish(existingValuesLoaded_, true);
    SetupLog::info("GUI privileged preferences read complete");
  } else {
    // A failed read does not stop the update: the flow goes on with the input and locks from the
    // scan.
    DebugLog::log(DebugLogLevel::info, "privileged preferences read failed: " + privilegedReaderErrorRendering(error));
    SetupLog::warning("GUI privileged preferences read failed: " + descriptionOf(error));
  }
  // Computed after the new locks are published, since they decide which screens are skipped.
  publish(screen_, nextConfigurationScreen(Screen::status));
}

// ---- application check ----

void SetupViewModel::goToBypassMFA() {
  if (!validation().isValid()) return;
  if (isCheckingApplication_) return;
  publish(applicationCheckError_, std::optional<UserFacingMessage>());
  // An update moves on without asking the application checker; only a clean installation is
  // checked here.
  if (isUpdateMode()) {
    navigate(nextConfigurationScreen(Screen::form));
    return;
  }
  publish(isCheckingApplication_, true);
  // Remembers what was sent, so the answer can be compared with the input as it is by then.
  SetupInput snapshot = input_;
  std::weak_ptr<SetupViewModel> weak = weak_from_this();
  services_.applicationChecker->checkApplication(
      snapshot, applicationVersion_, ApplicationCheckContext::params(false),
      [weak, snapshot](ApplicationCheckResult error) {
        tavrin::dispatch::mainQueue().async([weak, snapshot, error] {
          if (auto self = weak.lock()) self->finishApplicationCheck(snapshot, error);
        });
      });
}

void SetupViewModel::finishApplicationCheck(const SetupInput& snapshot, const ApplicationCheckResult& error) {
  if (!error) {
    // A success counts only for the input that was checked. If the user edited a field or left the
    // form meanwhile, the screen stays and the next Continue checks again.
    if (screen_ == Screen::form && input_ == snapshot) {
      SetupLog::info("GUI application check succeeded");
      publish(screen_, nextConfigurationScreen(Screen::form));
    }
  } else {
    publish(applicationCheckError_, std::optional<UserFacingMessage>(applicationCheckErrorMessage(*error)));
    SetupLog::warning("GUI application check failed");
  }
  // Cleared on both paths; while it is set, goToBypassMFA() starts no further check.
  publish(isCheckingApplication_, false);
}

// ---- installation ----

void SetupViewModel::install() {
  // One installation per run: a second Install while one runs (or after it ended) starts nothing.
  if (screen_ == Screen::progress || screen_ == Screen::result) return;
  // Fixed here and handed to the completion, so the final message fits the installation that was
  // started.
  const bool updateMode = isUpdateMode();
  publish(performedUpdate_, updateMode);
  // Sensitive logging takes effect only at trace level. The input may still hold the flag after
  // the level was changed, so log line and payload both use this combined value.
  const bool sensitive = input_.logLevel == ConnectorLogLevel::trace && input_.enableSensitiveDataLogging;
  SetupLog::info(std::string("GUI install requested updateMode=") + boolWord(updateMode) +
                 " cleanReinstall=" + boolWord(cleanReinstall_) +
                 " logLevel=" + std::to_string(rawValue(input_.logLevel)) +
                 " debugTavrinRequests=" + boolWord(input_.debugTavrinRequests) +
                 " enableSensitiveDataLogging=" + boolWord(sensitive));

  // Checked again, because the summary can be reached without passing the form's own check.
  CredentialValidation check = validation();
  if (!check.isValid()) {
    std::string details;
    auto issues = check.allIssues();
    // Joins the issues with line breaks and none after the last, so two issues give two lines.
    for (std::size_t i = 0; i < issues.size(); ++i) {
      if (i) details += "\n";
      details += L10n::text(localizedMessage(issues[i]));
    }
    publish(installSucceeded_, false);
    publish(resultMessage_, std::optional<UserFacingMessage>(
                                UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInvalidCredentials), details)));
    SetupLog::warning("GUI install validation failed errorCount=" + std::to_string(issues.size()));
    publish(screen_, Screen::result);
    return;
  }
  // With no scan there is no way to tell an update from a new installation, so nothing is started.
  if (!preflightState_) {
    publish(installSucceeded_, false);
    publish(resultMessage_,
            std::optional<UserFacingMessage>(UserFacingMessage(LocalizedMessage(L10nKey::setupErrorPreflightMissing))));
    SetupLog::error("GUI install aborted: preflight state missing");
    publish(screen_, Screen::result);
    return;
  }

  // Replaces the whole list before the progress screen appears, so that screen opens with its
  // first message.
  publish(progressMessages_, std::vector<LocalizedMessage>{LocalizedMessage(
                                 updateMode ? L10nKey::progressPreparingUpdate : L10nKey::progressPreparingInstall)});
  publish(screen_, Screen::progress);

  BootstrapPayload payload;
  payload.installerContractVersion = InstallerContract::version;
  // Whitespace around the three connection values is dropped only in the payload; input_ keeps
  // what was typed.
  payload.apiBaseURL = trimWhitespaceAndNewlines(input_.apiBaseURL);
  payload.systemToken = trimWhitespaceAndNewlines(input_.systemToken);
  payload.secretKey = trimWhitespaceAndNewlines(input_.secretKey);
  payload.failMode = rawValue(input_.failMode);
  payload.offlineAuth = input_.offlineAuth;
  payload.cleanReinstall = cleanReinstall_;
  payload.createdAtISO8601 = BootstrapPayload::iso8601Now();
  payload.installerLogPath = std::nullopt;
  payload.setupLogPath = InstallerContract::setupLogPath();
  payload.requestTimeoutMs = std::nullopt;
  payload.logLevel = rawValue(input_.logLevel);
  payload.debugTavrinRequests = input_.debugTavrinRequests;
  payload.enableSensitiveDataLogging = sensitive;
  // Never true together with cleanReinstall, because update mode requires that flag to be off.
  payload.preserveExisting = updateMode;

  std::weak_ptr<SetupViewModel> weak = weak_from_this();
  services_.installerService->installAsync(
      payload,
      [weak](const InstallProgressEvent& event) {
        tavrin::dispatch::mainQueue().async([weak, event] {
          if (auto self = weak.lock()) self->appendProgress(event);
        });
      },
      [weak, updateMode](std::optional<InstallResult> result, std::exception_ptr error) {
        // Progress and completion go through the same queue as the state they change, and each
        // holds the model weakly, so a running installation does not keep it alive.
        tavrin::dispatch::mainQueue().async([weak, updateMode, result = std::move(result), error]() mutable {
          if (auto self = weak.lock()) self->finishInstall(updateMode, std::move(result), error);
        });
      });
}

void SetupViewModel::appendProgress(const InstallProgressEvent& event) {
  // Works on a copy, so observers are told once, with the complete new list. Any event other than
  // runningPackage is shown as a completed package.
  auto messages = progressMessages_;
  if (auto running = std::get_if<install_progress::runningPackage>(&event)) {
    messages.emplace_back(L10nKey::progressRunningPackage, std::map<std::string, std::string>{{"packageName", running->name}});
  } else {
    messages.emplace_back(L10nKey::progressPackageCompleted);
  }
  publish(progressMessages_, std::move(messages));
}

void SetupViewModel::finishInstall(bool updateMode, std::optional<InstallResult> result, std::exception_ptr error) {
  // Success needs a result and no error. If both are missing, the failure branch runs with a null
  // error, which descriptionOf() logs as "Unknown error."
  if (result && !error) {
    publish(installSucceeded_, true);
    publish(resultMessage_, std::optional<UserFacingMessage>(UserFacingMessage(
                                LocalizedMessage(updateMode ? L10nKey::resultUpdateSucceeded : L10nKey::resultInstallSucceeded))));
    SetupLog::info(std::string("GUI ") + (updateMode ? "update" : "install") + " succeeded");
  } else {
    publish(installSucceeded_, false);
    publish(resultMessage_, std::optional<UserFacingMessage>(setupErrorResultMessage(error)));
    SetupLog::error("GUI install failed: " + descriptionOf(error));
  }
  // Published last, so the outcome and its message are in place when observers see the result
  // screen.
  publish(screen_, Screen::result);
}

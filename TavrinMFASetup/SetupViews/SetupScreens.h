/*
 * Declares the GTK widgets for the setup flow, on a shared base that pairs a content box with an
 * installer shell. Values come in as a Props struct passed by value, and edits and navigation go
 * back out through the std::function members in it, so a screen needs no reference to the view
 * model. Child widgets are mostly direct members, so declaration order fixes the order in which
 * they are built and, reversed, destroyed. Accessors return references or pointers into the screen
 * and are valid no longer than it is.
 */
#pragma once
// The eight screens of the setup window. Each is built once and then re-rendered with update(props) on
// every change of the view model, so a field being typed in keeps its focus; props carry the values to show
// and the callbacks to call. Screen-local state (form focus and touched fields, the result's view-logs
// choice) lives in the screen and starts fresh whenever the screen is built anew.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ScreenRules.h"
#include "SetupChrome.h"
#include "TavrinMFASetup/Localization/LocalizedMessage.h"
#include "TavrinMFASetup/SetupCore/CredentialValidator.h"
#include "TavrinMFASetup/SetupCore/PreflightState.h"
#include "TavrinMFASetup/SetupCore/SetupInput.h"
#include "TavrinMFASetup/SetupCore/SetupPreferences.h"

// Base: the page frame around a content column.
class SetupScreen : public Gtk::Box {
 public:
  SetupScreen(int spacing, ShellConfig config);
  InstallerShell& shell() { return shell_; }

 protected:
  // Declared before shell_, so the content box already exists when the shell is constructed and is
  // destroyed after it.
  Gtk::Box content_;
  InstallerShell shell_;
};

// Takes no props and has no update(), so it can be shown before a view model exists;
// TavrinMFASetupApp uses it as the placeholder for the first frame.
class ScanningScreen : public SetupScreen {
 public:
  ScanningScreen();

 private:
  InstallerHeader header_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Spinner spinner_;
  LText progress_;
};

class PreflightStatusScreen : public SetupScreen {
 public:
  // The callbacks start out empty, and calling an empty std::function throws
  // std::bad_function_call, so whoever fills Props must set those that can be reached.
  struct Props {
    bool isUpdate = false;
    bool cleanReinstall = false;
    std::function<void(bool)> setCleanReinstall;
    std::function<void()> onContinue;
    // The administrator prompt started by Continue is still open.
    bool busy = false;
  };
  explicit PreflightStatusScreen(Props props);
  void update(Props props);

  InstallModeRow& updateRow() { return updateRow_; }
  InstallModeRow& cleanRow() { return cleanRow_; }
  // get_visible() reads the notice's own flag, so this can be true while a parent is hidden or the
  // window is not yet mapped.
  bool showsUpdateLockNotice() const { return lockNotice_.get_visible(); }

 private:
  Props props_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 34};
  TavrinInstallerIllustration illustration_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 22};
  InstallerHeader header_;
  LText help_;
  Gtk::Box choices_{Gtk::ORIENTATION_VERTICAL, 11};
  InstallModeRow updateRow_, cleanRow_;
  NoticeBox lockNotice_;
};

// The red list of validation messages under a field.
class FieldErrors : public Gtk::Box {
 public:
  FieldErrors();
  void setErrors(const std::vector<CredentialValidationIssue>& errors);
  std::size_t count() const { return shown_.size(); }

 protected:
  // GTK asks this to learn whether the height should be measured for a given width or the other
  // way round, which matters for text that wraps.
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;

 private:
  // count() reads this list and not rows_, so the two must change together for the count to match
  // the labels on screen.
  std::vector<CredentialValidationIssue> shown_;
  std::vector<std::unique_ptr<LText>> rows_;
};

class SetupFormScreen : public SetupScreen {
 public:
  struct Props {
    SetupInput input;
    // Receives a complete SetupInput, not a single field, so an edit has to carry the current
    // values of the other fields with it.
    std::function<void(const SetupInput&)> setInput;
    CredentialValidation validation;
    bool isUpdateLock = false;
    UpdateFieldLocks updateLocks;
    bool isCheckingApplication = false;
    std::optional<UserFacingMessage> applicationCheckError;
    std::function<void()> onBack;
    std::function<void()> onCredentialsChanged;
    std::function<void()> onNext;
  };
  explicit SetupFormScreen(Props props);
  ~SetupFormScreen() override;
  void update(Props props);

  void attemptContinue();

  Gtk::Entry& entry(FormField field);
  Gtk::CheckButton& showKeyCheckbox() { return showKey_; }
  const FieldErrors& errors(FormField field) const;
  const FieldErrors& crossFieldErrors() const { return crossErrors_; }
  // Tests whether the message view exists, not whether its box is visible; checkError_ must
  // therefore be null whenever no error is shown.
  bool showsApplicationCheckError() const { return bool(checkError_); }
  Gtk::Widget& applicationCheckErrorBox() { return checkErrorBox_; }
  const FormLocalState& localState() const { return local_; }

 private:
  void render();
  void applyFocus();
  void fieldEdited(FormField field);

  Props props_;
  FormLocalState local_;
  // Gtk::Entry emits its changed signal for set_text() as well as for typing, so writing props
  // into the entries must be told apart from a user's edit.
  bool updating_ = false;
  // Signals such as focus-out can still arrive while child widgets are torn down, when members
  // declared later are already gone.
  bool destroying_ = false;
  InstallerHeader header_;
  WidthLimitedBox fields_{Gtk::ORIENTATION_VERTICAL, 16, 620};
  WidthLimitedBox helps_{Gtk::ORIENTATION_VERTICAL, 22, 560};
  Gtk::Box apiBox_{Gtk::ORIENTATION_VERTICAL, 4}, tokenBox_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box keyOuter_{Gtk::ORIENTATION_VERTICAL, 12}, keyBox_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Entry api_, token_, key_;
  FieldErrors apiErrors_, tokenErrors_, keyErrors_, crossErrors_;
  Gtk::CheckButton showKey_;
  LText showKeyLabel_;
  // Declared after the entries and error lists, which are therefore already constructed when these
  // blocks are.
  FieldBlock apiBlock_, tokenBlock_, keyBlock_;
  LText adminHelp_, createHelp_, correctHelp_;
  WidthLimitedBox checkErrorBox_{Gtk::ORIENTATION_HORIZONTAL, 7, 620};
  Gtk::Image checkErrorIcon_;
  std::unique_ptr<UserFacingMessageView> checkError_;
  std::optional<UserFacingMessage> shownCheckError_;
  bool revealCheckError_ = false;
};

// A checkbox with a localized label.
class LCheckButton : public Gtk::CheckButton {
 public:
  explicit LCheckButton(L10nKey label);

 private:
  LText label_;
};

class BypassMFAScreen : public SetupScreen {
 public:
  struct Props {
    bool bypassEnabled = true;
    std::function<void(bool)> setBypassEnabled;
    bool offlineAuthEnabled = true;
    std::function<void(bool)> setOfflineAuthEnabled;
    bool isUpdateLock = false;
    UpdateFieldLocks updateLocks;
    ManagedFieldLocks managedLocks;
    std::function<void()> onBack;
    std::function<void()> onNext;
  };
  explicit BypassMFAScreen(Props props);
  void update(Props props);

  Gtk::CheckButton& bypassCheckbox() { return bypass_; }
  Gtk::CheckButton& offlineCheckbox() { return offline_; }
  bool showsFailModeNotice() const { return failNotice_.get_visible(); }
  bool showsOfflineNotice() const { return offlineNotice_.get_visible(); }

 private:
  Props props_;
  // Setting a check button from code emits toggled just as a click does; without a guard,
  // rendering props could call the setters back.
  bool updating_ = false;
  InstallerHeader header_;
  LText recommendation_;
  Gtk::Box toggles_{Gtk::ORIENTATION_VERTICAL, 10};
  LCheckButton bypass_, offline_;
  ManagedSettingNotice failNotice_, offlineNotice_;
  Gtk::Box descriptions_{Gtk::ORIENTATION_VERTICAL, 14};
  Gtk::Box unavailable_{Gtk::ORIENTATION_VERTICAL, 4}, unreachable_{Gtk::ORIENTATION_VERTICAL, 4};
  LText unavailableTitle_, unavailableText_, unreachableTitle_, unreachableText_;
};

class LoggingConfigurationScreen : public SetupScreen {
 public:
  struct Props {
    ConnectorLogLevel logLevel = ConnectorLogLevel::normal;
    std::function<void(ConnectorLogLevel)> setLogLevel;
    bool debugTavrinRequests = false;
    std::function<void(bool)> setDebugTavrinRequests;
    bool enableSensitiveDataLogging = false;
    std::function<void(bool)> setEnableSensitiveDataLogging;
    bool isUpdateLock = false;
    UpdateFieldLocks updateLocks;
    ManagedFieldLocks managedLocks;
    std::function<void()> onBack;
    std::function<void()> onNext;
  };
  explicit LoggingConfigurationScreen(Props props);
  void update(Props props);

  // Returns a reference, so each ConnectorLogLevel value has to map to one of the three radio
  // buttons; a new level needs a button too.
  Gtk::RadioButton& levelSegment(ConnectorLogLevel level);
  Gtk::Box& levelPicker() { return picker_; }
  Gtk::CheckButton& requestResponseCheckbox() { return requests_; }
  Gtk::CheckButton& sensitiveCheckbox() { return sensitive_; }
  const LText& levelDescriptionTitle() const { return levelTitle_; }
  bool showsLevelNotice() const { return levelNotice_.get_visible(); }

 private:
  Props props_;
  // Empty means no level recorded yet, which stays distinct from ConnectorLogLevel::normal, the
  // default in Props.
  std::optional<ConnectorLogLevel> lastLevel_;
  // Changing the radio choice emits toggled twice, once for the button turned off and once for the
  // one turned on, besides the signals caused by setting it from code.
  bool updating_ = false;
  InstallerHeader header_;
  Gtk::Box levelGroup_{Gtk::ORIENTATION_VERTICAL, 14};
  Gtk::Box picker_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::RadioButton::Group group_;
  Gtk::RadioButton normal_, debug_, trace_;
  LText normalLabel_, debugLabel_, traceLabel_;
  FieldBlock levelBlock_;
  ManagedSettingNotice levelNotice_;
  Gtk::Box levelDescription_{Gtk::ORIENTATION_VERTICAL, 4};
  LText levelTitle_, levelDetail_;
  WidthLimitedBox switches_{Gtk::ORIENTATION_VERTICAL, 10, 620};
  LCheckButton requests_;
  ManagedSettingNotice requestsNotice_;
  LText requestsHelp_;
  LCheckButton sensitive_;
  ManagedSettingNotice sensitiveNotice_;
  NoticeBox sensitiveWarning_;
};

class PreInstallSummaryScreen : public SetupScreen {
 public:
  struct Props {
    bool isUpdate = false;
    bool cleanReinstall = false;
    // An empty optional is distinct from a present ManagedPreferences value whose settings are all
    // unset.
    std::optional<ManagedPreferences> managedPreferences;
    std::function<void()> onBack;
    std::function<void()> onInstall;
  };
  explicit PreInstallSummaryScreen(Props props);
  void update(Props props);

 private:
  Props props_;
  // Held by pointer so the whole body can be replaced; as a member of the derived class it is
  // destroyed before content_ in the base.
  std::unique_ptr<Gtk::Box> body_;
};

class InstallProgressScreen : public SetupScreen {
 public:
  struct Props {
    // The full list so far, not just the new messages, so an update has to work out which rows are
    // missing.
    std::vector<LocalizedMessage> messages;
    bool isUpdate = false;
  };
  explicit InstallProgressScreen(Props props);
  void update(Props props);
  std::size_t rowCount() const { return rows_.size(); }

 private:
  InstallerHeader header_;
  Gtk::Spinner spinner_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 10};
  std::vector<LocalizedMessage> shown_;
  std::vector<std::unique_ptr<LText>> rows_;
};

class ResultScreen : public SetupScreen {
 public:
  struct Props {
    bool succeeded = false;
    std::optional<UserFacingMessage> message;
    bool isUpdate = false;
  };
  explicit ResultScreen(Props props);
  void update(Props props);

  void close();
  // Present only in the success layout.
  Gtk::CheckButton* viewLogsCheckbox() { return viewLogs_.get(); }

 private:
  void rebuild();

  Props props_;
  // Kept apart from the checkbox, which may not exist, so the choice can be read without it and
  // can outlive a rebuild.
  bool viewLogsChosen_ = false;
  std::unique_ptr<Gtk::Box> body_;
  // A pointer taken earlier from viewLogsCheckbox() dangles once this is reset, so fetch it again
  // after an update and check it for null.
  std::unique_ptr<LCheckButton> viewLogs_;
};

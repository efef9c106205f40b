#pragma once
// What each setup screen shows for a given state: button sets, titles, step lists, enabled and locked
// controls, focus moves. Pure functions with no GTK dependency, so the rules test without a display; the
// widgets in SetupScreens.h only apply them.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TavrinMFASetup/Localization/L10nKey.h"
#include "TavrinMFASetup/SetupCore/SetupInput.h"
#include "TavrinMFASetup/SetupCore/SetupPreferences.h"

// ---- Markdown ---------------------------------------------------------------------------------------------

// Inline Markdown (emphasis, strong, code, strike-through, links, backslash escapes; white space and line
// breaks kept) as Pango markup. Anything that is not recognised syntax is shown literally. nullopt when the
// text cannot be parsed (not valid UTF-8); the caller then shows it verbatim.
std::optional<std::string> inlineMarkdownToPangoMarkup(const std::string& text);

// ---- Page frame -------------------------------------------------------------------------------------------

// Which footer buttons exist. A title without its callback (or the reverse) shows no button.
struct FooterButtons {
  bool cancel = false;
  std::optional<L10nKey> back;
  std::optional<L10nKey> primary;
  bool primaryEnabled = false;

  bool operator==(const FooterButtons&) const = default;
};
FooterButtons footerButtons(std::optional<L10nKey> backTitle, std::optional<L10nKey> primaryTitle,
                            bool primaryDisabled, bool showsCancel, bool hasOnBack, bool hasOnPrimary);

// Logo picture names in the order they are tried.
std::vector<std::string> wordmarkLogoCandidates(bool darkColorScheme);

// Fixed addresses the help button and the wordmark open.
inline constexpr const char* kTavrinDocumentationURL = "https://docs.tavrin.example/mfa/macos/";
inline constexpr const char* kTavrinHomepageURL = "https://www.tavrin.example/";

// ---- Root view --------------------------------------------------------------------------------------------

enum class SetupScreenKind { scanning, status, form, bypassMFA, logging, summary, progress, result };

// The status screen needs the scan's result; without it the scanning screen stays.
SetupScreenKind screenToShow(SetupScreenKind screen, bool hasPreflightState);

// ---- Status screen ----------------------------------------------------------------------------------------

struct StatusChoice {
  bool showsChoiceRows = false;
  bool updateRowSelected = false;
  bool cleanRowSelected = false;
  bool showsUpdateLockNotice = false;

  bool operator==(const StatusChoice&) const = default;
};
StatusChoice statusChoice(bool isUpdate, bool cleanReinstall);

// ---- Credentials form -------------------------------------------------------------------------------------

enum class FormField { apiURL, systemToken, secretKey };

// Which issue lists of the current validation are non-empty.
struct FormIssues {
  bool apiURL = false;
  bool systemToken = false;
  bool secretKey = false;
  bool crossField = false;

  bool isValid() const { return !apiURL && !systemToken && !secretKey && !crossField; }
};

struct FormLocalState {
  bool showSecretKey = false;
  std::set<FormField> touchedFields;
  bool attemptedSubmit = false;
  std::optional<FormField> focusedField;
};

struct FormFieldView {
  bool disabled = false;
  bool showsPreservedPlaceholder = false;  // token and masked key only
  bool showsErrors = false;
};

struct FormView {
  FormFieldView apiURL;
  FormFieldView systemToken;
  FormFieldView secretKey;
  bool secretKeyInClear = false;
  bool showKeyCheckboxDisabled = false;
  bool showsCrossFieldErrors = false;
  L10nKey primaryTitle = L10nKey::commonContinue;
  bool primaryDisabled = false;
};

FormView formView(const FormIssues& issues, bool isValid, bool isUpdateLock, const UpdateFieldLocks& locks,
                  bool isCheckingApplication, const FormLocalState& local);

// A focus change marks the field that lost focus as touched.
void formFocusChanged(FormLocalState& local, std::optional<FormField> newFocus);

// The continue request (primary button or Return in a field). Returns true when `onNext` is to be called;
// otherwise focus has moved to the first invalid field (if any).
bool formAttemptContinue(FormLocalState& local, const FormIssues& issues, bool isValid);

// ---- Fail-mode and logging screens ------------------------------------------------------------------------

struct OptionLocks {
  bool failMode = false;
  bool offlineAuth = false;
  bool logLevel = false;
  bool debugTavrinRequests = false;
  bool enableSensitiveDataLogging = false;

  bool operator==(const OptionLocks&) const = default;
};
// Every option locked by the update (in update mode) or by a profile.
OptionLocks optionLocks(bool isUpdateLock, const UpdateFieldLocks& update, const ManagedFieldLocks& managed);

struct LoggingControls {
  bool levelDisabled = false;
  bool requestResponseDisabled = false;
  bool sensitiveDisabled = false;

  bool operator==(const LoggingControls&) const = default;
};
LoggingControls loggingControls(const OptionLocks& locks, ConnectorLogLevel currentLevel);

// After the administrator changes the level: the value to write to the sensitive switch, or nullopt when
// nothing is written (trace, or a locked switch).
std::optional<bool> sensitiveWriteOnLevelChange(ConnectorLogLevel newLevel, const OptionLocks& locks);

struct LevelTexts {
  L10nKey title;
  L10nKey detail;
};
LevelTexts levelTexts(ConnectorLogLevel level);

// ---- Summary, progress and result -------------------------------------------------------------------------

struct SummaryView {
  L10nKey title = L10nKey::summaryReadyInstallTitle;
  L10nKey subtitle = L10nKey::summaryReadyInstallSubtitle;
  L10nKey instructions = L10nKey::summaryInstallInstructions;
  L10nKey primaryTitle = L10nKey::commonInstall;
  std::vector<L10nKey> steps;
  bool showsProfile = false;
  std::optional<std::string> profileKeysLine;  // the `keys` argument of the "sets" line
  bool showsConnectionWarning = false;
};
SummaryView summaryView(bool isUpdate, bool cleanReinstall, const std::optional<ManagedPreferences>& managed);

struct ProgressTexts {
  L10nKey title;
  L10nKey subtitle;
};
ProgressTexts progressTexts(bool isUpdate);

struct ResultSuccessTexts {
  L10nKey title = L10nKey::resultCompleteTitle;
  L10nKey subtitle;
};
ResultSuccessTexts resultSuccessTexts(bool isUpdate);
L10nKey resultFailureTitle(bool isUpdate);

// The support-log command shown on the failure screen (the screen runs nothing).
std::string supportLogCommand();
inline constexpr const char* kSupportArchiveName = "TavrinMFA-support-logs-<timestamp>.zip";

// The installer-log paths listed under a failure, in order.
std::vector<std::string> failureLogPaths(bool installerLogExists);

// Whether a file exists at a macOS path (mapped under the system root).
bool macPathFileExists(const std::string& macPath);

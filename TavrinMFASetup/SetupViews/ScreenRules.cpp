#include "ScreenRules.h"
#include "tavrin/platform/Strings.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "tavrin/platform/SystemRoot.h"

namespace {


// Escapes for both element text and the quoted href attribute, hence the two quote characters. It
// works byte by byte: the bytes of a multi-byte UTF-8 character never equal these ASCII cases and
// pass through unchanged.
void appendEscaped(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out += c;
  }
}

// The range test must come before strchr, which would also find the terminating NUL and so accept
// a zero byte. It rejects non-ASCII bytes whether char is signed or not.
bool isAsciiPunctuation(char c) { return c > 0x20 && c < 0x7F && std::strchr("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", c); }

// Recursive-descent inline parser over s[begin, end).
class InlineParser {
 public:
  explicit InlineParser(std::string_view s) : s_(s) {}

  // Each round consumes either one whole construct or one literal byte, so the loop always
  // advances. The try functions move i only on success; after a failure the delimiter is written
  // as ordinary text. For example, "a *b* <c" becomes "a <i>b</i> &lt;c".
  std::string parse(std::size_t begin, std::size_t end) {
    std::string out;
    std::size_t i = begin;
    while (i < end) {
      const char c = s_[i];
      // Handled before any delimiter, so an escaped star cannot open emphasis. A backslash before
      // a letter, or at the end of the range, is kept as a literal.
      if (c == '\\' && i + 1 < end && isAsciiPunctuation(s_[i + 1])) {
        appendEscaped(out, s_[i + 1]);
        i += 2;
        continue;
      }
      if (c == '`') {
        const std::size_t close = findUnescaped("`", i + 1, end);
        // Code contents are escaped but not parsed, so stars inside stay stars. An empty pair of
        // backticks is not code and falls through to literal output.
        if (close != npos && close > i + 1) {
          out += "<tt>";
          for (std::size_t k = i + 1; k < close; ++k) appendEscaped(out, s_[k]);
          out += "</tt>";
          i = close + 1;
          continue;
        }
      }
      if (c == '[') {
        if (auto link = tryLink(i, end)) {
          out += *link;
          continue;
        }
      }
      if (c == '*' || c == '_' || c == '~') {
        if (auto span = tryEmphasis(i, end)) {
          out += *span;
          continue;
        }
      }
      appendEscaped(out, c);
      ++i;
    }
    return out;
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // Skips the character after a backslash, so an escaped delimiter does not match. The bound
  // includes the delimiter's length, which keeps a match from reaching past the end of a nested
  // range.
  std::size_t findUnescaped(std::string_view delim, std::size_t from, std::size_t end) const {
    for (std::size_t k = from; k + delim.size() <= end; ++k) {
      if (s_[k] == '\\') {
        ++k;
        continue;
      }
      if (s_.substr(k, delim.size()) == delim) return k;
    }
    return npos;
  }

  std::optional<std::string> tryEmphasis(std::size_t& i, std::size_t end) {
    const char c = s_[i];
    const bool doubled = i + 1 < end && s_[i + 1] == c;
    // Strike-through needs two tildes; a single one stays literal, as in "~5".
    if (c == '~' && !doubled) return std::nullopt;
    const std::string delim(doubled ? 2 : 1, c);
    const std::size_t open = i + delim.size();
    // White space after the opener means it is not emphasis, so "2 * 3" keeps its star. The check
    // before the closer below mirrors this.
    if (open >= end || s_[open] == ' ' || s_[open] == '\n' || s_[open] == '\t') return std::nullopt;
    std::size_t close = findUnescaped(delim, open, end);
    // A single delimiter must not be the first half of a doubled one.
    while (close != npos && !doubled && close + 1 < end && s_[close + 1] == c) close = findUnescaped(delim, close + 2, end);
    if (close == npos || close == open) return std::nullopt;
    const char before = s_[close - 1];
    if (before == ' ' || before == '\n' || before == '\t') return std::nullopt;
    const char* tag = c == '~' ? "s" : (doubled ? "b" : "i");
    // The contents are parsed again within their own bounds, which gives nesting: "**a _b_**"
    // becomes "<b>a <i>b</i></b>".
    std::string out = std::string("<") + tag + ">" + parse(open, close) + "</" + tag + ">";
    i = close + delim.size();
    return out;
  }

  std::optional<std::string> tryLink(std::size_t& i, std::size_t end) {
    int depth = 0;
    std::size_t close = npos;
    for (std::size_t k = i; k < end; ++k) {
      if (s_[k] == '\\') {
        ++k;
        continue;
      }
      if (s_[k] == '[') ++depth;
      // Depth falls only on a closing bracket, so in "[a [b]](u)" the inner pair is passed over
      // and the label ends at the second one.
      if (s_[k] == ']' && --depth == 0) {
        close = k;
        break;
      }
    }
    if (close == npos || close + 1 >= end || s_[close + 1] != '(') return std::nullopt;
    const std::size_t urlBegin = close + 2;
    std::size_t urlEnd = npos;
    for (std::size_t k = urlBegin; k < end; ++k) {
      if (s_[k] == ')') {
        urlEnd = k;
        break;
      }
      // White space or "<" in the address rejects the whole link, and the text is then shown
      // literally. The first closing parenthesis ends the address.
      if (s_[k] == ' ' || s_[k] == '\n' || s_[k] == '\t' || s_[k] == '<') return std::nullopt;
    }
    if (urlEnd == npos || urlEnd == urlBegin) return std::nullopt;
    std::string out = "<a href=\"";
    for (std::size_t k = urlBegin; k < urlEnd; ++k) appendEscaped(out, s_[k]);
    // The label goes through the parser and may hold emphasis; the address above is only escaped.
    out += "\">" + parse(i + 1, close) + "</a>";
    i = urlEnd + 1;
    return out;
  }

  // Does not own the text, so the string must outlive the parser.
  std::string_view s_;
};

}  // namespace

// Validates before parsing because Pango accepts only UTF-8. Splitting at ASCII delimiters
// afterwards cannot cut a multi-byte character.
std::optional<std::string> inlineMarkdownToPangoMarkup(const std::string& text) {
  if (!tavrin::platform::isValidUtf8(text)) return std::nullopt;
  return InlineParser(text).parse(0, text.size());
}

FooterButtons footerButtons(std::optional<L10nKey> backTitle, std::optional<L10nKey> primaryTitle,
                            bool primaryDisabled, bool showsCancel, bool hasOnBack, bool hasOnPrimary) {
  FooterButtons b;
  b.cancel = showsCancel;
  if (backTitle && hasOnBack) b.back = backTitle;
  // Without a primary button, primaryEnabled keeps its false default whatever primaryDisabled
  // says.
  if (primaryTitle && hasOnPrimary) {
    b.primary = primaryTitle;
    b.primaryEnabled = !primaryDisabled;
  }
  return b;
}

std::vector<std::string> wordmarkLogoCandidates(bool darkColorScheme) {
  return {"Tavrin-logo", darkColorScheme ? "logo dark" : "logo light"};
}

SetupScreenKind screenToShow(SetupScreenKind screen, bool hasPreflightState) {
  if (screen == SetupScreenKind::status && !hasPreflightState) return SetupScreenKind::scanning;
  return screen;
}

// With an existing installation exactly one row is selected, and the lock notice goes with the
// update row. Without one, all flags stay false.
StatusChoice statusChoice(bool isUpdate, bool cleanReinstall) {
  StatusChoice c;
  if (!isUpdate) return c;
  c.showsChoiceRows = true;
  c.updateRowSelected = !cleanReinstall;
  c.cleanRowSelected = cleanReinstall;
  c.showsUpdateLockNotice = !cleanReinstall;
  return c;
}

FormView formView(const FormIssues& issues, bool isValid, bool isUpdateLock, const UpdateFieldLocks& locks,
                  bool isCheckingApplication, const FormLocalState& local) {
  auto field = [&](FormField f, bool locked, bool hasPlaceholder) {
    FormFieldView v;
    // A running check disables every field; field locks count only while the update lock applies.
    v.disabled = isCheckingApplication || (isUpdateLock && locked);
    v.showsPreservedPlaceholder = hasPlaceholder && v.disabled;
    // Errors wait until the field has been left once or a submit was tried, so an untouched form
    // shows none.
    v.showsErrors = local.attemptedSubmit || local.touchedFields.count(f) != 0;
    return v;
  };
  FormView v;
  v.apiURL = field(FormField::apiURL, locks.apiBaseURL, false);
  v.systemToken = field(FormField::systemToken, locks.systemToken, true);
  v.secretKey = field(FormField::secretKey, locks.secretKey, true);
  // A locked or checking key is never shown in clear.
  v.secretKeyInClear = local.showSecretKey && !v.secretKey.disabled;
  if (v.secretKeyInClear) v.secretKey.showsPreservedPlaceholder = false;
  v.showKeyCheckboxDisabled = v.secretKey.disabled;
  v.showsCrossFieldErrors = local.attemptedSubmit && issues.crossField;
  v.primaryTitle = isCheckingApplication ? L10nKey::commonChecking : L10nKey::commonContinue;
  v.primaryDisabled = !isValid || isCheckingApplication;
  return v;
}

// Moving from the address to the token marks the address as touched. Gaining the first focus marks
// nothing, and a repeated report of the same focus is ignored.
void formFocusChanged(FormLocalState& local, std::optional<FormField> newFocus) {
  if (local.focusedField == newFocus) return;
  if (local.focusedField) local.touchedFields.insert(*local.focusedField);
  local.focusedField = newFocus;
}

bool formAttemptContinue(FormLocalState& local, const FormIssues& issues, bool isValid) {
  // Marks all fields even if never visited, so a failed attempt reveals every error at once.
  for (FormField f : {FormField::apiURL, FormField::systemToken, FormField::secretKey}) local.touchedFields.insert(f);
  local.attemptedSubmit = true;
  if (isValid) {
    local.focusedField.reset();
    return true;
  }
  if (issues.apiURL) {
    local.focusedField = FormField::apiURL;
  } else if (issues.systemToken || issues.crossField) {
    local.focusedField = FormField::systemToken;
  } else if (issues.secretKey) {
    local.focusedField = FormField::secretKey;
  }
  return false;
}

// A managed lock holds in every mode; an update lock is ignored unless isUpdateLock is set, so a
// clean reinstall can pass false and free those options.
OptionLocks optionLocks(bool isUpdateLock, const UpdateFieldLocks& update, const ManagedFieldLocks& managed) {
  OptionLocks l;
  l.failMode = (isUpdateLock && update.failMode) || managed.failMode;
  l.offlineAuth = (isUpdateLock && update.offlineAuth) || managed.offlineAuth;
  l.logLevel = (isUpdateLock && update.logLevel) || managed.logLevel;
  l.debugTavrinRequests = (isUpdateLock && update.debugTavrinRequests) || managed.debugTavrinRequests;
  l.enableSensitiveDataLogging =
      (isUpdateLock && update.enableSensitiveDataLogging) || managed.enableSensitiveDataLogging;
  return l;
}

LoggingControls loggingControls(const OptionLocks& locks, ConnectorLogLevel currentLevel) {
  LoggingControls c;
  c.levelDisabled = locks.logLevel;
  c.requestResponseDisabled = locks.debugTavrinRequests;
  // The sensitive switch is usable only at trace level, even when nothing locks it.
  c.sensitiveDisabled = locks.enableSensitiveDataLogging || currentLevel != ConnectorLogLevel::trace;
  return c;
}

// Leaving trace writes false, so the switch cannot stay on while its control is disabled. Entering
// trace writes nothing, leaving the choice to the administrator.
std::optional<bool> sensitiveWriteOnLevelChange(ConnectorLogLevel newLevel, const OptionLocks& locks) {
  if (newLevel == ConnectorLogLevel::trace || locks.enableSensitiveDataLogging) return std::nullopt;
  return false;
}

LevelTexts levelTexts(ConnectorLogLevel level) {
  switch (level) {
    case ConnectorLogLevel::debug: return {L10nKey::loggingDebugTitle, L10nKey::loggingDebugDetail};
    case ConnectorLogLevel::trace: return {L10nKey::loggingTraceTitle, L10nKey::loggingTraceDetail};
    case ConnectorLogLevel::normal: break;
  }
  return {L10nKey::loggingNormalTitle, L10nKey::loggingNormalDetail};
}

SummaryView summaryView(bool isUpdate, bool cleanReinstall, const std::optional<ManagedPreferences>& managed) {
  // A clean reinstall over an existing installation is worded as an install, not an update.
  const bool update = isUpdate && !cleanReinstall;
  SummaryView v;
  v.title = update ? L10nKey::summaryReadyUpdateTitle : L10nKey::summaryReadyInstallTitle;
  v.subtitle = update ? L10nKey::summaryReadyUpdateSubtitle : L10nKey::summaryReadyInstallSubtitle;
  v.instructions = update ? L10nKey::summaryUpdateInstructions : L10nKey::summaryInstallInstructions;
  v.primaryTitle = update ? L10nKey::commonUpdate : L10nKey::commonInstall;
  // One push per step: GCC 12 reports a false overflow for a range insert of one-byte enums.
  v.steps.reserve(6);
  // Cleaning is listed first and only for a clean reinstall, giving six steps instead of five.
  if (cleanReinstall) v.steps.push_back(L10nKey::summaryStepCleanPreferences);
  v.steps.push_back(L10nKey::summaryStepBackupAuthorization);
  v.steps.push_back(update ? L10nKey::summaryStepUpdateMFA : L10nKey::summaryStepInstallMFA);
  v.steps.push_back(L10nKey::summaryStepUpdateAuthorization);
  v.steps.push_back(L10nKey::summaryStepConfigurePreferences);
  v.steps.push_back(L10nKey::summaryStepInstallSupport);
  if (managed) {
    v.showsProfile = true;
    const auto keys = managed->runtimeKeys();
    if (!keys.empty()) {
      std::string joined;
      // The separator is added only once something is joined: "a" and "b" give "a, b". With no
      // keys the line stays unset, though the profile section is still shown.
      for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
      v.profileKeysLine = joined;
    }
    v.showsConnectionWarning = managed->containsConnectionSettings();
  }
  return v;
}

ProgressTexts progressTexts(bool isUpdate) {
  if (isUpdate) return {L10nKey::progressUpdateTitle, L10nKey::progressUpdateSubtitle};
  return {L10nKey::progressInstallTitle, L10nKey::progressInstallSubtitle};
}

ResultSuccessTexts resultSuccessTexts(bool isUpdate) {
  return {L10nKey::resultCompleteTitle,
          isUpdate ? L10nKey::resultUpdateSuccessSubtitle : L10nKey::resultInstallSuccessSubtitle};
}

L10nKey resultFailureTitle(bool isUpdate) {
  return isUpdate ? L10nKey::resultUpdateFailedTitle : L10nKey::resultInstallFailedTitle;
}

std::string supportLogCommand() {
  // The inner quotes keep the path, which contains a space, as one shell argument.
  return "sudo \"/Library/Application Support/Tavrin/Scripts/collect-support-logs.sh\"";
}

std::vector<std::string> failureLogPaths(bool installerLogExists) {
  std::vector<std::string> paths{InstallerContract::setupLogPath(), InstallerContract::archivedSetupLogPath()};
  if (installerLogExists) paths.emplace_back(InstallerContract::installerLogPath);
  return paths;
}

// True for a directory too, since only stat's success counts. A missing path, a dangling link or a
// denied lookup all give false.
bool macPathFileExists(const std::string& macPath) {
  struct stat st {};
  return ::stat(tavrin::platform::systemPath(macPath).c_str(), &st) == 0;
}

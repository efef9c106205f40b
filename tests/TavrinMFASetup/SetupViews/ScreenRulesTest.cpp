// The screens' layout rules, without a display.
#include <gtest/gtest.h>

#include "TavrinMFASetup/SetupViews/ScreenRules.h"

namespace {

// ---- Markdown ----------------------------------------------------------------------------------------------

TEST(SetupViewsMarkdown, InlineSyntaxBecomesPangoMarkup) {
  // Each row is a source text and the exact markup expected. Escaping also applies inside syntax:
  // the ampersand in a link target becomes an entity, and so does the less-than sign between
  // backticks. A space inside the link target keeps the whole text literal, and a line break with
  // its indentation survives unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain words", "plain words"},
      {"See [the console](https://admin.example/x?a=1&b=2).",
       "See <a href=\"https://admin.example/x?a=1&amp;b=2\">the console</a>."},
      {"**bold** and *it* and _it_ and `a<b`", "<b>bold</b> and <i>it</i> and <i>it</i> and <tt>a&lt;b</tt>"},
      {"~~gone~~", "<s>gone</s>"},
      {"[**Docs**](https://d.example)", "<a href=\"https://d.example\"><b>Docs</b></a>"},
      // Not syntax: shown as typed, with Pango's special characters escaped.
      {"a * b * c", "a * b * c"},
      {"[no link] (x)", "[no link] (x)"},
      {"[spaced](https://a.example/ b)", "[spaced](https://a.example/ b)"},
      {"unclosed **bold", "unclosed **bold"},
      {"\\*literal\\* & <tag>", "*literal* &amp; &lt;tag&gt;"},
      {"line one\n  line two", "line one\n  line two"},
      {"quote \"x\" 'y'", "quote &quot;x&quot; &apos;y&apos;"},
  };
  for (const Case& c : cases) {
    // Comparing with a filled optional makes a parse failure fail the row too, instead of passing
    // as an empty text.
    EXPECT_EQ(inlineMarkdownToPangoMarkup(c.in), std::optional<std::string>(c.out)) << c.in;
  }
}

TEST(SetupViewsMarkdown, InvalidUtf8IsAParseFailure) {
  // One bad sequence refuses the whole text: the second row does not come back as its readable
  // start "ab".
  for (const char* bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_EQ(inlineMarkdownToPangoMarkup(bad), std::nullopt) << bad;
  }
  // The literal is split before the "e" because a hex escape takes every hex digit that follows
  // it, and "e" is one. Well-formed text beyond ASCII must come back byte for byte.
  EXPECT_EQ(inlineMarkdownToPangoMarkup("Gr\xc3\xbc\xc3\x9f""e \xf0\x9f\x94\x92"), "Gr\xc3\xbc\xc3\x9f""e \xf0\x9f\x94\x92");
}

// ---- Footer ------------------------------------------------------------------------------------------------

TEST(SetupViewsFooter, ButtonNeedsBothTitleAndCallback) {
  const auto back = L10nKey::commonGoBack;
  const auto primary = L10nKey::commonContinue;
  // The arguments are the back title, the primary title, primary disabled, cancel shown, and
  // whether a back and a primary callback exist. The result holds cancel shown, the two titles to
  // show, and whether the primary button is enabled.
  EXPECT_EQ(footerButtons(back, primary, false, true, true, true),
            (FooterButtons{true, back, primary, true}));
  // A back callback without a title gives no back button.
  EXPECT_EQ(footerButtons(std::nullopt, primary, false, true, true, true),
            (FooterButtons{true, std::nullopt, primary, true}));
  // Titles without callbacks give no buttons. The primary also counts as not enabled, although its
  // disabled flag is false.
  EXPECT_EQ(footerButtons(back, primary, false, false, false, false),
            (FooterButtons{false, std::nullopt, std::nullopt, false}));
  // The reverse for the primary: a callback without a title shows nothing and enables nothing.
  EXPECT_EQ(footerButtons(back, std::nullopt, false, true, true, true),
            (FooterButtons{true, back, std::nullopt, false}));
  // A disabled primary keeps its title, so the button is still shown, only not enabled.
  EXPECT_EQ(footerButtons(std::nullopt, primary, true, true, false, true),
            (FooterButtons{true, std::nullopt, primary, false}));
}

TEST(SetupViewsFooter, LogoCandidatesFollowTheColourScheme) {
  // Vector equality makes the order part of the rule: the common name comes first in both schemes,
  // and only the second candidate depends on dark or light.
  EXPECT_EQ(wordmarkLogoCandidates(true), (std::vector<std::string>{"Tavrin-logo", "logo dark"}));
  EXPECT_EQ(wordmarkLogoCandidates(false), (std::vector<std::string>{"Tavrin-logo", "logo light"}));
}

// ---- Root and status ---------------------------------------------------------------------------------------

TEST(SetupViewsRoot, StatusWithoutScanResultShowsScanning) {
  // The second argument tells whether a scan result exists. It matters for the status screen; the
  // result screen is shown without one.
  EXPECT_EQ(screenToShow(SetupScreenKind::status, false), SetupScreenKind::scanning);
  EXPECT_EQ(screenToShow(SetupScreenKind::status, true), SetupScreenKind::status);
  EXPECT_EQ(screenToShow(SetupScreenKind::result, false), SetupScreenKind::result);
}

TEST(SetupViewsStatus, ChoiceRowsOnlyForAnUpdate) {
  // The arguments are update mode and clean reinstall. A fresh install has no rows even when the
  // clean flag is set, as the next line checks.
  EXPECT_EQ(statusChoice(false, false), StatusChoice{});
  EXPECT_EQ(statusChoice(false, true), StatusChoice{});
  // The four values are rows shown, update selected, clean selected and the lock notice. The
  // notice goes with the update row, so choosing the clean reinstall turns it off.
  EXPECT_EQ(statusChoice(true, false), (StatusChoice{true, true, false, true}));
  EXPECT_EQ(statusChoice(true, true), (StatusChoice{true, false, true, false}));
}

// ---- Form --------------------------------------------------------------------------------------------------

TEST(SetupViewsForm, ErrorsShowOnlyForTouchedFieldsOrAfterSubmit) {
  // All four issues exist from the start: URL, token, key and the cross-field one. Whatever stays
  // hidden below is therefore hidden by the local state alone.
  const FormIssues issues{true, true, true, true};
  FormLocalState local;
  // The arguments are the issues, whether the input is valid, update mode, update locks, check
  // running and local state.
  FormView v = formView(issues, false, false, {}, false, local);
  EXPECT_FALSE(v.apiURL.showsErrors);
  EXPECT_FALSE(v.systemToken.showsErrors);
  EXPECT_FALSE(v.showsCrossFieldErrors);

  // Focus moving from the URL to the token reveals only the URL's errors.
  formFocusChanged(local, FormField::apiURL);
  // A field becomes touched when the focus leaves it. The first call left no field, this one
  // leaves the URL, and the token is merely focused.
  formFocusChanged(local, FormField::systemToken);
  v = formView(issues, false, false, {}, false, local);
  EXPECT_TRUE(v.apiURL.showsErrors);
  EXPECT_FALSE(v.systemToken.showsErrors);
  EXPECT_FALSE(v.showsCrossFieldErrors) << "the cross-field list waits for a submit attempt";

  // A failed attempt returns false and opens everything at once, including the key's errors,
  // although the key never had the focus.
  EXPECT_FALSE(formAttemptContinue(local, issues, false));
  v = formView(issues, false, false, {}, false, local);
  EXPECT_TRUE(v.secretKey.showsErrors);
  EXPECT_TRUE(v.showsCrossFieldErrors);
}

TEST(SetupViewsForm, AttemptContinueFocusesTheFirstInvalidField) {
  // The focus goes to the first faulty field in the order URL, token, key. The second row has only
  // the cross-field issue, which belongs to no single field and lands on the token.
  struct Case {
    FormIssues issues;
    std::optional<FormField> focus;
  } cases[] = {
      {{true, true, true, false}, FormField::apiURL},
      {{false, false, false, true}, FormField::systemToken},
      {{false, true, true, false}, FormField::systemToken},
      {{false, false, true, false}, FormField::secretKey},
  };
  for (const Case& c : cases) {
    // A new state for each row, so that focus or touched fields left by one row cannot satisfy the
    // next.
    FormLocalState local;
    EXPECT_FALSE(formAttemptContinue(local, c.issues, false));
    EXPECT_EQ(local.focusedField, c.focus);
    EXPECT_TRUE(local.attemptedSubmit);
    // All three fields become touched, not just the faulty ones: the last row has one issue and
    // still gives 3.
    EXPECT_EQ(local.touchedFields.size(), 3u);
  }
  // Invalid for a reason no field names (nothing to focus): focus stays where it was.
  FormLocalState local;
  local.focusedField = FormField::secretKey;
  // The validity flag is separate from the issues: here there are none, yet the attempt is
  // refused.
  EXPECT_FALSE(formAttemptContinue(local, {}, false));
  EXPECT_EQ(local.focusedField, FormField::secretKey);

  local.focusedField = FormField::apiURL;
  EXPECT_TRUE(formAttemptContinue(local, {}, true));
  // A valid attempt clears the focus, so no field keeps it when the flow moves on.
  EXPECT_EQ(local.focusedField, std::nullopt);
}

TEST(SetupViewsForm, LocksAndCheckingDisableAndMaskTheKey) {
  FormLocalState shown;
  // The box is ticked throughout, so wherever the key is masked below, a lock or a running check
  // has overridden the user's wish.
  shown.showSecretKey = true;
  UpdateFieldLocks tokenAndKey;
  // The URL stays unlocked, which lets the cases below tell a lock on single fields from a form
  // that is disabled as a whole.
  tokenAndKey.systemToken = tokenAndKey.secretKey = true;

  FormView v = formView({}, true, false, tokenAndKey, false, shown);
  EXPECT_FALSE(v.systemToken.disabled) << "update locks apply only in update mode";
  EXPECT_TRUE(v.secretKeyInClear);
  EXPECT_FALSE(v.secretKey.showsPreservedPlaceholder);
  EXPECT_EQ(v.primaryTitle, L10nKey::commonContinue);
  EXPECT_FALSE(v.primaryDisabled);

  // The same locks as before, now with update mode on: only the two locked fields are disabled and
  // claim a preserved value.
  v = formView({}, true, true, tokenAndKey, false, shown);
  EXPECT_FALSE(v.apiURL.disabled);
  EXPECT_TRUE(v.systemToken.disabled);
  EXPECT_TRUE(v.systemToken.showsPreservedPlaceholder);
  EXPECT_TRUE(v.secretKey.showsPreservedPlaceholder);
  EXPECT_FALSE(v.secretKeyInClear) << "a locked key is never shown in clear";
  EXPECT_TRUE(v.showKeyCheckboxDisabled);

  // A running check disables the URL as well, though no lock is set, and changes the primary
  // button's title.
  v = formView({}, true, false, {}, true, shown);
  EXPECT_TRUE(v.apiURL.disabled);
  EXPECT_FALSE(v.apiURL.showsPreservedPlaceholder) << "the URL placeholder never changes";
  EXPECT_FALSE(v.secretKeyInClear);
  EXPECT_EQ(v.primaryTitle, L10nKey::commonChecking);
  EXPECT_TRUE(v.primaryDisabled);

  // An invalid form disables the primary button even with a new local state, when no error is
  // shown yet.
  EXPECT_TRUE(formView({true, false, false, false}, false, false, {}, false, {}).primaryDisabled);
}

// ---- Options -----------------------------------------------------------------------------------------------

TEST(SetupViewsOptions, LocksCombineUpdateModeAndProfile) {
  UpdateFieldLocks update;
  // The update locks and the profile's lock cover different options, so each true in a result can
  // be traced to its source.
  update.offlineAuth = update.logLevel = true;
  ManagedFieldLocks managed;
  managed.failMode = true;
  // Outside update mode only the profile's lock counts.
  EXPECT_EQ(optionLocks(false, update, managed), (OptionLocks{true, false, false, false, false}));
  // In update mode the result is the union of both: fail mode from the profile, the other two from
  // the update.
  EXPECT_EQ(optionLocks(true, update, managed), (OptionLocks{true, true, true, false, false}));
  EXPECT_EQ(optionLocks(true, update, {}), (OptionLocks{false, true, true, false, false}));
}

TEST(SetupViewsOptions, SensitiveSwitchOnlyAtTraceUnlessLocked) {
  // The optional has two meanings to keep apart: false means that the switch must be written as
  // off, and no value means that nothing is written. At debug without a lock the result is false;
  // at trace the user's choice is kept; with a lock nothing is written at either level.
  struct Case {
    ConnectorLogLevel level;
    bool sensitiveLocked;
    bool sensitiveDisabled;
    std::optional<bool> writeOnChange;
  } cases[] = {
      {ConnectorLogLevel::normal, false, true, false},
      {ConnectorLogLevel::debug, false, true, false},
      {ConnectorLogLevel::trace, false, false, std::nullopt},
      {ConnectorLogLevel::debug, true, true, std::nullopt},
      {ConnectorLogLevel::trace, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    OptionLocks locks;
    locks.enableSensitiveDataLogging = c.sensitiveLocked;
    EXPECT_EQ(loggingControls(locks, c.level).sensitiveDisabled, c.sensitiveDisabled) << int(c.level);
    EXPECT_EQ(sensitiveWriteOnLevelChange(c.level, locks), c.writeOnChange) << int(c.level);
  }
  OptionLocks levelLocked;
  levelLocked.logLevel = true;
  // A locked level does not lock the sensitive switch: at trace it stays usable.
  EXPECT_EQ(loggingControls(levelLocked, ConnectorLogLevel::trace), (LoggingControls{true, false, false}));
}

TEST(SetupViewsOptions, LevelTextsFollowTheLevel) {
  // Each level is checked by a different key, so one fixed answer could not pass all three.
  EXPECT_EQ(levelTexts(ConnectorLogLevel::normal).detail, L10nKey::loggingNormalDetail);
  EXPECT_EQ(levelTexts(ConnectorLogLevel::debug).title, L10nKey::loggingDebugTitle);
  EXPECT_EQ(levelTexts(ConnectorLogLevel::trace).detail, L10nKey::loggingTraceDetail);
}

// ---- Summary and result ------------------------------------------------------------------------------------

ManagedPreferences profileWithKeys(std::vector<std::string> keys) {
  // Only the key names are filled in, because the summary cases below depend on which keys a
  // profile sets and not on their values.
  ManagedPreferences m;
  m.keys = std::move(keys);
  return m;
}

TEST(SetupViewsSummary, ModeDecidesWordingAndSteps) {
  // These steps close the list in every mode. The lambda appends them to each mode's opening
  // steps, and the vector comparison checks their order as well.
  const std::vector<L10nKey> tail{L10nKey::summaryStepUpdateAuthorization, L10nKey::summaryStepConfigurePreferences,
                                  L10nKey::summaryStepInstallSupport};
  auto steps = [&](std::vector<L10nKey> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The arguments are update mode, clean reinstall and the profile. No profile at all hides the
  // section, which is not the same as a profile without keys.
  const SummaryView fresh = summaryView(false, false, std::nullopt);
  EXPECT_EQ(fresh.title, L10nKey::summaryReadyInstallTitle);
  EXPECT_EQ(fresh.primaryTitle, L10nKey::commonInstall);
  EXPECT_EQ(fresh.steps, steps({L10nKey::summaryStepBackupAuthorization, L10nKey::summaryStepInstallMFA}));
  EXPECT_FALSE(fresh.showsProfile);

  const SummaryView update = summaryView(true, false, std::nullopt);
  EXPECT_EQ(update.title, L10nKey::summaryReadyUpdateTitle);
  EXPECT_EQ(update.subtitle, L10nKey::summaryReadyUpdateSubtitle);
  EXPECT_EQ(update.instructions, L10nKey::summaryUpdateInstructions);
  EXPECT_EQ(update.primaryTitle, L10nKey::commonUpdate);
  // Compared with a fresh install only the second step differs; the backup still comes first.
  EXPECT_EQ(update.steps, steps({L10nKey::summaryStepBackupAuthorization, L10nKey::summaryStepUpdateMFA}));

  // A clean reinstall overrides update mode: both values give the install wording, and cleaning
  // the preferences is put before the backup.
  for (bool isUpdate : {true, false}) {
    const SummaryView clean = summaryView(isUpdate, true, std::nullopt);
    EXPECT_EQ(clean.title, L10nKey::summaryReadyInstallTitle);
    EXPECT_EQ(clean.primaryTitle, L10nKey::commonInstall);
    EXPECT_EQ(clean.steps, steps({L10nKey::summaryStepCleanPreferences, L10nKey::summaryStepBackupAuthorization,
                                  L10nKey::summaryStepInstallMFA}));
  }
}

TEST(SetupViewsSummary, ProfileSectionShowsRuntimeKeysAndConnectionWarning) {
  // A connection key such as secretKey raises the warning but is left out of the line. Unknown
  // keys do neither. So the last row, with five keys, lists three and warns because of secretKey.
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::string> line;
    bool warning;
  } cases[] = {
      {{"apiBaseURL", "secretKey"}, std::nullopt, true},
      {{"someVendorKey"}, std::nullopt, false},
      {{}, std::nullopt, false},
      {{"enabled", "failMode", "logLevel", "secretKey", "zz"}, "enabled, failMode, logLevel", true},
  };
  for (const Case& c : cases) {
    const SummaryView v = summaryView(false, false, profileWithKeys(c.keys));
    // The presence of a profile decides this, not its keys: the row with no keys still shows the
    // section.
    EXPECT_TRUE(v.showsProfile);
    EXPECT_EQ(v.profileKeysLine, c.line);
    EXPECT_EQ(v.showsConnectionWarning, c.warning);
  }
}

TEST(SetupViewsResult, TitlesAndSupportTexts) {
  // True selects the update wording in each of these helpers, false the install wording.
  EXPECT_EQ(progressTexts(true).title, L10nKey::progressUpdateTitle);
  EXPECT_EQ(progressTexts(false).subtitle, L10nKey::progressInstallSubtitle);
  EXPECT_EQ(resultSuccessTexts(true).subtitle, L10nKey::resultUpdateSuccessSubtitle);
  EXPECT_EQ(resultSuccessTexts(false).subtitle, L10nKey::resultInstallSuccessSubtitle);
  EXPECT_EQ(resultFailureTitle(true), L10nKey::resultUpdateFailedTitle);
  EXPECT_EQ(resultFailureTitle(false), L10nKey::resultInstallFailedTitle);
  EXPECT_EQ(supportLogCommand().size(), 74u);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(supportLogCommand().rfind("sudo \"/Library/", 0), 0u);
  // The quotes belong to the command: the path contains a space, and a shell would otherwise split
  // it in two.
  EXPECT_EQ(supportLogCommand(), R"(sudo "/Library/Application Support/Tavrin/Scripts/collect-support-logs.sh")");
  // The angle brackets are part of the shown text; nothing is filled in here.
  EXPECT_STREQ(kSupportArchiveName, "TavrinMFA-support-logs-<timestamp>.zip");
  EXPECT_EQ(failureLogPaths(false).size(), 2u);
  // The flag adds the installer log as a third path after the two that are listed regardless. The
  // size is asserted first because indexing past the end would be undefined.
  ASSERT_EQ(failureLogPaths(true).size(), 3u);
  EXPECT_EQ(failureLogPaths(true)[2], "/private/tmp/tavrinmfa-bootstrap-install.log");
}

}  // namespace

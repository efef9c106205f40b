/*
 * Pins the localization keys: how many there are, their order, and the raw string that belongs to
 * each. One test walks the whole list and checks that position, enum value and raw string agree
 * and that the string leads back to its key. A second samples keys against literal strings and
 * numbers, and a third feeds near misses to the reverse lookup.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TavrinMFASetup/Localization/L10nKey.h"

TEST(SetupL10nKey, AllCasesAreTheClosedSetInDeclarationOrder) {
  const auto& all = allL10nKeys();
  // Numbering starts at 0, so 134 keys end at number 133, which the table in the next test gives
  // for the last key.
  ASSERT_EQ(all.size(), 134u);
  EXPECT_EQ(rawValue(all.front()), "common.cancel");
  EXPECT_EQ(rawValue(all.back()), "validation.secret_key_invalid_characters");
  std::set<std::string> raws;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The enum value doubles as the position in the list, so a key inserted in the middle
    // renumbers all that follow.
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    const auto raw = rawValue(all[i]);
    EXPECT_FALSE(raw.empty());
    EXPECT_TRUE(raws.emplace(raw).second) << "duplicate raw value " << raw;
    EXPECT_EQ(l10nKeyFromRawValue(raw), all[i]) << raw;
  }
}

TEST(SetupL10nKey, CaseNamesFollowTheNamingRuleAndNumbering) {
  // Raw strings are spelled out because they do not simply mirror the case names:
  // loggingNormalTitle stands for "logging.level.normal.title", with an extra "level" part, while
  // loggingLevelLabel is "logging.level_label".
  const struct {
    L10nKey key;
    const char* raw;
    std::size_t number;
  } cases[] = {
      {L10nKey::commonGoBack, "common.go_back", 2},
      {L10nKey::commonOK, "common.ok", 5},
      {L10nKey::validationAPIURLRequired, "validation.api_url_required", 38},
      {L10nKey::applicationCheckHTTPStatus, "application_check.http_status", 49},
      {L10nKey::loggingLevelLabel, "logging.level_label", 63},
      {L10nKey::loggingNormalTitle, "logging.level.normal.title", 64},
      {L10nKey::loggingDebugDetail, "logging.level.debug.detail", 67},
      {L10nKey::loggingTraceTitle, "logging.level.trace.title", 68},
      {L10nKey::managedSettingNotice, "managed.setting_notice", 74},
      {L10nKey::summaryStepInstallMFA, "summary.step.install_mfa", 84},
      {L10nKey::supportCreateZIP, "support.create_zip", 111},
      {L10nKey::setupErrorPreflightMissing, "setup_error.preflight_missing", 119},
      {L10nKey::authorizationReadExistingPrompt, "authorization.read_existing_prompt", 131},
      {L10nKey::validationSystemTokenInvalidCharacters, "validation.system_token_invalid_characters", 132},
      {L10nKey::validationSecretKeyInvalidCharacters, "validation.secret_key_invalid_characters", 133},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawValue(c.key), c.raw);
    EXPECT_EQ(static_cast<std::size_t>(c.key), c.number) << c.raw;
  }
}

TEST(SetupL10nKey, ConstructionAcceptsOnlyExactRawValues) {
  EXPECT_EQ(l10nKeyFromRawValue("common.ok"), L10nKey::commonOK);
  // Nothing is trimmed or case-folded and a prefix is not enough; the C++ case name "commonOK" is
  // refused too.
  for (const char* text : {"Common.ok", "common.ok ", " common.ok", "common", "common.", "commonOK", "", "common.ok\n"})
    EXPECT_FALSE(l10nKeyFromRawValue(text).has_value()) << '"' << text << '"';
}

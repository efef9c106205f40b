/*
 * Tests the rules that setup applies to the API URL, the System Token and the Secret Key before it
 * uses them. validate returns separate lists of issues for each field and for the comparison
 * between fields; allIssues joins them in a fixed order and errors turns them into English texts.
 * Locks passed along for an update switch off the checks of the locked fields. The tables compare
 * complete issue lists, so an extra issue fails a case just as a missing one does.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TavrinMFASetup/Localization/L10n.h"
#include "TavrinMFASetup/SetupCore/CredentialValidator.h"

using Issue = CredentialValidationIssue;

namespace {

// The arguments are all strings, so their order matters: URL, token, key.
SetupInput input(std::string url, std::string token, std::string key) {
  SetupInput in;
  in.apiBaseURL = std::move(url);
  in.systemToken = std::move(token);
  in.secretKey = std::move(key);
  return in;
}

const std::string kProduction = CredentialValidator::productionAPIBaseURL();

TEST(SetupCheckValidation, BuiltInHostsComeFromTheBuild) {
  // The hosts are set by the build, so the tests check how they relate and do not repeat their
  // names.
  EXPECT_EQ(kProduction, "https://" + CredentialValidator::productionAPIHost() + "/");
  EXPECT_FALSE(CredentialValidator::productionAPIHost().empty());
  EXPECT_FALSE(CredentialValidator::stagingAPIHost().empty());
  EXPECT_NE(CredentialValidator::productionAPIHost(), CredentialValidator::stagingAPIHost());
}

// A valid URL is https, one of the two built-in hosts and at most a single slash, with blanks
// around it trimmed. Scheme and host ignore case. Everything else is refused even where it would
// reach the same server: ":443" names the default port, and "/?", "/#" and "@" add only empty
// parts.
TEST(SetupCheckValidation, URLRule) {
  const std::string host = CredentialValidator::productionAPIHost();
  const std::string staging = CredentialValidator::stagingAPIHost();
  std::string upperHost = host;
  for (char& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://" + host + "/", true},
      {"https://" + host, true},
      {"HTTPS://" + upperHost + "/", true},
      {" \t https://" + host + "/\n", true},
      {"https://" + staging + "/", true},
      {"https://" + host + ":443/", false},
      {"https://" + host + ":/", false},
      {"https://" + host + ":99999999999/", false},
      {"https://" + host + "/api/", false},
      {"https://" + host + "/api", false},
      {"https://" + host + "/?", false},
      {"https://" + host + "/?a=1", false},
      {"https://" + host + "/#", false},
      {"https://" + host + "?", false},
      {"https://" + host + "#", false},
      {"https://" + host + ":", false},
      {"https://" + host + ":443", false},
      {"https://" + host + "//", false},
      {"https://user@" + host + "/", false},
      {"https://:pw@" + host + "/", false},
      {"https://@" + host + "/", false},
      {"http://" + host + "/", false},
      {"https://evil.example/", false},
      {"https://sub." + host + "/", false},
      {"https://" + host + ".evil.example/", false},
      {"https://127.0.0.1/", false},
      {"https:///", false},
      {host, false},
      {"https://" + host + "/ bad", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialValidator::isValidURL(c.url), c.valid) << "'" << c.url << "'";
}

TEST(SetupCheckValidation, FieldAndCrossFieldIssues) {
  // Issues are listed in the order URL, token, key, then the comparison. Empty token and key are
  // reported as missing and not also as equal, whereas two equal values with control characters
  // get all three issues. The comparison uses trimmed values and respects case.
  struct Case {
    const char* name;
    // Control characters are judged as code points and not as bytes: C2 85 is the control U+0085
    // and is refused, while C2 A0, a no-break space inside the token, is accepted. The NUL case
    // passes its length, 6, because the literal alone would end at the NUL.
    SetupInput in;
    std::vector<Issue> issues;
  } cases[] = {
      {"empty", input("", "", ""), {Issue::apiURLRequired, Issue::systemTokenRequired, Issue::secretKeyRequired}},
      {"blank url is missing, not invalid", input(" \n\t", "t", "k"), {Issue::apiURLRequired}},
      {"bad url", input("http://example.org/", "t", "k"), {Issue::apiURLInvalid}},
      {"valid", input(kProduction, "token", "key"), {}},
      {"equal after trimming", input(kProduction, "same", "same\n"), {Issue::credentialsMustDiffer}},
      {"case differs", input(kProduction, "Same", "same"), {}},
      {"blank token, one-letter key", input(kProduction, "  ", "k"), {Issue::systemTokenRequired}},
      {"all wrong at once", input("ftp://x", "", "k"), {Issue::apiURLInvalid, Issue::systemTokenRequired}},
      // Inside the value a control character is refused; at the ends trimming takes line breaks and tabs away.
      {"NUL in the token", input(kProduction, std::string("to\0ken", 6), "key"), {Issue::systemTokenInvalidCharacters}},
      {"line break in the key", input(kProduction, "token", "\nk\ney\n"), {Issue::secretKeyInvalidCharacters}},
      {"tab, DEL and a C1 control", input(kProduction, "t\tt", "k\x7fk"),
       {Issue::systemTokenInvalidCharacters, Issue::secretKeyInvalidCharacters}},
      {"C1 control in the key", input(kProduction, "token", "k\xc2\x85k"), {Issue::secretKeyInvalidCharacters}},
      {"escape in the token", input(kProduction, "t\x1b[0m", "key"), {Issue::systemTokenInvalidCharacters}},
      {"ends trimmed, letters kept", input(kProduction, "\t\xc3\xa9t\xc2\xa0ok\r\n", "\xef\xbf\xbdk"), {}},
      {"equal and both invalid", input(kProduction, "a\x01", "a\x01"),
       {Issue::systemTokenInvalidCharacters, Issue::secretKeyInvalidCharacters, Issue::credentialsMustDiffer}},
  };
  for (const auto& c : cases) {
    const CredentialValidation v = CredentialValidator::validate(c.in);
    EXPECT_EQ(v.allIssues(), c.issues) << c.name;
    EXPECT_EQ(v.isValid(), c.issues.empty()) << c.name;
    // Each list holds at most one issue, so a field never has two messages at once.
    for (const auto* list : {&v.apiURLErrors, &v.systemTokenErrors, &v.secretKeyErrors, &v.crossFieldErrors})
      EXPECT_LE(list->size(), 1u) << c.name;
  }
  // Equal credentials belong to the comparison and must not mark the token or the key itself as
  // wrong.
  const auto v = CredentialValidator::validate(input(kProduction, "same", "same"));
  EXPECT_EQ(v.crossFieldErrors, std::vector<Issue>{Issue::credentialsMustDiffer});
  EXPECT_TRUE(v.apiURLErrors.empty() && v.systemTokenErrors.empty() && v.secretKeyErrors.empty());
}

// A locked field keeps its installed value, so what was typed for it is not judged. The comparison
// of token and key runs only when both are unlocked, because with one locked the typed text says
// nothing about the installed value.
TEST(SetupCheckValidation, UpdateLocks) {
  UpdateFieldLocks all;
  all.apiBaseURL = all.systemToken = all.secretKey = true;
  UpdateFieldLocks keyOnly;
  keyOnly.secretKey = true;
  UpdateFieldLocks tokenOnly;
  tokenOnly.systemToken = true;
  UpdateFieldLocks urlOnly;
  urlOnly.apiBaseURL = true;
  // Locks on other settings must not relax the checks of the three fields here.
  UpdateFieldLocks otherSettings;
  otherSettings.failMode = otherSettings.logLevel = otherSettings.offlineAuth = true;
  struct Case {
    const char* name;
    SetupInput in;
    UpdateFieldLocks locks;
    std::vector<Issue> issues;
  } cases[] = {
      {"all locked, empty typed values", input("", "", ""), all, {}},
      {"all locked, bad typed values", input("http://x", "a", "a"), all, {}},
      // The typed token equals the installed key, which the application cannot see.
      {"key locked, token typed as the placeholder", input(kProduction, "<preserved-secret-key>", ""), keyOnly, {}},
      {"key locked, token equal to typed key ignored", input(kProduction, "k", "k"), keyOnly, {}},
      {"token locked, key empty", input(kProduction, "", ""), tokenOnly, {Issue::secretKeyRequired}},
      {"url locked, bad url typed", input("nonsense", "t", "k"), urlOnly, {}},
      {"url locked, others still checked", input("", "x", "x"), urlOnly, {Issue::credentialsMustDiffer}},
      {"other locks play no part", input("", "", ""), otherSettings,
       {Issue::apiURLRequired, Issue::systemTokenRequired, Issue::secretKeyRequired}},
  };
  for (const auto& c : cases) {
    // Validation must leave the input alone; a locked or untrimmed value may not be changed on the
    // way.
    const SetupInput before = c.in;
    EXPECT_EQ(CredentialValidator::validate(c.in, c.locks).allIssues(), c.issues) << c.name;
    EXPECT_EQ(c.in, before) << c.name;
  }
}

TEST(SetupCheckValidation, MessagesAreTheValidationKeysAndEnglishTexts) {
  // Points the text lookup at the real resource tables, so the English texts below come from them.
  setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_CHECK_RESOURCES_DIR, 1);
  const std::pair<Issue, L10nKey> keys[] = {
      {Issue::apiURLRequired, L10nKey::validationAPIURLRequired},
      {Issue::apiURLInvalid, L10nKey::validationAPIURLInvalid},
      {Issue::systemTokenRequired, L10nKey::validationSystemTokenRequired},
      {Issue::secretKeyRequired, L10nKey::validationSecretKeyRequired},
      {Issue::credentialsMustDiffer, L10nKey::validationCredentialsDiffer},
      {Issue::systemTokenInvalidCharacters, L10nKey::validationSystemTokenInvalidCharacters},
      {Issue::secretKeyInvalidCharacters, L10nKey::validationSecretKeyInvalidCharacters},
  };
  for (const auto& [issue, key] : keys) {
    EXPECT_EQ(localizedMessage(issue), LocalizedMessage(key));
    // These messages take no arguments, so their texts are complete without anything filled in.
    EXPECT_TRUE(localizedMessage(issue).arguments.empty());
  }
  const auto errors = CredentialValidator::validate(input("", "", "")).errors();
  // The size is asserted first because the lines below index the vector; the texts follow the
  // field order of the issues.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], L10n::englishText(LocalizedMessage(L10nKey::validationAPIURLRequired)));
  EXPECT_EQ(errors[1], L10n::englishText(LocalizedMessage(L10nKey::validationSystemTokenRequired)));
  EXPECT_EQ(errors[2], L10n::englishText(LocalizedMessage(L10nKey::validationSecretKeyRequired)));
  EXPECT_EQ(CredentialValidator::validate(input(kProduction, "t\x01", "k")).errors(),
            std::vector<std::string>{"Enter the System Token without control characters such as tabs or line breaks."});
  for (const auto& text : errors) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("validation."), std::string::npos) << "a key, not its text: " << text;
  }
}

}  // namespace

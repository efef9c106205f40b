// The window refuses a system token or secret key holding a control character before the online check
// and before any payload is written.
#include "TavrinMFASetup/Localization/L10n.h"
#include "ViewModelFixture.h"

using namespace setup_vm_test;

TEST_F(ViewModelTest, SetupViewModelControlCharactersInACredentialStopTheCheckAndTheInstall) {
  struct Case {
    const char* name;
    std::string token;
    std::string key;
    std::vector<CredentialValidationIssue> tokenErrors;
    std::vector<CredentialValidationIssue> keyErrors;
  };
  const Case cases[] = {
      {"NUL in the token", std::string("tok\0en", 6), "key-1", {CredentialValidationIssue::systemTokenInvalidCharacters}, {}},
      {"tab in the key", "token-1", "ke\ty", {}, {CredentialValidationIssue::secretKeyInvalidCharacters}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is new for each case, but the checker and the installer are shared, so their
    // records must stay empty through both cases.
    start();
    SetupInput input = validInput();
    input.systemToken = c.token;
    input.secretKey = c.key;
    model->setInput(input);
    EXPECT_EQ(model->validation().systemTokenErrors, c.tokenErrors);
    EXPECT_EQ(model->validation().secretKeyErrors, c.keyErrors);

    model->goToBypassMFA();
    EXPECT_TRUE(checker->calls.empty());
    EXPECT_FALSE(model->isCheckingApplication());

    // The refusal is immediate: the result message is there without draining the queue, and no
    // payload reaches the installer.
    model->install();
    EXPECT_TRUE(installer->payloads.empty());
    ASSERT_TRUE(model->resultMessage());
    // One error list is filled in each case, so an empty token list means that the key is at
    // fault.
    const L10nKey shown = c.tokenErrors.empty() ? L10nKey::validationSecretKeyInvalidCharacters
                                                : L10nKey::validationSystemTokenInvalidCharacters;
    EXPECT_EQ(*model->resultMessage(), UserFacingMessage(L10nKey::setupErrorInvalidCredentials, L10n::text(shown)));
  }
}

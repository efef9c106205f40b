// The application delegate's quit decision, with a scripted alert presenter (no display).
#include <gtest/gtest.h>

#include <cstdlib>

#include "ScriptedAlerts.h"
#include "TavrinMFASetup/Localization/L10n.h"
#include "TavrinMFASetup/TavrinMFASetupApp/TavrinMFASetupAppDelegate.h"
#include "tavrin/platform/Dispatch.h"
#include "tests/support/TempSystemRoot.h"

namespace {

class SetupAppDelegate : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_RESOURCES_SOURCE_DIR, 1);
    unsetenv("TAVRINMFASETUP_UI_LANGUAGE");
  }
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  TavrinMFASetupAppDelegate delegate{alerts};
};

using Reply = TavrinMFASetupAppDelegate::TerminateReply;

}  // namespace

TEST_F(SetupAppDelegate, WithoutProviderTerminatesAtOnce) {
  EXPECT_EQ(delegate.applicationShouldTerminate(), Reply::terminateNow);
  EXPECT_TRUE(alerts->shown.empty());
  EXPECT_TRUE(TavrinMFASetupAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(SetupAppDelegate, PolicyAlertAndAnswerDecideTheReply) {
  struct Case {
    const char* name;
    SetupTerminationPolicy policy;
    std::optional<std::size_t> answer;
    std::optional<SetupAlert> alert;
    Reply reply;
  };
  const SetupAlert discard = TavrinMFASetupAppDelegate::discardAlert();
  const SetupAlert progress = TavrinMFASetupAppDelegate::installationInProgressAlert();
  const Case cases[] = {
      {"allow", SetupTerminationPolicy::allow, std::nullopt, std::nullopt, Reply::terminateNow},
      {"discard confirmed", SetupTerminationPolicy::confirmDiscard, 0, discard, Reply::terminateNow},
      {"discard declined", SetupTerminationPolicy::confirmDiscard, 1, discard, Reply::terminateCancel},
      {"discard dismissed", SetupTerminationPolicy::confirmDiscard, std::nullopt, discard, Reply::terminateCancel},
      {"installing, OK", SetupTerminationPolicy::blockDuringInstallation, 0, progress, Reply::terminateCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alerts->shown.clear();
    alerts->answer = c.answer;
    int asked = 0;
    delegate.terminationPolicyProvider = [&] {
      ++asked;
      return c.policy;
    };
    EXPECT_EQ(delegate.applicationShouldTerminate(), c.reply);
    EXPECT_EQ(asked, 1) << "the policy is read once";
    if (c.alert) {
      ASSERT_EQ(alerts->shown.size(), 1u);
      EXPECT_EQ(alerts->shown[0], *c.alert);
    } else {
      EXPECT_TRUE(alerts->shown.empty());
    }
  }
}

TEST_F(SetupAppDelegate, AlertsCarryTheLocalizedTexts) {
  const SetupAlert discard = TavrinMFASetupAppDelegate::discardAlert();
  EXPECT_EQ(discard.style, SetupAlert::Style::warning);
  EXPECT_EQ(discard.messageText, L10n::text(L10nKey::alertCancelTitle));
  EXPECT_EQ(discard.informativeText, L10n::text(L10nKey::alertCancelMessage));
  EXPECT_EQ(discard.buttons, (std::vector<std::string>{L10n::text(L10nKey::alertCancelConfirm),
                                                       L10n::text(L10nKey::alertCancelContinue)}));
  EXPECT_EQ(discard.destructiveButton, std::optional<std::size_t>(0));
  EXPECT_NE(discard.messageText, "alert.cancel.title") << "the catalog was found";

  const SetupAlert progress = TavrinMFASetupAppDelegate::installationInProgressAlert();
  EXPECT_EQ(progress.style, SetupAlert::Style::informational);
  EXPECT_EQ(progress.messageText, L10n::text(L10nKey::alertProgressTitle));
  EXPECT_EQ(progress.buttons, std::vector<std::string>{L10n::text(L10nKey::commonOK)});
  EXPECT_FALSE(progress.destructiveButton);
}

TEST_F(SetupAppDelegate, ProviderAnswersForTheViewModelAndAllowsOnceItIsGone) {
  tavrin::test::TempSystemRoot root;
  auto backend = tavrin::dispatch::ManualBackend::install();
  struct NothingInstalled : SetupPreflightScanning {
    PreflightState scan() override { return PreflightState(false, false, false); }
  };
  SetupViewModelServices services;
  services.preflightService = std::make_shared<NothingInstalled>();
  auto model = SetupViewModel::create(services);
  backend->drainMain();
  auto provider = TavrinMFASetupAppDelegate::providerFor(model);
  model->editInput([](SetupInput& in) { in.systemToken = "typed"; });
  EXPECT_EQ(provider(), SetupTerminationPolicy::confirmDiscard);
  model.reset();
  EXPECT_EQ(provider(), SetupTerminationPolicy::allow);
  tavrin::dispatch::ManualBackend::uninstall();
}

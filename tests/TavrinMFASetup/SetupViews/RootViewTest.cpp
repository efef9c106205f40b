// The root view over a real view model with scripted services (manual dispatch backend, under Xvfb).
#include <gtest/gtest.h>

#include "TavrinMFASetup/SetupViews/SetupRootView.h"
#include "ViewsTestSupport.h"
#include "tests/TavrinMFASetup/SetupViewModel/ViewModelFixture.h"

namespace {

using setup_views_test::pump;
using setup_views_test::shows;

// Drives one real root view in a plain window. A test calls show() first, then settle() after each
// action that queues model work.
class SetupViewsRoot : public setup_vm_test::ViewModelTest {
 protected:
  void SetUp() override {
    ViewModelTest::SetUp();
    setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
    SetupViewActions::requestTermination() = [this] { ++terminationRequests; };
  }

  void pressEscape() { setup_views_test::typeKey(window, GDK_KEY_Escape); }
  // Handlers on the window's key-press signal (the footers' Escape and Return handling among them).
  int windowKeyHandlers() {
    // GTK defines the key-press signal on the widget class, so the lookup uses that type although
    // the handlers sit on the window.
    const guint id = g_signal_lookup("key-press-event", GTK_TYPE_WIDGET);
    const auto mask = G_SIGNAL_MATCH_ID;
    // GLib offers no call that counts handlers, but blocking returns how many matched. With only
    // the ID in the mask the null arguments are ignored, and the matching unblock restores the
    // earlier state.
    const int n = int(g_signal_handlers_block_matched(window.gobj(), mask, id, 0, nullptr, nullptr, nullptr));
    g_signal_handlers_unblock_matched(window.gobj(), mask, id, 0, nullptr, nullptr, nullptr);
    return n;
  }
  void TearDown() override {
    // The view goes before the base teardown, because it holds the model built from the base's
    // services.
    rootView.reset();
    ViewModelTest::TearDown();
  }

  // Pumps GTK without draining the backend, so the model's first refresh is still queued on return
  // and the scanning screen can be seen. The reference is valid until TearDown.
  SetupRootView& show() {
    model = SetupViewModel::create(services());
    rootView = std::make_unique<SetupRootView>(model);
    window.add(*rootView);
    window.show_all();
    pump();
    return *rootView;
  }

  void settle() {
    // Model work runs first because it is what changes the widgets; the pump then lets GTK react.
    backend->drainMain();
    pump();
  }

  // Declared before the window so that GTK is set up before the first widget is built and outlives
  // it.
  setup_views_test::GtkEnvironment environment;
  Gtk::Window window;
  std::unique_ptr<SetupRootView> rootView;
  int terminationRequests = 0;
};

TEST_F(SetupViewsRoot, FollowsTheViewModelFromScanningToTheForm) {
  SetupRootView& view = show();
  EXPECT_EQ(view.shownKind(), SetupScreenKind::scanning);
  EXPECT_TRUE(shows(view, L10nKey::scanningTitle));

  settle();  // the queued preflight refresh, then the queued screen change
  ASSERT_EQ(view.shownKind(), SetupScreenKind::status);
  // Baseline with one footer on the window; the form's count must equal it.
  const int keyHandlers = windowKeyHandlers();
  auto& status = dynamic_cast<PreflightStatusScreen&>(*view.shownScreen());
  EXPECT_FALSE(status.updateRow().is_visible()) << "fresh install: no choice rows";

  status.shell().footer().primaryButton().clicked();
  settle();
  ASSERT_EQ(view.shownKind(), SetupScreenKind::form);
  // Screens replaced in the same window answer Escape once, through the current footer only: the
  // replaced footer left no handler behind on the window (one that would reach a destroyed footer).
  EXPECT_EQ(windowKeyHandlers(), keyHandlers);
  pressEscape();
  EXPECT_EQ(terminationRequests, 1);
  auto& form = dynamic_cast<SetupFormScreen&>(*view.shownScreen());
  form.entry(FormField::apiURL).set_text("https://api.tavrin.example/");
  form.entry(FormField::systemToken).set_text("token-1");
  form.entry(FormField::secretKey).set_text("key-1");
  // Typing reaches the model at once, with no settle() in between.
  EXPECT_EQ(model->input().systemToken, "token-1");
  EXPECT_TRUE(model->validation().isValid());

  form.shell().footer().primaryButton().clicked();
  settle();
  // The scripted checker only records the call, so the check stays open and the form reference
  // stays valid.
  EXPECT_TRUE(model->isCheckingApplication());
  ASSERT_EQ(checker->calls.size(), 1u);
  EXPECT_FALSE(form.entry(FormField::secretKey).get_sensitive()) << "same form, re-rendered while checking";
  EXPECT_TRUE(shows(form, L10nKey::commonChecking));
}

TEST_F(SetupViewsRoot, OptionScreensReadTheProfileAndWriteTheInput) {
  ManagedPreferences profile;
  profile.keys = {"failMode"};
  profile.failMode = FailMode::bypass;
  preflight->state.managedPreferences = profile;
  SetupRootView& view = show();
  settle();
  model->continueFromStatus();
  model->setInput(validInput());
  // Set against the profile on purpose: the checkbox then reveals which of the two values it
  // reads.
  model->editInput([](SetupInput& in) { in.failMode = FailMode::deny; });
  model->goToBypassMFA();
  settle();
  ASSERT_EQ(checker->calls.size(), 1u);
  // The screen changes only after this completion.
  checker->calls[0].completion(std::nullopt);  // the check passed
  settle();
  ASSERT_EQ(view.shownKind(), SetupScreenKind::bypassMFA);
  auto& bypass = dynamic_cast<BypassMFAScreen&>(*view.shownScreen());
  EXPECT_TRUE(bypass.bypassCheckbox().get_active()) << "the profile's bypass wins over the input's deny";
  EXPECT_FALSE(bypass.bypassCheckbox().get_sensitive());
  // The profile's value is shown, not copied into the input.
  EXPECT_EQ(model->input().failMode, FailMode::deny);

  bypass.offlineCheckbox().set_active(false);
  EXPECT_FALSE(model->input().offlineAuth);
  EXPECT_FALSE(bypass.offlineCheckbox().get_active());
}

}  // namespace

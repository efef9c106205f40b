// The window shell over a view model with scripted services (manual dispatch backend, under Xvfb): the
// fixed window, the hosted root view, and every quit route going through the termination policy.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "ScriptedAlerts.h"
#include "TavrinMFASetup/TavrinMFASetupApp/TavrinMFASetupApp.h"
#include "tests/TavrinMFASetup/SetupViewModel/ViewModelFixture.h"
// Last: Xlib's macros.
#include "tests/TavrinMFASetup/SetupViews/RealInput.h"

using setup_views_test::focusWindow;
using setup_views_test::syncAndPump;

namespace {

// Drives the window shell end to end and checks when it quits and when it asks first. SetUp
// launches the shell, whose factory stores the view model it creates in the fixture, so tests can
// change the model and then send a quit request. Requests arrive by the title bar's close button,
// the footer's action or the application's "quit" action. The scripted alerts record what would
// have been shown and return the preset answer, so that answer has to be set before the request is
// sent.
class SetupAppWindow : public setup_vm_test::ViewModelTest {
 protected:
  void SetUp() override {
    // The skip returns before the base fixture is set up, yet TearDown still runs, which is why
    // TearDown tests backend first.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ViewModelTest::SetUp();
    setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
    static Gtk::Main* kit = new Gtk::Main();  // once per process
    (void)kit;
    app = Gtk::Application::create("com.tavrin.macos.mfa.setup.test", Gio::APPLICATION_NON_UNIQUE);
    app->register_application();
    shell = std::make_unique<TavrinMFASetupApp>(app, [this] { return model = SetupViewModel::create(services()); },
                                                alerts);
    shell->applicationWillFinishLaunching();
    shell->applicationDidFinishLaunching();
    // The flow starts once the window's first frame is drawn.
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!shell->rootView() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    ASSERT_NE(shell->rootView(), nullptr);
    settle();
  }
  void TearDown() override {
    // The shell goes first, while the scripted services still exist; the pump then handles the
    // events its window leaves behind.
    shell.reset();
    syncAndPump();
    if (backend) ViewModelTest::TearDown();
  }

  void settle() {
    // Drained before the pump, so that model changes made by queued work reach the widgets in the
    // same call.
    backend->drainMain();
    syncAndPump();
  }

  // The title bar's close button as the window manager sends it: WM_DELETE_WINDOW through the X server.
  // True when the window handled the request itself rather than letting the toolkit destroy it.
  bool closeWindow() {
    GtkWidget* window = GTK_WIDGET(shell->window()->gobj());
    int deletes = 0;
    bool destroyed = false;
    const guint signal = g_signal_lookup("delete-event", GTK_TYPE_WIDGET);
    // A hook sees the emission even when a handler stops it by returning TRUE, which could hide it
    // from an ordinary handler connected later. Returning TRUE from the hook keeps it installed.
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer seen) -> gboolean {
          ++*static_cast<int*>(seen);
          return TRUE;
        },
        &deletes, nullptr);
    // The swapped connection passes the address of destroyed as the callback's first argument.
    const gulong watch = g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](bool* gone) { *gone = true; }),
                                                  &destroyed);
    Display* display = setup_views_test::xDisplay();
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = GDK_WINDOW_XID(gtk_widget_get_window(window));
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the message to the client that created the
    // window, here this process.
    XSendEvent(display, message.xclient.window, False, NoEventMask, &message);
    // The emission has run to its end once the iteration that started it returns.
    const bool arrived = setup_views_test::pumpUntil([&] { return deletes > 0; });
    // The hook holds the address of a local counter, so it must be gone before this function
    // returns.
    g_signal_remove_emission_hook(signal, hook);
    // A destroyed widget has already dropped its handlers, and the pointer may no longer be valid.
    if (!destroyed) g_signal_handler_disconnect(window, watch);
    EXPECT_TRUE(arrived) << "the close request never reached the window";
    return arrived && !destroyed;
  }

  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  Glib::RefPtr<Gtk::Application> app;
  std::unique_ptr<TavrinMFASetupApp> shell;
};

}  // namespace

TEST_F(SetupAppWindow, OneFixedWindowHostsTheRootView) {
  Gtk::ApplicationWindow* window = shell->window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->get_resizable());
  int width = 0, height = 0;
  window->get_default_size(width, height);
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 560);
  EXPECT_EQ(app->get_windows().size(), 1u);
  EXPECT_EQ(shell->rootView()->shownKind(), SetupScreenKind::status) << "follows the view model after the scan";
  EXPECT_EQ(shell->titleBar()->get_decoration_layout(), "close,minimize:") << "no zoom button";

  focusWindow(*window);  // the keyboard given through the X server
  EXPECT_EQ(shell->titleBar()->get_decoration_layout(), "close,minimize:");
  EXPECT_FALSE(window->get_resizable());

  shell->applicationDidFinishLaunching();
  EXPECT_EQ(app->get_windows().size(), 1u) << "a second activation opens no second window";
}

TEST_F(SetupAppWindow, CloseButtonAsksBeforeDiscardingAChangedChoice) {
  model->selectCleanReinstall(true);
  alerts->answer = 1;  // keep going
  EXPECT_TRUE(closeWindow()) << "the window itself is never just closed";
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0], TavrinMFASetupAppDelegate::discardAlert());
  EXPECT_FALSE(shell->terminated());
  EXPECT_TRUE(shell->window()->get_visible());
  EXPECT_TRUE(model->cleanReinstall()) << "the choice is left as it was";

  // Answer 0 accepts the discard. Only the terminated state is checked, not what became of the
  // window.
  alerts->answer = 0;
  closeWindow();
  EXPECT_TRUE(shell->terminated());
}

TEST_F(SetupAppWindow, QuitRoutesFollowThePolicy) {
  // Nothing changed: the footer's Cancel quits at once.
  ASSERT_TRUE(SetupViewActions::requestTermination());
  // The first call fetches the action and the second runs it.
  SetupViewActions::requestTermination()();
  EXPECT_TRUE(alerts->shown.empty());
  EXPECT_TRUE(shell->terminated());
}

TEST_F(SetupAppWindow, QuitCommandDuringInstallationKeepsRunning) {
  model->setInput(ViewModelTest::validInput());
  model->install();
  settle();
  // The same answer that confirms a discard must not end the program while an installation runs.
  alerts->answer = 0;
  app->activate_action("quit");
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0], TavrinMFASetupAppDelegate::installationInProgressAlert());
  EXPECT_FALSE(shell->terminated());

  installer->completion(InstallResult{}, nullptr);
  settle();
  // Cleared so that the next check covers only the second request.
  alerts->shown.clear();
  app->activate_action("quit");
  EXPECT_TRUE(alerts->shown.empty()) << "the result screen quits at once";
  EXPECT_TRUE(shell->terminated());
}

TEST_F(SetupAppWindow, AQuitRequestWhileTheAlertIsOpenShowsNoSecondAlert) {
  model->selectCleanReinstall(true);
  alerts->answer = 1;
  int reentered = 0;
  alerts->whileShown = [&] {
    // Only the first alert sends the nested requests. If one of them wrongly opened another alert,
    // the count would already be 1 and the recursion would stop there.
    if (reentered++ == 0) {
      app->activate_action("quit");
      closeWindow();
    }
  };
  closeWindow();
  // Three requests were made, the outer close plus the nested quit and close, and one alert was
  // shown.
  EXPECT_EQ(alerts->shown.size(), 1u);
  EXPECT_FALSE(shell->terminated());

  alerts->whileShown = nullptr;
  closeWindow();
  EXPECT_EQ(alerts->shown.size(), 2u) << "once the alert is answered, the next request asks again";
}

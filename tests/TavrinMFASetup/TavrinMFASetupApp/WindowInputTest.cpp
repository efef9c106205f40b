// The setup window driven as a person drives it: keys typed and buttons clicked through the X server
// (XTest, the keyboard's own keycodes), with a window manager on the Xvfb display. First over scripted
// services, then over the real services and the stand-in tools held at their start by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "ScriptedAlerts.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "TavrinMFASetup/TavrinMFASetupApp/TavrinMFASetupApp.h"
#include "tests/TavrinMFASetup/SetupViewModel/ViewModelFixture.h"
#include "tests/TavrinMFASetup/standins/SetupStandins.h"
// Last: Xlib's macros.
#include "tests/TavrinMFASetup/SetupViews/RealInput.h"
#include <X11/Xutil.h>

using namespace setup_views_test;
using VMScreen = SetupViewModel::Screen;

namespace {

// The scanning test reads the window's pixels from a thread of its own connection.
const Status xThreads = XInitThreads();

Gtk::Button& primaryOf(SetupRootView& view) {
  return dynamic_cast<SetupScreen&>(*view.shownScreen()).shell().footer().primaryButton();
}

InstallerFooter& footerOf(SetupRootView& view) {
  return dynamic_cast<SetupScreen&>(*view.shownScreen()).shell().footer();
}

void startGtk() {
  static Gtk::Main* kit = new Gtk::Main();  // once per process
  (void)kit;
}

// ---- Scripted services --------------------------------------------------------------------------------

class SetupWindowInput : public setup_vm_test::ViewModelTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    ViewModelTest::SetUp();
    setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
    startGtk();
    wm = std::make_unique<WindowManager>();
    ASSERT_TRUE(wm->available()) << "no window manager: install openbox (scripts/install-deps.sh)";
    app = Gtk::Application::create("com.tavrin.macos.mfa.setup.input", Gio::APPLICATION_NON_UNIQUE);
    app->register_application();
  }
  void TearDown() override {
    shell.reset();
    syncAndPump();
    wm.reset();
    if (backend) ViewModelTest::TearDown();
  }

  void launch() {
    shell = std::make_unique<TavrinMFASetupApp>(app, [this] { return model = SetupViewModel::create(services()); },
                                                alerts);
    shell->applicationWillFinishLaunching();
    shell->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return shell->rootView() && view().shownKind() == SetupScreenKind::status; }));
    focusWindow(*shell->window());
  }

  bool waitFor(const std::function<bool()>& done) {
    return pumpUntil([&] {
      backend->drainMain();
      return done();
    });
  }
  // Every event sent so far handled, and what it queued run.
  void settle() {
    syncAndPump();
    backend->drainMain();
    syncAndPump();
  }
  bool shows(SetupScreenKind kind) {
    return waitFor([&] { return view().shownKind() == kind && view().shownScreen()->get_mapped(); });
  }
  void typeReturn() { typeKey(*shell->window(), GDK_KEY_Return); }

  SetupRootView& view() { return *shell->rootView(); }

  std::unique_ptr<WindowManager> wm;
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  Glib::RefPtr<Gtk::Application> app;
  std::unique_ptr<TavrinMFASetupApp> shell;
};

// Return presses the primary on every screen that has one, whichever control has the focus; a focused
// checkbox, choice row or Back button does not take it.
TEST_F(SetupWindowInput, ReturnPressesThePrimaryOnEveryScreenThatHasOne) {
  preflight->state = PreflightState(false, true, false, ExistingPreferences{});
  launch();
  auto& status = dynamic_cast<PreflightStatusScreen&>(*view().shownScreen());
  status.cleanRow().grab_focus();
  typeReturn();
  settle();
  ASSERT_EQ(reader->pending.size(), 1u) << "Continue, not the focused row";
  EXPECT_FALSE(model->cleanReinstall());
  EXPECT_TRUE(footerOf(view()).showsPrimaryBusy()) << "the button shows the read under way";
  reader->pending[0](ExistingPreferences{}, nullptr);

  ASSERT_TRUE(shows(SetupScreenKind::form));
  model->setInput(validInput());
  settle();
  dynamic_cast<SetupFormScreen&>(*view().shownScreen()).entry(FormField::systemToken).grab_focus();
  typeReturn();  // update mode: no online check

  ASSERT_TRUE(shows(SetupScreenKind::bypassMFA));
  auto& bypass = dynamic_cast<BypassMFAScreen&>(*view().shownScreen());
  const bool ticked = bypass.bypassCheckbox().get_active();
  bypass.bypassCheckbox().grab_focus();
  typeReturn();
  ASSERT_TRUE(shows(SetupScreenKind::logging));
  EXPECT_EQ(model->input().failMode == FailMode::bypass, ticked) << "the focused checkbox was not toggled";

  footerOf(view()).backButton().grab_focus();
  typeReturn();
  ASSERT_TRUE(shows(SetupScreenKind::summary)) << "Continue, not the focused Back";

  typeReturn();
  ASSERT_TRUE(shows(SetupScreenKind::progress));
  typeReturn();  // no primary here: nothing happens
  settle();
  EXPECT_EQ(installer->payloads.size(), 1u);
  EXPECT_EQ(model->screen(), VMScreen::progress);

  installer->completion(InstallResult{}, nullptr);
  ASSERT_TRUE(shows(SetupScreenKind::result));
  typeReturn();
  settle();
  EXPECT_TRUE(shell->terminated()) << "Close quits";
}

// A double click on Continue moves one screen, whether its second press comes while the screens are
// being swapped (both presses queued at once) or, as from a person's hand, once the next screen's Continue
// is under the pointer. A click of its own after it still works.
TEST_F(SetupWindowInput, ADoubleClickOnContinueMovesOneScreen) {
  launch();
  model->continueFromStatus();
  model->setInput(validInput());
  model->goToBypassMFA();
  checker->calls.at(0).completion(std::nullopt);
  ASSERT_TRUE(shows(SetupScreenKind::bypassMFA));
  // The second press must count as part of the double click, however slow the machine.
  Gtk::Settings::get_default()->property_gtk_double_click_time() = 60000;

  click(primaryOf(view()), 2);
  ASSERT_TRUE(shows(SetupScreenKind::logging)) << "at " << int(model->screen());
  settle();
  EXPECT_EQ(model->screen(), VMScreen::logging) << "both presses reached the fail-mode screen";

  model->goBackToBypassMFA();
  ASSERT_TRUE(shows(SetupScreenKind::bypassMFA));
  click(primaryOf(view()), 1, 12);  // elsewhere on the button than the burst above
  ASSERT_TRUE(shows(SetupScreenKind::logging));
  Gtk::Button& next = primaryOf(view());
  // The toolkit learns that the pointer is on the new button from a crossing event of its own, a turn
  // after the screen is mapped; a press before that goes to the window.
  ASSERT_TRUE(waitFor([&] { return bool(next.get_state_flags() & Gtk::STATE_FLAG_PRELIGHT); }))
      << "the pointer never reached the logging screen's Continue";
  clickAtPointer();  // the second press, on the logging screen's Continue
  settle();
  EXPECT_EQ(model->screen(), VMScreen::logging) << "the second press went to the next screen";

  click(primaryOf(view()), 1, -12);
  EXPECT_TRUE(shows(SetupScreenKind::summary)) << "a click of its own";
}

// ---- A click belongs to the screen it was made on ------------------------------------------------------

// A check that answers at once, so a click on the form's Continue moves on without the test's help.
struct AnsweringChecker : setup_vm_test::ScriptedChecker {
  void checkApplication(const SetupInput& input, const std::string& appVersion,
                        const std::map<std::string, std::string>& params,
                        ApplicationCheckCompletion completion) override {
    ScriptedChecker::checkApplication(input, appVersion, params, completion);
    completion(std::nullopt);
  }
};

// Counts the presses and releases the widgets were given, whichever widget took them.
class ButtonEventCount {
 public:
  ButtonEventCount() {
    for (const char* name : {"button-press-event", "button-release-event"}) {
      const guint signal = g_signal_lookup(name, GTK_TYPE_WIDGET);
      hooks_.push_back({signal, g_signal_add_emission_hook(signal, 0, &ButtonEventCount::seen, this, nullptr)});
    }
  }
  ~ButtonEventCount() {
    for (auto [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
  }
  int presses = 0, releases = 0;

 private:
  static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
    if (count < 2) return TRUE;
    auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&values[1]));
    auto* counter = static_cast<ButtonEventCount*>(self);
    if (event && event->type == GDK_BUTTON_PRESS) ++counter->presses;
    if (event && event->type == GDK_BUTTON_RELEASE) ++counter->releases;
    return TRUE;
  }
  std::vector<std::pair<guint, gulong>> hooks_;
};

// The shown footer's button under the pointer, if any.
Gtk::Button* footerButtonAtPointer(InstallerFooter& footer) {
  int x = 0, y = 0;
  Gdk::Display::get_default()->get_default_seat()->get_pointer()->get_position(x, y);
  for (Gtk::Button* b : {&footer.cancelButton(), &footer.backButton(), &footer.primaryButton()}) {
    if (!b->get_mapped()) continue;
    int ox = 0, oy = 0;
    b->get_window()->get_origin(ox, oy);
    const Gtk::Allocation a = b->get_allocation();
    if (x >= ox + a.get_x() && x < ox + a.get_x() + a.get_width() && y >= oy + a.get_y() &&
        y < oy + a.get_y() + a.get_height())
      return b;
  }
  return nullptr;
}

// Walks the model from the welcome screen forward to `screen`, entering the fixture's valid input first when
// `edited`; `drain` runs what the model queued.
void walkTo(SetupViewModel& m, SetupScreenKind screen, bool edited, const SetupInput& valid,
            const std::function<void()>& drain) {
  if (edited) m.setInput(valid);
  if (screen == SetupScreenKind::status) return;
  m.continueFromStatus();
  if (screen == SetupScreenKind::form) return;
  m.goToBypassMFA();
  drain();
  if (screen == SetupScreenKind::bypassMFA) return;
  m.goToLogging();
  if (screen == SetupScreenKind::logging) return;
  m.goToSummary();
}

struct CrossingClick {
  const char* name;
  bool edited;  // the valid input entered on the way
  SetupScreenKind on;
  bool back;  // Go Back, else the primary
  SetupScreenKind next;
};

const CrossingClick kCrossingClicks[] = {
    // Nothing edited: the welcome screen's Cancel, under the pointer, would quit at once.
    {"FormGoBack", false, SetupScreenKind::form, true, SetupScreenKind::status},
    {"WelcomeContinue", true, SetupScreenKind::status, false, SetupScreenKind::form},
    {"FormContinue", true, SetupScreenKind::form, false, SetupScreenKind::bypassMFA},
    {"FailModeGoBack", true, SetupScreenKind::bypassMFA, true, SetupScreenKind::form},
    {"FailModeContinue", true, SetupScreenKind::bypassMFA, false, SetupScreenKind::logging},
    {"LoggingGoBack", true, SetupScreenKind::logging, true, SetupScreenKind::bypassMFA},
    // The summary's Install, under the pointer, would start the installation.
    {"LoggingContinue", true, SetupScreenKind::logging, false, SetupScreenKind::summary},
    {"SummaryGoBack", true, SetupScreenKind::summary, true, SetupScreenKind::logging},
};

void PrintTo(const CrossingClick& click, std::ostream* out) { *out << click.name; }

// Whether the second press of the double click comes 50 ms after the first click, queued at the server
// (the screen changes in between), or once the next screen's button is under the pointer.
enum class SecondPress { fiftyMillisecondsLater, onTheNextScreen };
void PrintTo(SecondPress second, std::ostream* out) {
  *out << (second == SecondPress::onTheNextScreen ? "on the next screen" : "50 ms later");
}

class SetupWindowCrossingClick : public SetupWindowInput,
                                 public ::testing::WithParamInterface<std::tuple<CrossingClick, SecondPress>> {};

// A double click on a footer button moves one screen and the program keeps running: its second press,
// landing on whichever button of the next screen is under the pointer, does nothing there.
TEST_P(SetupWindowCrossingClick, MovesOneScreen) {
  const auto& [row, second] = GetParam();
  checker = std::make_shared<AnsweringChecker>();
  launch();
  walkTo(*model, row.on, row.edited, validInput(), [this] { backend->drainMain(); });
  ASSERT_TRUE(shows(row.on));
  const std::size_t checks = checker->calls.size();
  // The second press must count as part of the double click, however slow the machine.
  Gtk::Settings::get_default()->property_gtk_double_click_time() = 60000;
  InstallerFooter& footer = footerOf(view());
  Gtk::Button& button = row.back ? footer.backButton() : footer.primaryButton();
  ButtonEventCount events;
  if (second == SecondPress::fiftyMillisecondsLater) {
    pointAt(button);
    XTestFakeButtonEvent(xDisplay(), 1, True, CurrentTime);
    XTestFakeButtonEvent(xDisplay(), 1, False, CurrentTime);
    XTestFakeButtonEvent(xDisplay(), 1, True, 50);
    XTestFakeButtonEvent(xDisplay(), 1, False, CurrentTime);
    XFlush(xDisplay());
    ASSERT_TRUE(waitFor([&] { return events.presses >= 2 && events.releases >= 2; }));
  } else {
    click(button);
    ASSERT_TRUE(shows(row.next));
    waitUntilDrawn(footerOf(view()));
    Gtk::Button* under = footerButtonAtPointer(footerOf(view()));
    ASSERT_NE(under, nullptr) << "no button of the next screen is under the pointer";
    ASSERT_TRUE(waitFor([&] { return bool(under->get_state_flags() & Gtk::STATE_FLAG_PRELIGHT); }))
        << "the pointer never reached the next screen's button";
    clickAtPointer();
    ASSERT_TRUE(waitFor([&] { return events.presses >= 2 && events.releases >= 2; }));
  }
  settle();
  EXPECT_TRUE(shows(row.next)) << "at " << int(view().shownKind());
  EXPECT_EQ(screenKindOf(model->screen()), row.next);
  EXPECT_FALSE(shell->terminated());
  EXPECT_TRUE(alerts->shown.empty());
  EXPECT_TRUE(installer->payloads.empty());
  EXPECT_EQ(checker->calls.size(), checks + (row.on == SetupScreenKind::form && !row.back ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(FooterButtons, SetupWindowCrossingClick,
                         ::testing::Combine(::testing::ValuesIn(kCrossingClicks),
                                            ::testing::Values(SecondPress::fiftyMillisecondsLater,
                                                              SecondPress::onTheNextScreen)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == SecondPress::onTheNextScreen ? "OnTheNextScreen"
                                                                                          : "FiftyMsLater");
                         });

// A key held down on one screen repeats into nothing on the next: Return held on the welcome screen moves to
// the form, and its repeats there neither check nor move on. A press of its own on the form still does.
TEST_F(SetupWindowInput, AHeldKeyRepeatsOnlyOnTheScreenItWasPressedOn) {
  launch();
  model->setInput(validInput());
  settle();
  Gtk::Window& window = *shell->window();
  const KeyCode ret = XKeysymToKeycode(xDisplay(), GDK_KEY_Return);
  ASSERT_NE(ret, 0);
  int presses = 0, releases = 0;
  // Every key event the window is given, before any handler can take it.
  sigc::connection counting = window.signal_event().connect(
      [&](GdkEvent* event) {
        if (event->type == GDK_KEY_PRESS && event->key.hardware_keycode == ret) ++presses;
        if (event->type == GDK_KEY_RELEASE && event->key.hardware_keycode == ret) ++releases;
        return false;
      },
      false);
  // Released whatever happens, so that no key stays down on the display for the tests after this one.
  struct Release {
    KeyCode code;
    ~Release() {
      XTestFakeKeyEvent(xDisplay(), code, False, CurrentTime);
      XSync(xDisplay(), False);
    }
  } release{ret};
  XTestFakeKeyEvent(xDisplay(), ret, True, CurrentTime);
  XFlush(xDisplay());
  ASSERT_TRUE(shows(SetupScreenKind::form));
  // The server repeats the key while it is down.
  const int onTheWelcomeScreen = presses;
  ASSERT_TRUE(waitFor([&] { return presses >= onTheWelcomeScreen + 2; })) << "the held key never repeated";
  XTestFakeKeyEvent(xDisplay(), ret, False, CurrentTime);
  XFlush(xDisplay());
  ASSERT_TRUE(waitFor([&] { return releases >= 1; }));
  counting.disconnect();
  settle();
  EXPECT_EQ(model->screen(), VMScreen::form);
  EXPECT_TRUE(checker->calls.empty()) << "a repeat started the check";

  typeReturn();
  settle();
  EXPECT_EQ(checker->calls.size(), 1u) << "a press of its own on the form";
}

// Every stop of Tab on the result screen is a control that shows its focus: the page itself is none.
TEST_F(SetupWindowInput, EveryTabStopOnTheResultScreenIsAControl) {
  launch();
  model->setInput(validInput());
  model->install();
  installer->completion(InstallResult{}, nullptr);
  ASSERT_TRUE(shows(SetupScreenKind::result));
  Gtk::Window& window = *shell->window();
  std::vector<Gtk::Widget*> stops;
  for (int i = 0; i < 8; ++i) {
    typeKey(window, GDK_KEY_Tab);
    settle();
    Gtk::Widget* focus = window.get_focus();
    ASSERT_NE(focus, nullptr) << "Tab " << i + 1 << " left no focus";
    EXPECT_NE(dynamic_cast<Gtk::Button*>(focus), nullptr) << "Tab " << i + 1 << " went to a "
                                                          << G_OBJECT_TYPE_NAME(focus->gobj());
    EXPECT_TRUE(focus->has_visible_focus());
    if (!stops.empty() && focus == stops.front()) break;
    stops.push_back(focus);
  }
  EXPECT_EQ(stops.size(), 3u) << "the wordmark, the help button and Close";
}

// The window and its alerts carry the program's name.
TEST_F(SetupWindowInput, TheWindowAndItsAlertsAreTitledWithTheProgramsName) {
  alerts = nullptr;  // the toolkit's own alerts
  launch();
  EXPECT_EQ(shell->window()->get_title(), "Tavrin MFA Setup");
  model->selectCleanReinstall(true);
  model->setInput(validInput());
  settle();
  std::string title;
  bool answered = false;
  // Runs inside the alert's own loop: once the alert has the keyboard, its title is read and Escape
  // pressed on it (keep going).
  sigc::connection watch = Glib::signal_idle().connect([&] {
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      auto* alert = dynamic_cast<Gtk::MessageDialog*>(w);
      if (!alert || !alert->is_active()) continue;
      title = alert->get_title();
      const KeyCode escape = XKeysymToKeycode(xDisplay(), GDK_KEY_Escape);
      XTestFakeKeyEvent(xDisplay(), escape, True, CurrentTime);
      XTestFakeKeyEvent(xDisplay(), escape, False, CurrentTime);
      XFlush(xDisplay());
      answered = true;
      return false;
    }
    return true;
  });
  typeKey(*shell->window(), GDK_KEY_Escape);
  watch.disconnect();
  EXPECT_TRUE(answered) << "no alert was shown";
  EXPECT_EQ(title, "Tavrin MFA Setup");
  EXPECT_FALSE(shell->terminated()) << "Escape on the alert keeps the program running";
}

// After a failed check the error is in view without scrolling, and it has the keyboard focus.
TEST_F(SetupWindowInput, TheCheckErrorIsInViewAndFocused) {
  launch();
  typeReturn();
  ASSERT_TRUE(shows(SetupScreenKind::form));
  model->setInput(validInput());
  settle();
  auto& form = dynamic_cast<SetupFormScreen&>(*view().shownScreen());
  form.entry(FormField::apiURL).grab_focus();
  typeReturn();
  settle();
  ASSERT_EQ(checker->calls.size(), 1u);
  checker->calls[0].completion(ApplicationCheckError(ApplicationCheckError::unexpectedHTTPStatus{503}));
  Gtk::Widget& box = form.applicationCheckErrorBox();
  ASSERT_TRUE(waitFor([&] {
    Gtk::Widget* focus = shell->window()->get_focus();
    return box.get_mapped() && focus && focus->is_ancestor(box);
  })) << "the focus went to the error";
  settle();
  Gtk::Widget& viewport = *form.shell().scrollView().get_child();
  int x = 0, y = 0;
  ASSERT_TRUE(box.translate_coordinates(viewport, 0, 0, x, y));
  EXPECT_GE(y, 0);
  EXPECT_LE(y + box.get_allocated_height(), viewport.get_allocated_height()) << "the whole box is on the page";
  EXPECT_EQ(model->screen(), VMScreen::form);
}

// ---- Real services, stand-in tools ----------------------------------------------------------------------

// A FIFO a stand-in waits on: arrived() turns true once the tool has started (its open met ours), and the
// tool goes on when release() closes our end.
class Gate {
 public:
  // `onArrival` runs on the opener's thread as soon as the tool has started (before arrived() turns true);
  // with `releaseOnArrival` the tool goes on right after it, for a tool that holds the main thread. Both are
  // fixed before the opener starts, which reads them.
  explicit Gate(std::string path, std::function<void()> onArrival = {}, bool releaseOnArrival = false)
      : path_(std::move(path)), onArrival_(std::move(onArrival)), releaseOnArrival_(releaseOnArrival) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    opener_ = std::thread([this] {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (onArrival_) onArrival_();
      if (releaseOnArrival_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
      }
      arrived_ = true;
    });
  }
  ~Gate() {
    if (!arrived_) {
      // Nobody came: open the reading end ourselves so the opener returns.
      const int unblock = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      opener_.join();
      if (unblock >= 0) ::close(unblock);
    } else if (opener_.joinable()) {
      opener_.join();
    }
    release();
  }
  const std::string& path() const { return path_; }
  bool arrived() const { return arrived_; }
  void release() {
    if (opener_.joinable() && arrived_) opener_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  const std::function<void()> onArrival_;
  const bool releaseOnArrival_;
  std::thread opener_;
  std::atomic<bool> arrived_{false};
  int fd_ = -1;
};

std::size_t lines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SetupWindowStandins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_RESOURCES_SOURCE_DIR, 1);
    setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
    root.makeParents(InstallerContract::setupLogPath());
    root.makeParents("/tmp/x");
    for (auto tool : {tavrin::test::SetupTool::security, tavrin::test::SetupTool::plutil,
                      tavrin::test::SetupTool::installer})
      tavrin::test::installSetupTool(root, tool);
    startGtk();
    wm = std::make_unique<WindowManager>();
    ASSERT_TRUE(wm->available()) << "no window manager: install openbox (scripts/install-deps.sh)";
    app = Gtk::Application::create("com.tavrin.macos.mfa.setup.standins", Gio::APPLICATION_NON_UNIQUE);
    app->register_application();
  }
  void TearDown() override {
    shell.reset();
    model.reset();
    syncAndPump();
    wm.reset();
    for (const char* v : {"TAVRIN_STANDIN_SECURITY_GATE", "TAVRIN_STANDIN_PLUTIL_GATE", "TAVRIN_STANDIN_PLUTIL_RUNS",
                          "TAVRIN_STANDIN_INSTALLER_GATE", "TAVRIN_STANDIN_INSTALLER_RUNS"})
      unsetenv(v);
  }

  std::string file(const std::string& name) const { return root.root() + "/" + name; }

  void launch() {
    shell = std::make_unique<TavrinMFASetupApp>(app, [this] { return model = SetupViewModel::create(); }, alerts);
    shell->applicationWillFinishLaunching();
    shell->applicationDidFinishLaunching();
  }

  bool shows(SetupScreenKind kind) {
    return pumpUntil([&] {
      return shell->rootView() && shell->rootView()->shownKind() == kind &&
             shell->rootView()->shownScreen()->get_mapped();
    });
  }

  tavrin::test::TempSystemRoot root;
  std::unique_ptr<WindowManager> wm;
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  Glib::RefPtr<Gtk::Application> app;
  std::unique_ptr<TavrinMFASetupApp> shell;
  std::shared_ptr<SetupViewModel> model;
};

// With an administrator read that takes its time: Continue pressed again starts no second read, and the
// progress screen is left only when the installation ends.
TEST_F(SetupWindowStandins, ASlowPrivilegedReadRunsOnceAndProgressIsLeftOnlyByTheInstallation) {
  using tavrin::platform::PlistValue;
  root.writePlist(InstallerContract::userPreferencesPath,
                  PlistValue(PlistValue::Dict{{"apiBaseURL", PlistValue("https://api.tavrin.example/")},
                                              {"systemToken", PlistValue("token-1")},
                                              {"secretKey", PlistValue("key-1")},
                                              {"failMode", PlistValue("bypass")},
                                              {"offlineAuth", PlistValue(true)},
                                              {"logLevel", PlistValue(std::int64_t(0))},
                                              {"debugTavrinRequests", PlistValue(false)},
                                              {"enableSensitiveDataLogging", PlistValue(false)}}));
  Gate read(file("plutil-gate"));
  Gate installation(file("installer-gate"));
  setenv("TAVRIN_STANDIN_PLUTIL_GATE", read.path().c_str(), 1);
  setenv("TAVRIN_STANDIN_PLUTIL_RUNS", file("plutil-runs").c_str(), 1);
  setenv("TAVRIN_STANDIN_INSTALLER_GATE", installation.path().c_str(), 1);
  setenv("TAVRIN_STANDIN_INSTALLER_RUNS", file("installer-runs").c_str(), 1);
  launch();
  ASSERT_TRUE(shows(SetupScreenKind::status));
  ASSERT_TRUE(model->isUpdateMode());
  Gtk::Window& window = *shell->window();
  focusWindow(window);
  std::vector<VMScreen> screens;
  model->addObserver([&] {
    if (screens.empty() || screens.back() != model->screen()) screens.push_back(model->screen());
  });

  typeKey(window, GDK_KEY_Return);
  typeKey(window, GDK_KEY_Return);
  ASSERT_TRUE(pumpUntil([&] { return read.arrived(); })) << "the read tool started";
  typeKey(window, GDK_KEY_Return);
  syncAndPump();
  EXPECT_EQ(lines(file("plutil-runs")), 1u) << "one administrator read";
  EXPECT_TRUE(footerOf(*shell->rootView()).showsPrimaryBusy());
  EXPECT_EQ(model->screen(), VMScreen::status);

  read.release();
  ASSERT_TRUE(pumpUntil([&] { return model->screen() != VMScreen::status; }));
  // On to the summary through the screens the update leaves open.
  for (int step = 0; step < 4 && model->screen() != VMScreen::summary; ++step) {
    const VMScreen at = model->screen();
    ASSERT_TRUE(pumpUntil([&] {
      return shell->rootView()->shownKind() == screenKindOf(at) && shell->rootView()->shownScreen()->get_mapped();
    })) << "screen " << int(at) << " never shown; showing " << int(shell->rootView()->shownKind());
    typeKey(window, GDK_KEY_Return);
    ASSERT_TRUE(pumpUntil([&] { return model->screen() != at; }))
        << "stuck on screen " << int(at) << ", active " << window.is_active() << ", focus "
        << (window.get_focus() ? G_OBJECT_TYPE_NAME(window.get_focus()->gobj()) : "none");
  }
  ASSERT_TRUE(shows(SetupScreenKind::summary));
  screens.clear();
  typeKey(window, GDK_KEY_Return);
  ASSERT_TRUE(pumpUntil([&] { return installation.arrived(); })) << "the installer started";
  ASSERT_TRUE(shows(SetupScreenKind::progress));
  typeKey(window, GDK_KEY_Return);
  typeKey(window, GDK_KEY_Return);
  syncAndPump();
  EXPECT_EQ(model->screen(), VMScreen::progress);

  installation.release();
  ASSERT_TRUE(shows(SetupScreenKind::result));
  EXPECT_TRUE(model->installSucceeded());
  EXPECT_EQ(screens, (std::vector<VMScreen>{VMScreen::summary, VMScreen::progress, VMScreen::result}));
  EXPECT_EQ(lines(file("plutil-runs")), 1u);
  EXPECT_EQ(lines(file("installer-runs")), 1u);
  EXPECT_EQ(occurrences(root.readFile(InstallerContract::setupLogPath()), "GUI install requested"), 1u);
}

// Navy pixels of the scanning screen's title in an image of the window, read on a connection of its own.
int titlePixels(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return -1;
  XWindowAttributes attributes{};
  int count = -1;
  if (XGetWindowAttributes(d, xid, &attributes)) {
    if (XImage* image = XGetImage(d, xid, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)) {
      count = 0;
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          const int r = int((p >> 16) & 0xff), g = int((p >> 8) & 0xff), b = int(p & 0xff);
          if (std::abs(r - 0x00) < 16 && std::abs(g - 0x52) < 16 && std::abs(b - 0x9e) < 16) ++count;
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return count;
}

// The scan holds the main thread; the window shows the scanning screen before it starts.
TEST_F(SetupWindowStandins, TheScanningScreenIsDrawnBeforeASlowScanEnds) {
  ASSERT_NE(xThreads, 0);
  std::atomic<unsigned long> xid{0};
  std::atomic<int> navy{-2};
  // The main thread is held by the scan until the tool goes on, right after the look at the screen.
  Gate scan(file("security-gate"), [&] { navy = xid ? titlePixels(xid) : -3; }, /*releaseOnArrival=*/true);
  setenv("TAVRIN_STANDIN_SECURITY_GATE", scan.path().c_str(), 1);
  launch();
  xid = GDK_WINDOW_XID(shell->window()->get_window()->gobj());
  ASSERT_TRUE(shows(SetupScreenKind::status));
  EXPECT_TRUE(scan.arrived());
  EXPECT_GT(navy.load(), 100) << "the scanning screen's title was on the screen while the scan ran";
}

}  // namespace

#include "TavrinMFASetupApp.h"

#include "Main.h"
#include "tavrin/platform/Bundle.h"

namespace {

class GtkAlertPresenter : public SetupAlertPresenting {
 public:
  explicit GtkAlertPresenter(Gtk::Window* parent) : parent_(parent) {}

  std::optional<std::size_t> runModal(const SetupAlert& alert) override {
    Gtk::MessageType type = alert.style == SetupAlert::Style::warning ? Gtk::MESSAGE_WARNING : Gtk::MESSAGE_INFO;
    Gtk::MessageDialog dialog(alert.messageText, false, type, Gtk::BUTTONS_NONE, true);
    dialog.set_title(TavrinMFASetupApp::applicationName);
    if (parent_) dialog.set_transient_for(*parent_);
    dialog.set_secondary_text(alert.informativeText);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      Gtk::Button* button = dialog.add_button(alert.buttons[i], static_cast<int>(i));
      if (alert.destructiveButton == i) button->get_style_context()->add_class("destructive-action");
    }
    // The safe choice is the default: Return never takes the destructive button.
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      if (alert.destructiveButton != i) {
        dialog.set_default_response(static_cast<int>(i));
        break;
      }
    }
    const int response = dialog.run();
    if (response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()) {
      return static_cast<std::size_t>(response);
    }
    return std::nullopt;
  }

 private:
  Gtk::Window* parent_;
};

}  // namespace

TavrinMFASetupApp::TavrinMFASetupApp(Glib::RefPtr<Gtk::Application> app, ViewModelFactory makeViewModel,
                                     std::shared_ptr<SetupAlertPresenting> alerts)
    : app_(std::move(app)), makeViewModel_(std::move(makeViewModel)), alerts_(std::move(alerts)) {
  app_->signal_startup().connect([this] { applicationWillFinishLaunching(); });
  app_->signal_activate().connect([this] { applicationDidFinishLaunching(); });
}

TavrinMFASetupApp::~TavrinMFASetupApp() {
  firstFrame_.disconnect();
  startFlow_.disconnect();
  startFlowFallback_.disconnect();
  SetupViewActions::requestTermination() = nullptr;
  if (window_) app_->remove_window(*window_);
}

void TavrinMFASetupApp::applicationWillFinishLaunching() {
  if (auto icon = tavrin::platform::Bundle::main().pathForResource("AppIcon", "icns")) {
    try {
      Gtk::Window::set_default_icon(Gdk::Pixbuf::create_from_file(*icon));
    } catch (const Glib::Error&) {
      // An unreadable icon leaves the default one.
    }
  }
  auto quit = Gio::SimpleAction::create("quit");
  quit->signal_activate().connect([this](const Glib::VariantBase&) { requestApplicationTermination(); });
  app_->add_action(quit);
  app_->set_accel_for_action("app.quit", "<Primary>q");

  // The title bar in the page's own colour, as low as its buttons allow: the nearest GTK comes to a
  // see-through title bar over the content.
  auto css = Gtk::CssProvider::create();
  css->load_from_data(
      "headerbar.tavrin-titlebar, headerbar.tavrin-titlebar:backdrop {"
      " background: @theme_bg_color; border: none; box-shadow: none; min-height: 0; padding: 2px 6px; }\n"
      "headerbar.tavrin-titlebar button.titlebutton { min-height: 20px; min-width: 20px; padding: 2px; margin: 0; }\n");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Title bar without a title or background of its own, no zoom button, never full screen. Safe to apply
// again: every step sets a state rather than adding to it.
void TavrinMFASetupApp::applyWindowChrome() {
  // Window lists show the application's name; the bar itself shows no title.
  window_->set_title(applicationName);
  if (titleBar_->get_custom_title() != &hiddenTitle_) titleBar_->set_custom_title(hiddenTitle_);
  titleBar_->set_has_subtitle(false);
  titleBar_->set_show_close_button(true);
  titleBar_->set_decoration_layout("close,minimize:");
  titleBar_->get_style_context()->add_class("tavrin-titlebar");
  window_->set_resizable(false);
  window_->set_default_size(windowWidth, windowHeight);
}

void TavrinMFASetupApp::applicationDidFinishLaunching() {
  if (window_) {
    window_->present();
    return;
  }
  window_ = std::make_unique<Gtk::ApplicationWindow>();
  titleBar_ = std::make_unique<Gtk::HeaderBar>();
  window_->set_titlebar(*titleBar_);
  titleBar_->show();
  applyWindowChrome();

  delegate_ = std::make_unique<TavrinMFASetupAppDelegate>(alerts_ ? alerts_ : std::make_shared<GtkAlertPresenter>(window_.get()));
  SetupViewActions::requestTermination() = [this] { requestApplicationTermination(); };

  // The close button asks to quit the application instead of closing the window.
  window_->signal_delete_event().connect([this](GdkEventAny*) {
    requestApplicationTermination();
    return true;
  });
  window_->signal_focus_in_event().connect([this](GdkEventFocus*) {
    windowDidBecomeKey();
    return false;
  });
  window_->signal_window_state_event().connect([this](GdkEventWindowState* event) {
    if (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) window_->unfullscreen();
    return false;
  });

  // The preflight scan holds the main thread until it returns, so the window is drawn first, showing the
  // scanning screen, and the view model (whose construction queues the scan) is made after that frame.
  placeholder_ = std::make_unique<ScanningScreen>();
  placeholder_->set_size_request(windowWidth, windowHeight);
  window_->add(*placeholder_);
  placeholder_->show();
  firstFrame_ = window_->signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        firstFrame_.disconnect();
        // At idle priority: after the frame is finished and sent.
        startFlow_ = Glib::signal_idle().connect([this] {
          startFlow();
          return false;
        });
        return false;
      },
      true);
  // A window that is never drawn (never mapped) still gets its flow.
  startFlowFallback_ = Glib::signal_timeout().connect(
      [this] {
        startFlow();
        return false;
      },
      5000);

  app_->add_window(*window_);
  window_->show();
}

void TavrinMFASetupApp::startFlow() {
  firstFrame_.disconnect();
  startFlow_.disconnect();
  startFlowFallback_.disconnect();
  if (viewModel_ || !window_) return;
  window_->get_display()->flush();
  window_->remove();
  placeholder_.reset();
  viewModel_ = makeViewModel_();
  rootView_ = std::make_unique<SetupRootView>(viewModel_);
  rootView_->set_size_request(windowWidth, windowHeight);
  rootView_->set_halign(Gtk::ALIGN_CENTER);
  rootView_->set_valign(Gtk::ALIGN_CENTER);
  window_->add(*rootView_);
  rootView_->show();
  delegate_->terminationPolicyProvider = TavrinMFASetupAppDelegate::providerFor(viewModel_);
}

void TavrinMFASetupApp::windowDidBecomeKey() {
  if (window_) applyWindowChrome();
}

void TavrinMFASetupApp::requestApplicationTermination() {
  // The alert runs a nested main loop; a second request meanwhile would stack a second alert.
  if (deciding_ || terminated_) return;
  deciding_ = true;
  const bool terminate =
      !delegate_ || delegate_->applicationShouldTerminate() == TavrinMFASetupAppDelegate::TerminateReply::terminateNow;
  deciding_ = false;
  if (!terminate) return;
  terminated_ = true;
  if (window_) window_->hide();
  app_->quit();
}

int runWindowApplication() {
  Glib::set_application_name(TavrinMFASetupApp::applicationName);
  auto app = Gtk::Application::create("com.tavrin.macos.mfa.setup", Gio::APPLICATION_NON_UNIQUE);
  TavrinMFASetupApp shell(app, [] { return SetupViewModel::create(); });
  return app->run();
}

// The window application: one fixed 760 x 560 window whose root view follows the view model's screen.
// Quitting, by the close button, the quit command or the footer's Cancel, goes through the delegate.
#include <gtkmm.h>

#include <memory>

#include "L10n.h"
#include "Main.h"
#include "SetupBundle.h"
#include "SetupRootView.h"
#include "SetupViewModel.h"
#include "TavrinMFASetupAppDelegate.h"

namespace {

constexpr int kWindowWidth = 760;
constexpr int kWindowHeight = 560;

class GtkAlertPresenter : public SetupAlertPresenting {
 public:
  explicit GtkAlertPresenter(Gtk::Window* parent) : parent_(parent) {}

  std::optional<std::size_t> runModal(const SetupAlert& alert) override {
    Gtk::MessageType type = alert.style == SetupAlert::Style::warning ? Gtk::MESSAGE_WARNING : Gtk::MESSAGE_INFO;
    Gtk::MessageDialog dialog(alert.messageText, false, type, Gtk::BUTTONS_NONE, true);
    if (parent_) dialog.set_transient_for(*parent_);
    dialog.set_secondary_text(alert.informativeText);
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
      Gtk::Button* button = dialog.add_button(alert.buttons[i], static_cast<int>(i));
      if (alert.destructiveButton == i) button->get_style_context()->add_class("destructive-action");
    }
    if (!alert.buttons.empty()) dialog.set_default_response(0);
    int response = dialog.run();
    if (response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()) {
      return static_cast<std::size_t>(response);
    }
    return std::nullopt;
  }

 private:
  Gtk::Window* parent_;
};

// Title bar without a title or background of its own, no zoom button, never full screen. Safe to apply
// again: every step sets a state rather than adding to it.
void applyWindowChrome(Gtk::Window& window, Gtk::HeaderBar& titleBar) {
  titleBar.set_title("");
  titleBar.set_has_subtitle(false);
  titleBar.set_show_close_button(true);
  titleBar.set_decoration_layout("close,minimize:");
  titleBar.get_style_context()->add_class("tavrin-titlebar");
  window.set_resizable(false);
  window.set_default_size(kWindowWidth, kWindowHeight);
}

class SetupApplication {
 public:
  SetupApplication()
      : app_(Gtk::Application::create("com.tavrin.macos.mfa.setup", Gio::APPLICATION_NON_UNIQUE)) {
    app_->signal_startup().connect([this] { willFinishLaunching(); });
    app_->signal_activate().connect([this] { didFinishLaunching(); });
  }

  int run() { return app_->run(); }

 private:
  void willFinishLaunching() {
    if (auto icon = SetupBundle::main().pathForResource("AppIcon", "icns")) {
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

    auto css = Gtk::CssProvider::create();
    css->load_from_data(".tavrin-titlebar { background: transparent; border: none; box-shadow: none; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  void didFinishLaunching() {
    if (window_) {
      window_->present();
      return;
    }
    window_ = std::make_unique<Gtk::ApplicationWindow>();
    titleBar_ = std::make_unique<Gtk::HeaderBar>();
    window_->set_titlebar(*titleBar_);
    titleBar_->show();
    applyWindowChrome(*window_, *titleBar_);

    delegate_ = std::make_unique<TavrinMFASetupAppDelegate>(std::make_shared<GtkAlertPresenter>(window_.get()));
    SetupViewActions::requestTermination() = [this] { requestApplicationTermination(); };

    // The close button asks to quit the application instead of closing the window.
    window_->signal_delete_event().connect([this](GdkEventAny*) {
      requestApplicationTermination();
      return true;
    });
    window_->signal_focus_in_event().connect([this](GdkEventFocus*) {
      applyWindowChrome(*window_, *titleBar_);
      return false;
    });
    window_->signal_window_state_event().connect([this](GdkEventWindowState* event) {
      if (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) window_->unfullscreen();
      return false;
    });

    viewModel_ = SetupViewModel::create();
    rootView_ = std::make_unique<SetupRootView>(viewModel_);
    rootView_->set_size_request(kWindowWidth, kWindowHeight);
    rootView_->set_halign(Gtk::ALIGN_CENTER);
    rootView_->set_valign(Gtk::ALIGN_CENTER);
    window_->add(*rootView_);
    rootView_->show();
    delegate_->terminationPolicyProvider = TavrinMFASetupAppDelegate::providerFor(viewModel_);

    app_->add_window(*window_);
    window_->show();
  }

  void requestApplicationTermination() {
    // The alert runs a nested main loop; a second request meanwhile would stack a second alert.
    if (deciding_) return;
    deciding_ = true;
    const bool terminate = !delegate_ || delegate_->applicationShouldTerminate() ==
                                             TavrinMFASetupAppDelegate::TerminateReply::terminateNow;
    deciding_ = false;
    if (terminate) {
      if (window_) window_->hide();
      app_->quit();
    }
  }

  Glib::RefPtr<Gtk::Application> app_;
  std::unique_ptr<Gtk::ApplicationWindow> window_;
  std::unique_ptr<Gtk::HeaderBar> titleBar_;
  std::unique_ptr<TavrinMFASetupAppDelegate> delegate_;
  std::shared_ptr<SetupViewModel> viewModel_;
  std::unique_ptr<SetupRootView> rootView_;
  bool deciding_ = false;
};

}  // namespace

int runWindowApplication() {
  SetupApplication application;
  return application.run();
}

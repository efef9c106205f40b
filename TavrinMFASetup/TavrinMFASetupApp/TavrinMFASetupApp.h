#pragma once
// The window application: one fixed 760 x 560 window whose root view follows the view model's screen.
// Quitting, by the close button, the quit command or the footer's Cancel, goes through the delegate.
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "TavrinMFASetup/SetupViewModel/SetupViewModel.h"
#include "TavrinMFASetup/SetupViews/SetupRootView.h"
#include "TavrinMFASetupAppDelegate.h"

class TavrinMFASetupApp {
 public:
  static constexpr int windowWidth = 760;
  static constexpr int windowHeight = 560;
  // The window's and the alerts' title.
  static constexpr const char* applicationName = "Tavrin MFA Setup";

  using ViewModelFactory = std::function<std::shared_ptr<SetupViewModel>()>;

  // `alerts` null: GTK dialogs over the window. The application's startup and activate signals run the
  // two launch steps.
  TavrinMFASetupApp(Glib::RefPtr<Gtk::Application> app, ViewModelFactory makeViewModel,
                    std::shared_ptr<SetupAlertPresenting> alerts = nullptr);
  ~TavrinMFASetupApp();
  TavrinMFASetupApp(const TavrinMFASetupApp&) = delete;
  TavrinMFASetupApp& operator=(const TavrinMFASetupApp&) = delete;

  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void requestApplicationTermination();
  // The window became the focused one again (after another application was active).
  void windowDidBecomeKey();

  Gtk::ApplicationWindow* window() { return window_.get(); }
  Gtk::HeaderBar* titleBar() { return titleBar_.get(); }
  // Absent until the window's first frame was drawn.
  SetupRootView* rootView() { return rootView_.get(); }
  TavrinMFASetupAppDelegate* delegate() { return delegate_.get(); }
  const std::shared_ptr<SetupViewModel>& viewModel() const { return viewModel_; }
  // True once a quit request was granted.
  bool terminated() const { return terminated_; }

 private:
  void applyWindowChrome();
  // Makes the view model and the root view (once), after the window's first frame.
  void startFlow();

  Glib::RefPtr<Gtk::Application> app_;
  ViewModelFactory makeViewModel_;
  std::shared_ptr<SetupAlertPresenting> alerts_;
  std::unique_ptr<Gtk::ApplicationWindow> window_;
  std::unique_ptr<Gtk::HeaderBar> titleBar_;
  Gtk::Box hiddenTitle_;  // in place of the title text
  std::unique_ptr<TavrinMFASetupAppDelegate> delegate_;
  std::shared_ptr<SetupViewModel> viewModel_;
  std::unique_ptr<SetupRootView> rootView_;
  std::unique_ptr<ScanningScreen> placeholder_;
  sigc::connection firstFrame_, startFlow_, startFlowFallback_;
  bool deciding_ = false;
  bool terminated_ = false;
};

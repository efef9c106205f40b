#pragma once
// The setup window's content: shows the one screen the view model names and wires every screen's values
// and callbacks to the view model. A change of screen is queued on the main queue (never inside the
// handler of a button that is about to be destroyed); other changes re-render the current screen at once.
#include <gtkmm.h>

#include <memory>
#include <optional>

#include "SetupChrome.h"
#include "SetupScreens.h"
#include "TavrinMFASetup/SetupViewModel/SetupViewModel.h"

SetupScreenKind screenKindOf(SetupViewModel::Screen screen);

class SetupRootView : public Gtk::Box {
 public:
  explicit SetupRootView(std::shared_ptr<SetupViewModel> viewModel);
  ~SetupRootView() override;

  SetupScreenKind shownKind() const { return shownKind_; }
  Gtk::Widget* shownScreen() { return screen_.get(); }

 private:
  void viewModelChanged();
  void rebuild();
  void render();

  std::shared_ptr<SetupViewModel> viewModel_;
  SetupViewModel::ObserverId observer_ = 0;
  SetupScreenKind shownKind_ = SetupScreenKind::scanning;
  std::unique_ptr<Gtk::Widget> screen_;
  bool rebuildQueued_ = false;
  std::shared_ptr<SetupRootView*> self_;  // the queued rebuild's way back; reset on destruction
};

/*
 * Shows one wizard screen at a time and keeps it fed from the view model. For the current screen a
 * Props value is put together from a snapshot of the model's values and callbacks that lead back
 * into the model. A change notice from the model either passes fresh Props to the existing widget
 * or, when another kind of screen is wanted, queues a rebuild that replaces the widget. shownKind_
 * and screen_ are set together in rebuild, and render relies on that when it casts screen_ to its
 * concrete type.
 */
#include "SetupRootView.h"

#include "tavrin/platform/Dispatch.h"

// There is no default case, so a compiler can warn when a new enumerator is left out. The return
// after the switch covers a value outside the enumeration.
SetupScreenKind screenKindOf(SetupViewModel::Screen screen) {
  switch (screen) {
    case SetupViewModel::Screen::scanning: return SetupScreenKind::scanning;
    case SetupViewModel::Screen::status: return SetupScreenKind::status;
    case SetupViewModel::Screen::form: return SetupScreenKind::form;
    case SetupViewModel::Screen::bypassMFA: return SetupScreenKind::bypassMFA;
    case SetupViewModel::Screen::logging: return SetupScreenKind::logging;
    case SetupViewModel::Screen::summary: return SetupScreenKind::summary;
    case SetupViewModel::Screen::progress: return SetupScreenKind::progress;
    case SetupViewModel::Screen::result: return SetupScreenKind::result;
  }
  return SetupScreenKind::scanning;
}

namespace {

// The kind depends on whether a preflight result exists as well as on the model's screen.
// viewModelChanged and rebuild both ask here, so they compare and store the same notion of the
// wanted screen.
SetupScreenKind wantedKind(const SetupViewModel& vm) {
  return screenToShow(screenKindOf(vm.screen()), vm.preflightState().has_value());
}

// Callbacks hold the view model weakly: a screen may outlive a click by one main-loop turn. Each belongs to
// the screen it was built for: one that arrives after the view model moved on is ignored, so a click
// queued on a screen being replaced cannot act on the next one.
template <typename F>
std::function<void()> action(const std::shared_ptr<SetupViewModel>& vm, F f) {
  // The screen is recorded when the callback is made, not when it is called. A callback made on
  // the status screen does nothing once the model is on the form. The locked pointer keeps the
  // model alive while f runs.
  return [weak = std::weak_ptr<SetupViewModel>(vm), at = vm->screen(), f] {
    if (auto strong = weak.lock(); strong && strong->screen() == at) f(*strong);
  };
}

// T is named by the caller and may be a reference: setter<const SetupInput&> passes the input
// through without a copy, while bool and the log level go by value.
template <typename T, typename F>
std::function<void(T)> setter(const std::shared_ptr<SetupViewModel>& vm, F f) {
  return [weak = std::weak_ptr<SetupViewModel>(vm), at = vm->screen(), f](T value) {
    if (auto strong = weak.lock(); strong && strong->screen() == at) f(*strong, value);
  };
}

PreflightStatusScreen::Props statusProps(const std::shared_ptr<SetupViewModel>& vm) {
  // Without a preflight result isUpdate is false. The values are matched to Props by position, so
  // their order must follow its declaration.
  return {vm->preflightState() && vm->preflightState()->isUpdate(), vm->cleanReinstall(),
          setter<bool>(vm, [](SetupViewModel& m, bool v) { m.selectCleanReinstall(v); }),
          action(vm, [](SetupViewModel& m) { m.continueFromStatus(); }), vm->isReadingExistingValues()};
}

SetupFormScreen::Props formProps(const std::shared_ptr<SetupViewModel>& vm) {
  SetupFormScreen::Props p;
  // The form hands back a whole SetupInput on an edit, so it starts from the administrator's own
  // input. Starting from the effective one would store profile values as if they had been typed.
  p.input = vm->input();
  p.setInput = setter<const SetupInput&>(vm, [](SetupViewModel& m, const SetupInput& in) { m.setInput(in); });
  p.validation = vm->validation();
  p.isUpdateLock = vm->isUpdateMode();
  p.updateLocks = vm->updateFieldLocks();
  p.isCheckingApplication = vm->isCheckingApplication();
  p.applicationCheckError = vm->applicationCheckError();
  p.onBack = action(vm, [](SetupViewModel& m) { m.goBackToStatus(); });
  p.onCredentialsChanged = action(vm, [](SetupViewModel& m) { m.credentialsDidChange(); });
  p.onNext = action(vm, [](SetupViewModel& m) { m.goToBypassMFA(); });
  return p;
}

// The option screens read the effective input (profile values win) and write the administrator's input.
BypassMFAScreen::Props bypassProps(const std::shared_ptr<SetupViewModel>& vm) {
  // Taken once, so both switches describe the same state of the model.
  const SetupInput effective = vm->effectiveInput();
  BypassMFAScreen::Props p;
  p.bypassEnabled = effective.failMode == FailMode::bypass;
  p.setBypassEnabled = setter<bool>(vm, [](SetupViewModel& m, bool v) {
    // On maps to bypass and off to deny, while reading treats any mode other than bypass as off.
    // editInput changes this one field and leaves the rest of the input as it was.
    m.editInput([v](SetupInput& in) { in.failMode = v ? FailMode::bypass : FailMode::deny; });
  });
  p.offlineAuthEnabled = effective.offlineAuth;
  p.setOfflineAuthEnabled =
      setter<bool>(vm, [](SetupViewModel& m, bool v) { m.editInput([v](SetupInput& in) { in.offlineAuth = v; }); });
  p.isUpdateLock = vm->isUpdateMode();
  p.updateLocks = vm->updateFieldLocks();
  // Passed apart from the update locks because the screen explains a profile lock with a notice of
  // its own.
  p.managedLocks = vm->managedFieldLocks();
  p.onBack = action(vm, [](SetupViewModel& m) { m.goBackToForm(); });
  p.onNext = action(vm, [](SetupViewModel& m) { m.goToLogging(); });
  return p;
}

LoggingConfigurationScreen::Props loggingProps(const std::shared_ptr<SetupViewModel>& vm) {
  const SetupInput effective = vm->effectiveInput();
  LoggingConfigurationScreen::Props p;
  p.logLevel = effective.logLevel;
  p.setLogLevel = setter<ConnectorLogLevel>(
      vm, [](SetupViewModel& m, ConnectorLogLevel v) { m.editInput([v](SetupInput& in) { in.logLevel = v; }); });
  p.debugTavrinRequests = effective.debugTavrinRequests;
  p.setDebugTavrinRequests = setter<bool>(
      vm, [](SetupViewModel& m, bool v) { m.editInput([v](SetupInput& in) { in.debugTavrinRequests = v; }); });
  p.enableSensitiveDataLogging = effective.enableSensitiveDataLogging;
  p.setEnableSensitiveDataLogging = setter<bool>(
      vm, [](SetupViewModel& m, bool v) { m.editInput([v](SetupInput& in) { in.enableSensitiveDataLogging = v; }); });
  p.isUpdateLock = vm->isUpdateMode();
  p.updateLocks = vm->updateFieldLocks();
  p.managedLocks = vm->managedFieldLocks();
  p.onBack = action(vm, [](SetupViewModel& m) { m.goBackToBypassMFA(); });
  p.onNext = action(vm, [](SetupViewModel& m) { m.goToSummary(); });
  return p;
}

PreInstallSummaryScreen::Props summaryProps(const std::shared_ptr<SetupViewModel>& vm) {
  // Reads as a first installation until a preflight result exists.
  return {vm->preflightState() ? vm->preflightState()->isUpdate() : false, vm->cleanReinstall(),
          vm->managedPreferences(), action(vm, [](SetupViewModel& m) { m.goBackToLogging(); }),
          action(vm, [](SetupViewModel& m) { m.install(); })};
}

}  // namespace

SetupRootView::SetupRootView(std::shared_ptr<SetupViewModel> viewModel)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      viewModel_(std::move(viewModel)),
      self_(std::make_shared<SetupRootView*>(this)) {
  TavrinStyle::install();
  // The observer captures a bare this, so the destructor has to remove it.
  observer_ = viewModel_->addObserver([this] { viewModelChanged(); });
  // The first screen is built directly: no older screen exists whose button handler could still be
  // running.
  rebuild();
}

// A queued rebuild holds its own reference to the cell behind self_. Clearing the cell makes that
// rebuild find null and do nothing, instead of calling into a destroyed view.
SetupRootView::~SetupRootView() {
  *self_ = nullptr;
  viewModel_->removeObserver(observer_);
}

void SetupRootView::viewModelChanged() {
  if (wantedKind(*viewModel_) != shownKind_) {
    // Several changes before the queue runs share one rebuild, which reads the wanted kind when it
    // runs. Going from status to form to bypassMFA in one turn builds just the bypassMFA screen.
    if (!rebuildQueued_) {
      rebuildQueued_ = true;
      tavrin::dispatch::mainQueue().async([self = self_] {
        if (*self) (*self)->rebuild();
      });
    }
    // The old screen must not be rendered here. New Props would tie its buttons to the screen the
    // model is on now, and a late click would then pass the check in action().
    return;
  }
  render();
}

void SetupRootView::rebuild() {
  // Cleared first, so a change reported while the new screen is being built can queue another
  // rebuild.
  rebuildQueued_ = false;
  // The widget leaves the box before it is destroyed; on the first call there is none.
  if (screen_) remove(*screen_);
  screen_.reset();
  shownKind_ = wantedKind(*viewModel_);
  const auto& vm = viewModel_;
  switch (shownKind_) {
    case SetupScreenKind::scanning: screen_ = std::make_unique<ScanningScreen>(); break;
    case SetupScreenKind::status: screen_ = std::make_unique<PreflightStatusScreen>(statusProps(vm)); break;
    case SetupScreenKind::form: screen_ = std::make_unique<SetupFormScreen>(formProps(vm)); break;
    case SetupScreenKind::bypassMFA: screen_ = std::make_unique<BypassMFAScreen>(bypassProps(vm)); break;
    case SetupScreenKind::logging: screen_ = std::make_unique<LoggingConfigurationScreen>(loggingProps(vm)); break;
    case SetupScreenKind::summary: screen_ = std::make_unique<PreInstallSummaryScreen>(summaryProps(vm)); break;
    case SetupScreenKind::progress:
      screen_ = std::make_unique<InstallProgressScreen>(
          InstallProgressScreen::Props{vm->progressMessages(), vm->performedUpdate()});
      break;
    case SetupScreenKind::result:
      screen_ = std::make_unique<ResultScreen>(
          ResultScreen::Props{vm->installSucceeded(), vm->resultMessage(), vm->performedUpdate()});
      break;
  }
  screen_->set_hexpand(true);
  screen_->set_vexpand(true);
  pack_start(*screen_, Gtk::PACK_EXPAND_WIDGET);
  screen_->show();
}

// Called when the wanted kind equals shownKind_, which is what makes the casts below valid.
void SetupRootView::render() {
  const auto& vm = viewModel_;
  switch (shownKind_) {
    // The scanning screen takes no Props, so there is nothing to refresh.
    case SetupScreenKind::scanning: break;
    case SetupScreenKind::status: static_cast<PreflightStatusScreen&>(*screen_).update(statusProps(vm)); break;
    case SetupScreenKind::form: static_cast<SetupFormScreen&>(*screen_).update(formProps(vm)); break;
    case SetupScreenKind::bypassMFA: static_cast<BypassMFAScreen&>(*screen_).update(bypassProps(vm)); break;
    case SetupScreenKind::logging: static_cast<LoggingConfigurationScreen&>(*screen_).update(loggingProps(vm)); break;
    case SetupScreenKind::summary: static_cast<PreInstallSummaryScreen&>(*screen_).update(summaryProps(vm)); break;
    case SetupScreenKind::progress:
      static_cast<InstallProgressScreen&>(*screen_).update({vm->progressMessages(), vm->performedUpdate()});
      break;
    case SetupScreenKind::result:
      static_cast<ResultScreen&>(*screen_).update({vm->installSucceeded(), vm->resultMessage(), vm->performedUpdate()});
      break;
  }
}

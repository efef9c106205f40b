/*
 * Puts a panel in front with focus on a prompt widget, then verifies the result after a delay.
 * presentPanel makes the first attempt and queues runWatchdog, which reads the state again,
 * repeats the presentation once if needed and otherwise reports failure. The generation counter
 * and active_ decide whether a queued watchdog still applies, so a cancelled or replaced
 * presentation ends silently. However monitoring ends, finishMonitoring drops the weak references
 * and the failure handler together.
 */
#include "TavrinOverlayPresenter.h"

#include <algorithm>
#include <chrono>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinSecurityAgentOverlayPanel.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Uuid.h"

namespace {
// A widget held through a weak reference; null once it is gone.
struct StrongWidget {
  // g_weak_ref_get returns a new strong reference or null, so the widget can't be finalized while
  // this object lives. The destructor gives that one reference back, which is why copying is
  // deleted.
  explicit StrongWidget(GWeakRef* ref) : widget(static_cast<GtkWidget*>(g_weak_ref_get(ref))) {}
  ~StrongWidget() {
    if (widget) g_object_unref(widget);
  }
  StrongWidget(const StrongWidget&) = delete;
  StrongWidget& operator=(const StrongWidget&) = delete;
  GtkWidget* widget;
};
}  // namespace

std::shared_ptr<TavrinOverlayPresenter> TavrinOverlayPresenter::create(double watchdogDelay) {
  return std::shared_ptr<TavrinOverlayPresenter>(new TavrinOverlayPresenter(watchdogDelay));
}

TavrinOverlayPresenter::TavrinOverlayPresenter(double watchdogDelay)
    : watchdogDelay_(watchdogDelay > 0 ? watchdogDelay : 0) {
  g_weak_ref_init(&promptView_, nullptr);
}

TavrinOverlayPresenter::~TavrinOverlayPresenter() {
  // Clearing goes last because cancel still writes to the weak reference through finishMonitoring.
  cancel();
  g_weak_ref_clear(&promptView_);
}

bool TavrinOverlayPresenter::presentPanel(const std::shared_ptr<TavrinSecurityAgentOverlayPanel>& panel,
                                          GtkWidget* promptView, const std::string& attemptIdentifier,
                                          std::function<void()> failureHandler) {
  // Drops an earlier presentation and its handler uncalled. Both cancel and the next line advance
  // generation_, so a first call goes from 0 to 2, and a watchdog queued by an earlier call no
  // longer matches.
  cancel();
  const std::uint64_t g = ++generation_;
  active_ = true;
  panel_ = panel;
  g_weak_ref_set(&promptView_, promptView);
  attemptIdentifier_ = attemptIdentifier.empty() ? tavrin::platform::makeUUIDString() : attemptIdentifier;
  failureHandler_ = std::move(failureHandler);
  presentationRetryCount_ = 0;

  TavrinOverlayPresentationState state;
  // With a null panel or view the state keeps its defaults: the call returns false, and the
  // failure handler runs later, from the watchdog.
  if (panel && promptView) state = performPresentation(*panel, promptView);
  logState(state, "initial");

  std::weak_ptr<TavrinOverlayPresenter> weak = weak_from_this();
  const auto delay = std::chrono::duration_cast<tavrin::dispatch::Duration>(std::chrono::duration<double>(watchdogDelay_));
  // Queued even after a successful first try, since focus or visibility can be lost before the
  // delay ends.
  tavrin::dispatch::mainQueue().asyncAfter(delay, [weak, g] {
    if (auto self = weak.lock()) self->runWatchdog(g);
  });
  return state.isSuccessful();
}

void TavrinOverlayPresenter::cancel() {
  ++generation_;
  finishMonitoring();
}

TavrinOverlayPresentationState TavrinOverlayPresenter::performPresentation(TavrinSecurityAgentOverlayPanel& panel,
                                                                           GtkWidget* view) {
  auto screen = panel.screenFrame();
  if (!screen) screen = TavrinSecurityAgentOverlayPanel::mainScreenFrame();
  if (screen) panel.setFrame(*screen, false);

  gtk_widget_queue_resize(view);
  gtk_widget_queue_draw(view);
  if (GtkWidget* content = panel.contentView()) {
    gtk_widget_queue_resize(content);
    gtk_widget_queue_draw(content);
  }
  panel.display();

  // There is no application object to activate on this platform; raising and focusing the window is it.
  panel.orderFrontRegardless();
  panel.makeMainWindow();
  panel.makeKeyWindow();
  lastFocusAccepted_ = panel.makeFirstResponder(view);
  panel.display();
  return readState(panel, view);
}

TavrinOverlayPresentationState TavrinOverlayPresenter::readState(TavrinSecurityAgentOverlayPanel& panel,
                                                                 GtkWidget* view) const {
  TavrinOverlayPresentationState s;
  s.visible = panel.isVisible();
  s.key = panel.isKeyWindow();
  s.main = panel.isMainWindow();
  s.level = panel.level();
  s.windowNumber = panel.windowNumber();
  // lastFocusAccepted_ is the answer from the latest performPresentation. The view must also be
  // the first responder now, so focus that has since moved away counts as not accepted.
  s.focusAccepted = panel.firstResponder() == view && lastFocusAccepted_;
  return s;
}

void TavrinOverlayPresenter::logState(const TavrinOverlayPresentationState& s, const char* phase) const {
  TavrinMFALogAtLevel(3,
                      "TavrinMFA:Overlay event=overlay_presentation_result visible=%d key=%d main=%d level=%ld "
                      "windowNumber=%ld focusAccepted=%d attemptId=%s phase=%s",
                      s.visible, s.key, s.main, long(s.level), long(s.windowNumber), s.focusAccepted,
                      attemptIdentifier_.c_str(), phase);
}

void TavrinOverlayPresenter::runWatchdog(std::uint64_t g) {
  if (!active_ || generation_ != g) return;
  auto panel = panel_.lock();
  StrongWidget view(&promptView_);
  // Nothing is left to retry on once the panel or view is gone, so an all-default state is
  // reported with a retry count of 0.
  if (!panel || !view.widget) {
    reportFailure(TavrinOverlayPresentationState{});
    return;
  }
  auto state = readState(*panel, view.widget);
  logState(state, "watchdog_check");
  if (state.isSuccessful()) {
    finishMonitoring();
    return;
  }
  presentationRetryCount_ = 1;
  state = performPresentation(*panel, view.widget);
  logState(state, "watchdog_retry");
  if (state.isSuccessful()) {
    finishMonitoring();
    return;
  }
  reportFailure(state);
}

void TavrinOverlayPresenter::reportFailure(const TavrinOverlayPresentationState& s) {
  TavrinMFALogAtLevel(1,
                      "TavrinMFA:Overlay event=overlay_presentation_failed visible=%d key=%d main=%d level=%ld "
                      "windowNumber=%ld focusAccepted=%d attemptId=%s retryCount=%lu",
                      s.visible, s.key, s.main, long(s.level), long(s.windowNumber), s.focusAccepted,
                      attemptIdentifier_.c_str(), presentationRetryCount_);
  // The handler is moved out before finishMonitoring clears it and is called last, so it finds the
  // presenter idle and may start a new presentation.
  auto handler = std::move(failureHandler_);
  finishMonitoring();
  if (handler) handler();
}

void TavrinOverlayPresenter::finishMonitoring() {
  active_ = false;
  panel_.reset();
  g_weak_ref_set(&promptView_, nullptr);
  failureHandler_ = nullptr;
}

#pragma once
// Brings an overlay panel to the front, makes it key, gives the prompt view keyboard focus, and checks a
// moment later (the watchdog) that all of it really happened: one retry, then a failure report.
// Main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TavrinSecurityAgentOverlayPanel;

struct TavrinOverlayPresentationState {
  bool visible = false;
  bool key = false;
  bool main = false;
  std::int64_t level = 0;
  std::int64_t windowNumber = 0;
  bool focusAccepted = false;

  // Being the main window is not required.
  bool isSuccessful() const { return visible && key && windowNumber > 0 && focusAccepted; }
};

class TavrinOverlayPresenter : public std::enable_shared_from_this<TavrinOverlayPresenter> {
 public:
  static constexpr double kDefaultWatchdogDelay = 0.3;

  // Negative delays become 0.
  static std::shared_ptr<TavrinOverlayPresenter> create(double watchdogDelay = kDefaultWatchdogDelay);
  ~TavrinOverlayPresenter();
  TavrinOverlayPresenter(const TavrinOverlayPresenter&) = delete;
  TavrinOverlayPresenter& operator=(const TavrinOverlayPresenter&) = delete;

  // Presents and schedules the check; true when the first presentation already succeeded. The panel and
  // the view are held weakly; `failureHandler` is called at most once.
  bool presentPanel(const std::shared_ptr<TavrinSecurityAgentOverlayPanel>& panel, GtkWidget* promptView,
                    const std::string& attemptIdentifier, std::function<void()> failureHandler);
  // Stops watching without calling the failure handler.
  void cancel();

  double watchdogDelay() const { return watchdogDelay_; }
  const std::string& attemptIdentifier() const { return attemptIdentifier_; }
  std::uint64_t generation() const { return generation_; }
  bool isActive() const { return active_; }
  unsigned long presentationRetryCount() const { return presentationRetryCount_; }
  bool lastFocusAccepted() const { return lastFocusAccepted_; }

 private:
  explicit TavrinOverlayPresenter(double watchdogDelay);

  TavrinOverlayPresentationState performPresentation(TavrinSecurityAgentOverlayPanel& panel, GtkWidget* view);
  TavrinOverlayPresentationState readState(TavrinSecurityAgentOverlayPanel& panel, GtkWidget* view) const;
  void logState(const TavrinOverlayPresentationState& state, const char* phase) const;
  void runWatchdog(std::uint64_t generation);
  void reportFailure(const TavrinOverlayPresentationState& state);
  void finishMonitoring();

  double watchdogDelay_;
  std::weak_ptr<TavrinSecurityAgentOverlayPanel> panel_;
  GWeakRef promptView_;
  std::string attemptIdentifier_;
  std::function<void()> failureHandler_;
  std::uint64_t generation_ = 0;
  bool active_ = false;
  unsigned long presentationRetryCount_ = 0;
  bool lastFocusAccepted_ = false;
};

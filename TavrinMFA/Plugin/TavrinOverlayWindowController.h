#pragma once
// Shows the MFA web prompt over the whole login screen: a see-through full-screen panel holding a dimming
// layer, the web prompt view and a round close button. The panel stays invisible until the prompt has
// something to show, then fades in and is presented (made key, prompt focused, watched). The user's and the
// page's actions become exactly one of six callbacks for the coordinator. Main thread only, except
// showOverlay and closeOverlay, which move themselves to the main thread.
//
// A development build (TAVRIN_DEV_BUILD) adds a header whose "Confirm" and "Refuse" buttons end the attempt
// at once; a release build has no code for it whatever the bundle's information list says.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OverlayGeometry.h"
#include "tavrin/platform/Dispatch.h"

class TavrinSecurityAgentOverlayPanel;
class TavrinOverlayPresenter;
class TavrinMFAWebPromptView;

class TavrinOverlayWindowController : public std::enable_shared_from_this<TavrinOverlayWindowController> {
 public:
  using Handler = std::function<void()>;

  static constexpr double kLoadFinishedGrace = 1.0;  // seconds after "loaded" before a card-less reveal
  static constexpr double kFadeInDuration = 0.15;
  static constexpr double kDelayedRelayout = 0.1;
  static constexpr double kDimmingAlpha = 0.72;

  // initWithPromptURL:attemptIdentifier:promptLoadTimeout: (an empty identifier gets a new UUID).
  static std::shared_ptr<TavrinOverlayWindowController> create(const std::string& promptURL,
                                                               const std::string& attemptIdentifier,
                                                               double promptLoadTimeout);
  ~TavrinOverlayWindowController();
  TavrinOverlayWindowController(const TavrinOverlayWindowController&) = delete;
  TavrinOverlayWindowController& operator=(const TavrinOverlayWindowController&) = delete;

  // True only in a development build whose bundle information list has TAVReleaseChannel "dev".
  static bool shouldShowDevelopmentHeader();

  void showOverlay();
  // Safe to call repeatedly; waits for the main thread when called elsewhere.
  void closeOverlay();

  // Ending actions; each overlay sends at most one callback.
#if TAVRIN_DEV_BUILD
  void confirmPressed();
#endif
  void cancelPressed();
  void closeButtonPressed();
  void abortFromPrompt();
  void promptLoadFailed();
  void presentationFailed();

  void setConfirmHandler(Handler h) { confirmHandler_ = std::move(h); }
  void setCancelHandler(Handler h) { cancelHandler_ = std::move(h); }
  void setAbortHandler(Handler h) { abortHandler_ = std::move(h); }
  void setPresentationFailureHandler(Handler h) { presentationFailureHandler_ = std::move(h); }
  void setPromptLoadFailureHandler(Handler h) { promptLoadFailureHandler_ = std::move(h); }
  void setRevealHandler(Handler h) { revealHandler_ = std::move(h); }

  void relayoutOverlay();
  void revealOverlayIfReady();

  const std::string& promptURL() const { return promptURL_; }
  const std::string& attemptIdentifier() const { return attemptIdentifier_; }
  double promptLoadTimeout() const { return promptLoadTimeout_; }
  bool hasActiveResources() const;
  bool presenting() const { return presenting_; }
  bool revealed() const { return revealed_; }
  bool didSendAction() const { return didSendAction_; }
  bool loadFinishedGraceElapsed() const { return loadFinishedGraceElapsed_; }
  std::uint64_t revealGeneration() const { return revealGeneration_; }
  tavrin::overlay::Rect latestPromptRect() const { return latestPromptRect_; }

  // The parts, for the coordinator and for tests; null when not built or closed.
  std::shared_ptr<TavrinSecurityAgentOverlayPanel> window() const { return panel_; }
  std::shared_ptr<TavrinMFAWebPromptView> promptView() const { return promptView_; }
  std::shared_ptr<TavrinOverlayPresenter> presenter() const { return presenter_; }
  GtkWidget* rootView() const { return rootView_; }
  GtkWidget* dimmingView() const { return dimmingView_; }
  GtkWidget* closeButton() const { return closeButton_; }
  GtkWidget* developmentHeader() const { return developmentHeader_; }
  // The close button's frame in root coordinates (y up) while it is shown.
  std::optional<tavrin::overlay::Rect> closeButtonFrame() const;
  std::optional<tavrin::overlay::Rect> developmentHeaderFrame() const;
  // The root's current alpha (0 until revealed, 1 after the fade).
  double rootAlpha() const;

#if TAVRIN_DEV_BUILD
  // Test seam: the information list to read instead of the one of the bundle holding this code.
  static void setInfoPlistPathForTesting(std::optional<std::string> realPath);
#endif

 private:
  struct PassKey {};

 public:
  TavrinOverlayWindowController(PassKey, const std::string& promptURL, const std::string& attemptIdentifier,
                                double promptLoadTimeout);

 private:
  struct Signals;
  void showOverlayOnMain();
  void closeOverlayOnMain();
  void handleContentLayoutChange(const tavrin::overlay::Rect& rect);
  void handleContentStateChange(long state);
  void startLoadGrace();
  void startFadeIn();
  void presentPanel();
  void startGeometryMonitoring();
  void stopGeometryMonitoring();
  void scheduleDelayedRelayout();
  void queueRelayout();
  tavrin::overlay::Rect rootBounds() const;
  tavrin::overlay::Rect promptRectInRoot() const;
  void updateCloseButtonFrame();
  void updateDevelopmentHeaderFrame();
  void placeChild(GtkWidget* child, const std::optional<tavrin::overlay::Rect>& frame,
                  std::optional<tavrin::overlay::Rect>& current);
  // Runs one ending action: false (and nothing sent) when one was already sent.
  bool beginAction();
  // Confirm, cancel and abort: one log line and the handler, unless an action was already sent.
  void sendEndingAction(const char* event, const Handler& handler);
  long contentState() const;
  double sincePreparedMs() const;
#if TAVRIN_DEV_BUILD
  GtkWidget* makeDevelopmentHeader();
#endif

  std::string promptURL_;
  std::string attemptIdentifier_;
  double promptLoadTimeout_ = 0;

  std::shared_ptr<TavrinSecurityAgentOverlayPanel> panel_;
  GtkWidget* rootView_ = nullptr;  // a GtkOverlay; the panel's content view
  GtkWidget* dimmingView_ = nullptr;
  std::shared_ptr<TavrinMFAWebPromptView> promptView_;
  GtkWidget* closeButton_ = nullptr;
  GtkWidget* developmentHeader_ = nullptr;
  tavrin::overlay::Size developmentHeaderFitting_;
  std::shared_ptr<TavrinOverlayPresenter> presenter_;

  // Geometry observers: GLib handler ids on the screen, the window and the root.
  gulong screenSizeObserver_ = 0;
  gulong screenMonitorsObserver_ = 0;
  gulong windowResizeObserver_ = 0;
  gulong rootAllocationObserver_ = 0;
  gulong promptDrawHandler_ = 0;
  GdkScreen* observedScreen_ = nullptr;
  Signals* signals_ = nullptr;  // weak back-reference handed to GLib callbacks

  bool presenting_ = false;
  bool didSendAction_ = false;
  bool relayoutScheduled_ = false;
  bool relayoutInProgress_ = false;
  tavrin::overlay::Rect latestPromptRect_;
  tavrin::overlay::Rect rootFrame_;
  std::optional<tavrin::overlay::Rect> closeButtonFrame_;
  std::optional<tavrin::overlay::Rect> developmentHeaderFrame_;
  bool revealed_ = false;
  bool loadFinishedGraceElapsed_ = false;
  std::uint64_t revealGeneration_ = 0;
  double preparedAt_ = 0;
  tavrin::dispatch::TimerHandle fadeTimer_;
  tavrin::dispatch::TimePoint fadeStartedAt_{};

  Handler confirmHandler_;
  Handler cancelHandler_;
  Handler abortHandler_;
  Handler presentationFailureHandler_;
  Handler promptLoadFailureHandler_;
  Handler revealHandler_;
};

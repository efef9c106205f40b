#pragma once
// The web view that shows the vendor's MFA prompt page inside the overlay window, over WebKitGTK.
//
// Main thread only (the GLib default main context), except TavrinMFAResetPromptPersistentStorage, which is
// meant for another thread. Views are held by std::shared_ptr; the last reference must be dropped on the
// main thread. Geometry is in the view's own coordinates with y growing upwards (the view is not flipped),
// like every rectangle the overlay computes with; GTK's y-down allocation is converted here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/Export.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavrin::prompt {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool operator==(const Rect&) const = default;
};

// Content states as the overlay reads them.
inline constexpr long kContentStateLoading = 0;
inline constexpr long kContentStateLoaded = 1;
inline constexpr long kContentStateFailed = 2;

// The fixed identifier of the prompt's persistent website data store (names the store; no secret).
inline constexpr const char* kPromptDataStoreIdentifier = "6E3F2A1C-8B4D-4E7A-9C15-2D7B0F4A9E31";

// macOS path of the store's directory; its "Data" and "Cache" folders hold the website data, and
// "Data/cookies.sqlite" the persistent cookies. Created owner-only; used only when every folder from
// "/private/var/tmp/TavrinMFA" down is a real directory of this user, else nothing is kept on disk.
std::string promptDataStoreMacPath();

// Wipes the prompt's website data (see TavrinMFAResetPromptPersistentStorage); the form the
// remember-device guard is handed as an injected function.
bool resetPromptPersistentStorage(std::string_view reason, std::string_view attemptIdentifier);

}  // namespace tavrin::prompt

class TavrinMFAWebPromptView : public std::enable_shared_from_this<TavrinMFAWebPromptView> {
 public:
  using Rect = tavrin::prompt::Rect;
  using ContentLayoutChangeHandler = std::function<void(const Rect&)>;
  using ContentStateChangeHandler = std::function<void(long)>;
  using RequestCloseHandler = std::function<void()>;

  // Class operations. prewarm/discard re-queue themselves on the main queue when called elsewhere.
  static void prewarmWithAttemptIdentifier(const std::string& attemptIdentifier);
  static void discardPrewarmedView();
  // Takes the prewarmed view (or creates one), sets its frame and identifier, and starts loading `url`.
  static std::shared_ptr<TavrinMFAWebPromptView> promptViewWithFrame(const Rect& frame, const std::string& url,
                                                                     const std::string& attemptIdentifier,
                                                                     double loadTimeout);
  // initWithFrame:attemptIdentifier:
  static std::shared_ptr<TavrinMFAWebPromptView> initWithFrame(const Rect& frame,
                                                               const std::string& attemptIdentifier);
  // True while a prewarmed view waits in the process-wide slot.
  static bool hasPrewarmedView();

  ~TavrinMFAWebPromptView();
  TavrinMFAWebPromptView(const TavrinMFAWebPromptView&) = delete;
  TavrinMFAWebPromptView& operator=(const TavrinMFAWebPromptView&) = delete;

  void loadPromptURL(const std::string& url);
  // Idempotent; afterwards the view calls no handler and sends nothing.
  void teardown();

  // The widget to embed (a WebKitWebView, owned by this object).
  GtkWidget* widget() const;
  WebKitWebView* webView() const { return webView_; }

  // Frame in the superview's coordinates; only its size matters to the view (content scale, bounds).
  void setFrame(const Rect& frame);
  Rect frame() const { return frame_; }
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  bool isFlipped() const { return false; }

  // Gives the view keyboard focus; logs the request. Returns whether it was accepted.
  bool becomeFirstResponder();
  // The view accepts the click that activates its window.
  bool acceptsFirstMouse() const { return true; }

  void setContentLayoutChangeHandler(ContentLayoutChangeHandler h) { contentLayoutChangeHandler_ = std::move(h); }
  void setContentStateChangeHandler(ContentStateChangeHandler h) { contentStateChangeHandler_ = std::move(h); }
  void setRequestCloseHandler(RequestCloseHandler h) { requestCloseHandler_ = std::move(h); }

  const std::string& attemptIdentifier() const { return attemptIdentifier_; }
  void setAttemptIdentifier(const std::string& id) { attemptIdentifier_ = id; }
  const std::string& promptURL() const { return promptURL_; }
  long contentState() const { return contentState_; }
  bool isContentAvailable() const { return contentState_ != tavrin::prompt::kContentStateFailed; }
  Rect visibleContentRect() const { return visibleContentRect_; }
  double appliedContentScale() const { return appliedContentScale_; }
  bool prewarming() const { return prewarming_; }
  bool hasLoadedContent() const { return hasLoadedContent_; }
  bool mainFrameHTTPError() const { return mainFrameHTTPError_; }
  bool callbackNavigationStarted() const { return callbackNavigationStarted_; }
  bool closeRequested() const { return closeRequested_; }
  bool didLogFirstFrame() const { return didLogFirstFrame_; }
  bool tornDown() const { return tornDown_; }
  double createdAt() const { return createdAt_; }
  double loadStartedAt() const { return loadStartedAt_; }
  double loadTimeout() const { return loadTimeout_; }
  void setLoadTimeout(double seconds) { loadTimeout_ = seconds > 0 ? seconds : 0; }
  std::uint64_t loadGeneration() const { return loadGeneration_; }

  // Native side of the script bridge (also reached by tests with a parsed body).
  // `values`: the message's "values" entry when it is an array; non-numbers (and non-finite numbers) as nullopt.
  void handleReportedPromptBounds(const std::optional<std::vector<std::optional<double>>>& values);
  // A posted message body as JSON text (the engine's serialisation of the script object). Only messages
  // stamped with this view's bridge token count: the engine gives no frame with a message and shows the
  // handler to every frame, but only the top frame's bridge knows the token.
  void handleScriptMessage(const std::string& bodyJson);
  // The token this view's bridge stamps its messages with (random, one per view; never shown to the page).
  const std::string& bridgeToken() const { return bridgeToken_; }
  void handleFirstFrame();
  void requestCloseWithReason(const std::string& reason);
  void applyContentScaleForSize(double width, double height);

  struct Private;  // GLib signal trampolines

 private:
  struct PassKey {};

 public:
  TavrinMFAWebPromptView(PassKey, const Rect& frame, const std::string& attemptIdentifier);

 private:
  friend struct Private;
  void build();
  void setContentStateIfChanged(long state);
  void handleMainFrameNavigation(const std::string& uri);
  void handleFinish();
  void handleFailure(const char* phase, const void* error);  // error: const GError*
  void handleLoadTimeoutForGeneration(std::uint64_t generation);
  void setVisibleContentRectIfNeeded(const Rect& rect);
  void disconnectSignals();

  WebKitWebView* webView_ = nullptr;
  void* userContentManager_ = nullptr;  // WebKitUserContentManager*
  void* messageProxy_ = nullptr;        // holds the view weakly
  unsigned long messageSignal_ = 0;
  Rect frame_;
  std::string bridgeToken_;

  std::string attemptIdentifier_;
  std::string promptURL_;
  long contentState_ = tavrin::prompt::kContentStateLoading;
  Rect visibleContentRect_;
  double appliedContentScale_ = 0;
  bool prewarming_ = false;
  bool hasLoadedContent_ = false;
  bool mainFrameHTTPError_ = false;
  bool callbackNavigationStarted_ = false;
  bool closeRequested_ = false;
  bool didLogFirstFrame_ = false;
  bool tornDown_ = false;
  bool currentLoadFailed_ = false;  // WebKitGTK reports "finished" after a failure too
  std::string startedURI_;          // the main frame's target when its current load started
  double createdAt_ = 0;
  double loadStartedAt_ = 0;
  double loadTimeout_ = 0;
  std::uint64_t loadGeneration_ = 0;
  ContentLayoutChangeHandler contentLayoutChangeHandler_;
  ContentStateChangeHandler contentStateChangeHandler_;
  RequestCloseHandler requestCloseHandler_;
};

extern "C" {
// Wipes all website data of the prompt's store. Refuses (false) on the main thread; elsewhere runs the wipe
// on the main queue and waits up to 10 s. True only when the store confirmed the wipe.
TAVRIN_EXPORT bool TavrinMFAResetPromptPersistentStorage(const char* reason, const char* attemptIdentifier);
}

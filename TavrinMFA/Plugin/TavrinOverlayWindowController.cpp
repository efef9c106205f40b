/*
 * Runs the full-screen MFA overlay: a dimming layer, the web prompt, a close button and, in
 * development builds, a header. showOverlay builds everything transparent and click-through;
 * layout and state changes from the prompt then feed revealOverlayIfReady, which fades the root in
 * and hands the panel to a presenter for focus. User actions and failures share the didSendAction_
 * latch, so at most one of them is reported. Work happens on the main thread, and queued tasks
 * hold the controller weakly. closeOverlayOnMain undoes all of it and is also what the destructor
 * runs.
 */
#include "TavrinOverlayWindowController.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/Prompt/TavrinMFAWebPromptView.h"
#include "TavrinOverlayPresenter.h"
#include "TavrinSecurityAgentOverlayPanel.h"
#include "tavrin/platform/Uuid.h"

#if TAVRIN_DEV_BUILD
#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "tavrin/platform/Plist.h"
#endif

using tavrin::overlay::Rect;
namespace dispatch = tavrin::dispatch;

namespace {

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

// Reads the dispatch clock, the same one the fade uses. Its epoch doesn't matter here, because the
// value is only subtracted from another reading.
double nowSeconds() {
  return std::chrono::duration<double>(dispatch::clock().now().time_since_epoch()).count();
}

Rect fromPrompt(const tavrin::prompt::Rect& r) { return {r.x, r.y, r.width, r.height}; }
tavrin::prompt::Rect toPrompt(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

// The SOURCE operator replaces the pixels instead of blending with them, so repeated draws don't
// darken the layer step by step. FALSE lets the normal drawing go on.
gboolean drawDimming(GtkWidget* w, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, TavrinOverlayWindowController::kDimmingAlpha);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

// Paints the web view through a group so its pixels are laid OVER the dimming layer: without GPU
// compositing WebKitGTK paints its backing store with the SOURCE operator, which would erase the dimming
// around the card.
gboolean drawPromptOverDimming(GtkWidget* w, cairo_t* cr, gpointer) {
  // The class draw function paints into a temporary group, which is then laid down with the
  // default OVER operator. Returning TRUE stops the signal, otherwise the widget would draw itself
  // a second time straight onto the window.
  cairo_push_group(cr);
  GTK_WIDGET_GET_CLASS(w)->draw(w, cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  return TRUE;
}

// The close button's glyph: a semibold x mark at 11 points, tinted white 0.25.
gboolean drawCloseGlyph(GtkWidget* w, cairo_t* cr, gpointer) {
  // The arms reach 3.5 from the centre on both axes: in a 20 x 20 area the strokes run between 6.5
  // and 13.5.
  const double width = gtk_widget_get_allocated_width(w);
  const double height = gtk_widget_get_allocated_height(w);
  const double half = 3.5;
  cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
  cairo_set_line_width(cr, 1.7);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, width / 2 - half, height / 2 - half);
  cairo_line_to(cr, width / 2 + half, height / 2 + half);
  cairo_move_to(cr, width / 2 + half, height / 2 - half);
  cairo_line_to(cr, width / 2 - half, height / 2 + half);
  cairo_stroke(cr);
  return FALSE;
}

// The provider is attached to this widget's own style context, so the rules don't reach its
// children. The context keeps its own reference, which lets the local one be released at once.
void applyCss(GtkWidget* w, const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  g_object_unref(provider);
}

// Circle of white 0.96 at 0.98, a 1-point border of white 0.62 at 0.95 and a soft shadow below.
constexpr const char* kCloseButtonCss =
    "button { min-width: 22px; min-height: 22px; padding: 0; margin: 0; border-radius: 11px;"
    " background-image: none; background-color: rgba(245, 245, 245, 0.98);"
    " border: 1px solid rgba(158, 158, 158, 0.95); box-shadow: 0 1px 3px rgba(0, 0, 0, 0.16); }";

#if TAVRIN_DEV_BUILD
// Guards the override below, which tests set through setInfoPlistPathForTesting and
// shouldShowDevelopmentHeader reads.
std::mutex gInfoPlistMutex;
std::optional<std::string> gInfoPlistOverride;

// The information list of the bundle that holds this code: <bundle>/Contents/Info.plist beside MacOS/.
std::string bundleInfoPlistPath() {
  // dladdr is asked about this function's own address, so it names the binary that holds this code
  // and not the host program. For X/Contents/MacOS/Bin the result is X/Contents/Info.plist; a
  // failed lookup gives an empty path.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&bundleInfoPlistPath), &info) || !info.dli_fname) return {};
  std::filesystem::path binary(info.dli_fname);
  return (binary.parent_path().parent_path() / "Info.plist").string();
}

// __DATE__ "Mmm dd yyyy" and __TIME__ "hh:mm:ss" as "yyyy-mm-dd hh:mm:ss".
std::string buildStamp() {
  static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::string date = __DATE__;
  // Each name is three letters long, so the offset divided by 3 is the month index: "Mar" is found
  // at 6, 6 / 3 = 2, plus 1 is month 3. A one-digit day is padded with a space, which atoi skips
  // and %02d turns into a zero.
  const int month = int(std::string(months).find(date.substr(0, 3)) / 3) + 1;
  const int day = std::atoi(date.substr(4, 2).c_str());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%02d-%02d %s", date.substr(7, 4).c_str(), month, day, __TIME__);
  return buf;
}
#endif

}  // namespace

// Weak bridge from GLib callbacks (C function pointers with a data pointer) to the controller.
struct TavrinOverlayWindowController::Signals {
  // GLib gets a raw pointer to this struct, so it must outlive the connections that use it.
  // Locking the owner gives each callback a strong reference, which keeps the controller alive
  // even if the action it triggers releases the last outside one.
  std::weak_ptr<TavrinOverlayWindowController> owner;

  static void onCloseClicked(GtkButton*, gpointer data) {
    if (auto self = static_cast<Signals*>(data)->owner.lock()) self->closeButtonPressed();
  }
  static void onScreenChanged(GdkScreen*, gpointer data) {
    if (auto self = static_cast<Signals*>(data)->owner.lock()) {
      // Relayouts at once and again after a delay, because the monitor geometry may still be
      // settling when the signal arrives.
      self->relayoutOverlay();
      self->scheduleDelayedRelayout();
    }
  }
  static gboolean onWindowConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto self = static_cast<Signals*>(data)->owner.lock()) self->queueRelayout();
    return FALSE;
  }
  static void onRootAllocate(GtkWidget*, GdkRectangle*, gpointer data) {
    // Not re-entered from inside GTK's layout pass: the relayout runs as the next main-queue task.
    if (auto self = static_cast<Signals*>(data)->owner.lock()) self->queueRelayout();
  }
#if TAVRIN_DEV_BUILD
  static void onConfirmClicked(GtkButton*, gpointer data) {
    if (auto self = static_cast<Signals*>(data)->owner.lock()) self->confirmPressed();
  }
  static void onRefuseClicked(GtkButton*, gpointer data) {
    if (auto self = static_cast<Signals*>(data)->owner.lock()) self->cancelPressed();
  }
  // Key equivalents of the header's buttons, for keys the focused widget did not take.
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto self = static_cast<Signals*>(data)->owner.lock();
    // Without a header the keys pass through untouched, so Escape and Return have these meanings
    // only while the development buttons exist.
    if (!self || !self->developmentHeader_) return FALSE;
    if (event->keyval == GDK_KEY_Escape) {
      self->cancelPressed();
      return TRUE;
    }
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
      self->confirmPressed();
      return TRUE;
    }
    return FALSE;
  }
#endif
};

std::shared_ptr<TavrinOverlayWindowController> TavrinOverlayWindowController::create(
    const std::string& promptURL, const std::string& attemptIdentifier, double promptLoadTimeout) {
  // Shared ownership is required: the methods call weak_from_this and shared_from_this, and the
  // latter throws on an object that no shared_ptr owns.
  return std::make_shared<TavrinOverlayWindowController>(PassKey{}, promptURL, attemptIdentifier,
                                                         promptLoadTimeout);
}

TavrinOverlayWindowController::TavrinOverlayWindowController(PassKey, const std::string& promptURL,
                                                             const std::string& attemptIdentifier,
                                                             double promptLoadTimeout)
    : promptURL_(promptURL),
      attemptIdentifier_(attemptIdentifier.empty() ? tavrin::platform::makeUUIDString() : attemptIdentifier),
      promptLoadTimeout_(promptLoadTimeout) {}

TavrinOverlayWindowController::~TavrinOverlayWindowController() {
  auto& main = dispatch::mainQueue();
  if (main.isMainThread()) {
    // Calls the main-thread part directly, because closeOverlay may need shared_from_this, which
    // can no longer work during destruction.
    closeOverlayOnMain();
  } else {
    // The raw this is valid only while the destructor is still running, so the call has to wait
    // until the block has finished.
    main.performOnMainThread([this] { closeOverlayOnMain(); }, true);
  }
}

bool TavrinOverlayWindowController::shouldShowDevelopmentHeader() {
#if TAVRIN_DEV_BUILD
  std::string path;
  {
    // The lock covers only the choice of path; the file is read after it is released.
    std::lock_guard<std::mutex> lock(gInfoPlistMutex);
    path = gInfoPlistOverride ? *gInfoPlistOverride : bundleInfoPlistPath();
  }
  // Every failure on the way means no header: no path, an unreadable file, a top level that isn't
  // a dictionary, or a missing or non-text key. Only the exact text "dev" turns it on.
  if (path.empty()) return false;
  auto plist = tavrin::platform::readPlistFile(path);
  const auto* dict = plist ? plist->asDict() : nullptr;
  if (!dict) return false;
  auto it = dict->find("TAVReleaseChannel");
  return it != dict->end() && it->second.asString() && *it->second.asString() == "dev";
#else
  return false;
#endif
}

#if TAVRIN_DEV_BUILD
void TavrinOverlayWindowController::setInfoPlistPathForTesting(std::optional<std::string> realPath) {
  std::lock_guard<std::mutex> lock(gInfoPlistMutex);
  gInfoPlistOverride = std::move(realPath);
}
#endif

bool TavrinOverlayWindowController::hasActiveResources() const {
  return panel_ != nullptr || promptView_ != nullptr || presenter_ != nullptr;
}

void TavrinOverlayWindowController::showOverlay() {
  auto& main = dispatch::mainQueue();
  if (!main.isMainThread()) {
    // The queued call holds the controller weakly, so nothing is shown if it is released first. A
    // caller on another thread gets control back without knowing whether the overlay was built.
    std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
    main.async([weak] {
      if (auto self = weak.lock()) self->showOverlay();
    });
    return;
  }
  showOverlayOnMain();
}

void TavrinOverlayWindowController::showOverlayOnMain() {
  // Ignores a repeated call while the overlay is up. Closing doesn't clear didSendAction_, so a
  // controller that has already reported its end can't be shown again.
  if (presenting_ || didSendAction_) return;
  std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
  if (!TavrinSecurityAgentOverlayPanel::displayAvailable()) {
    // Nothing can be presented: end as a presentation failure, once, after the caller has stored us.
    didSendAction_ = true;
    dispatch::mainQueue().async([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto handler = self->presentationFailureHandler_) {
        handler();  // a copy: the handler may close the overlay, which clears the stored one
      } else {
        self->closeOverlay();
      }
    });
    return;
  }

  const Rect screen = TavrinSecurityAgentOverlayPanel::mainScreenFrame().value_or(Rect{0, 0, 1280, 800});
  panel_ = TavrinSecurityAgentOverlayPanel::create(screen);
  // The panel covers the screen while still invisible, so it must let clicks through until
  // revealOverlayIfReady turns this off.
  panel_->setIgnoresMouseEvents(true);

  // Has to exist before any signal below is connected, since the pointer is passed as callback
  // data. Owned here and deleted in closeOverlayOnMain.
  signals_ = new Signals{weak};

  // Root: fills the panel, starts fully transparent.
  rootView_ = gtk_overlay_new();
  // Turns the floating reference of a new widget into one the controller owns, so the pointer
  // stays valid even after the widget leaves its parent. dropWidget returns it; the other stored
  // widgets follow the same rule.
  g_object_ref_sink(rootView_);
  rootFrame_ = {0, 0, screen.width, screen.height};
  gtk_widget_set_size_request(rootView_, int(screen.width), int(screen.height));
  gtk_widget_set_opacity(rootView_, 0.0);
  panel_->setContentView(rootView_);

  dimmingView_ = gtk_drawing_area_new();
  g_object_ref_sink(dimmingView_);
  g_signal_connect(dimmingView_, "draw", G_CALLBACK(drawDimming), nullptr);

#if TAVRIN_DEV_BUILD
  if (shouldShowDevelopmentHeader()) developmentHeader_ = makeDevelopmentHeader();
#endif

  promptView_ = TavrinMFAWebPromptView::promptViewWithFrame(toPrompt(rootFrame_), promptURL_, attemptIdentifier_,
                                                            promptLoadTimeout_);
  // The controller owns the prompt view, so the three handlers capture it weakly; a strong capture
  // would form a cycle and neither would be freed.
  promptView_->setRequestCloseHandler([weak] {
    if (auto self = weak.lock()) self->abortFromPrompt();
  });
  promptView_->setContentLayoutChangeHandler([weak](const tavrin::prompt::Rect& rect) {
    if (auto self = weak.lock()) self->handleContentLayoutChange(fromPrompt(rect));
  });
  promptView_->setContentStateChangeHandler([weak](long state) {
    if (auto self = weak.lock()) self->handleContentStateChange(state);
  });
  // Takes a first rectangle by hand, as the layout handler reports only later changes.
  latestPromptRect_ = fromPrompt(promptView_->visibleContentRect());

  closeButton_ = gtk_button_new();
  g_object_ref_sink(closeButton_);
  gtk_button_set_relief(GTK_BUTTON(closeButton_), GTK_RELIEF_NONE);
  gtk_widget_set_size_request(closeButton_, 22, 22);
  gtk_widget_set_halign(closeButton_, GTK_ALIGN_START);
  gtk_widget_set_valign(closeButton_, GTK_ALIGN_START);
  // Keeps keyboard focus with the prompt, which the presenter checks for. The button still reacts
  // to the pointer.
  gtk_widget_set_can_focus(closeButton_, FALSE);
  applyCss(closeButton_, kCloseButtonCss);
  GtkWidget* glyph = gtk_drawing_area_new();
  gtk_widget_set_size_request(glyph, 20, 20);
  g_signal_connect(glyph, "draw", G_CALLBACK(drawCloseGlyph), nullptr);
  gtk_container_add(GTK_CONTAINER(closeButton_), glyph);
  gtk_widget_show(glyph);
  // No localized bundle text here: the key itself is the description.
  atk_object_set_name(gtk_widget_get_accessible(closeButton_), "Close");
  g_signal_connect(closeButton_, "clicked", G_CALLBACK(&Signals::onCloseClicked), signals_);
  // placeChild alone decides whether the button is visible; a show_all on a parent must not bring
  // it up without a frame.
  gtk_widget_set_no_show_all(closeButton_, TRUE);

  GtkWidget* promptWidget = promptView_->widget();
  gtk_widget_set_hexpand(promptWidget, TRUE);
  gtk_widget_set_vexpand(promptWidget, TRUE);
  gtk_widget_set_halign(promptWidget, GTK_ALIGN_FILL);
  gtk_widget_set_valign(promptWidget, GTK_ALIGN_FILL);
  // The handler id is kept so that closing can disconnect it before the prompt widget is let go.
  promptDrawHandler_ = g_signal_connect(promptWidget, "draw", G_CALLBACK(drawPromptOverDimming), nullptr);
  // The order sets the stacking: dimming is the base child, and each later overlay lies above the
  // earlier ones, so the close button and header stay clickable over the prompt.
  gtk_container_add(GTK_CONTAINER(rootView_), dimmingView_);
  gtk_overlay_add_overlay(GTK_OVERLAY(rootView_), promptWidget);
  gtk_overlay_add_overlay(GTK_OVERLAY(rootView_), closeButton_);
  if (developmentHeader_) gtk_overlay_add_overlay(GTK_OVERLAY(rootView_), developmentHeader_);
  gtk_widget_show(dimmingView_);
  gtk_widget_show(promptWidget);
  gtk_widget_show(rootView_);

  // Set before the calls below, because relayoutOverlay and promptLoadFailed both return at once
  // while it is false.
  presenting_ = true;
  revealed_ = false;
  loadFinishedGraceElapsed_ = false;
  // Makes grace timers from an earlier showing stale, so they can't mark this load as settled.
  ++revealGeneration_;
  preparedAt_ = nowSeconds();

  startGeometryMonitoring();
  relayoutOverlay();
  panel_->orderFrontRegardless();

  TavrinMFALogAtLevel(2, "TavrinMFA:Overlay event=prepared contentState=%ld attemptId=%s", contentState(),
                      attemptIdentifier_.c_str());
  // The prompt may have failed before this point, when promptLoadFailed would have been ignored,
  // so its state is checked once by hand.
  if (contentState() == tavrin::prompt::kContentStateFailed) {
    promptLoadFailed();
  } else {
    revealOverlayIfReady();
  }
}

#if TAVRIN_DEV_BUILD
// Needs panel_ and signals_ to be set already, because it connects to both the buttons and the
// panel's window. The returned widget carries a reference that the caller keeps in
// developmentHeader_.
GtkWidget* TavrinOverlayWindowController::makeDevelopmentHeader() {
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  g_object_ref_sink(header);
  gtk_widget_set_halign(header, GTK_ALIGN_START);
  gtk_widget_set_valign(header, GTK_ALIGN_START);

  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title),
                       "<span size='14pt' weight='semibold' foreground='#ffffff'>Dev Test Info - Tavrin MFA</span>");
  const std::string stamp = "Dev build: " + buildStamp();
  // The escaping variant keeps characters in the stamp from being read as markup; the result has
  // to be released with g_free.
  gchar* stampMarkup = g_markup_printf_escaped(
      "<span size='11pt' weight='medium' font_features='tnum' foreground='#ffffffb8'>%s</span>", stamp.c_str());
  GtkWidget* build = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(build), stampMarkup);
  g_free(stampMarkup);
  // Labels keep their natural width.
  gtk_widget_set_hexpand(title, FALSE);
  gtk_widget_set_hexpand(build, FALSE);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* refuse = gtk_button_new_with_label("Refuse");
  applyCss(refuse,
           "button { background-image: none; background-color: rgb(194, 41, 46); color: #ffffff;"
           " font-size: 12pt; font-weight: 600; }");
  GtkWidget* confirm = gtk_button_new_with_label("Confirm");
  gtk_widget_set_name(refuse, "tavrin-dev-refuse");
  gtk_widget_set_name(confirm, "tavrin-dev-confirm");
  g_signal_connect(refuse, "clicked", G_CALLBACK(&Signals::onRefuseClicked), signals_);
  g_signal_connect(confirm, "clicked", G_CALLBACK(&Signals::onConfirmClicked), signals_);
  gtk_box_pack_start(GTK_BOX(buttons), refuse, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), confirm, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(header), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(header), build, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(header), buttons, FALSE, FALSE, 0);
  gtk_widget_show_all(header);
  // Its text never changes: measure once, while GTK still reports a size for it (hidden widgets have none).
  gint naturalWidth = 0, naturalHeight = 0;
  // The height is asked for at the natural width, so both numbers belong to the same layout.
  gtk_widget_get_preferred_width(header, nullptr, &naturalWidth);
  gtk_widget_get_preferred_height_for_width(header, naturalWidth, nullptr, &naturalHeight);
  developmentHeaderFitting_ = {double(naturalWidth), double(naturalHeight)};
  gtk_widget_set_no_show_all(header, TRUE);
  gtk_widget_hide(header);
  // Connected after the default handler, so the focused widget gets each key first and only
  // unhandled ones reach onKeyPress.
  g_signal_connect_after(panel_->window(), "key-press-event", G_CALLBACK(&Signals::onKeyPress), signals_);
  return header;
}
#endif

long TavrinOverlayWindowController::contentState() const {
  // Without a prompt view, before showing or after closing, the state reads as loading and not as
  // failed.
  return promptView_ ? promptView_->contentState() : tavrin::prompt::kContentStateLoading;
}

double TavrinOverlayWindowController::sincePreparedMs() const {
  // Whole milliseconds with the fraction cut off: 0.2509 s gives 250.
  return std::trunc((nowSeconds() - preparedAt_) * 1000.0);
}

void TavrinOverlayWindowController::handleContentLayoutChange(const Rect& rect) {
  // Stored before the relayout, since the close button and header are placed from this rectangle.
  latestPromptRect_ = rect;
  relayoutOverlay();
  revealOverlayIfReady();
}

void TavrinOverlayWindowController::handleContentStateChange(long state) {
  TavrinMFALogAtLevel(2, "TavrinMFA:Overlay event=prompt_state state=%ld attemptId=%s", state,
                      attemptIdentifier_.c_str());
  if (state == tavrin::prompt::kContentStateFailed) {
    std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
    // Put off to a later task because the failure handler may close the overlay and tear down the
    // prompt view, which is still in the middle of this callback.
    dispatch::mainQueue().async([weak] {
      if (auto self = weak.lock()) self->promptLoadFailed();
    });
    return;
  }
  // The close button's frame depends on the content state as well as the rectangle, so a state
  // change alone calls for a relayout.
  relayoutOverlay();
  if (state == tavrin::prompt::kContentStateLoaded) startLoadGrace();
  revealOverlayIfReady();
}

void TavrinOverlayWindowController::startLoadGrace() {
  std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
  // Opening and closing both advance revealGeneration_. A timer that finds another value belongs
  // to an overlay that is gone and does nothing.
  const std::uint64_t generation = revealGeneration_;
  dispatch::mainQueue().asyncAfter(seconds(kLoadFinishedGrace), [weak, generation] {
    auto self = weak.lock();
    if (!self || self->revealGeneration_ != generation) return;
    self->loadFinishedGraceElapsed_ = true;
    self->revealOverlayIfReady();
  });
}

void TavrinOverlayWindowController::revealOverlayIfReady() {
  // Called after every event that could matter; the inputs are gathered afresh each time and
  // revealReason decides. No reason means keep waiting for the next event.
  tavrin::overlay::RevealInputs in;
  in.presenting = presenting_;
  in.revealed = revealed_;
  in.didSendAction = didSendAction_;
  in.hasPromptView = promptView_ != nullptr;
  in.latestPromptRect = latestPromptRect_;
  in.contentState = contentState();
  in.loadFinishedGraceElapsed = loadFinishedGraceElapsed_;
  const auto reason = tavrin::overlay::revealReason(in);
  if (!reason) return;

  // The reveal handler may release the last outside reference, while the code below still uses
  // members.
  auto keepAlive = shared_from_this();
  // Set before the handler runs, so a nested call already sees the overlay as revealed.
  revealed_ = true;
  if (auto handler = std::move(revealHandler_)) {
    // A moved-from function has an unspecified value, so it is cleared explicitly; the handler
    // then runs at most once.
    revealHandler_ = nullptr;
    handler();
  }
  if (!presenting_ || !panel_) return;  // the reveal handler closed us

  // From here on the panel takes clicks. Layout comes before the fade and focus, so the first
  // visible frame has its controls in place.
  panel_->setIgnoresMouseEvents(false);
  relayoutOverlay();
  startFadeIn();
  presentPanel();
  TavrinMFALogAtLevel(1,
                      "TavrinMFA:Overlay event=shown reason=%s contentAvailable=%d contentState=%ld "
                      "sincePreparedMs=%ld attemptId=%s",
                      reason->c_str(), promptView_ && promptView_->isContentAvailable() ? 1 : 0, contentState(),
                      long(sincePreparedMs()), attemptIdentifier_.c_str());
}

void TavrinOverlayWindowController::startFadeIn() {
  // A restarted fade must not leave two timers writing the opacity.
  if (fadeTimer_) fadeTimer_->cancel();
  fadeStartedAt_ = dispatch::clock().now();
  std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
  fadeTimer_ = dispatch::mainQueue().scheduleRepeating(std::chrono::milliseconds(16), [weak] {
    auto self = weak.lock();
    if (!self || !self->rootView_) return;
    const double elapsed = std::chrono::duration<double>(dispatch::clock().now() - self->fadeStartedAt_).count();
    // Opacity follows elapsed time and not the number of ticks: half of kFadeInDuration gives 0.5
    // even if ticks came late, and the clamp makes a late last tick land on exactly 1.
    const double alpha = std::clamp(elapsed / kFadeInDuration, 0.0, 1.0);
    gtk_widget_set_opacity(self->rootView_, alpha);
    if (alpha >= 1.0 && self->fadeTimer_) {
      self->fadeTimer_->cancel();
      self->fadeTimer_.reset();
    }
  });
}

void TavrinOverlayWindowController::presentPanel() {
  presenter_ = TavrinOverlayPresenter::create();
  std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
  // The returned result isn't needed, because the presenter checks again later and reports a
  // lasting failure through this callback.
  presenter_->presentPanel(panel_, promptView_ ? promptView_->widget() : nullptr, attemptIdentifier_, [weak] {
    if (auto self = weak.lock()) self->presentationFailed();
  });
}

double TavrinOverlayWindowController::rootAlpha() const {
  return rootView_ ? gtk_widget_get_opacity(rootView_) : 0.0;
}

// ---- geometry ----

Rect TavrinOverlayWindowController::rootBounds() const { return {0, 0, rootFrame_.width, rootFrame_.height}; }

Rect TavrinOverlayWindowController::promptRectInRoot() const {
  Rect p = latestPromptRect_;
  // An empty cached rectangle may only mean that no layout change has arrived yet, so the view is
  // asked directly. If that is empty too, an empty rectangle is returned.
  if (p.isEmpty() && promptView_) p = fromPrompt(promptView_->visibleContentRect());
  if (p.isEmpty() || !promptView_) return {};
  return tavrin::overlay::convertFromSubview(p, fromPrompt(promptView_->frame()), promptView_->isFlipped());
}

void TavrinOverlayWindowController::queueRelayout() {
  // Moves the relayout out of the GTK callback that asked for it; if the controller is gone by
  // then, nothing happens.
  std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
  dispatch::mainQueue().async([weak] {
    if (auto self = weak.lock()) self->relayoutOverlay();
  });
}

void TavrinOverlayWindowController::relayoutOverlay() {
  // Resizing the panel may lead back here through GTK, so a nested call returns at once. The guard
  // clears the flag on every way out.
  if (!panel_ || !presenting_ || relayoutInProgress_) return;
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(relayoutInProgress_);

  // Preference order: the primary screen, then the one the panel is on, then the main one. If none
  // is known, the panel keeps its current frame.
  auto screen = TavrinSecurityAgentOverlayPanel::primaryScreenFrame();
  if (!screen) screen = panel_->screenFrame();
  if (!screen) screen = TavrinSecurityAgentOverlayPanel::mainScreenFrame();  // the first monitor
  Rect windowFrame = panel_->frame();
  // Sizes here are written only when they differ. A resize can raise the configure or allocate
  // signals, which queue another relayout, so unconditional writes could keep the cycle going.
  if (screen && tavrin::overlay::differsBy(windowFrame, *screen, 1.0)) {
    panel_->setFrame(*screen, true);
    windowFrame = *screen;
    TavrinMFALogAtLevel(3, "TavrinMFA:Overlay event=screen_frame_applied frame=%s attemptId=%s",
                        tavrin::overlay::rectText(*screen).c_str(), attemptIdentifier_.c_str());
  }
  if (!rootView_) return;
  const Rect content = panel_->contentRectForFrame(windowFrame);
  // The root has its own coordinates starting at 0,0, whatever the panel's position on the screen.
  const Rect target{0, 0, content.width, content.height};
  if (!(target == rootFrame_)) {
    rootFrame_ = target;
    gtk_widget_set_size_request(rootView_, int(target.width), int(target.height));
  }
  // The prompt view always fills the root; the visible card is only a rectangle inside it, which
  // promptRectInRoot converts.
  if (promptView_ && !(fromPrompt(promptView_->frame()) == rootBounds())) promptView_->setFrame(toPrompt(rootBounds()));

  updateCloseButtonFrame();
  updateDevelopmentHeaderFrame();
  gtk_widget_queue_draw(rootView_);
}

void TavrinOverlayWindowController::placeChild(GtkWidget* child, const std::optional<Rect>& frame,
                                               std::optional<Rect>& current) {
  if (!child) return;
  // No frame means the widget shouldn't be visible. Forgetting the last frame makes the next one
  // be applied again in full.
  if (!frame) {
    current.reset();
    gtk_widget_hide(child);
    return;
  }
  // current holds the last applied frame, still y-up, so an unchanged frame skips the margin and
  // size writes. For a root height of 800, a frame at y 700 with height 22 gets a top margin of
  // 800 - 700 - 22 = 78.
  if (!current || !(*current == *frame)) {
    current = frame;
    // The one place y-up becomes GTK's y-down.
    const Rect g = tavrin::overlay::flipRect(*frame, rootFrame_.height);
    gtk_widget_set_margin_start(child, int(g.x));
    gtk_widget_set_margin_top(child, int(g.y));
    gtk_widget_set_size_request(child, int(g.width), int(g.height));
  }
  gtk_widget_show(child);
}

void TavrinOverlayWindowController::updateCloseButtonFrame() {
  const auto frame = tavrin::overlay::closeButtonFrame(promptRectInRoot(), contentState(), rootBounds());
  placeChild(closeButton_, frame, closeButtonFrame_);
}

void TavrinOverlayWindowController::updateDevelopmentHeaderFrame() {
  // Usual in builds without the header, so the frame stays unset.
  if (!developmentHeader_) return;
  const auto frame =
      tavrin::overlay::developmentHeaderFrame(promptRectInRoot(), developmentHeaderFitting_, rootBounds());
  placeChild(developmentHeader_, frame, developmentHeaderFrame_);
}

std::optional<Rect> TavrinOverlayWindowController::closeButtonFrame() const { return closeButtonFrame_; }
std::optional<Rect> TavrinOverlayWindowController::developmentHeaderFrame() const { return developmentHeaderFrame_; }

void TavrinOverlayWindowController::startGeometryMonitoring() {
  if (!panel_ || !signals_) return;
  GtkWidget* window = GTK_WIDGET(panel_->window());
  // A zero id means not connected, so calling this again doesn't connect a signal twice.
  if (!screenSizeObserver_) {
    observedScreen_ = gtk_widget_get_screen(window);
    // The reference keeps the screen object valid until stopGeometryMonitoring has disconnected
    // from it.
    g_object_ref(observedScreen_);
    screenSizeObserver_ = g_signal_connect(observedScreen_, "size-changed", G_CALLBACK(&Signals::onScreenChanged), signals_);
    screenMonitorsObserver_ =
        g_signal_connect(observedScreen_, "monitors-changed", G_CALLBACK(&Signals::onScreenChanged), signals_);
  }
  if (!windowResizeObserver_) {
    windowResizeObserver_ = g_signal_connect(window, "configure-event", G_CALLBACK(&Signals::onWindowConfigure), signals_);
  }
  if (!rootAllocationObserver_ && rootView_) {
    rootAllocationObserver_ = g_signal_connect(rootView_, "size-allocate", G_CALLBACK(&Signals::onRootAllocate), signals_);
  }
}

void TavrinOverlayWindowController::stopGeometryMonitoring() {
  // Must run while panel_ and rootView_ still exist, since their handlers are disconnected through
  // them.
  if (observedScreen_) {
    if (screenSizeObserver_) g_signal_handler_disconnect(observedScreen_, screenSizeObserver_);
    if (screenMonitorsObserver_) g_signal_handler_disconnect(observedScreen_, screenMonitorsObserver_);
    g_object_unref(observedScreen_);
    observedScreen_ = nullptr;
  }
  screenSizeObserver_ = screenMonitorsObserver_ = 0;
  if (windowResizeObserver_ && panel_) g_signal_handler_disconnect(panel_->window(), windowResizeObserver_);
  windowResizeObserver_ = 0;
  if (rootAllocationObserver_ && rootView_) g_signal_handler_disconnect(rootView_, rootAllocationObserver_);
  rootAllocationObserver_ = 0;
  // Also turns a delayed relayout that is already queued into a no-op.
  relayoutScheduled_ = false;
}

void TavrinOverlayWindowController::scheduleDelayedRelayout() {
  // A burst of screen changes shares one delayed relayout. The flag is cleared when it runs, so a
  // later change can schedule a new one.
  if (relayoutScheduled_) return;
  relayoutScheduled_ = true;
  std::weak_ptr<TavrinOverlayWindowController> weak = weak_from_this();
  dispatch::mainQueue().asyncAfter(seconds(kDelayedRelayout), [weak] {
    auto self = weak.lock();
    if (!self || !self->relayoutScheduled_) return;
    self->relayoutScheduled_ = false;
    self->relayoutOverlay();
  });
}

// ---- ending actions ----

bool TavrinOverlayWindowController::beginAction() {
  // The first ending wins: once the latch is set, confirm, cancel, abort and both failure paths
  // are ignored. Closing the overlay doesn't reset it.
  if (didSendAction_) return false;
  didSendAction_ = true;
  return true;
}

namespace {
void callHandler(const TavrinOverlayWindowController::Handler& h) {
  // A copy: the handler may close the overlay, which clears the stored one.
  if (auto copy = h) copy();
}
}  // namespace

void TavrinOverlayWindowController::sendEndingAction(const char* event, const Handler& handler) {
  // The handler may drop the last outside reference to the controller while this method is still
  // running.
  auto keepAlive = shared_from_this();
  if (!beginAction()) return;
  TavrinMFALogAtLevel(1, "TavrinMFA:Overlay event=%s attemptId=%s", event, attemptIdentifier_.c_str());
  // Closing is left to the handler. Without one, the action is logged and latched but the overlay
  // stays up, unlike the failure paths below, which then close it themselves.
  callHandler(handler);
}

#if TAVRIN_DEV_BUILD
void TavrinOverlayWindowController::confirmPressed() { sendEndingAction("confirm", confirmHandler_); }
#endif

// Shared by the close button and, in development builds, the Refuse button and Escape.
void TavrinOverlayWindowController::cancelPressed() { sendEndingAction("cancel", cancelHandler_); }

void TavrinOverlayWindowController::closeButtonPressed() {
  TavrinMFALogAtLevel(1, "TavrinMFA:Overlay event=close_button_pressed attemptId=%s", attemptIdentifier_.c_str());
  cancelPressed();
}

void TavrinOverlayWindowController::abortFromPrompt() { sendEndingAction("abort", abortHandler_); }

void TavrinOverlayWindowController::promptLoadFailed() {
  auto keepAlive = shared_from_this();
  // The presenting_ check drops a failure that was queued before the overlay was closed.
  if (didSendAction_ || !presenting_) return;
  didSendAction_ = true;
  TavrinMFALogAtLevel(1, "TavrinMFA:Overlay event=prompt_load_failed revealed=%d attemptId=%s", revealed_ ? 1 : 0,
                      attemptIdentifier_.c_str());
  if (promptLoadFailureHandler_) {
    callHandler(promptLoadFailureHandler_);
  } else {
    // With no handler to decide, the overlay must not stay on screen without a usable prompt.
    closeOverlay();
  }
}

void TavrinOverlayWindowController::presentationFailed() {
  auto keepAlive = shared_from_this();
  // The presenter can report only after the reveal. An action already taken, or a closed overlay,
  // makes its report irrelevant.
  if (didSendAction_ || !presenting_) return;
  didSendAction_ = true;
  if (presentationFailureHandler_) {
    callHandler(presentationFailureHandler_);
  } else {
    closeOverlay();
  }
}

// ---- closing ----

void TavrinOverlayWindowController::closeOverlay() {
  auto& main = dispatch::mainQueue();
  if (main.isMainThread()) {
    closeOverlayOnMain();
    return;
  }
  // The strong reference keeps the controller alive until the main thread has finished closing.
  auto self = shared_from_this();
  main.performOnMainThread([self] { self->closeOverlayOnMain(); }, true);
}

void TavrinOverlayWindowController::closeOverlayOnMain() {
  // Makes a pending grace timer stale. The whole method can run again, as it does when the
  // destructor follows an explicit close, because each step checks its pointer or just resets a
  // value.
  ++revealGeneration_;
  revealed_ = false;
  // Goes first, so that taking the widgets apart below doesn't trigger new relayouts.
  stopGeometryMonitoring();
  if (fadeTimer_) {
    fadeTimer_->cancel();
    fadeTimer_.reset();
  }
  if (presenter_) {
    // Cancelled before the panel is ordered out; otherwise its watchdog could take the hidden
    // panel for a failed presentation.
    presenter_->cancel();
    presenter_.reset();
  }
  if (promptView_) {
    // Torn down while its widget is still in place. The widget is then taken out of the root, so
    // destroying the root doesn't destroy it along with the other children.
    promptView_->teardown();
    GtkWidget* w = promptView_->widget();
    if (w && promptDrawHandler_) g_signal_handler_disconnect(w, promptDrawHandler_);
    promptDrawHandler_ = 0;
    if (rootView_) {
      if (w && gtk_widget_get_parent(w) == rootView_) gtk_container_remove(GTK_CONTAINER(rootView_), w);
    }
  }
  if (rootView_ && closeButton_ && gtk_widget_get_parent(closeButton_) == rootView_) {
    gtk_container_remove(GTK_CONTAINER(rootView_), closeButton_);
  }
  // Destroying detaches the widget and drops what others hold; the unref returns the controller's
  // own reference from g_object_ref_sink. Nulling the pointer makes a second close skip it.
  auto dropWidget = [](GtkWidget*& w) {
    if (!w) return;
    gtk_widget_destroy(w);
    g_object_unref(w);
    w = nullptr;
  };
  dropWidget(closeButton_);
  promptView_.reset();
  dropWidget(developmentHeader_);
  dropWidget(dimmingView_);
  // The root goes after its children and before the panel that contains it.
  dropWidget(rootView_);
  closeButtonFrame_.reset();
  developmentHeaderFrame_.reset();
  latestPromptRect_ = {};
  if (panel_) {
    panel_->orderOut();
    panel_->close();
    panel_.reset();
  }
  // Deleted only after the widgets are destroyed and the panel is closed, because their signal
  // handlers carry this raw pointer.
  delete signals_;
  signals_ = nullptr;
  presenting_ = false;
  // Releases whatever the handlers captured, which could include an owner of this controller. One
  // of them may be running right now, which is why handlers are called through a copy or after
  // being moved out.
  confirmHandler_ = nullptr;
  cancelHandler_ = nullptr;
  abortHandler_ = nullptr;
  presentationFailureHandler_ = nullptr;
  promptLoadFailureHandler_ = nullptr;
  revealHandler_ = nullptr;
  TavrinMFALogAtLevel(2, "TavrinMFA:Overlay event=closed attemptId=%s", attemptIdentifier_.c_str());
}

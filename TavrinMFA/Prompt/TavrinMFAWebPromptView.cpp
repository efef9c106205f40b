/*
 * Shows a web login prompt in a transparent WebKit view and tells its owner about progress, card
 * position and close requests through handlers. A view is either warmed up on a tiny document and
 * parked in a process-wide slot, or built on demand; loadPromptURL then starts the real page.
 * Engine signals reach static callbacks that lock the view and pass events to its handle methods,
 * which set the content state. Script messages take a separate path through a token check. Views
 * belong to the main thread, while the storage reset blocks and must run on another one.
 */
#include "TavrinMFAWebPromptView.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "PromptBridge.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Error.h"
#include "tavrin/platform/SystemRoot.h"
#include "tavrin/platform/Url.h"

using tavrin::prompt::Rect;
namespace prompt = tavrin::prompt;
namespace dispatch = tavrin::dispatch;

namespace {

// Wall-clock seconds, used for the durations in the log; a clock adjustment between two readings
// shows up in them.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sensitive(const std::string& value, const char* placeholder) {
  return tavrin::log::sensitiveString(value, placeholder);
}

// The process-wide prewarmed view; main thread only.
std::shared_ptr<TavrinMFAWebPromptView>& prewarmedSlot() {
  // Allocated once and never freed, so no static destructor tears down a GTK widget while the
  // process is exiting.
  static auto* slot = new std::shared_ptr<TavrinMFAWebPromptView>();
  return *slot;
}

// The first directory of the store's path that this process creates; everything below it must be ours.
constexpr const char* kDataStoreTopMacPath = "/private/var/tmp/TavrinMFA";

// Whether `top` and each of `below` (one level deeper each time) is a real directory owned by this user;
// each is made owner-only.
bool ownDirectoryChain(std::string path, std::initializer_list<const char*> below) {
  auto own = [](const std::string& dir) {
    // lstat reports a symbolic link as itself, so a link fails S_ISDIR even when it points to a
    // directory this user owns.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // The mask keeps the setuid, setgid and sticky bits in the comparison: 01700 is not 0700 and
    // is reset by chmod. A chmod that fails rejects the whole chain.
    return (st.st_mode & 07777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
  };
  if (!own(path)) return false;
  // The walk goes from the top down and stops at the first level that fails, so a deeper level is
  // looked at only after the one above it is owner-only.
  for (const char* name : below) {
    path += "/";
    path += name;
    if (!own(path)) return false;
  }
  return true;
}

// The prompt view a web view belongs to (set while the view is built and not torn down).
constexpr const char* kPromptViewKey = "tavrin-mfa-prompt-view";

// Nothing is ever saved from the login screen: every download is cancelled before it writes anything.
void refuseDownload(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // A download can come without a web view, or from a torn-down view whose key has been cleared;
  // the log then shows a dash for the attempt.
  WebKitWebView* webView = webkit_download_get_web_view(download);
  auto* view = webView ? static_cast<TavrinMFAWebPromptView*>(g_object_get_data(G_OBJECT(webView), kPromptViewKey))
                       : nullptr;
  webkit_download_cancel(download);
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=download_refused attemptId=%s",
                      view ? view->attemptIdentifier().c_str() : "-");
}

// A new web context over the prompt's persistent website data store, or an ephemeral one when that store
// is not safe to use.
WebKitWebContext* newPromptWebContext() {
  const std::string top = tavrin::platform::systemPath(kDataStoreTopMacPath);
  const std::string base = tavrin::platform::systemPath(prompt::promptDataStoreMacPath());
  const std::string data = base + "/Data";
  const std::string cache = base + "/Cache";
  // Owner-only: the store holds the page's cookies.
  g_mkdir_with_parents(data.c_str(), 0700);
  // The mode applies only to directories created by this call, and the result is not looked at:
  // the ownership walk that follows tests what is really on disk.
  g_mkdir_with_parents(cache.c_str(), 0700);
  // The store sits below a world-writable directory: a tree another user made or redirected would hand
  // them the cookies, so such a store keeps nothing on disk.
  if (!ownDirectoryChain(top, {"WebData", prompt::kPromptDataStoreIdentifier, "Data"}) ||
      !ownDirectoryChain(base, {"Cache"})) {
    TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=data_store_unsafe path=%s",
                        prompt::promptDataStoreMacPath().c_str());
    // The choice lasts: promptWebContext keeps this context for the life of the process, so
    // cookies then live in memory and go with it.
    return webkit_web_context_new_ephemeral();
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so the local one can be dropped.
  g_object_unref(manager);
  // WebKit keeps cookies in memory unless a storage file is named, so the base directories alone
  // would not carry a session over to the next process.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               (data + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

// The prompt's web context: created on first use and kept for the life of the process (main thread only).
WebKitWebContext* promptWebContext() {
  static WebKitWebContext* context = nullptr;
  // Later callers get the same context, so the download handler is connected once and the storage
  // reset clears the very store the views use.
  if (context) return context;
  context = newPromptWebContext();
  g_signal_connect(context, "download-started", G_CALLBACK(refuseDownload), nullptr);
  return context;
}

// Carries a weak reference through GLib's untyped callback data. Each one is heap-allocated and
// freed by its receiver: a closure's destroy notify for signals, a unique_ptr in the gray script's
// callback. A view that has gone locks to null.
struct WeakView {
  std::weak_ptr<TavrinMFAWebPromptView> view;
};

// What the engine's own policy would turn into a download: an attachment, or content it cannot show.
bool wouldBeDownload(WebKitResponsePolicyDecision* decision) {
  // The type test comes first, so content the engine cannot show counts as a download whatever its
  // headers say.
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  char* disposition = nullptr;
  // Without a readable Content-Disposition the response is shown. The parsed value leaves out
  // parameters, so "attachment; filename=a.pdf" compares as "attachment", while "inline" gives
  // false.
  if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// Cancellation and policy errors get the platform's domain names; other errors show their GLib
// quark text. A null error gives a dash, matching the code 0 from errorCodeValue.
std::string errorDomainText(const GError* error) {
  if (!error) return "-";
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return tavrin::platform::kURLErrorDomain;
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return "WebKitErrorDomain";
  const char* text = g_quark_to_string(error->domain);
  return text && *text ? text : "-";
}

// Recognises cancellation by the same test as errorDomainText, so the domain and code in one log
// line belong together.
long errorCodeValue(const GError* error) {
  if (!error) return 0;
  // The platform's codes for the two benign failures; the engine's own otherwise.
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return tavrin::platform::url_error::kCancelled;
  }
  return error->code;
}

// A cancelled load and one interrupted by a policy decision, as when decidePolicy ignores a
// response, are not page failures; handleFailure leaves the content state alone for them.
bool isBenignEngineError(const GError* error) {
  if (!error) return false;
  return (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
         (error->domain == WEBKIT_POLICY_ERROR &&
          error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

}  // namespace

// The path must stay below kDataStoreTopMacPath, with the same level names newPromptWebContext
// walks. Changing one without the other would check ownership on directories other than those
// used.
std::string prompt::promptDataStoreMacPath() {
  return std::string("/private/var/tmp/TavrinMFA/WebData/") + kPromptDataStoreIdentifier;
}

// GLib signal trampolines: each holds the view only as long as the callback runs.
struct TavrinMFAWebPromptView::Private {
  // GLib hands back a raw pointer, which stays valid because disconnectSignals removes these
  // handlers before the object goes. The lock keeps the view alive through handlers that may drop
  // the owner's last reference, and gives null once destruction has begun.
  static std::shared_ptr<TavrinMFAWebPromptView> lock(gpointer data) {
    return static_cast<TavrinMFAWebPromptView*>(data)->weak_from_this().lock();
  }

  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* proxy = static_cast<WeakView*>(data);
    auto view = proxy->view.lock();
    if (!view || !result) return;
    // This value is borrowed from the result, so it is not released here; the JSON text is a copy
    // and is freed. When there is no JSON form, an empty string is passed on.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    view->handleScriptMessage(json ? json : "");
    g_free(json);
  }

  // TRUE tells the engine that use or ignore has been called here, FALSE leaves the decision to
  // its default. The main frame's HTTP status is also noted along the way, for handleFinish to act
  // on when the load ends.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto self = lock(data);
    if (!self || self->tornDown_) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // Sub-frames ask here too and the engine does not say which frame asks; the callback check runs when
      // the main frame's own request starts (resourceLoadStarted).
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (wouldBeDownload(responseDecision)) {
        // The engine would save it; the page stays where it was (an interrupted load, which is benign).
        TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=download_refused attemptId=%s",
                            self->attemptIdentifier_.c_str());
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // Responses for sub-frames and other resources skip the status check, so a 404 inside an
      // iframe does not mark the whole page as failed.
      if (webkit_response_policy_decision_is_main_frame_main_resource(responseDecision)) {
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
        const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        const bool http = uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
        if (http) {
          const long status = static_cast<long>(webkit_uri_response_get_status_code(response));
          // Assigned for good and bad responses alike, so a 200 after an error clears the flag.
          // 399 gives false and 400 true; the error page itself still loads and is shown.
          self->mainFrameHTTPError_ = status > 399;
          if (self->mainFrameHTTPError_) {
            TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=main_frame_http_error attemptId=%s status=%ld",
                                self->attemptIdentifier_.c_str(), status);
          }
        }
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // New-window actions go on to "create", which refuses them.
    return FALSE;
  }

  // A load goes from started, perhaps through redirects, to committed and finished. What the first
  // step records in startedURI_ and currentLoadFailed_ lets the later ones recognise a load that
  // did not really succeed.
  static void loadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
    auto self = lock(data);
    if (!self || self->tornDown_) return;
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        // Reset for each load, or the failure of an earlier one would make this one's finish be
        // ignored.
        self->currentLoadFailed_ = false;
        const char* target = webkit_web_view_get_uri(webView);
        // Recorded before the warm-up return, because the commit check below runs for warm-up
        // loads too.
        self->startedURI_ = target ? target : "";
        if (self->prewarming_) return;
        self->mainFrameHTTPError_ = false;
        TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=navigation_start attemptId=%s url=%s",
                            self->attemptIdentifier_.c_str(), sensitive(self->promptURL_, "").c_str());
        break;
      }
      case WEBKIT_LOAD_COMMITTED: {
        // The engine answers an address on a port it refuses (1, 6000, ...) by committing an empty
        // about:blank document instead of failing the load; that load failed.
        const char* committed = webkit_web_view_get_uri(webView);
        // The warm-up document is loaded without a base address and so starts as about:blank
        // itself; the last condition keeps it from being taken for a refused load.
        if (committed && std::string_view(committed) == "about:blank" && !self->startedURI_.empty() &&
            self->startedURI_ != "about:blank") {
          // Set before handleFailure, so that a finished event coming afterwards does not report
          // the load as complete.
          self->currentLoadFailed_ = true;
          // A refused port produces no error of its own, so one is made for handleFailure to log
          // and judge in the usual way. It is not one of the benign codes, so a prompt that has
          // shown nothing yet goes to failed.
          GError* refused = g_error_new_literal(WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT,
                                                "Not allowed to use restricted network port");
          self->handleFailure("provisional", refused);
          g_error_free(refused);
          return;
        }
        if (self->prewarming_) return;
        TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=navigation_commit attemptId=%s sinceLoadStartMs=%ld",
                            self->attemptIdentifier_.c_str(),
                            prompt::elapsedMilliseconds(self->loadStartedAt_, nowSeconds()));
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        // The engine reports "finished" after a failed load as well; that load did not finish.
        if (self->currentLoadFailed_) return;
        self->handleFinish();
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
    }
  }

  // The main frame's request, known only once it is sent (a page-initiated navigation's address is not
  // the view's until it commits). Its address changes again on each server redirect.
  static void resourceLoadStarted(WebKitWebView* webView, WebKitWebResource* resource, WebKitURIRequest* request,
                                  gpointer data) {
    auto self = lock(data);
    // Images, scripts and sub-frame documents are not the main resource, so they cannot set the
    // callback flag.
    if (!self || self->tornDown_ || resource != webkit_web_view_get_main_resource(webView)) return;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The first address is checked directly, since notify::uri reports only changes made after it
    // is connected.
    self->handleMainFrameNavigation(uri ? uri : "");
    // The resource may outlive the view and is a different object from the web view, so
    // disconnectSignals does not reach this connection. It gets its own WeakView, which the
    // destroy notify deletes along with the closure.
    g_signal_connect_data(
        resource, "notify::uri", G_CALLBACK(mainResourceRedirected), new WeakView{self},
        [](gpointer weak, GClosure*) { delete static_cast<WeakView*>(weak); }, GConnectFlags(0));
  }

  // Each redirect goes through the same host check as the first request, so a server that
  // redirects to the callback listener sets callbackNavigationStarted_ just as a direct navigation
  // does.
  static void mainResourceRedirected(WebKitWebResource* resource, GParamSpec*, gpointer data) {
    auto self = static_cast<WeakView*>(data)->view.lock();
    if (!self || self->tornDown_) return;
    const char* uri = webkit_web_resource_get_uri(resource);
    self->handleMainFrameNavigation(uri ? uri : "");
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    auto self = lock(data);
    if (!self) return TRUE;
    // The finished event follows a failure as well, and this flag is what makes loadChanged ignore
    // it.
    self->currentLoadFailed_ = true;
    if (self->tornDown_) return TRUE;
    // A failure after the commit is logged as "commit", an earlier one as "provisional";
    // handleFailure uses the phase for the log alone.
    self->handleFailure(event == WEBKIT_LOAD_COMMITTED ? "commit" : "provisional", error);
    // No engine error page: the overlay decides what the user sees.
    return TRUE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto self = lock(data);
    if (!self || self->tornDown_) return nullptr;
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=popup_blocked attemptId=%s url=%s",
                        self->attemptIdentifier_.c_str(), sensitive(uri ? uri : "", "").c_str());
    // Null tells the engine that no new view was made, so the page's request for a window opens
    // nothing and the prompt stays in place.
    return nullptr;
  }

  // The engine's own menu (Back to the warm-up document, Reload, links in new windows, downloads) has no
  // place on the login screen; the page's own handlers still see the event.
  static gboolean contextMenu(WebKitWebView* webView, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // This handler is connected without data and finds its view through the object key. After
    // teardown the key is null: the menu is still suppressed, just without a log line.
    if (auto* self = static_cast<TavrinMFAWebPromptView*>(g_object_get_data(G_OBJECT(webView), kPromptViewKey))) {
      TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=context_menu_suppressed attemptId=%s",
                          self->attemptIdentifier_.c_str());
    }
    return TRUE;
  }

  // Magnification stays off: a touchpad pinch would scale the page; keyboard and wheel zoom, should the
  // engine ever do them, change the zoom level, which goes back to the content scale.
  static gboolean widgetEvent(GtkWidget*, GdkEvent* event, gpointer) {
    // GTK emits the generic event signal before the specific one, so TRUE ends a pinch before the
    // web view handles it; other events pass through.
    return event && event->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
  }

  static void zoomChanged(WebKitWebView* webView, GParamSpec*, gpointer data) {
    auto self = lock(data);
    // Until a scale has been applied there is no level to go back to.
    if (!self || self->appliedContentScale_ <= 0) return;
    // Setting the level raises this signal again; the second time the difference is within the
    // tolerance and the recursion ends.
    if (std::fabs(webkit_web_view_get_zoom_level(webView) - self->appliedContentScale_) > 1e-9) {
      webkit_web_view_set_zoom_level(webView, self->appliedContentScale_);
    }
  }

  static void close(WebKitWebView*, gpointer data) {
    auto self = lock(data);
    if (!self || self->tornDown_) return;
    self->requestCloseWithReason("web_view_did_close");
  }

  static void processTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=content_process_terminated attemptId=%s prewarming=%d callback=%d",
                        self->attemptIdentifier_.c_str(), self->prewarming_ ? 1 : 0,
                        self->callbackNavigationStarted_ ? 1 : 0);
    // Nothing is reloaded for a warm-up view, nor after the callback navigation has begun, where a
    // reload could repeat the request that hands over the token.
    if (self->tornDown_ || self->prewarming_ || self->callbackNavigationStarted_ || self->promptURL_.empty()) return;
    const char* current = webkit_web_view_get_uri(webView);
    // If the process died before the view had an address there is nothing to reload, so the prompt
    // starts over through loadPromptURL, with its flags reset.
    if (current && *current) {
      webkit_web_view_reload(webView);
    } else {
      self->loadPromptURL(self->promptURL_);
    }
  }

  static void sizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto self = lock(data);
    if (!self || !allocation) return;
    // Allocations are whole numbers while frame_ holds doubles: a stored width of 1440.5 compares
    // as 1440, so the fractional frame is kept and no new scale is worked out.
    if (allocation->width == static_cast<int>(self->frame_.width) &&
        allocation->height == static_cast<int>(self->frame_.height)) {
      return;
    }
    // The size GTK really gave replaces the requested one, because reported card bounds are
    // converted with frame_ and would land in the wrong place otherwise.
    self->frame_.width = allocation->width;
    self->frame_.height = allocation->height;
    self->applyContentScaleForSize(self->frame_.width, self->frame_.height);
  }

  static void grayScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakView> weak(static_cast<WeakView*>(data));
    GError* error = nullptr;
    // The call is finished before the view is checked, since its value and error must be released
    // even when the view has gone.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string text;
    if (value && jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    // Copied out here because the error is freed before the log line is written.
    const long code = error ? error->code : 0;
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    auto self = weak->view.lock();
    if (!self || self->tornDown_) return;
    TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=background_script_end attemptId=%s style=gray result=%s errorCode=%ld",
                        self->attemptIdentifier_.c_str(), sensitive(text, "").c_str(), code);
  }

  static void ignoreScriptResult(GObject* source, GAsyncResult* result, gpointer) {
    // Finishing the call hands over a value that has to be released; a script error is dropped, as
    // no error pointer is given.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value) g_object_unref(value);
  }
};

// ---- Construction and teardown ----

TavrinMFAWebPromptView::TavrinMFAWebPromptView(PassKey, const Rect& frame, const std::string& attemptIdentifier)
    : frame_(frame), attemptIdentifier_(attemptIdentifier), createdAt_(nowSeconds()) {}

std::shared_ptr<TavrinMFAWebPromptView> TavrinMFAWebPromptView::initWithFrame(const Rect& frame,
                                                                              const std::string& attemptIdentifier) {
  // Construction takes two steps because build needs weak_from_this, which gives nothing until a
  // shared_ptr owns the object. The constructor itself could not do that work.
  auto view = std::make_shared<TavrinMFAWebPromptView>(PassKey{}, frame, attemptIdentifier);
  view->build();
  return view;
}

// Puts the parts together in the order they depend on each other: the content manager with its
// handler and scripts, the web view made from it, the signals, then the zoom. No load is started
// here, so no page event reaches a half-built view.
void TavrinMFAWebPromptView::build() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  userContentManager_ = manager;
  // The proxy holds the view weakly so the content manager never keeps it alive.
  messageProxy_ = new WeakView{weak_from_this()};
  // Connected before the handler name is registered, so no message can arrive in between unheard.
  // The detail after the double colon must stay equal to kMessageHandlerName.
  messageSignal_ = g_signal_connect_data(
      manager, "script-message-received::tavrinMFANative", G_CALLBACK(Private::scriptMessage), messageProxy_,
      [](gpointer data, GClosure*) { delete static_cast<WeakView*>(data); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(manager, prompt::kMessageHandlerName);

  struct ScriptSpec {
    std::string_view source;
    WebKitUserScriptInjectionTime time;
  };
  // Each view gets a token of its own. handleScriptMessage compares incoming messages with this
  // member, so it must not change once the script holding it has been added.
  bridgeToken_ = prompt::newBridgeToken();
  const std::string bridge = prompt::bridgeScriptWithToken(bridgeToken_);
  // The bridge runs at document start, ahead of the page's own scripts, so its object is already
  // there when they look for it.
  const ScriptSpec specs[] = {
      {bridge, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START},
      {prompt::scripts::transparentBackground(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START},
      {prompt::scripts::transparentBackground(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END},
      {prompt::scripts::boundsObserver(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END},
  };
  for (const auto& spec : specs) {
    const std::string source(spec.source);
    // Injecting into the top frame alone keeps the bridge, and with it the token, out of
    // sub-frames. The two null lists put no limit on the addresses the script runs on.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      spec.time, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Scripts cannot open windows by themselves; a request made by a user's click still reaches the
  // create callback and is refused there.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The context and the content manager can be set only while the object is being constructed,
  // hence g_object_new with properties and not setters afterwards.
  webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", promptWebContext(),
                                          "user-content-manager", manager, "settings", settings, nullptr));
  // A new widget starts with a floating reference. Sinking it makes this object an owner, so
  // removal from a container does not free the widget; the destructor gives the reference back.
  g_object_ref_sink(webView_);
  g_object_unref(settings);
  // Negative sizes become 0, since GTK rejects requests below -1, and fractions are cut: 899.9
  // asks for 899.
  gtk_widget_set_size_request(GTK_WIDGET(webView_), std::max(0, static_cast<int>(frame_.width)),
                              std::max(0, static_cast<int>(frame_.height)));

  // The raw pointer adds no reference, so these connections do not keep the view alive. It is also
  // the key by which disconnectSignals finds and removes them.
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(Private::decidePolicy), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(Private::loadChanged), this);
  g_signal_connect(webView_, "resource-load-started", G_CALLBACK(Private::resourceLoadStarted), this);
  g_signal_connect(webView_, "load-failed", G_CALLBACK(Private::loadFailed), this);
  g_signal_connect(webView_, "create", G_CALLBACK(Private::create), this);
  g_signal_connect(webView_, "close", G_CALLBACK(Private::close), this);
  g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(Private::processTerminated), this);
  g_signal_connect(webView_, "size-allocate", G_CALLBACK(Private::sizeAllocate), this);
  g_signal_connect(webView_, "context-menu", G_CALLBACK(Private::contextMenu), nullptr);
  g_signal_connect(webView_, "event", G_CALLBACK(Private::widgetEvent), nullptr);
  g_signal_connect(webView_, "notify::zoom-level", G_CALLBACK(Private::zoomChanged), this);
  // Lets callbacks that receive just the web view find their owner. It is a plain pointer, so
  // disconnectSignals has to clear it before this object goes.
  g_object_set_data(G_OBJECT(webView_), kPromptViewKey, this);

  // See-through: the engine draws no background of its own, so only the card shows over the dimming.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(webView_, &clear);
  TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=transparent_background attemptId=%s applied=%d",
                      attemptIdentifier_.c_str(), 1);

  applyContentScaleForSize(frame_.width, frame_.height);
  TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=view_init attemptId=%s self=%p size=%0.0fx%0.0f contentScale=%0.2f",
                      attemptIdentifier_.c_str(), static_cast<void*>(this), frame_.width, frame_.height,
                      appliedContentScale_ > 0 ? appliedContentScale_ : 1.0);
}

// Both teardown and the destructor call this, so it tolerates a second run: by then no handler
// matches, the key is already null and messageSignal_ is 0.
void TavrinMFAWebPromptView::disconnectSignals() {
  if (webView_) {
    // The context-menu and pinch handlers (no data) stay: a torn-down view shows no menu and does not zoom.
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_object_set_data(G_OBJECT(webView_), kPromptViewKey, nullptr);
  }
  if (userContentManager_ && messageSignal_) {
    g_signal_handler_disconnect(userContentManager_, messageSignal_);  // frees the proxy
    messageSignal_ = 0;
    messageProxy_ = nullptr;
  }
}

TavrinMFAWebPromptView::~TavrinMFAWebPromptView() {
  // Comes first because stopping the load and destroying the widget can raise signals whose data
  // is this object, already on its way out.
  disconnectSignals();
  if (webView_) {
    webkit_web_view_stop_loading(webView_);
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(webView_));
    // The container drops its reference here; the one taken in build keeps the widget valid for
    // the destroy call and is released last.
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(webView_));
    gtk_widget_destroy(GTK_WIDGET(webView_));
    g_object_unref(webView_);
    webView_ = nullptr;
  }
  if (userContentManager_) {
    g_object_unref(userContentManager_);
    userContentManager_ = nullptr;
  }
  TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=view_dealloc attemptId=%s self=%p", attemptIdentifier_.c_str(),
                      static_cast<void*>(this));
}

// Stops the view for good but leaves the widget itself to the destructor; a second call returns at
// once. A later loadPromptURL starts nothing and takes its failure exit.
void TavrinMFAWebPromptView::teardown() {
  if (tornDown_) return;
  // Set before the load is stopped, because the signals are still connected then and their
  // callbacks test this flag.
  tornDown_ = true;
  ++loadGeneration_;
  // Handlers may have captured objects of the owner. Dropping them now releases those captures
  // even while someone still holds the view.
  contentLayoutChangeHandler_ = nullptr;
  contentStateChangeHandler_ = nullptr;
  requestCloseHandler_ = nullptr;
  if (webView_) webkit_web_view_stop_loading(webView_);
  disconnectSignals();
  if (userContentManager_) {
    auto* manager = static_cast<WebKitUserContentManager*>(userContentManager_);
    // The web view lives on until the destructor, so the page is cut off from native code here:
    // its message handler goes, and later documents get no scripts.
    webkit_user_content_manager_unregister_script_message_handler(manager, prompt::kMessageHandlerName);
    webkit_user_content_manager_remove_all_scripts(manager);
  }
  TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=teardown attemptId=%s self=%p", attemptIdentifier_.c_str(),
                      static_cast<void*>(this));
}

// Lends the widget without adding a reference; the destructor takes it out of whatever container
// it was put in.
GtkWidget* TavrinMFAWebPromptView::widget() const { return GTK_WIDGET(webView_); }

void TavrinMFAWebPromptView::setFrame(const Rect& frame) {
  const bool sizeChanged = frame.width != frame_.width || frame.height != frame_.height;
  frame_ = frame;
  // A mere move ends here with the new origin stored. After a resize frame_ already holds the new
  // size, so an allocation of that size compares equal in sizeAllocate and does no further work.
  if (!sizeChanged || !webView_) return;
  gtk_widget_set_size_request(GTK_WIDGET(webView_), std::max(0, static_cast<int>(frame.width)),
                              std::max(0, static_cast<int>(frame.height)));
  applyContentScaleForSize(frame.width, frame.height);
}

bool TavrinMFAWebPromptView::becomeFirstResponder() {
  bool accepted = false;
  if (webView_ && !tornDown_) {
    GtkWidget* widget = GTK_WIDGET(webView_);
    gtk_widget_grab_focus(widget);
    // The grab returns nothing, so the focus is read back. A web view that is in no window is its
    // own toplevel and counts as not accepted.
    accepted = gtk_widget_is_focus(widget) && gtk_widget_get_toplevel(widget) != widget;
  }
  TavrinMFALogAtLevel(3, "TavrinMFA:WebView event=become_first_responder attemptId=%s accepted=%d",
                      attemptIdentifier_.c_str(), accepted ? 1 : 0);
  return accepted;
}

// Worked example: 1920 by 1080 gives min(1.33, 1.2) = 1.2, which replaces an applied 1.0. A resize
// that moves the scale by less than 0.01 leaves the zoom as it is.
void TavrinMFAWebPromptView::applyContentScaleForSize(double width, double height) {
  const double scale = prompt::contentScaleForSize(width, height);
  if (!prompt::contentScaleChangeApplies(scale, appliedContentScale_)) return;
  // Stored before the zoom is set, because zoomChanged runs during that call and would put the old
  // level back.
  appliedContentScale_ = scale;
  if (webView_) webkit_web_view_set_zoom_level(webView_, scale);
}

// ---- Class operations ----

bool TavrinMFAWebPromptView::hasPrewarmedView() { return static_cast<bool>(prewarmedSlot()); }

void TavrinMFAWebPromptView::prewarmWithAttemptIdentifier(const std::string& attemptIdentifier) {
  auto& main = dispatch::mainQueue();
  if (!main.isMainThread()) {
    // The identifier is copied into the closure, as the caller's string may be gone by the time
    // the main queue runs it.
    main.async([attemptIdentifier] { prewarmWithAttemptIdentifier(attemptIdentifier); });
    return;
  }
  // Without a display no view can exist; the overlay reports that when it is asked to show one.
  if (prewarmedSlot() || gdk_display_get_default() == nullptr) return;
  // At 1440 by 900 both ratios are 1, so the warm-up scale is 1.0; setFrame corrects it once the
  // real size is known.
  auto view = initWithFrame(Rect{0, 0, 1440, 900}, attemptIdentifier);
  // Set before the load starts, so its events are logged as warm-up and leave the content state
  // alone.
  view->prewarming_ = true;
  view->loadStartedAt_ = nowSeconds();
  const std::string html(prompt::kPrewarmHTML);
  webkit_web_view_load_html(view->webView_, html.c_str(), nullptr);
  prewarmedSlot() = view;
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=prewarm_start attemptId=%s", attemptIdentifier.c_str());
}

void TavrinMFAWebPromptView::discardPrewarmedView() {
  auto& main = dispatch::mainQueue();
  if (!main.isMainThread()) {
    main.async([] { discardPrewarmedView(); });
    return;
  }
  // The slot is emptied before teardown runs, so no caller can pick up a view that is being
  // stopped.
  auto view = std::move(prewarmedSlot());
  prewarmedSlot() = nullptr;
  if (!view) return;
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=prewarm_discarded attemptId=%s", view->attemptIdentifier_.c_str());
  view->teardown();
}

std::shared_ptr<TavrinMFAWebPromptView> TavrinMFAWebPromptView::promptViewWithFrame(
    const Rect& frame, const std::string& url, const std::string& attemptIdentifier, double loadTimeout) {
  // Unlike the warm-up and discard calls, this one does not hop to the main queue, so the caller
  // must already be on the main thread. Taking the view out of the slot means it is handed out
  // once.
  auto view = std::move(prewarmedSlot());
  prewarmedSlot() = nullptr;
  // A warm-up that has not finished, or has failed, is reused too: loadPromptURL replaces whatever
  // the view was loading.
  const bool reused = view && !view->tornDown_;
  if (!reused) {
    view = initWithFrame(frame, attemptIdentifier);
  } else {
    view->setFrame(frame);
    // From here on the log shows the login's attempt, not the one that warmed the view up.
    // createdAt_ stays, so sinceViewInitMs counts from the warm-up for a reused view.
    view->attemptIdentifier_ = attemptIdentifier;
  }
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=prompt_view_create attemptId=%s prewarmedReused=%d",
                      view->attemptIdentifier_.c_str(), reused ? 1 : 0);
  // Has to come before loadPromptURL, which schedules the timeout.
  view->setLoadTimeout(loadTimeout);
  view->loadPromptURL(url);
  return view;
}

// ---- Loading ----

void TavrinMFAWebPromptView::setContentStateIfChanged(long state) {
  if (state == contentState_) return;
  // Stored before the handler runs, so a nested change made by the handler is compared with the
  // new state and not the old one.
  contentState_ = state;
  if (contentStateChangeHandler_) {
    auto handler = contentStateChangeHandler_;  // the handler may replace itself or drop the view
    auto keepAlive = weak_from_this().lock();
    handler(state);
  }
}

void TavrinMFAWebPromptView::loadPromptURL(const std::string& url) {
  // Cleared first: events from now on belong to the real prompt and may change the content state.
  prewarming_ = false;
  promptURL_ = url;
  // Makes a timeout from an earlier load stale: one scheduled as generation 3 no longer matches
  // once the counter is 4.
  ++loadGeneration_;
  hasLoadedContent_ = false;
  mainFrameHTTPError_ = false;
  callbackNavigationStarted_ = false;
  didLogFirstFrame_ = false;
  // The owner's handler may run inside this call and even tear the view down, which the tornDown_
  // test below catches.
  setContentStateIfChanged(prompt::kContentStateLoading);

  auto parsed = url.empty() ? std::nullopt : tavrin::platform::Url::parse(url);
  if (!parsed || tornDown_ || !webView_) {
    TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=load_fail attemptId=%s phase=invalid_url",
                        attemptIdentifier_.c_str());
    // The state has already passed through loading, so the owner hears of this failure even if the
    // view was in the failed state before the call.
    setContentStateIfChanged(prompt::kContentStateFailed);
    return;
  }
  // Taken before the load call, so a callback raised early already has this load's start to
  // measure from.
  loadStartedAt_ = nowSeconds();
  webkit_web_view_load_uri(webView_, parsed->absoluteString().c_str());
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=load_start attemptId=%s url=%s sinceViewInitMs=%ld",
                      attemptIdentifier_.c_str(), sensitive(url, "<redacted webURI>").c_str(),
                      prompt::elapsedMilliseconds(createdAt_, loadStartedAt_));
  // A timeout of 0 or less means no limit. The closure holds the view weakly, so a long wait does
  // not keep a dismissed prompt alive.
  if (loadTimeout_ > 0) {
    const std::uint64_t generation = loadGeneration_;
    std::weak_ptr<TavrinMFAWebPromptView> weak = weak_from_this();
    dispatch::mainQueue().asyncAfter(
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(loadTimeout_)),
        [weak, generation] {
          if (auto self = weak.lock()) self->handleLoadTimeoutForGeneration(generation);
        });
  }
}

void TavrinMFAWebPromptView::handleLoadTimeoutForGeneration(std::uint64_t generation) {
  // A timeout counts only for the current load, while it is still loading and not on its way to
  // the callback. A card rectangle already reported means the page is usable, even though the
  // engine has not called the load finished.
  if (tornDown_ || generation != loadGeneration_ || contentState_ != prompt::kContentStateLoading ||
      callbackNavigationStarted_ || !visibleContentRect_.isEmpty()) {
    return;
  }
  TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=load_fail attemptId=%s phase=timeout timeoutMs=%ld sinceLoadStartMs=%ld",
                      attemptIdentifier_.c_str(), static_cast<long>(loadTimeout_ * 1000.0),
                      prompt::elapsedMilliseconds(loadStartedAt_, nowSeconds()));
  // Stopping the load comes back as a cancellation, which handleFailure treats as benign, so the
  // failed state has to be set here.
  if (webView_) webkit_web_view_stop_loading(webView_);
  setContentStateIfChanged(prompt::kContentStateFailed);
}

void TavrinMFAWebPromptView::handleMainFrameNavigation(const std::string& uri) {
  auto url = tavrin::platform::Url::parse(uri);
  if (!url) return;
  auto host = url->host();
  if (!host || !prompt::isLoopbackCallbackHost(*host)) return;
  // This merely records the navigation, which goes ahead. Until the next loadPromptURL the flag
  // makes failures benign, disarms the timeout and prevents a reload after the web process ends.
  callbackNavigationStarted_ = true;
  auto port = url->port();
  // Only the port and whether a path is present are logged, since the address itself may carry the
  // token.
  const std::string portText = port ? std::to_string(*port) : "-";
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=callback_navigation attemptId=%s port=%s pathPresent=%d sinceLoadStartMs=%ld",
                      attemptIdentifier_.c_str(), portText.c_str(), url->path().empty() ? 0 : 1,
                      prompt::elapsedMilliseconds(loadStartedAt_, nowSeconds()));
}

void TavrinMFAWebPromptView::handleFinish() {
  if (prewarming_) {
    TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=prewarm_ready attemptId=%s ms=%ld", attemptIdentifier_.c_str(),
                        prompt::elapsedMilliseconds(loadStartedAt_, nowSeconds()));
    return;
  }
  if (mainFrameHTTPError_) {
    const std::string source(prompt::scripts::grayBackground());
    // The script runs asynchronously and the state change below does not wait for it;
    // grayScriptDone deletes the WeakView made here.
    webkit_web_view_evaluate_javascript(webView_, source.c_str(), static_cast<gssize>(source.size()), nullptr,
                                        nullptr, nullptr, Private::grayScriptDone, new WeakView{weak_from_this()});
  } else {
    const std::string source(prompt::scripts::reportBounds());
    webkit_web_view_evaluate_javascript(webView_, source.c_str(), static_cast<gssize>(source.size()), nullptr,
                                        nullptr, nullptr, Private::ignoreScriptResult, nullptr);
  }
  // Read before the flag is set: the first finished page is logged at level 2, later ones in the
  // same prompt at level 3.
  const bool firstLoad = !hasLoadedContent_;
  hasLoadedContent_ = true;
  // Copied because the state handler called next may start another load, which resets the member
  // before the log line uses it.
  const bool httpError = mainFrameHTTPError_;
  // An HTTP error counts as loaded too: a 500 still delivered a document to show.
  setContentStateIfChanged(prompt::kContentStateLoaded);
  if (tornDown_) return;
  TavrinMFALogAtLevel(firstLoad ? 2 : 3,
                      "TavrinMFA:WebView event=load_finish attemptId=%s httpError=%d firstLoad=%d sinceLoadStartMs=%ld",
                      attemptIdentifier_.c_str(), httpError ? 1 : 0, firstLoad ? 1 : 0,
                      prompt::elapsedMilliseconds(loadStartedAt_, nowSeconds()));
}

// Expects a GError behind the untyped pointer. Null is accepted: it gives a dash for the domain
// and 0 for the code, and does not count as benign by itself.
void TavrinMFAWebPromptView::handleFailure(const char* phase, const void* errorPointer) {
  const auto* error = static_cast<const GError*>(errorPointer);
  const std::string domain = errorDomainText(error);
  const long code = errorCodeValue(error);
  if (prewarming_) {
    TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=prewarm_fail attemptId=%s domain=%s code=%ld",
                        attemptIdentifier_.c_str(), domain.c_str(), code);
    return;
  }
  // Once the callback navigation has begun any failure is benign: a listener that drops the
  // connection after reading the request must not turn a completed sign-in into an error.
  const bool benign = isBenignEngineError(error) || callbackNavigationStarted_;
  const std::string description = error && error->message ? error->message : "";
  TavrinMFALogAtLevel(benign ? 3 : 1,
                      "TavrinMFA:WebView event=load_fail attemptId=%s phase=%s domain=%s code=%ld benign=%d callback=%d hasContent=%d description=%s",
                      attemptIdentifier_.c_str(), phase, domain.c_str(), code, benign ? 1 : 0,
                      callbackNavigationStarted_ ? 1 : 0, hasLoadedContent_ ? 1 : 0,
                      sensitive(description, "").c_str());
  // If a page has finished since loadPromptURL, a later failure leaves the state alone; only a
  // prompt with nothing finished yet goes to failed.
  if (!benign && !hasLoadedContent_) setContentStateIfChanged(prompt::kContentStateFailed);
}

// ---- Script bridge ----

void TavrinMFAWebPromptView::handleScriptMessage(const std::string& bodyJson) {
  if (tornDown_) return;
  const prompt::BridgeMessage message = prompt::parseBridgeMessage(bodyJson);
  // Not from the main frame: a sub-frame posting to the handler directly.
  if (!prompt::isFromTopFrameBridge(message, bridgeToken_)) return;
  switch (message.type) {
    case prompt::BridgeMessageType::Bounds:
      handleReportedPromptBounds(message.values);
      break;
    case prompt::BridgeMessageType::Close:
      requestCloseWithReason("window_close");
      break;
    case prompt::BridgeMessageType::Frame:
      handleFirstFrame();
      break;
    case prompt::BridgeMessageType::Ignored:
      break;
  }
}

void TavrinMFAWebPromptView::handleReportedPromptBounds(
    const std::optional<std::vector<std::optional<double>>>& values) {
  // An empty optional means the message carried no array. An array with unusable entries gets past
  // this line and is judged by rectFromReportedBounds.
  if (tornDown_ || !values) return;
  auto rect = prompt::rectFromReportedBounds(*values, frame_.width, frame_.height, isFlipped());
  if (rect) setVisibleContentRectIfNeeded(*rect);
}

void TavrinMFAWebPromptView::setVisibleContentRectIfNeeded(const Rect& rect) {
  // The comparison is with the last accepted rectangle, so small drifts add up: from x = 100, a
  // report of 100.6 is dropped, but 101.2 after it is 1.2 away and passes.
  if (!prompt::rectDiffersNoticeably(visibleContentRect_, rect)) return;
  visibleContentRect_ = rect;
  if (contentLayoutChangeHandler_) {
    // Called through a copy with the view held alive, because the handler may clear this member
    // through teardown or release the last reference.
    auto handler = contentLayoutChangeHandler_;
    auto keepAlive = weak_from_this().lock();
    handler(rect);
  }
}

void TavrinMFAWebPromptView::handleFirstFrame() {
  // Frames of the warm-up document do not count. loadPromptURL resets the flag, so each load it
  // starts can log one first frame.
  if (didLogFirstFrame_ || prewarming_ || promptURL_.empty()) return;
  didLogFirstFrame_ = true;
  const double now = nowSeconds();
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=first_frame attemptId=%s sinceLoadStartMs=%ld sinceViewInitMs=%ld",
                      attemptIdentifier_.c_str(), prompt::elapsedMilliseconds(loadStartedAt_, now),
                      prompt::elapsedMilliseconds(createdAt_, now));
}

void TavrinMFAWebPromptView::requestCloseWithReason(const std::string& reason) {
  // A bridge message and the engine's own close signal can both lead here for one closing page;
  // the flag lets the first through and stops the second.
  if (closeRequested_ || prewarming_ || tornDown_) return;
  closeRequested_ = true;
  TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=request_close attemptId=%s reason=%s hasHandler=%d",
                      attemptIdentifier_.c_str(), reason.c_str(), requestCloseHandler_ ? 1 : 0);
  if (requestCloseHandler_) {
    auto handler = requestCloseHandler_;
    auto keepAlive = weak_from_this().lock();
    handler();
  }
}

// ---- Stored-data reset ----

bool tavrin::prompt::resetPromptPersistentStorage(std::string_view reasonText, std::string_view attemptIdentifier) {
  // The logger needs terminated C strings, which a string_view does not promise, hence the copies.
  const std::string reason(reasonText);
  const std::string id = attemptIdentifier.empty() ? std::string("-") : std::string(attemptIdentifier);
  auto& main = dispatch::mainQueue();
  if (main.isMainThread()) {
    // Waiting here for work that must run on this thread would never end.
    TavrinMFALogAtLevel(1, "TavrinMFA:WebView event=storage_reset_end attemptId=%s outcome=refused_main_thread reason=%s",
                        id.c_str(), reason.c_str());
    return false;
  }
  // A steady clock, so an adjustment of the system time does not distort the logged duration.
  const auto started = std::chrono::steady_clock::now();
  TavrinMFALogAtLevel(2, "TavrinMFA:WebView event=storage_reset_start attemptId=%s reason=%s", id.c_str(),
                      reason.c_str());

  // Shared with the main-thread work, which may complete after this call has given up waiting.
  struct State {
    dispatch::Semaphore done;
    std::atomic<bool> succeeded{false};
  };
  auto state = std::make_shared<State>();
  main.async([state] {
    // Creates the context if no prompt has been shown yet, so a store left on disk by an earlier
    // process can be cleared as well.
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(promptWebContext());
    // The C callback takes a single pointer, so a heap copy of the shared_ptr carries the state
    // there; the callback's unique_ptr deletes it after signalling.
    auto* holder = new std::shared_ptr<State>(state);
    // A time span of 0 clears data of every age, not just recent entries.
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
          GError* error = nullptr;
          // The outcome is stored before the semaphore is signalled, so the waiting thread reads a
          // settled value.
          const bool ok =
              webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
          if (error) g_error_free(error);
          (*holder)->succeeded = ok;
          (*holder)->done.signal();
        },
        holder);
  });
  // Waits ten seconds at most. After a timeout the clearing may still complete on the main thread,
  // but this call has already reported failure.
  const bool signalled = state->done.wait(std::chrono::seconds(10));
  const long durationMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // A store that reports an error did not wipe anything; that is not a success.
  const char* outcome = !signalled ? "timeout" : (state->succeeded ? "success" : "failed");
  const bool success = signalled && state->succeeded;
  TavrinMFALogAtLevel(success ? 2 : 1,
                      "TavrinMFA:WebView event=storage_reset_end attemptId=%s outcome=%s reason=%s durationMs=%ld",
                      id.c_str(), outcome, reason.c_str(), durationMs);
  return success;
}

// C entry point. A string_view cannot be built from a null pointer, so null becomes empty text; an
// empty attempt identifier is then logged as a dash.
extern "C" bool TavrinMFAResetPromptPersistentStorage(const char* reason, const char* attemptIdentifier) {
  return tavrin::prompt::resetPromptPersistentStorage(reason ? reason : "", attemptIdentifier ? attemptIdentifier : "");
}

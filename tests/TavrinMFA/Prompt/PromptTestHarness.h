#pragma once
// A real GTK window and WebKitGTK prompt view in a temporary system root, with the stand-in pages. Needs a
// display (run the tests under xvfb-run); without one the tests are skipped, never passed.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/Prompt/TavrinMFAWebPromptView.h"
#include "tests/standins/prompt/PromptPages.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

// Iterates the GLib default main context until `done` holds or `limit` passes; true when it held.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the main context for a short while (lets pending engine events arrive).
inline void pumpFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

// Evaluates a script in the page and returns its result as text ("<error: ...>" when it threw).
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (error) {
          out->text = std::string("<error: ") + error->message + ">";
          g_error_free(error);
        } else if (value) {
          char* s = jsc_value_to_string(value);
          out->text = s ? s : "";
          g_free(s);
        }
        if (value) g_object_unref(value);
        out->done = true;
      },
      &result);
  pumpUntil([&] { return result.done; });
  return result.text;
}

// Lets the page run two animation frames (a report scheduled before it has then been posted).
inline void waitForAnimationFrames(WebKitWebView* view) {
  bool done = false;
  const char* body = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (v) g_object_unref(v);
        *static_cast<bool*>(data) = true;
      },
      &done);
  pumpUntil([&] { return done; });
  pumpFor(std::chrono::milliseconds(20));
}

// Input through the X server (XTest), as a keyboard and mouse would send it: real keycodes, through GDK and
// the toolkit's and engine's own bindings.
class XTestInput {
 public:
  explicit XTestInput(GtkWidget* window) : window_(window) {
    display_ = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
  }
  bool available() const {
    int event, error, major, minor;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  // Puts the pointer at (x, y) in the window (top-left origin) and gives the window the keyboard focus.
  bool focusAt(int x, int y) {
    GdkWindow* w = gtk_widget_get_window(window_);
    if (!w) return false;
    int ox = 0, oy = 0;
    gdk_window_get_origin(w, &ox, &oy);
    XTestFakeMotionEvent(display_, -1, ox + x, oy + y, CurrentTime);
    XSetInputFocus(display_, GDK_WINDOW_XID(w), RevertToParent, CurrentTime);
    XFlush(display_);
    return pumpUntil([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)); }, std::chrono::seconds(5));
  }
  // Presses and releases `keysym` with the modifier keysyms held.
  void key(KeySym keysym, const std::vector<KeySym>& modifiers = {}) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), False, CurrentTime);
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), False, CurrentTime);
    XFlush(display_);
  }
  // Clicks `button` (3 right, 4 wheel up, 5 wheel down) with the modifier keysyms held.
  void button(unsigned button, const std::vector<KeySym>& modifiers = {}) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), True, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    for (KeySym m : modifiers) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, m), False, CurrentTime);
    XFlush(display_);
  }

 private:
  GtkWidget* window_;
  Display* display_ = nullptr;
};

class PromptEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempSystemRoot>();
    root_->writeFile(kTavrinMFALogFilePath, "", 0600);
    setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display: run under xvfb-run";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1440, 900);
    pages_ = std::make_unique<PromptPageServer>();
  }

  void TearDown() override {
    if (HasFailure() && root_) std::fprintf(stderr, "--- plug-in log ---\n%s---\n", log().c_str());
    WebKitWebsiteDataManager* store = nullptr;
    for (auto& view : views_) {
      if (!store && view) store = WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(webkit_web_view_get_website_data_manager(view->webView())));
      if (view) view->teardown();
    }
    views_.clear();
    if (store) {
      // A round trip through the network process, so that it has written what it was going to write into
      // the store before the temporary root is removed.
      bool fetched = false;
      webkit_website_data_manager_fetch(
          store, WEBKIT_WEBSITE_DATA_ALL, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, nullptr);
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
            *static_cast<bool*>(data) = true;
          },
          &fetched);
      pumpUntil([&] { return fetched; }, std::chrono::seconds(5));
      g_object_unref(store);
    }
    TavrinMFAWebPromptView::discardPrewarmedView();
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    pumpFor(std::chrono::milliseconds(20));
    pages_.reset();
  }

  // Creates the prompt view as the overlay does and shows it in the test window.
  std::shared_ptr<TavrinMFAWebPromptView> show(const std::string& url, double timeout = 0) {
    auto view = TavrinMFAWebPromptView::promptViewWithFrame({0, 0, 1440, 900}, url, "TEST-ATTEMPT", timeout);
    embed(view);
    return view;
  }

  void embed(const std::shared_ptr<TavrinMFAWebPromptView>& view) {
    views_.push_back(view);
    if (GtkWidget* previous = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), previous);
    gtk_container_add(GTK_CONTAINER(window_), view->widget());
    gtk_widget_show_all(window_);
  }

  std::string log() const { return root_->readFile(kTavrinMFALogFilePath); }

  std::vector<std::string> logLines(const std::string& needle) const {
    std::vector<std::string> lines;
    const std::string text = log();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(needle) != std::string::npos) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  bool waitForLog(const std::string& needle) {
    return pumpUntil([&] { return !logLines(needle).empty(); });
  }

  std::unique_ptr<TempSystemRoot> root_;
  std::unique_ptr<PromptPageServer> pages_;
  GtkWidget* window_ = nullptr;
  std::vector<std::shared_ptr<TavrinMFAWebPromptView>> views_;
};

}  // namespace tavrin::test

// The engine's own furniture stays off the login screen: no magnification (keyboard, wheel, pinch), no
// context menu, no downloads. Keys and buttons go through the X server (XTest), as a user's would.
#include "PromptTestHarness.h"

namespace tavrin::test {
namespace {

namespace pp = prompt_pages;
namespace tp = tavrin::prompt;
using std::chrono::milliseconds;

// Records what the page itself saw of the input, so a test knows each event arrived before checking
// that nothing else happened.
constexpr const char* kInputPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;height:3000px\">"
    "<p>Sign in</p><a id=\"file\" href=\"/attachment\">codes</a> <a id=\"save\" href=\"/plain\" download>save</a>"
    "<script>window.seen = [];"
    "addEventListener('keydown', function (e) { if (e.ctrlKey) seen.push('key'); });"
    "addEventListener('wheel', function (e) { if (e.ctrlKey) seen.push('wheel'); }, { passive: true });"
    "addEventListener('contextmenu', function () { seen.push('menu'); });"
    "</script></body></html>";

class WebPromptFurniture : public PromptEngineFixture {
 protected:
  void SetUp() override {
    PromptEngineFixture::SetUp();
    if (IsSkipped()) return;
    input_ = std::make_unique<XTestInput>(window_);
    if (!input_->available()) GTEST_SKIP() << "the X server has no XTest extension";
    pages_->setPage("/input", kInputPage);
    view_ = show(pages_->url("/input"));
    ASSERT_TRUE(pumpUntil([&] { return view_->contentState() == tp::kContentStateLoaded; }));
    waitForAnimationFrames(view_->webView());
    ASSERT_TRUE(input_->focusAt(700, 450));
    ASSERT_TRUE(view_->becomeFirstResponder());
  }

  int seen(const char* what) {
    return std::stoi(evaluate(view_->webView(), std::string("seen.filter(function (s) { return s === '") + what +
                                                    "'; }).length"));
  }
  bool waitForSeen(const char* what, int count) {
    return pumpUntil([&] { return seen(what) >= count; }, std::chrono::seconds(10));
  }
  // Page zoom, the page's own scale and its device-pixel ratio: all three stay at 1 on a 1440 x 900 view.
  std::string magnification() {
    char zoom[32];
    std::snprintf(zoom, sizeof zoom, "%.2f", webkit_web_view_get_zoom_level(view_->webView()));
    return std::string(zoom) + " " + evaluate(view_->webView(), "visualViewport.scale + ' ' + devicePixelRatio");
  }

  // Mapped pop-up windows (a context menu is one).
  static int mappedPopups() {
    int count = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(w))) ++count;
    }
    g_list_free(all);
    return count;
  }

  std::unique_ptr<XTestInput> input_;
  std::shared_ptr<TavrinMFAWebPromptView> view_;
};

TEST_F(WebPromptFurniture, KeyboardAndWheelDoNotZoom) {
  ASSERT_EQ(magnification(), "1.00 1 1");
  struct Press {
    const char* name;
    KeySym key;
    std::vector<KeySym> modifiers;
  };
  const Press presses[] = {
      {"Ctrl+=", XK_equal, {XK_Control_L}},      {"Ctrl++", XK_equal, {XK_Control_L, XK_Shift_L}},
      {"Ctrl+-", XK_minus, {XK_Control_L}},      {"Ctrl+0", XK_0, {XK_Control_L}},
      {"Ctrl+KP+", XK_KP_Add, {XK_Control_L}},   {"Ctrl+KP-", XK_KP_Subtract, {XK_Control_L}},
  };
  int keys = 0;
  for (const auto& p : presses) {
    SCOPED_TRACE(p.name);
    input_->key(p.key, p.modifiers);
    // Each press reaches the page (with Ctrl held, as a key press with the modifier and the key itself).
    keys += static_cast<int>(p.modifiers.size()) + 1;
    ASSERT_TRUE(waitForSeen("key", keys));
    waitForAnimationFrames(view_->webView());
    EXPECT_EQ(magnification(), "1.00 1 1");
  }
  for (unsigned wheel : {4u, 5u, 4u}) {
    input_->button(wheel, {XK_Control_L});
  }
  ASSERT_TRUE(waitForSeen("wheel", 3));
  waitForAnimationFrames(view_->webView());
  EXPECT_EQ(magnification(), "1.00 1 1");
  EXPECT_DOUBLE_EQ(view_->appliedContentScale(), 1.0);
}

TEST_F(WebPromptFurniture, PinchDoesNotMagnify) {
  // Xvfb has no touchpad, so the gesture enters where GDK would hand a real one to the toolkit.
  auto pinch = [&](GdkTouchpadGesturePhase phase, double scale) {
    GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
    event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view_->widget())));
    event->touchpad_pinch.phase = phase;
    event->touchpad_pinch.n_fingers = 2;
    event->touchpad_pinch.x = 700;
    event->touchpad_pinch.y = 450;
    event->touchpad_pinch.scale = scale;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
    pumpFor(milliseconds(20));
  };
  pinch(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0);
  for (double scale : {1.2, 1.6, 2.0}) pinch(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, scale);
  pinch(GDK_TOUCHPAD_GESTURE_PHASE_END, 2.0);
  waitForAnimationFrames(view_->webView());
  EXPECT_EQ(magnification(), "1.00 1 1");
}

TEST_F(WebPromptFurniture, ZoomLevelStaysTheContentScale) {
  // Whatever sets the page zoom (an engine shortcut in another version), the view puts its own scale back.
  webkit_web_view_set_zoom_level(view_->webView(), 1.5);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_->webView()), 1.0);
  view_->setFrame({0, 0, 2880, 1800});
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view_->webView()), 1.6);
}

TEST_F(WebPromptFurniture, NoContextMenuFromMouseOrKeyboard) {
  struct Case {
    const char* name;
    std::function<void()> open;
  };
  const Case cases[] = {
      {"right click", [&] { input_->button(3); }},
      {"menu key", [&] { input_->key(XK_Menu); }},
      {"Shift+F10", [&] { input_->key(XK_F10, {XK_Shift_L}); }},
  };
  int menus = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.open();
    // The page's own handler still sees the request; the engine's menu never shows.
    ASSERT_TRUE(waitForSeen("menu", ++menus));
    ASSERT_TRUE(pumpUntil([&] {
      return logLines("event=context_menu_suppressed attemptId=TEST-ATTEMPT").size() == static_cast<size_t>(menus);
    }));
    pumpFor(milliseconds(100));
    EXPECT_EQ(mappedPopups(), 0);
  }
  // After teardown too.
  view_->teardown();
  input_->button(3);
  ASSERT_TRUE(waitForSeen("menu", ++menus));
  pumpFor(milliseconds(100));
  EXPECT_EQ(mappedPopups(), 0);
}

TEST_F(WebPromptFurniture, DownloadsAreRefused) {
  std::vector<WebKitDownload*> downloads;
  WebKitWebContext* context = webkit_web_view_get_context(view_->webView());
  const gulong started = g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
                                            static_cast<std::vector<WebKitDownload*>*>(data)->push_back(
                                                WEBKIT_DOWNLOAD(g_object_ref(d)));
                                          }), &downloads);
  // A link to an attachment (refused as a response: no download is even started), a link with the download
  // attribute and a download asked for through the engine (both cancelled as they start).
  evaluate(view_->webView(), "document.getElementById('file').click(); 1");
  ASSERT_TRUE(pumpUntil([&] { return logLines("event=download_refused attemptId=TEST-ATTEMPT").size() == 1; }));
  evaluate(view_->webView(), "document.getElementById('save').click(); 1");
  ASSERT_TRUE(pumpUntil([&] { return logLines("event=download_refused attemptId=TEST-ATTEMPT").size() == 2; }));
  webkit_web_view_download_uri(view_->webView(), pages_->url(pp::kAttachment).c_str());
  ASSERT_TRUE(pumpUntil([&] { return logLines("event=download_refused").size() == 3; }));
  g_signal_handler_disconnect(context, started);
  // The attachment link's request reaches the server; a download cancelled as it starts may or may not have
  // sent its own by then.
  EXPECT_GE(pages_->requestCount(pp::kAttachment), 1);
  ASSERT_EQ(downloads.size(), 2u);
  for (WebKitDownload* d : downloads) {
    EXPECT_EQ(webkit_download_get_destination(d), nullptr);
    g_object_unref(d);
  }
  // The page stays where it was.
  EXPECT_NE(std::string(webkit_web_view_get_uri(view_->webView())).find("/input"), std::string::npos);
  EXPECT_EQ(view_->contentState(), tp::kContentStateLoaded);
}

}  // namespace
}  // namespace tavrin::test

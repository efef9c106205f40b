// The injected scripts in the real engine: the bridge object, the card choice and its reports.
#include "PromptTestHarness.h"

#include "PromptBridge.h"

namespace tavrin::test {
namespace {

using Rect = tavrin::prompt::Rect;
using std::chrono::milliseconds;

class PromptScriptsInPage : public PromptEngineFixture {
 protected:
  // Loads a fixture page and waits for it to finish.
  std::shared_ptr<TavrinMFAWebPromptView> load(const std::string& path, const std::string& body) {
    pages_->setPage(path, "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0}"
                          ".card{position:absolute;background:#fff}</style></head><body>" + body + "</body></html>");
    auto view = show(pages_->url(path));
    EXPECT_TRUE(pumpUntil([&] { return view->contentState() == tavrin::prompt::kContentStateLoaded; }));
    return view;
  }
};

TEST_F(PromptScriptsInPage, ObserverWithoutNativeHandlerReportsMissingBridge) {
  // A plain view with no handler registered: the bridge finds nothing to talk to.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  bool finished = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }), &finished);
  webkit_web_view_load_html(view, "<!doctype html><body><div data-tavrin-mfa-prompt></div></body>", nullptr);
  ASSERT_TRUE(pumpUntil([&] { return finished; }));
  EXPECT_EQ(evaluate(view, std::string(tavrin::prompt::scripts::bridge())), "undefined");
  EXPECT_EQ(evaluate(view, "typeof window.tavrinMFANative"), "undefined");
  EXPECT_EQ(evaluate(view, std::string(tavrin::prompt::scripts::boundsObserver())), "missing-bridge");
  EXPECT_EQ(evaluate(view, "typeof window.__tavrinMFAPromptBoundsObserver"), "undefined");
  g_signal_handlers_disconnect_by_data(view, &finished);
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(context);
}

TEST_F(PromptScriptsInPage, BridgeIsFrozenPermanentAndClosesThroughTheHandler) {
  auto view = load("/bridge", "<p>x</p>");
  EXPECT_EQ(evaluate(view->webView(),
                     "(function () { try { window.tavrinMFANative = 1; } catch (e) {}"
                     " try { delete window.tavrinMFANative; } catch (e) {}"
                     " var d = Object.getOwnPropertyDescriptor(window, 'tavrinMFANative');"
                     " return [typeof window.tavrinMFANative.reportPromptBounds, Object.isFrozen(window.tavrinMFANative),"
                     " d.writable, d.configurable, Object.keys(window.tavrinMFANative).join()].join(); })()"),
            "function,true,false,false,reportPromptBounds");
  EXPECT_EQ(evaluate(view->webView(), "typeof window.__tavrinMFAPromptBoundsObserver.report"), "function");
  // The see-through rule is in place, once, however often it ran.
  EXPECT_EQ(evaluate(view->webView(),
                     "document.querySelectorAll('#tavrinmfa-transparent-background-style').length + ',' +"
                     " getComputedStyle(document.body).backgroundColor"),
            "1,rgba(0, 0, 0, 0)");
  int closes = 0;
  view->setRequestCloseHandler([&] { ++closes; });
  evaluate(view->webView(), "window.close(); 1");
  ASSERT_TRUE(pumpUntil([&] { return closes == 1; }));
}

TEST_F(PromptScriptsInPage, PreferredCardBeatsABiggerPaintedOne) {
  // Same distance from the centre; the unmarked card is 10 % larger, so only the 1.5 factor makes the
  // .container card win.
  auto view = load("/two-cards",
                   "<div class=\"card\" style=\"left:805px;top:350px;width:330px;height:200px\"></div>"
                   "<div class=\"card container\" style=\"left:320px;top:350px;width:300px;height:200px\"></div>");
  ASSERT_TRUE(pumpUntil([&] { return !view->visibleContentRect().isEmpty(); }));
  EXPECT_EQ(view->visibleContentRect(), (Rect{320, 900 - 550, 300, 200}));
}

TEST_F(PromptScriptsInPage, PaintedCardWinsWithoutAMarker) {
  auto view = load("/painted", "<div class=\"card\" style=\"left:100px;top:100px;width:300px;height:200px\"></div>"
                               "<div style=\"position:absolute;left:700px;top:400px;width:300px;height:200px\"></div>");
  ASSERT_TRUE(pumpUntil([&] { return !view->visibleContentRect().isEmpty(); }));
  EXPECT_EQ(view->visibleContentRect(), (Rect{100, 600, 300, 200}));
}

TEST_F(PromptScriptsInPage, CardsBelowTheMinimumSizeAreNeverReported) {
  int layouts = 0;
  auto view = load("/small", "<div class=\"card\" data-tavrin-mfa-prompt style=\"left:600px;top:350px;width:239px;"
                             "height:300px\"></div><div class=\"card container\" style=\"left:100px;top:100px;"
                             "width:400px;height:179px\"></div>");
  view->setContentLayoutChangeHandler([&](const Rect&) { ++layouts; });
  evaluate(view->webView(), "window.__tavrinMFAPromptBoundsObserver.report(); 1");
  waitForAnimationFrames(view->webView());
  EXPECT_TRUE(view->visibleContentRect().isEmpty());
  EXPECT_EQ(layouts, 0);
}

TEST_F(PromptScriptsInPage, InsertedAndResizedCardsAreReportedOnce) {
  std::vector<Rect> layouts;
  auto view = load("/later", "<p>loading</p>");
  view->setContentLayoutChangeHandler([&](const Rect& r) { layouts.push_back(r); });
  evaluate(view->webView(),
           "var c = document.createElement('div'); c.id = 'late'; c.className = 'card tavrin-prompt';"
           " c.style.cssText = 'left:520px;top:300px;width:400px;height:300px'; document.body.appendChild(c); 1");
  ASSERT_TRUE(pumpUntil([&] { return layouts.size() == 1; }));
  EXPECT_EQ(layouts.back(), (Rect{520, 300, 400, 300}));

  // The same rectangle again changes nothing; a resize of the observed card is reported.
  evaluate(view->webView(), "window.__tavrinMFAPromptBoundsObserver.report(); 1");
  waitForAnimationFrames(view->webView());
  EXPECT_EQ(layouts.size(), 1u);
  evaluate(view->webView(), "document.getElementById('late').style.height = '200px'; 1");
  ASSERT_TRUE(pumpUntil([&] { return layouts.size() == 2; }));
  EXPECT_EQ(layouts.back(), (Rect{520, 400, 400, 200}));
}

}  // namespace
}  // namespace tavrin::test

// The injected scripts in the real engine: the bridge object, the card choice and its reports.
#include "PromptTestHarness.h"

#include "TavrinMFA/Prompt/PromptBridge.h"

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


// A sub-frame sees the handler too. What it posts, directly or with a guessed or replayed stamp, and what
// it learns by hooking the functions the bridge calls, must not count: only the top frame decides.
constexpr const char* kFrameAttack = R"js(
(function () {
  var h = window.webkit.messageHandlers.tavrinMFANative;
  var stolen = [];
  try {
    // A same-origin frame can reach the top window's globals and prototypes: hook whatever the bridge
    // might call, and try to read a stamp from the bridge's own functions.
    var top = window.parent;
    var proto = Object.getPrototypeOf(top.webkit.messageHandlers.tavrinMFANative);
    var original = proto.postMessage;
    proto.postMessage = function (m) { stolen.push(JSON.stringify(m)); return original.call(this, m); };
    top.webkit.messageHandlers.tavrinMFANative.postMessage = proto.postMessage;
    Object.defineProperty(top.Object.prototype, "token", { set: function (v) { stolen.push(String(v)); }, configurable: true });
    top.Function.prototype.call = function () { stolen.push("call"); };
    top.requestAnimationFrame = function (f) { stolen.push(String(f)); };
    stolen.push(String(top.close), String(top.tavrinMFANative.reportPromptBounds));
  } catch (e) {
    stolen.push("denied:" + e.name);
  }
  h.postMessage({ type: "bounds", values: [1, 2, 333, 222, 1440, 900] });
  h.postMessage({ type: "close" });
  h.postMessage({ type: "close", token: "00000000000000000000000000000000" });
  // From another origin, close reaches the engine's own window.close, not the bridge's. (A same-origin
  // frame calling the top page's functions is the top page acting: the same origin may run anything there.)
  if (stolen[0] === "denied:SecurityError") {
    try { window.parent.close(); } catch (e) {}
  }
  window.parent.postMessage({ done: true, stolen: stolen }, "*");
})();
)js";

class PromptFrames : public PromptScriptsInPage {
 protected:
  // A top page with a card and an iframe from `frameOrigin` that runs the attack; returns when the frame
  // told the top page that it has posted everything.
  std::shared_ptr<TavrinMFAWebPromptView> loadWithFrame(PromptPageServer& frameServer) {
    frameServer.setPage("/frame", std::string("<!doctype html><body><script>") + kFrameAttack + "</script></body>");
    auto view = load("/top", "<div class=\"card\" data-tavrin-mfa-prompt style=\"left:520px;top:300px;width:400px;"
                             "height:300px\"></div><iframe src=\"" + frameServer.url("/frame") + "\"></iframe>"
                             "<script>addEventListener('message', function (e) { if (e.data && e.data.done) {"
                             " window.frameStolen = e.data.stolen; } });</script>");
    view->setRequestCloseHandler([this] { ++closes_; });
    view->setContentLayoutChangeHandler([this](const Rect& r) { layouts_.push_back(r); });
    EXPECT_TRUE(pumpUntil([&] { return evaluate(view->webView(), "typeof window.frameStolen") == "object"; }));
    return view;
  }

  // The top frame reports a rectangle of its own; once it is in, everything the frame posted before it has
  // been handled too (one page, one message channel).
  void topFrameReports(const std::shared_ptr<TavrinMFAWebPromptView>& view) {
    evaluate(view->webView(), "tavrinMFANative.reportPromptBounds(40, 50, 600, 400, 1440, 900); 1");
    ASSERT_TRUE(pumpUntil([&] { return view->visibleContentRect() == Rect{40, 450, 600, 400}; }));
  }

  int closes_ = 0;
  std::vector<Rect> layouts_;
};

TEST_F(PromptFrames, OtherOriginFrameIsNotHeard) {
  PromptPageServer other("localhost");
  auto view = loadWithFrame(other);
  // The other origin cannot even reach the top window's globals.
  EXPECT_EQ(evaluate(view->webView(), "frameStolen.join('|')"), "denied:SecurityError");
  topFrameReports(view);
  for (const Rect& r : layouts_) EXPECT_NE(r.width, 333) << "a frame's rectangle was taken";
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(logLines("event=request_close").empty());
  // The top frame still closes.
  evaluate(view->webView(), "window.close(); 1");
  ASSERT_TRUE(pumpUntil([&] { return closes_ == 1; }));
}

TEST_F(PromptFrames, SameOriginFrameIsNotHeardAndLearnsNoStamp) {
  auto view = loadWithFrame(*pages_);
  topFrameReports(view);
  evaluate(view->webView(), "window.close(); 1");
  ASSERT_TRUE(pumpUntil([&] { return closes_ == 1; }));
  for (const Rect& r : layouts_) EXPECT_NE(r.width, 333) << "a frame's rectangle was taken";
  // The hooks saw nothing the bridge posted after they were set, and the bridge's functions do not show
  // the token in their text.
  const std::string stolen = evaluate(view->webView(), "frameStolen.join('|')");
  EXPECT_EQ(stolen.find(view->bridgeToken()), std::string::npos) << stolen;
  EXPECT_EQ(stolen.find("\"type\""), std::string::npos) << stolen;
  EXPECT_EQ(stolen.find("call"), std::string::npos) << stolen;
  EXPECT_NE(stolen.find("post(\"close\")"), std::string::npos) << stolen;  // it did read the functions
  const auto lines = logLines("event=request_close");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reason=window_close"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test

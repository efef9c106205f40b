// The prompt view with the real engine and the stand-in pages: content states, failures, the callback
// navigation, the page's own requests, prewarming and the content process.
#include "PromptTestHarness.h"

#include "tavrin/platform/Dispatch.h"

namespace tavrin::test {
namespace {

namespace pp = prompt_pages;
namespace tp = tavrin::prompt;
using Rect = tp::Rect;
using std::chrono::milliseconds;

// A message body as the view's own bridge posts it: `fields` plus the view's token.
std::string stamped(const TavrinMFAWebPromptView& view, const std::string& fields) {
  // `fields` is the inside of a JSON object without its braces, so `"type":"close"` becomes
  // `{"type":"close","token":"..."}`. Nothing is escaped here, so callers must pass text that is
  // already valid JSON.
  return "{" + fields + ",\"token\":\"" + view.bridgeToken() + "\"}";
}

// Adds a record of reported content states to the engine fixture. The log file and `states_` both
// last for a whole test, so tests that loop over cases clear `states_` and compare log line counts
// with those taken before the case.
class WebPromptView : public PromptEngineFixture {
 protected:
  // Records every content state the view reports.
  void recordStates(const std::shared_ptr<TavrinMFAWebPromptView>& view) {
    // The callback writes into the fixture rather than into a local of the test, so it stays valid
    // until TearDown() has torn the view down. Changes made before this call are not recorded.
    view->setContentStateChangeHandler([this](long s) { states_.push_back(s); });
  }
  std::vector<long> states_;
};

// Follows one good load from start to finish: the rectangle the page reports, the single state
// change, and the log lines with their levels and redaction.
TEST_F(WebPromptView, CardPageReportsItsRectangleAndLoads) {
  std::vector<Rect> layouts;
  auto view = show(pages_->url(pp::kCard));
  recordStates(view);
  view->setContentLayoutChangeHandler([&](const Rect& r) { layouts.push_back(r); });
  // The rectangle report and the end of the load arrive separately, and neither implies the other,
  // so the wait needs both.
  ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded && !layouts.empty(); }));
  // The full-screen painted backdrop scores nothing; the marked card is reported, y measured upwards.
  EXPECT_EQ(view->visibleContentRect(),
            (Rect{CardGeometry::kLeft, 900.0 - CardGeometry::kTop - CardGeometry::kHeight, CardGeometry::kWidth,
                  CardGeometry::kHeight}));
  // One layout change for one card: repeated reports of the same rectangle must not reach the
  // handler again.
  EXPECT_EQ(layouts.size(), 1u);
  // The recorder was attached after show() had begun the load, so the list holds just the change
  // to Loaded and no Loading entry before it.
  EXPECT_EQ(states_, (std::vector<long>{tp::kContentStateLoaded}));
  EXPECT_TRUE(view->hasLoadedContent());
  EXPECT_TRUE(view->isContentAvailable());
  EXPECT_DOUBLE_EQ(view->appliedContentScale(), 1.0);
  // The first frame is logged on its own schedule and may come after the Loaded state, so it is
  // waited for instead of read at once.
  ASSERT_TRUE(waitForLog("event=first_frame attemptId=TEST-ATTEMPT"));
  const auto finish = logLines("event=load_finish");
  // SetUp() gives each test a fresh log, so absolute counts such as this one are meaningful.
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_NE(finish[0].find("level=2"), std::string::npos);
  EXPECT_NE(finish[0].find("httpError=0 firstLoad=1"), std::string::npos);
  // The address is sensitive: outside trace-with-switch it is replaced by its label.
  const auto start = logLines("event=load_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("url=<redacted webURI>"), std::string::npos) << start[0];
}

// Loaded does not depend on a reported card: a page that sends no bounds still gets there, with an
// empty rectangle.
TEST_F(WebPromptView, PageThatOnlyFinishesLoadingHasNoRectangle) {
  auto view = show(pages_->url(pp::kLoadOnly));
  recordStates(view);
  ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded; }));
  // Two animation frames give a late bounds report time to arrive, so the empty rectangle below is
  // not merely an early reading.
  waitForAnimationFrames(view->webView());
  EXPECT_TRUE(view->visibleContentRect().isEmpty());
  EXPECT_EQ(states_, (std::vector<long>{tp::kContentStateLoaded}));
}

// The main context is not run between show() and the checks, so the failure has to be set
// synchronously, before show() returns.
TEST_F(WebPromptView, InvalidAddressesFailAtOnce) {
  for (const std::string url : {"", "http://exa mple.com/", "http://[::1"}) {
    auto view = show(url);
    EXPECT_EQ(view->contentState(), tp::kContentStateFailed) << url;
    EXPECT_FALSE(view->isContentAvailable()) << url;
  }
  EXPECT_EQ(logLines("event=load_fail attemptId=TEST-ATTEMPT phase=invalid_url").size(), 3u);
}

// The engine ends a failed load with a "finished" event as well. The view must report Failed once
// and log no load_finish for it, yet still accept a later load.
TEST_F(WebPromptView, RefusedConnectionFailsAndNeverCountsAsFinished) {
  // A port nobody listens on: bind one, then let it go.
  int closedPort = 0;
  {
    PromptPageServer closed;
    closedPort = closed.port();
  }
  struct Case {
    std::string url;
    const char* error;  // domain and code in the load_fail line
  };
  // Port 1 is one the engine itself refuses to use; it never even reaches the network.
  const Case cases[] = {
      {"http://127.0.0.2:" + std::to_string(closedPort) + "/card", "domain=g-io-error-quark"},
      {"http://127.0.0.2:1/card", "domain=WebKitErrorDomain code=103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    states_.clear();
    // The second case starts with the first one's lines already in the log, so the checks are
    // relative: one failure before it, two after.
    const size_t failsBefore = logLines("event=load_fail").size();
    const size_t finishesBefore = logLines("event=load_finish").size();
    auto view = show(c.url);
    recordStates(view);
    ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateFailed; }));
    pumpFor(milliseconds(200));  // the engine's trailing "finished" must change nothing
    EXPECT_EQ(states_, (std::vector<long>{tp::kContentStateFailed}));
    EXPECT_FALSE(view->hasLoadedContent());
    EXPECT_EQ(logLines("event=load_finish").size(), finishesBefore);
    const auto fail = logLines("event=load_fail attemptId=TEST-ATTEMPT phase=provisional");
    // The filter here is narrower than the one behind failsBefore, so this also requires the
    // earlier failures to have been provisional ones.
    ASSERT_EQ(fail.size(), failsBefore + 1);
    EXPECT_NE(fail.back().find(c.error), std::string::npos) << fail.back();
    EXPECT_NE(fail.back().find("benign=0 callback=0 hasContent=0"), std::string::npos) << fail.back();
    EXPECT_NE(fail.back().find("level=1"), std::string::npos);

    // Failed is not final: a later successful load is Loaded.
    view->loadPromptURL(pages_->url(pp::kLoadOnly));
    ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded; }));
    EXPECT_EQ(states_,
              (std::vector<long>{tp::kContentStateFailed, tp::kContentStateLoading, tp::kContentStateLoaded}));
    // Tears this case's view down before the next one starts, so that it can add nothing to
    // `states_` or the log during the next case.
    view->teardown();
  }
}

// An HTTP error that comes with a page is not a load failure: the state is Loaded, and the error
// shows in mainFrameHTTPError(), in the log and in the gray background style.
TEST_F(WebPromptView, NotFoundPageLoadsOnGrayBackground) {
  auto view = show(pages_->url(pp::kNotFound));
  ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded; }));
  EXPECT_TRUE(view->mainFrameHTTPError());
  // The background script finishes asynchronously, so the computed style is read only once its end
  // line is in the log. The wait also guarantees that element [0] exists in the last check.
  ASSERT_TRUE(waitForLog("event=background_script_end attemptId=TEST-ATTEMPT style=gray"));
  EXPECT_EQ(evaluate(view->webView(),
                     "[getComputedStyle(document.body).backgroundColor,"
                     " !!document.getElementById('tavrinmfa-gray-background-style'),"
                     " !!document.getElementById('tavrinmfa-transparent-background-style')].join()"),
            "rgb(208, 208, 208),true,false");
  const auto error = logLines("event=main_frame_http_error attemptId=TEST-ATTEMPT status=404");
  ASSERT_EQ(error.size(), 1u);
  const auto finish = logLines("event=load_finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_NE(finish[0].find("httpError=1 firstLoad=1"), std::string::npos);
  EXPECT_NE(logLines("event=background_script_end")[0].find("errorCode=0"), std::string::npos);
}

// The load timeout turns Loading into Failed only if the page has not reported a card by then. A
// slow page whose card is already visible stays in Loading and logs no timeout.
TEST_F(WebPromptView, LoadTimeoutFailsOnlyWithoutAReportedCard) {
  struct Case {
    const char* path;
    bool fails;
  };
  for (const Case c : {Case{pp::kNeverFinishes, true}, Case{pp::kCardSlow, false}}) {
    SCOPED_TRACE(c.path);
    states_.clear();
    // Installed before show(), because the load schedules its timeout at once and that has to land
    // on the manual clock. Page traffic still runs in real time through pumpUntil().
    auto backend = tavrin::dispatch::ManualBackend::install();
    auto view = show(pages_->url(c.path), 5.0);
    recordStates(view);
    // Wait until the page is as far as it will get: its request served, and for the card page its report.
    if (c.fails) {
      ASSERT_TRUE(pumpUntil([&] { return pages_->requestCount(c.path) == 1; }));
      pumpFor(milliseconds(200));
    } else {
      ASSERT_TRUE(pumpUntil([&] { return !view->visibleContentRect().isEmpty(); }));
    }
    // Holds for both cases: a reported rectangle alone does not make the state Loaded.
    EXPECT_EQ(view->contentState(), tp::kContentStateLoading);
    const size_t timeoutsBefore = logLines("phase=timeout timeoutMs=5000").size();
    // Pins the exact boundary of the 5.0 second timeout: nothing at 4999 ms, and the decision at
    // 5000 ms.
    backend->advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(view->contentState(), tp::kContentStateLoading);
    backend->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(view->contentState(), c.fails ? tp::kContentStateFailed : tp::kContentStateLoading);
    EXPECT_EQ(logLines("phase=timeout timeoutMs=5000").size(), timeoutsBefore + (c.fails ? 1 : 0));
    // The view is torn down while the manual backend is still installed, so its pending work is
    // dropped before the real backend returns.
    view->teardown();
    tavrin::dispatch::ManualBackend::uninstall();
  }
}

// Each load schedules its own timeout, and starting a new load makes the older one void even
// though it still comes due.
TEST_F(WebPromptView, NewLoadInvalidatesThePendingTimeout) {
  auto backend = tavrin::dispatch::ManualBackend::install();
  auto view = show(pages_->url(pp::kNeverFinishes), 2.0);
  view->loadPromptURL(pages_->url(pp::kNeverFinishes));  // schedules a timeout of its own
  // Both 2-second timeouts are due after 3 seconds, so a stale one that still counted would show
  // as a second log line.
  backend->advance(std::chrono::seconds(3));
  // Only the second load's timeout counts; it fires once.
  EXPECT_EQ(logLines("phase=timeout").size(), 1u);
  view->teardown();
  // Advancing again after teardown shows that no timeout is left that could still log.
  backend->advance(std::chrono::seconds(3));
  EXPECT_EQ(logLines("phase=timeout").size(), 1u);
  tavrin::dispatch::ManualBackend::uninstall();
}

// Once the main frame heads for the loopback callback, the prompt has done its work. A cancelled
// callback request must therefore leave the state at Loaded and be logged as benign.
TEST_F(WebPromptView, CallbackNavigationIsAllowedAndItsCancellationIsBenign) {
  LoopbackCallbackStandIn callback(/*holdRequests=*/true);
  auto view = show(pages_->url(std::string(pp::kToCallback) + "?port=" + std::to_string(callback.port())));
  recordStates(view);
  // The engine tells the view about the main frame's request a moment after the listener has it.
  ASSERT_TRUE(pumpUntil([&] { return callback.requestCount() == 1 && view->callbackNavigationStarted(); }));
  EXPECT_TRUE(view->callbackNavigationStarted());
  EXPECT_EQ(callback.lastTarget(), "/callback?token=stand-in-token");
  const auto nav = logLines("event=callback_navigation attemptId=TEST-ATTEMPT");
  ASSERT_EQ(nav.size(), 1u);
  EXPECT_NE(nav[0].find("port=" + std::to_string(callback.port()) + " pathPresent=1"), std::string::npos) << nav[0];

  // The listener holds the request unanswered, so the navigation is still pending here and
  // stopping it produces a real cancellation.
  webkit_web_view_stop_loading(view->webView());
  ASSERT_TRUE(waitForLog("event=load_fail attemptId=TEST-ATTEMPT"));
  const auto fail = logLines("event=load_fail");
  ASSERT_EQ(fail.size(), 1u);
  // Level 3, where the refused connection in the earlier test is logged at level 1: a benign end
  // is not reported as an error.
  EXPECT_NE(fail[0].find("level=3"), std::string::npos) << fail[0];
  EXPECT_NE(fail[0].find("domain=NSURLErrorDomain code=-999 benign=1 callback=1"), std::string::npos) << fail[0];
  // Loaded comes from the page that led to the callback; the cancellation adds no Failed after it.
  EXPECT_EQ(states_, (std::vector<long>{tp::kContentStateLoaded}));
}

TEST_F(WebPromptView, CallbackNavigationFailureBeforeAnyLoadIsBenign) {
  // Nothing listens at the callback address: the refused connection still ends the page's work normally.
  int port = 0;
  {
    LoopbackCallbackStandIn gone(false);
    port = gone.port();
  }
  auto view = show("http://127.0.0.1:" + std::to_string(port) + "/callback?token=t");
  ASSERT_TRUE(waitForLog("event=load_fail"));
  EXPECT_TRUE(view->callbackNavigationStarted());
  // The state stays at Loading rather than going to Failed, since a benign callback failure does
  // not change it.
  EXPECT_EQ(view->contentState(), tp::kContentStateLoading);
  EXPECT_NE(logLines("event=load_fail")[0].find("benign=1 callback=1"), std::string::npos);
}

// A server redirect of the main frame counts as the callback navigation, while the same address
// inside a frame does not, although its request still reaches the listener.
TEST_F(WebPromptView, OnlyTheMainFrameNavigatesToTheCallback) {
  struct Case {
    const char* path;
    bool callback;
  };
  for (const Case c : {Case{pp::kRedirectToCallback, true}, Case{pp::kFramedCallback, false}}) {
    SCOPED_TRACE(c.path);
    LoopbackCallbackStandIn listener(/*holdRequests=*/false);
    const size_t linesBefore = logLines("event=callback_navigation").size();
    auto view = show(pages_->url(std::string(c.path) + "?port=" + std::to_string(listener.port())));
    // Waiting for the listener's request as well as the load ensures that the framed case really
    // tried the callback before its absence from the log is checked.
    ASSERT_TRUE(pumpUntil([&] { return listener.requestCount() == 1 && view->hasLoadedContent(); }));
    EXPECT_EQ(view->callbackNavigationStarted(), c.callback);
    EXPECT_EQ(logLines("event=callback_navigation").size(), linesBefore + (c.callback ? 1 : 0));
    view->teardown();
  }
}

TEST_F(WebPromptView, WindowCloseRequestsCloseOnce) {
  int closes = 0;
  auto view = show(pages_->url(pp::kWindowClose));
  // Set before the main context runs again, so the page's close message cannot arrive while there
  // is no handler; the log line confirms this with hasHandler=1.
  view->setRequestCloseHandler([&] { ++closes; });
  ASSERT_TRUE(pumpUntil([&] { return closes > 0; }));
  // Leaves time for a second close notification, which would raise the count to 2.
  pumpFor(milliseconds(100));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(view->closeRequested());
  const auto lines = logLines("event=request_close");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("reason=window_close hasHandler=1"), std::string::npos);
}

// Tries a pop-up by link and by script, then checks three ways out: no new top-level window, no
// request for the pop-up's page, and no navigation of the prompt itself.
TEST_F(WebPromptView, PopUpsAreBlocked) {
  auto view = show(pages_->url(pp::kPopup));
  ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded; }));
  // The caller owns the list but not the windows in it, so g_list_free() is enough.
  GList* before = gtk_window_list_toplevels();
  const guint windowsBefore = g_list_length(before);
  g_list_free(before);
  evaluate(view->webView(), "document.getElementById('pop').click(); openPopup(); 1");
  ASSERT_TRUE(waitForLog("event=popup_blocked attemptId=TEST-ATTEMPT"));
  pumpFor(milliseconds(200));
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), windowsBefore);
  g_list_free(after);
  EXPECT_EQ(pages_->requestCount(pp::kLoadOnly), 0);
  EXPECT_NE(std::string(webkit_web_view_get_uri(view->webView())).find(pp::kPopup), std::string::npos);
}

// At most one warmed view exists. A second prewarm call is ignored while one is waiting, and the
// first prompt takes the view over under its own attempt identifier.
TEST_F(WebPromptView, PrewarmedViewIsReusedOnce) {
  TavrinMFAWebPromptView::prewarmWithAttemptIdentifier("WARM");
  TavrinMFAWebPromptView::prewarmWithAttemptIdentifier("WARM-AGAIN");
  EXPECT_TRUE(TavrinMFAWebPromptView::hasPrewarmedView());
  EXPECT_EQ(logLines("event=prewarm_start").size(), 1u);
  ASSERT_TRUE(waitForLog("event=prewarm_ready attemptId=WARM"));

  auto first = show(pages_->url(pp::kCard));
  EXPECT_FALSE(TavrinMFAWebPromptView::hasPrewarmedView());
  EXPECT_FALSE(first->prewarming());
  EXPECT_EQ(first->attemptIdentifier(), "TEST-ATTEMPT");
  ASSERT_TRUE(pumpUntil([&] { return first->contentState() == tp::kContentStateLoaded; }));
  first->teardown();
  gtk_container_remove(GTK_CONTAINER(window_), first->widget());
  auto second = show(pages_->url(pp::kLoadOnly));
  // `first` still holds its view here, so its address cannot have been reused and the comparison
  // is meaningful.
  EXPECT_NE(first.get(), second.get());
  const auto created = logLines("event=prompt_view_create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0].find("prewarmedReused=1"), std::string::npos);
  EXPECT_NE(created[1].find("prewarmedReused=0"), std::string::npos);
  // The warm-up document itself never counts as the prompt's load.
  EXPECT_TRUE(logLines("event=first_frame attemptId=WARM").empty());
}

// Discarding is idempotent: the second call finds no view and logs nothing, so each line appears
// once.
TEST_F(WebPromptView, DiscardedPrewarmedViewIsTornDown) {
  TavrinMFAWebPromptView::prewarmWithAttemptIdentifier("WARM");
  TavrinMFAWebPromptView::discardPrewarmedView();
  TavrinMFAWebPromptView::discardPrewarmedView();
  EXPECT_FALSE(TavrinMFAWebPromptView::hasPrewarmedView());
  EXPECT_EQ(logLines("event=prewarm_discarded attemptId=WARM").size(), 1u);
  EXPECT_EQ(logLines("event=teardown attemptId=WARM").size(), 1u);
}

// If the content process dies while a prompt is up, the view loads the same address again by
// itself.
TEST_F(WebPromptView, TerminatedContentProcessReloadsThePrompt) {
  auto view = show(pages_->url(pp::kCard));
  ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded; }));
  EXPECT_EQ(pages_->requestCount(pp::kCard), 1);
  webkit_web_view_terminate_web_process(view->webView());
  ASSERT_TRUE(waitForLog("event=content_process_terminated attemptId=TEST-ATTEMPT prewarming=0 callback=0"));
  ASSERT_TRUE(pumpUntil([&] { return pages_->requestCount(pp::kCard) == 2; }));
  // The server sees the second request before the page has finished loading, so the end of the
  // load needs its own wait.
  ASSERT_TRUE(pumpUntil([&] { return logLines("event=load_finish").size() == 2; }));
  EXPECT_NE(logLines("event=load_finish")[1].find("firstLoad=0"), std::string::npos);
  EXPECT_EQ(view->contentState(), tp::kContentStateLoaded);
}

// After teardown no handler runs, whatever the source: page messages, direct close requests or
// engine events. A second teardown() does nothing.
TEST_F(WebPromptView, TornDownViewIsSilent) {
  int calls = 0;
  auto view = show(pages_->url(pp::kCard));
  view->setContentStateChangeHandler([&](long) { ++calls; });
  view->setContentLayoutChangeHandler([&](const Rect&) { ++calls; });
  view->setRequestCloseHandler([&] { ++calls; });
  view->teardown();
  view->teardown();
  // Stamped with the view's own token and carrying valid bounds, so teardown is the only reason
  // left for this message to be ignored.
  view->handleScriptMessage(stamped(*view, R"("type":"bounds","values":[1,2,300,300,1440,900])"));
  view->handleScriptMessage(stamped(*view, R"("type":"close")"));
  view->requestCloseWithReason("web_view_did_close");
  // A terminated process after teardown is not reloaded.
  webkit_web_view_terminate_web_process(view->webView());
  pumpFor(milliseconds(300));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(view->visibleContentRect().isEmpty());
  // The load may have been stopped before its request went out, so zero is accepted; two would
  // mean that the view reloaded after teardown.
  EXPECT_LE(pages_->requestCount(pp::kCard), 1);
  EXPECT_EQ(logLines("event=teardown attemptId=TEST-ATTEMPT").size(), 1u);
  EXPECT_TRUE(logLines("event=request_close").empty());
}

TEST_F(WebPromptView, ResizeAppliesTheContentScale) {
  auto view = TavrinMFAWebPromptView::initWithFrame({0, 0, 1440, 900}, "");
  // The view is never placed in the window, but it must be in `views_` for TearDown() to tear it
  // down.
  views_.push_back(view);
  EXPECT_EQ(view->attemptIdentifier(), "");
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view->webView()), 1.0);
  view->setFrame({0, 0, 1445, 903});
  // 1445/1440 and 903/900 are both about 1.003, which gives 1.00 at two decimals, so a few extra
  // pixels do not change the zoom.
  EXPECT_DOUBLE_EQ(view->appliedContentScale(), 1.0);
  view->setFrame({0, 0, 1470, 920});
  // The ratios are 1470/1440 = 1.0208 and 920/900 = 1.0222, giving 1.02.
  EXPECT_DOUBLE_EQ(view->appliedContentScale(), 1.02);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view->webView()), 1.02);
  view->setFrame({0, 0, 2880, 1800});
  // The frame is exactly twice 1440 x 900, but the scale stops at 1.6.
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view->webView()), 1.6);
}

TEST_F(WebPromptView, ReportedBoundsAreScaledIntoTheView) {
  // Messages as the bridge posts them, into a view twice the viewport's size.
  auto view = TavrinMFAWebPromptView::initWithFrame({0, 0, 2880, 1800}, "A");
  views_.push_back(view);
  int layouts = 0;
  view->setContentLayoutChangeHandler([&](const Rect&) { ++layouts; });
  view->handleScriptMessage(stamped(*view, R"("type":"bounds","values":[100,50,400,300,1440,900])"));
  view->handleScriptMessage(stamped(*view, R"("type":"bounds","values":[100,50,400,300,1440,900])"));
  view->handleScriptMessage(stamped(*view, R"("type":"bounds","values":[100,null,400,300,1440,900])"));
  view->handleScriptMessage(stamped(*view, R"("type":"bounds","values":[100,50,0,300,1440,900])"));
  // Only the first message counts: the second repeats the same rectangle, the third has a null
  // coordinate and the fourth has no width. The invalid ones also leave the stored rectangle as it
  // was.
  EXPECT_EQ(layouts, 1);
  // The view is twice the reported 1440 x 900 viewport, so x = 100 * 2 = 200 and the size is 800 x
  // 600. Measured upwards, y = 1800 - (50 + 300) * 2 = 1100.
  EXPECT_EQ(view->visibleContentRect(), (Rect{200, 1100, 800, 600}));
}

// A message is acted on only if it carries the exact token of the view that receives it. Missing,
// empty, wrongly typed, shortened and foreign tokens are all dropped, for bounds and close alike.
TEST_F(WebPromptView, MessagesWithoutThisViewsTokenAreDropped) {
  auto view = TavrinMFAWebPromptView::initWithFrame({0, 0, 1440, 900}, "A");
  auto other = TavrinMFAWebPromptView::initWithFrame({0, 0, 1440, 900}, "B");
  views_.push_back(view);
  views_.push_back(other);
  ASSERT_EQ(view->bridgeToken().size(), 32u);
  EXPECT_NE(view->bridgeToken(), other->bridgeToken());
  int calls = 0;
  view->setContentLayoutChangeHandler([&](const Rect&) { ++calls; });
  view->setRequestCloseHandler([&] { ++calls; });
  const std::string bounds = R"("type":"bounds","values":[100,50,400,300,1440,900])";
  for (const std::string& body : {
           "{" + bounds + "}",                                       // a sub-frame posting directly
           "{" + bounds + R"(,"token":""})",                          //
           "{" + bounds + R"(,"token":null})",                        //
           "{" + bounds + R"(,"token":["" ]})",                       //
           "{" + bounds + ",\"token\":\"" + view->bridgeToken().substr(1) + "\"}",  // a guess one digit short
           stamped(*other, bounds),                                   // another view's token
           stamped(*other, R"("type":"close")"),                      //
           std::string(R"({"type":"close"})"),                        //
       }) {
    view->handleScriptMessage(body);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(view->visibleContentRect().isEmpty());
  EXPECT_FALSE(view->closeRequested());
  // The same close message with the right token gets through, which shows that the handlers work
  // and that the token alone stopped the others.
  view->handleScriptMessage(stamped(*view, R"("type":"close")"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavrin::test

#include <array>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "OverlayTestSupport.h"
#include "TavrinMFA/Plugin/TavrinOverlayPresenter.h"
#include "TavrinMFA/Plugin/TavrinOverlayWindowController.h"
#include "TavrinMFA/Plugin/TavrinSecurityAgentOverlayPanel.h"
#include "TavrinMFA/Prompt/TavrinMFAWebPromptView.h"
#include "tests/standins/prompt/PromptPages.h"
#include "tests/support/LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using tavrin::overlay::Rect;
namespace pages = tavrin::test::prompt_pages;

// The card page's 400 x 300 card at (520, 300) from the top-left of a 1440 x 900 page, in y-up root points.
const Rect kCardInRoot{520, 900 - 300 - 300, 400, 300};

struct Calls {
  int confirm = 0, cancel = 0, abort = 0, presentationFailure = 0, loadFailure = 0, reveal = 0;
};

class OverlayWindow : public tavrin::test::OverlayDisplayTest {
 protected:
  std::shared_ptr<TavrinOverlayWindowController> makeOverlay(const std::string& url, double timeout = 20,
                                                             bool withHandlers = true) {
    auto overlay = TavrinOverlayWindowController::create(url, "ATTEMPT-OVERLAY", timeout);
    if (withHandlers) {
      overlay->setConfirmHandler([this] { ++calls_.confirm; });
      overlay->setCancelHandler([this] { ++calls_.cancel; });
      overlay->setAbortHandler([this] { ++calls_.abort; });
      overlay->setPresentationFailureHandler([this] { ++calls_.presentationFailure; });
      overlay->setPromptLoadFailureHandler([this] { ++calls_.loadFailure; });
      overlay->setRevealHandler([this] { ++calls_.reveal; });
    }
    return overlay;
  }

  void expectClosed(const TavrinOverlayWindowController& overlay) {
    EXPECT_FALSE(overlay.hasActiveResources());
    EXPECT_FALSE(overlay.window());
    EXPECT_FALSE(overlay.rootView());
    EXPECT_FALSE(overlay.presenting());
    EXPECT_EQ(count(log(), "event=closed attemptId=ATTEMPT-OVERLAY"), 1u);
  }

  // The page's bounds observer schedules its last report of its own 350 ms after the document's end, for
  // the next animation frame. A page timer of the same delay set after it fires after it, and a frame
  // callback it asks for runs after the observer's: once this answers, every such report has arrived.
  bool waitForTheLastBoundsReport(const TavrinMFAWebPromptView& view) {
    auto answered = std::make_shared<bool>(false);
    constexpr const char* kAfterTheObserver =
        "return new Promise(function (done) {"
        "  setTimeout(function () { requestAnimationFrame(function () { done(true); }); }, 350);"
        "});";
    webkit_web_view_call_async_javascript_function(
        view.webView(), kAfterTheObserver, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
          **flag = true;
        },
        new std::shared_ptr<bool>(answered));
    return pumpUntil([&] { return *answered; });
  }

  tavrin::test::PromptPageServer server_;
  Calls calls_;
};

// The stand-in card page paints a backdrop of its own; this one is see-through around the card, as a
// vendor page is once the background rule applies.
constexpr const char* kSeeThroughCardPage =
    "<!doctype html><html><head><meta charset='utf-8'><style>html, body { margin: 0; height: 100%; }"
    " #card { position: absolute; left: 520px; top: 300px; width: 400px; height: 300px; background: #fff; }"
    "</style></head><body><div id='card' data-tavrin-mfa-prompt>Approve</div></body></html>";

TEST_F(OverlayWindow, CardReportRevealsAtOnceAndFadesIn) {
  server_.setPage("/see-through-card", kSeeThroughCardPage);
  auto overlay = makeOverlay(server_.url("/see-through-card"));
  overlay->showOverlay();
  ASSERT_TRUE(overlay->presenting());
  EXPECT_FALSE(overlay->revealed());
  EXPECT_EQ(overlay->rootAlpha(), 0.0);
  ASSERT_TRUE(overlay->window());
  EXPECT_TRUE(overlay->window()->ignoresMouseEvents());
  // Still loading, no card yet: the close button waits at the corner of an imagined centred card.
  EXPECT_EQ(overlay->closeButtonFrame(), (Rect{900, 530, 22, 22}));
  EXPECT_EQ(count(log(), "event=prepared contentState=0 attemptId=ATTEMPT-OVERLAY"), 1u);

  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
  EXPECT_EQ(overlay->latestPromptRect(), kCardInRoot);
  EXPECT_EQ(calls_.reveal, 1);
  EXPECT_FALSE(overlay->window()->ignoresMouseEvents());
  EXPECT_EQ(count(log(), "event=shown reason=prompt_bounds contentAvailable=1"), 1u) << log();
  EXPECT_EQ(overlay->closeButtonFrame(), (Rect{890, 570, 22, 22}));
  EXPECT_TRUE(gtk_widget_get_visible(overlay->closeButton()));

  // The 0.15 s fade runs on the virtual clock.
  EXPECT_EQ(overlay->rootAlpha(), 0.0);
  advance(80ms);
  EXPECT_GT(overlay->rootAlpha(), 0.0);
  EXPECT_LT(overlay->rootAlpha(), 1.0);
  advance(80ms);
  EXPECT_EQ(overlay->rootAlpha(), 1.0);

  // The screen around the card is dimmed (black at 0.72), the card itself opaque.
  GdkWindow* panelWindow = gtk_widget_get_window(GTK_WIDGET(overlay->window()->window()));
  auto pixel = [&](int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_get_from_window(panelWindow, x, y, 1, 1);
    EXPECT_TRUE(p && gdk_pixbuf_get_has_alpha(p));
    std::array<int, 4> rgba{};
    if (p) {
      for (int i = 0; i < 4; ++i) rgba[i] = gdk_pixbuf_get_pixels(p)[i];
      g_object_unref(p);
    }
    return rgba;
  };
  // The frame and the page's card are painted when the main loop gets to them: wait for both.
  const std::array<int, 4> dimmed{0, 0, 0, 184};
  EXPECT_TRUE(pumpUntil([&] { return pixel(10, 10) == dimmed && pixel(600, 500)[3] == 255; }));
  EXPECT_EQ(pixel(10, 10), dimmed);
  EXPECT_EQ(pixel(600, 500)[3], 255);

  // The presenter's check passes: key window with the prompt focused.
  advance(200ms);
  EXPECT_EQ(count(log(), "focusAccepted=1 attemptId=ATTEMPT-OVERLAY phase=watchdog_check"), 1u) << log();
  EXPECT_EQ(calls_.presentationFailure, 0);

  overlay->closeOverlay();
  expectClosed(*overlay);
  overlay->closeOverlay();  // repeatable
  EXPECT_EQ(calls_.cancel + calls_.abort + calls_.loadFailure, 0);
}

TEST_F(OverlayWindow, PageWithoutCardRevealsOneSecondAfterLoading) {
  auto overlay = makeOverlay(server_.url(pages::kLoadOnly));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->promptView()->contentState() == 1; })) << log();
  ASSERT_TRUE(waitForTheLastBoundsReport(*overlay->promptView()));  // and none found a card
  EXPECT_FALSE(overlay->revealed());
  // Loaded without a card: no close button.
  EXPECT_FALSE(overlay->closeButtonFrame());

  advance(999ms);
  EXPECT_FALSE(overlay->revealed());
  advance(1ms);
  EXPECT_TRUE(overlay->revealed());
  EXPECT_TRUE(overlay->loadFinishedGraceElapsed());
  EXPECT_EQ(count(log(), "event=shown reason=load_finished contentAvailable=1 contentState=1"), 1u) << log();
  EXPECT_EQ(calls_.reveal, 1);
}

TEST_F(OverlayWindow, LoadFailureBeforeRevealNeverShowsThePanel) {
  // On the pages' loopback host, bound without listening for the whole test: connections are refused.
  const tavrin::test::LoopbackPort refused(tavrin::test::LoopbackPort::Hold::refusing, 0x7f000002);
  ASSERT_NE(refused.port, 0);
  const std::string refusedAddress = "http://127.0.0.2:" + std::to_string(refused.port) + "/";
  struct Case {
    const char* name;
    std::string url;
    bool withHandlers;
  };
  const Case cases[] = {
      {"unparsable address fails while building", "", true},
      {"connection refused", refusedAddress, true},
      {"no handler closes the overlay", refusedAddress, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = {};
    const std::size_t before = count(log(), "event=prompt_load_failed revealed=0");
    auto overlay = makeOverlay(c.url, 20, c.withHandlers);
    overlay->showOverlay();
    ASSERT_TRUE(pumpUntil([&] { return overlay->didSendAction(); })) << log();
    EXPECT_FALSE(overlay->revealed());
    EXPECT_EQ(calls_.reveal, 0);
    EXPECT_EQ(count(log(), "event=prompt_load_failed revealed=0"), before + 1);
    if (c.withHandlers) {
      EXPECT_EQ(calls_.loadFailure, 1);
      EXPECT_EQ(overlay->rootAlpha(), 0.0);
      overlay->closeOverlay();
    } else {
      EXPECT_FALSE(overlay->hasActiveResources());
    }
    overlay->showOverlay();  // after an ending action: nothing
    EXPECT_FALSE(overlay->presenting());
  }
}

TEST_F(OverlayWindow, LoadTimeoutFailsOnlyWithoutAReportedCard) {
  {
    auto overlay = makeOverlay(server_.url(pages::kNeverFinishes), 5);
    overlay->showOverlay();
    pump(200ms);
    advance(4900ms);
    EXPECT_EQ(calls_.loadFailure, 0);
    advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return calls_.loadFailure == 1; })) << log();
    EXPECT_FALSE(overlay->revealed());
  }
  calls_ = {};
  {
    // The card is reported while an image keeps the page loading: revealed, and the timeout does nothing.
    auto overlay = makeOverlay(server_.url(pages::kCardSlow), 5);
    overlay->showOverlay();
    ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
    EXPECT_EQ(overlay->promptView()->contentState(), 0);
    advance(6s);
    pump(100ms);
    EXPECT_EQ(calls_.loadFailure, 0);
    EXPECT_FALSE(overlay->didSendAction());
  }
}

TEST_F(OverlayWindow, PresentationFailureEndsTheAttemptOnce) {
  auto overlay = makeOverlay(server_.url(pages::kCard));
  overlay->showOverlay();
  overlay->window()->setRefusesFirstResponderForTesting(true);
  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
  advance(300ms);
  EXPECT_EQ(calls_.presentationFailure, 1);
  EXPECT_EQ(count(log(), "retryCount=1"), 1u) << log();
  EXPECT_TRUE(overlay->didSendAction());
  overlay->closeButtonPressed();
  EXPECT_EQ(calls_.cancel, 0);
}

TEST_F(OverlayWindow, EndingActionsSendOneCallback) {
  auto overlay = makeOverlay(server_.url(pages::kCard));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();

  gtk_button_clicked(GTK_BUTTON(overlay->closeButton()));
  gtk_button_clicked(GTK_BUTTON(overlay->closeButton()));
  overlay->abortFromPrompt();
  overlay->promptLoadFailed();
  overlay->presentationFailed();
  EXPECT_EQ(calls_.cancel, 1);
  EXPECT_EQ(calls_.abort + calls_.loadFailure + calls_.presentationFailure, 0);
  const std::string text = log();
  EXPECT_EQ(count(text, "event=close_button_pressed attemptId=ATTEMPT-OVERLAY"), 2u);
  EXPECT_EQ(count(text, "event=cancel attemptId=ATTEMPT-OVERLAY"), 1u);
  EXPECT_EQ(count(text, "event=abort"), 0u);
}

TEST_F(OverlayWindow, PageClosingItselfAborts) {
  auto overlay = makeOverlay(server_.url(pages::kWindowClose));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return calls_.abort > 0; })) << log();
  pump(200ms);
  EXPECT_EQ(calls_.abort, 1);
  EXPECT_EQ(count(log(), "event=abort attemptId=ATTEMPT-OVERLAY"), 1u);
}

TEST_F(OverlayWindow, CallbackClosingTheOverlayInsideAnActionIsSafe) {
  // The coordinator closes and drops the overlay from within its callbacks.
  std::shared_ptr<TavrinOverlayWindowController> overlay = makeOverlay(server_.url(pages::kCard));
  overlay->setCancelHandler([&] {
    ++calls_.cancel;
    overlay->closeOverlay();
    overlay.reset();
  });
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
  GtkWidget* button = overlay->closeButton();
  g_object_ref(button);
  gtk_button_clicked(GTK_BUTTON(button));
  g_object_unref(button);
  EXPECT_EQ(calls_.cancel, 1);
  EXPECT_FALSE(overlay);
  // Once by the handler, once more by the release.
  EXPECT_EQ(count(log(), "event=closed attemptId=ATTEMPT-OVERLAY"), 2u);
}

TEST_F(OverlayWindow, RelayoutPutsThePanelBackOnTheScreen) {
  auto overlay = makeOverlay(server_.url(pages::kCard));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
  const std::size_t before = count(log(), "event=screen_frame_applied");

  overlay->window()->setFrame({100, 100, 800, 600}, true);
  overlay->relayoutOverlay();
  EXPECT_EQ(overlay->window()->frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(count(log(), "event=screen_frame_applied frame={{0, 0}, {1440, 900}} attemptId=ATTEMPT-OVERLAY"),
            before + 1);
  overlay->relayoutOverlay();  // nothing to apply
  EXPECT_EQ(count(log(), "event=screen_frame_applied"), before + 1);
  EXPECT_EQ(overlay->closeButtonFrame(), (Rect{890, 570, 22, 22}));
}

TEST_F(OverlayWindow, ScreenChangeAppliesEachNewFrameOnce) {
  auto overlay = makeOverlay(server_.url(pages::kCard));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
  pump(100ms);
  const std::size_t before = count(log(), "event=screen_frame_applied");
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(overlay->window()->window()));

  // The screen notifications relayout at once, then once more 0.1 s later; the relayouts that the panel's
  // own resize sets off find nothing left to apply.
  const char* notifications[] = {"size-changed", "monitors-changed"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(notifications[i]);
    overlay->window()->setFrame({100, 100, 800, 600}, true);
    g_signal_emit_by_name(screen, notifications[i]);
    EXPECT_EQ(overlay->window()->frame(), (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(count(log(), "event=screen_frame_applied frame={{0, 0}, {1440, 900}}"), before + i + 1);
    advance(100ms);
    pump(200ms);
    EXPECT_EQ(count(log(), "event=screen_frame_applied"), before + i + 1) << log();
  }
  EXPECT_EQ(overlay->closeButtonFrame(), (Rect{890, 570, 22, 22}));
}

TEST_F(OverlayWindow, ReleasingTheControllerClosesIt) {
  auto overlay = makeOverlay(server_.url(pages::kLoadOnly));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->promptView()->contentState() == 1; })) << log();
  std::weak_ptr<TavrinSecurityAgentOverlayPanel> panel = overlay->window();
  overlay.reset();
  EXPECT_TRUE(panel.expired());
  EXPECT_EQ(count(log(), "event=closed attemptId=ATTEMPT-OVERLAY"), 1u);
  advance(2s);  // the pending load grace finds nothing
  EXPECT_EQ(calls_.reveal, 0);
}

#if TAVRIN_DEV_BUILD
class OverlayWindowDev : public OverlayWindow {
 protected:
  void SetUp() override {
    OverlayWindow::SetUp();
    if (IsSkipped()) return;
    root_->writePlist("/dev-bundle/Contents/Info.plist",
                      tavrin::platform::PlistValue::Dict{{"TAVReleaseChannel", "dev"}});
    TavrinOverlayWindowController::setInfoPlistPathForTesting(root_->path("/dev-bundle/Contents/Info.plist"));
  }
  void TearDown() override {
    TavrinOverlayWindowController::setInfoPlistPathForTesting(std::nullopt);
    OverlayWindow::TearDown();
  }
};

TEST_F(OverlayWindowDev, HeaderEscapeRefusesAndConfirmAllows) {
  ASSERT_TRUE(TavrinOverlayWindowController::shouldShowDevelopmentHeader());
  auto overlay = makeOverlay(server_.url(pages::kCard));
  overlay->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return overlay->revealed(); })) << log();
  ASSERT_TRUE(overlay->developmentHeader());
  ASSERT_TRUE(overlay->developmentHeaderFrame());
  EXPECT_EQ(overlay->developmentHeaderFrame()->y, kCardInRoot.maxY() + 8) << "above the card";

  // Escape with the focus on a widget that does not take it ends the attempt as cancelled.
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(overlay->window()->window()))));
  key->key.keyval = GDK_KEY_Escape;
  gtk_window_set_focus(overlay->window()->window(), nullptr);
  gtk_widget_event(GTK_WIDGET(overlay->window()->window()), key);
  gdk_event_free(key);
  EXPECT_EQ(calls_.cancel, 1);
  overlay->confirmPressed();
  EXPECT_EQ(calls_.confirm, 0);
  overlay->closeOverlay();

  auto second = makeOverlay(server_.url(pages::kCard));
  second->showOverlay();
  ASSERT_TRUE(pumpUntil([&] { return second->revealed(); })) << log();
  second->confirmPressed();
  EXPECT_EQ(calls_.confirm, 1);
  EXPECT_EQ(count(log(), "event=confirm attemptId=ATTEMPT-OVERLAY"), 1u);
}

TEST_F(OverlayWindowDev, OtherReleaseChannelsShowNoHeader) {
  root_->writePlist("/dev-bundle/Contents/Info.plist",
                    tavrin::platform::PlistValue::Dict{{"TAVReleaseChannel", "prod"}});
  EXPECT_FALSE(TavrinOverlayWindowController::shouldShowDevelopmentHeader());
  root_->writePlist("/dev-bundle/Contents/Info.plist",
                    tavrin::platform::PlistValue::Dict{{"TAVReleaseChannel", 1}});
  EXPECT_FALSE(TavrinOverlayWindowController::shouldShowDevelopmentHeader());
}
#endif

}  // namespace

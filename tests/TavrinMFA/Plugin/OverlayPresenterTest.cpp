// gtest before Xlib: Xlib's macros (None, Bool) break gtest's templates.
#include "OverlayTestSupport.h"
#include "TavrinMFA/Plugin/TavrinOverlayPresenter.h"
#include "TavrinMFA/Plugin/TavrinSecurityAgentOverlayPanel.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using tavrin::overlay::Rect;

// A panel with a focusable entry standing in for the prompt view.
class OverlayPresenter : public tavrin::test::OverlayDisplayTest {
 protected:
  void SetUp() override {
    OverlayDisplayTest::SetUp();
    if (IsSkipped()) return;
    panel_ = TavrinSecurityAgentOverlayPanel::create(TavrinSecurityAgentOverlayPanel::mainScreenFrame().value());
    view_ = gtk_entry_new();
    panel_->setContentView(view_);
    gtk_widget_show(view_);
  }
  void TearDown() override {
    panel_.reset();
    OverlayDisplayTest::TearDown();
  }

  std::shared_ptr<TavrinSecurityAgentOverlayPanel> panel_;
  GtkWidget* view_ = nullptr;
  int failures_ = 0;
  std::function<void()> countFailure() {
    return [this] { ++failures_; };
  }
};

std::set<std::string> netWmState(GdkWindow* gw) {
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::set<std::string> names;
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(gw), XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &n, &after, &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      char* name = XGetAtomName(dpy, atoms[i]);
      names.insert(name);
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

TEST_F(OverlayPresenter, PanelIsBorderlessFullScreenAboveAndOnEveryWorkspace) {
  EXPECT_EQ(panel_->level(), 1001);
  EXPECT_EQ(panel_->collectionBehavior(), 0x111u);
  EXPECT_TRUE(panel_->canBecomeKeyWindow());
  EXPECT_FALSE(gtk_window_get_decorated(panel_->window()));

  panel_->orderFrontRegardless();
  ASSERT_TRUE(pumpUntil([&] { return panel_->isVisible(); }));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(panel_->window()));
  const auto state = netWmState(gw);
  EXPECT_TRUE(state.count("_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(state.count("_NET_WM_STATE_STICKY"));
  EXPECT_TRUE(state.count("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(panel_->frame(), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(gdk_visual_get_depth(gdk_window_get_visual(gw)), 32) << "see-through needs an alpha visual";
  EXPECT_GT(panel_->windowNumber(), 0);

  panel_->close();
  EXPECT_FALSE(panel_->isVisible());
  EXPECT_EQ(panel_->windowNumber(), 0);
}

TEST_F(OverlayPresenter, FocusedPanelPassesTheSingleWatchdogCheck) {
  auto presenter = TavrinOverlayPresenter::create();
  EXPECT_TRUE(presenter->presentPanel(panel_, view_, "ATTEMPT-OK", countFailure()));
  EXPECT_TRUE(presenter->isActive());
  EXPECT_EQ(count(log(), "phase=initial"), 1u);
  EXPECT_EQ(count(log(), "phase=watchdog_check"), 0u);

  advance(299ms);
  EXPECT_EQ(count(log(), "phase=watchdog_check"), 0u);
  advance(1ms);
  const std::string text = log();
  EXPECT_EQ(count(text, "phase=watchdog_check"), 1u);
  EXPECT_EQ(count(text, "visible=1 key=1"), 2u) << text;
  EXPECT_EQ(count(text, "level=1001"), 2u);
  EXPECT_EQ(count(text, "focusAccepted=1 attemptId=ATTEMPT-OK"), 2u);
  EXPECT_EQ(count(text, "phase=watchdog_retry"), 0u);
  EXPECT_FALSE(presenter->isActive());
  EXPECT_EQ(failures_, 0);
  EXPECT_EQ(gtk_window_get_focus(panel_->window()), view_);

  advance(1s);
  EXPECT_EQ(count(log(), "phase=watchdog_check"), 1u) << "no further check";
}

TEST_F(OverlayPresenter, RefusedFocusIsRetriedOnceThenReported) {
  panel_->setRefusesFirstResponderForTesting(true);
  auto presenter = TavrinOverlayPresenter::create();
  EXPECT_FALSE(presenter->presentPanel(panel_, view_, "ATTEMPT-REFUSED", countFailure()));

  advance(300ms);
  const std::string text = log();
  EXPECT_EQ(count(text, "phase=watchdog_check"), 1u);
  EXPECT_EQ(count(text, "phase=watchdog_retry"), 1u);
  EXPECT_EQ(count(text, "event=overlay_presentation_failed visible=1 key=1"), 1u) << text;
  EXPECT_EQ(count(text, "focusAccepted=0 attemptId=ATTEMPT-REFUSED retryCount=1"), 1u) << text;
  EXPECT_EQ(failures_, 1);
  EXPECT_EQ(presenter->presentationRetryCount(), 1u);
  EXPECT_FALSE(presenter->isActive());

  advance(1s);
  EXPECT_EQ(failures_, 1);
}

TEST_F(OverlayPresenter, FocusTakenOnTheRetryIsASuccess) {
  panel_->setRefusesFirstResponderForTesting(true);
  auto presenter = TavrinOverlayPresenter::create();
  presenter->presentPanel(panel_, view_, "ATTEMPT-RETRY", countFailure());
  panel_->setRefusesFirstResponderForTesting(false);

  advance(300ms);
  const std::string text = log();
  EXPECT_EQ(count(text, "focusAccepted=0 attemptId=ATTEMPT-RETRY phase=watchdog_check"), 1u) << text;
  EXPECT_EQ(count(text, "focusAccepted=1 attemptId=ATTEMPT-RETRY phase=watchdog_retry"), 1u) << text;
  EXPECT_EQ(count(text, "overlay_presentation_failed"), 0u);
  EXPECT_EQ(failures_, 0);
  EXPECT_FALSE(presenter->isActive());
}

TEST_F(OverlayPresenter, CancelOrANewPresentDropsThePendingCheck) {
  panel_->setRefusesFirstResponderForTesting(true);
  auto presenter = TavrinOverlayPresenter::create();
  presenter->presentPanel(panel_, view_, "ATTEMPT-FIRST", countFailure());
  presenter->cancel();
  advance(300ms);
  EXPECT_EQ(count(log(), "phase=watchdog_check"), 0u);
  EXPECT_EQ(failures_, 0);

  // Two presents in a row: the first one's check never runs.
  presenter->presentPanel(panel_, view_, "ATTEMPT-A", countFailure());
  advance(100ms);
  presenter->presentPanel(panel_, view_, "ATTEMPT-B", countFailure());
  advance(250ms);
  EXPECT_EQ(count(log(), "attemptId=ATTEMPT-A phase=watchdog_check"), 0u);
  advance(50ms);
  EXPECT_EQ(count(log(), "attemptId=ATTEMPT-B phase=watchdog_check"), 1u);
  EXPECT_EQ(failures_, 1);

  // Releasing the presenter cancels too.
  presenter->presentPanel(panel_, view_, "ATTEMPT-RELEASED", countFailure());
  presenter.reset();
  advance(300ms);
  EXPECT_EQ(failures_, 1);
}

TEST_F(OverlayPresenter, PanelReleasedBeforeTheCheckReportsAllZero) {
  auto presenter = TavrinOverlayPresenter::create();
  presenter->presentPanel(panel_, view_, "ATTEMPT-GONE", countFailure());
  panel_.reset();
  advance(300ms);
  EXPECT_EQ(count(log(), "event=overlay_presentation_failed visible=0 key=0 main=0 level=0 windowNumber=0 "
                         "focusAccepted=0 attemptId=ATTEMPT-GONE retryCount=0"),
            1u)
      << log();
  EXPECT_EQ(failures_, 1);
}

TEST_F(OverlayPresenter, NegativeDelayChecksOnTheNextTurn) {
  auto presenter = TavrinOverlayPresenter::create(-1);
  EXPECT_EQ(presenter->watchdogDelay(), 0);
  presenter->presentPanel(panel_, view_, "", countFailure());
  EXPECT_EQ(presenter->attemptIdentifier().size(), 36u) << "a new UUID for an empty identifier";
  EXPECT_EQ(count(log(), "phase=watchdog_check"), 0u) << "never inline";
  advance(0ms);
  EXPECT_EQ(count(log(), "phase=watchdog_check"), 1u);
  EXPECT_EQ(TavrinOverlayPresenter::create()->watchdogDelay(), 0.3);
}

}  // namespace

/*
 * Checks the overlay's layout arithmetic and its reveal rule as plain functions, without a window
 * or a display. The placement and reveal tests walk tables of named cases, and the name is put in
 * the trace so that a failure points to its row. An empty optional means there is no place for the
 * item or no reason to reveal. Placement works in y-up coordinates with the origin at the bottom
 * left, so a larger y is higher on the screen.
 */
#include <gtest/gtest.h>

#include "TavrinMFA/Plugin/OverlayGeometry.h"

using tavrin::overlay::Rect;
using tavrin::overlay::Size;

namespace {

const Rect kScreen{0, 0, 1440, 900};

struct CloseCase {
  const char* name;
  Rect prompt;
  // 0 is loading, 1 loaded and 2 failed. It matters only when the card has no area: loading and
  // failed then still get a button, loaded gets none.
  long contentState;
  Rect root;
  std::optional<Rect> expected;
};

TEST(OverlayGeometry, CloseButtonPlacement) {
  // First row: the card's right edge is 920 and its top 600; less 8 for the inset and 22 for the
  // button gives (890, 570). At the screen corner that sum gives (1410, 870), which is pulled back
  // to 1440 - 12 - 22 = 1406 and 900 - 12 - 22 = 866. The imagined card ends at (930, 560), hence
  // (900, 530).
  const CloseCase cases[] = {
      // 8 points inside the card's top-right corner.
      {"centred card", {520, 300, 400, 300}, 1, kScreen, Rect{890, 570, 22, 22}},
      // A card in the screen's top-right corner keeps the button 12 points from both edges.
      {"card at top-right corner", {1040, 600, 400, 300}, 1, kScreen, Rect{1406, 866, 22, 22}},
      {"card past the corner", {1300, 800, 400, 300}, 0, kScreen, Rect{1406, 866, 22, 22}},
      {"tiny card at bottom-left", {0, 0, 20, 20}, 1, kScreen, Rect{12, 12, 22, 22}},
      {"halves round away from zero", {0, 0, 100.5, 100.25}, 1, kScreen, Rect{71, 70, 22, 22}},
      // No rectangle while loading or failed: the corner of an imagined 420 x 220 card in the centre.
      {"loading without card", {}, 0, kScreen, Rect{900, 530, 22, 22}},
      {"failed without card", {}, 2, kScreen, Rect{900, 530, 22, 22}},
      {"loaded without card", {}, 1, kScreen, std::nullopt},
      {"empty root", {520, 300, 400, 300}, 1, {0, 0, 0, 900}, std::nullopt},
      {"zero-width card counts as none", {520, 300, 0, 300}, 1, kScreen, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrin::overlay::closeButtonFrame(c.prompt, c.contentState, c.root), c.expected);
  }
}

struct HeaderCase {
  const char* name;
  Rect prompt;
  // The size the header asks for. It is rounded up to whole points and must fit into the 1416 x
  // 876 inner rectangle.
  Size fitting;
  std::optional<Rect> expected;
};

TEST(OverlayGeometry, DevelopmentHeaderPlacement) {
  // Inner rectangle of the screen: (12, 12) to (1428, 888).
  const HeaderCase cases[] = {
      {"above the card", {520, 300, 400, 300}, {300, 30}, Rect{12, 608, 300, 30}},
      {"below when the top is full", {520, 500, 400, 390}, {300, 30}, Rect{12, 462, 300, 30}},
      {"left of a full-height card", {520, 0, 400, 900}, {300, 30}, Rect{12, 858, 300, 30}},
      {"right of a full-height card at the left", {0, 0, 400, 900}, {300, 30}, Rect{408, 858, 300, 30}},
      {"nowhere beside a full-screen card", {0, 0, 1440, 900}, {300, 30}, std::nullopt},
      {"expanded to whole points", {520, 300.5, 400, 300}, {300, 30}, Rect{12, 608, 300, 31}},
      // A card entirely off the root: the inner top-left corner, size rounded up.
      {"card off the root", {2000, 2000, 100, 100}, {300.4, 29.6}, Rect{12, 858, 301, 30}},
      {"exactly as wide as the inner rectangle", {520, 300, 400, 300}, {1416, 30}, Rect{12, 608, 1416, 30}},
      // Wider than the screen minus 24 points.
      {"wider than the inner rectangle", {520, 300, 400, 300}, {1417, 30}, std::nullopt},
      {"taller than the inner rectangle", {520, 300, 400, 300}, {300, 877}, std::nullopt},
      {"no fitting height", {520, 300, 400, 300}, {300, 0}, std::nullopt},
      {"no card", {}, {300, 30}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrin::overlay::developmentHeaderFrame(c.prompt, c.fitting, kScreen), c.expected);
  }
}

TEST(OverlayGeometry, RevealRule) {
  using tavrin::overlay::RevealInputs;
  // Opens the two gates, presenting and prompt view, and leaves the rest at its defaults, so a
  // case states only what it changes.
  auto ready = [] {
    RevealInputs in;
    in.presenting = true;
    in.hasPromptView = true;
    return in;
  };
  struct Case {
    const char* name;
    RevealInputs in;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases;
  {
    auto in = ready();
    in.latestPromptRect = {520, 300, 400, 300};
    cases.push_back({"card known while loading", in, "prompt_bounds"});
    // The case list holds copies, so `in` can be changed further for the next row without touching
    // the one already added.
    in.contentState = 1;
    in.loadFinishedGraceElapsed = true;
    cases.push_back({"card wins over the grace", in, "prompt_bounds"});
  }
  {
    auto in = ready();
    in.contentState = 1;
    cases.push_back({"loaded, grace not over", in, std::nullopt});
    in.loadFinishedGraceElapsed = true;
    cases.push_back({"loaded and grace over", in, "load_finished"});
    // The elapsed grace counts only for a loaded page; a failed one stays hidden even though the
    // flag is still set.
    in.contentState = 2;
    cases.push_back({"grace over but failed", in, std::nullopt});
  }
  {
    auto in = ready();
    in.latestPromptRect = {520, 300, 400, 300};
    // These variants start from inputs that would reveal with "prompt_bounds" and change one flag
    // each, so the empty answer can come only from that flag.
    auto revealed = in;
    revealed.revealed = true;
    cases.push_back({"already revealed", revealed, std::nullopt});
    auto acted = in;
    acted.didSendAction = true;
    cases.push_back({"after an ending action", acted, std::nullopt});
    auto notPresenting = in;
    notPresenting.presenting = false;
    cases.push_back({"not presenting", notPresenting, std::nullopt});
    auto noView = in;
    noView.hasPromptView = false;
    cases.push_back({"no prompt view", noView, std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavrin::overlay::revealReason(c.in), c.expected);
  }
}

TEST(OverlayGeometry, RectHelpers) {
  EXPECT_EQ(tavrin::overlay::rectText(kScreen), "{{0, 0}, {1440, 900}}");
  EXPECT_EQ(tavrin::overlay::rectText({0.5, -1, 2.25, 3}), "{{0.5, -1}, {2.25, 3}}");

  // y-up to GTK's y-down and back.
  const Rect card{520, 300, 400, 200};
  // The new y is the height less the card's top edge: 900 - (300 + 200) = 400. Flipping twice
  // gives the card back.
  EXPECT_EQ(tavrin::overlay::flipRect(card, 900), (Rect{520, 400, 400, 200}));
  EXPECT_EQ(tavrin::overlay::flipRect(tavrin::overlay::flipRect(card, 900), 900), card);

  const Rect sub{10, 20, 100, 50};
  EXPECT_EQ(tavrin::overlay::convertFromSubview({5, 5, 10, 10}, sub, false), (Rect{15, 25, 10, 10}));
  // In a flipped subview y counts down from its top edge, so 20 + 50 - 5 - 10 = 55, against 20 + 5
  // = 25 when it is not flipped.
  EXPECT_EQ(tavrin::overlay::convertFromSubview({5, 5, 10, 10}, sub, true), (Rect{15, 55, 10, 10}));

  EXPECT_EQ(tavrin::overlay::intersection({0, 0, 10, 10}, {5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
  // Rectangles that share only an edge do not overlap.
  EXPECT_TRUE(tavrin::overlay::intersection({0, 0, 10, 10}, {10, 0, 10, 10}).isEmpty());
  // The edges move outward, not the size: 0.5 goes down to 0 and 1.5 up to 2, so a 1-point square
  // becomes 2 points wide.
  EXPECT_EQ(tavrin::overlay::integralRect({0.5, 0.5, 1, 1}), (Rect{0, 0, 2, 2}));

  // Each value is compared by itself: 0.5 and 0.9 stay below the limit though their sum does not.
  // A difference of exactly 1 already counts.
  EXPECT_FALSE(tavrin::overlay::differsBy(kScreen, {0.5, 0, 1440.9, 900}, 1.0));
  EXPECT_TRUE(tavrin::overlay::differsBy(kScreen, {0, 0, 1441, 900}, 1.0));
}

}  // namespace

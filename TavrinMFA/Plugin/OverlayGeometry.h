#pragma once
// Geometry of the overlay in the platform's y-up convention (origin bottom-left), kept as pure functions so
// the placement rules are testable without a display. GTK positions are y-down; `flipRect` converts once at
// that boundary.
#include <optional>
#include <string>

namespace tavrin::overlay {

struct Size {
  double width = 0;
  double height = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  // As the platform judges it: no positive area.
  bool isEmpty() const { return !(width > 0 && height > 0); }
  bool operator==(const Rect&) const = default;
};

// Empty (all zero) when the rectangles do not overlap.
Rect intersection(const Rect& a, const Rect& b);
Rect insetRect(const Rect& r, double dx, double dy);
// Smallest rectangle with whole-point edges that contains r; all zero for an empty r.
Rect integralRect(const Rect& r);
// True when any of x, y, width, height differ by `tolerance` or more.
bool differsBy(const Rect& a, const Rect& b, double tolerance);
// The platform's rectangle text form: "{{x, y}, {width, height}}".
std::string rectText(const Rect& r);
// Mirrors r vertically inside a container of the given height (y-up <-> y-down).
Rect flipRect(const Rect& r, double containerHeight);
// A rectangle reported in the prompt view's own coordinates, in its superview's; `flipped` when the prompt
// view's y axis grows downwards.
Rect convertFromSubview(const Rect& r, const Rect& subviewFrame, bool flipped);

// Where the 22 x 22 close button goes: 8 points inside the prompt's top-right corner, never closer than
// 12 points to the root's edges. With no known prompt rectangle a 420 x 220 card in the centre stands in
// while the page is not loaded (contentState != 1). nullopt hides the button.
std::optional<Rect> closeButtonFrame(const Rect& promptRectInRoot, long contentState, const Rect& rootBounds);

// Where the development header of the given fitting size goes: above, below, left or right of the prompt,
// inside the root inset by 12. nullopt hides it.
std::optional<Rect> developmentHeaderFrame(const Rect& promptRectInRoot, Size fitting, const Rect& rootBounds);

struct RevealInputs {
  bool presenting = false;
  bool revealed = false;
  bool didSendAction = false;
  bool hasPromptView = false;
  Rect latestPromptRect;
  long contentState = 0;  // 0 loading, 1 loaded, 2 failed
  bool loadFinishedGraceElapsed = false;
};

// The reveal rule: the reason word ("prompt_bounds", "load_finished") when the overlay should be revealed now.
std::optional<std::string> revealReason(const RevealInputs& in);

}  // namespace tavrin::overlay

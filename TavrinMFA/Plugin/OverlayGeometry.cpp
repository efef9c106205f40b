/*
 * Computes where overlay elements go, using plain rectangle arithmetic with y growing upwards and
 * no state kept between calls. The small helpers clip, inset, round and mirror rectangles, and the
 * header placement is built from them. Placement results are optional, and an empty one means the
 * element is not shown.
 */
#include "OverlayGeometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavrin::overlay {

// Rectangles that merely touch count as not overlapping, because a zero-width or zero-height strip
// also returns the all-zero result.
Rect intersection(const Rect& a, const Rect& b) {
  if (a.isEmpty() || b.isEmpty()) return {};
  const double x0 = std::max(a.minX(), b.minX());
  const double y0 = std::max(a.minY(), b.minY());
  const double x1 = std::min(a.maxX(), b.maxX());
  const double y1 = std::min(a.maxY(), b.maxY());
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect insetRect(const Rect& r, double dx, double dy) {
  return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

// Rounds the edges, not the size: x 10.4 with width 5.2 spans 10.4 to 15.6, so it becomes x 10
// with width 6.
Rect integralRect(const Rect& r) {
  if (r.isEmpty()) return {};
  const double x0 = std::floor(r.minX());
  const double y0 = std::floor(r.minY());
  return {x0, y0, std::ceil(r.maxX()) - x0, std::ceil(r.maxY()) - y0};
}

bool differsBy(const Rect& a, const Rect& b, double tolerance) {
  return std::fabs(a.x - b.x) >= tolerance || std::fabs(a.y - b.y) >= tolerance ||
         std::fabs(a.width - b.width) >= tolerance || std::fabs(a.height - b.height) >= tolerance;
}

namespace {
// Shortest text that reads back as the same double ("1440", "0.5").
std::string number(double v) {
  // The shortest form of a double needs far fewer than 64 characters, so the conversion always
  // fits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}
}  // namespace

std::string rectText(const Rect& r) {
  return "{{" + number(r.x) + ", " + number(r.y) + "}, {" + number(r.width) + ", " + number(r.height) + "}}";
}

Rect flipRect(const Rect& r, double containerHeight) {
  return {r.x, containerHeight - (r.y + r.height), r.width, r.height};
}

Rect convertFromSubview(const Rect& r, const Rect& subviewFrame, bool flipped) {
  if (!flipped) return {r.x + subviewFrame.x, r.y + subviewFrame.y, r.width, r.height};
  // With the subview at y 100 and height 300, a rectangle 20 below its top and 40 high gets y 400
  // - 60 = 340.
  return {r.x + subviewFrame.x, subviewFrame.maxY() - (r.y + r.height), r.width, r.height};
}

std::optional<Rect> closeButtonFrame(const Rect& promptRectInRoot, long contentState, const Rect& rootBounds) {
  constexpr double kSize = 22;
  Rect target = promptRectInRoot;
  if (target.isEmpty()) {
    if (contentState == 1) return std::nullopt;
    target = {rootBounds.midX() - 210, rootBounds.midY() - 110, 420, 220};
  }
  if (rootBounds.isEmpty()) return std::nullopt;
  const double x = std::min(std::max(rootBounds.minX() + 12, target.maxX() - 30), rootBounds.maxX() - 34);
  const double y = std::min(std::max(rootBounds.minY() + 12, target.maxY() - 30), rootBounds.maxY() - 34);
  return Rect{std::round(x), std::round(y), kSize, kSize};
}

std::optional<Rect> developmentHeaderFrame(const Rect& p, Size f, const Rect& b) {
  if (p.isEmpty() || b.isEmpty()) return std::nullopt;
  const Rect inner = insetRect(b, 12, 12);
  // The negated comparisons also reject a NaN size.
  if (!(f.width > 0) || !(f.height > 0) || f.width > inner.width || f.height > inner.height) return std::nullopt;

  const Rect x = intersection(p, b);
  if (x.isEmpty()) {
    return Rect{std::round(inner.minX()), std::round(inner.maxY() - f.height), std::ceil(f.width),
                std::ceil(f.height)};
  }
  const bool fitsWidth = f.width <= inner.width;
  // The first position that fits wins. In a 1000 x 800 root, a prompt whose top is at 600 puts a
  // 200 x 40 header at y 608, ending at 648, below the limit of 788.
  const Rect above{inner.minX(), x.maxY() + 8, f.width, f.height};
  if (fitsWidth && above.maxY() <= inner.maxY()) return integralRect(above);
  const Rect below{inner.minX(), x.minY() - 8 - f.height, f.width, f.height};
  if (fitsWidth && below.minY() >= inner.minY()) return integralRect(below);
  const Rect left{inner.minX(), inner.maxY() - f.height, f.width, f.height};
  if (inner.minX() + f.width <= x.minX() - 8) return integralRect(left);
  const Rect right{x.maxX() + 8, inner.maxY() - f.height, f.width, f.height};
  if (right.maxX() <= inner.maxX()) return integralRect(right);
  return std::nullopt;
}

std::optional<std::string> revealReason(const RevealInputs& in) {
  if (!in.presenting || in.revealed || in.didSendAction || !in.hasPromptView) return std::nullopt;
  // Known prompt bounds take precedence over the load-finished fallback.
  if (!in.latestPromptRect.isEmpty()) return std::string("prompt_bounds");
  if (in.contentState == 1 && in.loadFinishedGraceElapsed) return std::string("load_finished");
  return std::nullopt;
}

}  // namespace tavrin::overlay

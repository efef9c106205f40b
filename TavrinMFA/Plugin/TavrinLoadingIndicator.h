#pragma once
// The small loading indicator shown above the login window while the slow steps of an attempt run: a
// see-through full-screen panel that lets clicks through, with a spinner in a dark 72 x 72 rounded box at its
// centre. Main thread only.
#include <gtk/gtk.h>

#include <memory>

#include "OverlayGeometry.h"

class TavrinSecurityAgentOverlayPanel;

namespace tavrin::loading {

inline constexpr double kBoxSize = 72;
inline constexpr double kCornerRadius = 14;
inline constexpr double kSpinnerInset = 20;
inline constexpr double kSpinnerSize = 32;

// The frame the indicator covers: the main screen's, else the first screen's, else 1280 x 800 at the origin.
overlay::Rect panelFrame();
// The box's frame in content coordinates (y up): origin (midX - 36, midY - 36), each coordinate rounded half
// away from zero.
overlay::Rect boxFrame(const overlay::Rect& contentBounds);
// The spinner's frame inside the box (y up).
inline overlay::Rect spinnerFrame() { return {kSpinnerInset, kSpinnerInset, kSpinnerSize, kSpinnerSize}; }

}  // namespace tavrin::loading

class TavrinLoadingIndicator {
 public:
  // Builds the panel over `frame`, starts the spinner and brings the panel to the front.
  static std::shared_ptr<TavrinLoadingIndicator> show(const tavrin::overlay::Rect& frame);
  ~TavrinLoadingIndicator();
  TavrinLoadingIndicator(const TavrinLoadingIndicator&) = delete;
  TavrinLoadingIndicator& operator=(const TavrinLoadingIndicator&) = delete;

  // Orders the panel out and closes it; safe to call again.
  void close();

  std::shared_ptr<TavrinSecurityAgentOverlayPanel> panel() const { return panel_; }
  GtkWidget* box() const { return box_; }
  GtkWidget* spinner() const { return spinner_; }
  // The box's frame in content coordinates (y up), as placed.
  tavrin::overlay::Rect boxFrame() const { return boxFrame_; }

 private:
  TavrinLoadingIndicator() = default;

  std::shared_ptr<TavrinSecurityAgentOverlayPanel> panel_;
  GtkWidget* content_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  tavrin::overlay::Rect boxFrame_;
};

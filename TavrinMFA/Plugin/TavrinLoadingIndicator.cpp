/*
 * Puts a spinner in a rounded box at the centre of a click-through panel and takes it down again.
 * show() works out the box in y-up coordinates, flips it for GTK, nests fill and spinner in the
 * box and the box in the content, and raises the panel once the tree is complete. close() takes
 * this apart and also runs from the destructor; a null panel_ marks an indicator that is already
 * closed.
 */
#include "TavrinLoadingIndicator.h"

#include <cmath>

#include "TavrinSecurityAgentOverlayPanel.h"

using tavrin::overlay::Rect;

namespace tavrin::loading {

Rect panelFrame() { return TavrinSecurityAgentOverlayPanel::mainScreenFrame().value_or(Rect{0, 0, 1280, 800}); }

// For 1280 x 800 bounds the centre is (640, 400), so the origin is (604, 364). A width of 1281
// gives 604.5, which rounds to 605.
Rect boxFrame(const Rect& contentBounds) {
  // std::round rounds halves away from zero, as the platform's rounding does here.
  return {std::round(contentBounds.midX() - kBoxSize / 2), std::round(contentBounds.midY() - kBoxSize / 2), kBoxSize,
          kBoxSize};
}

}  // namespace tavrin::loading

namespace {

// The box: a dark HUD-like fill with rounded corners; everything outside the corners stays clear.
gboolean drawBox(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  const double r = tavrin::loading::kCornerRadius;
  // Starts a fresh path, so no stray line runs in from an earlier current point. Cairo joins each
  // arc to the next with a straight line, and those lines form the box's edges.
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0.12, 0.12, 0.13, 0.86);
  cairo_fill(cr);
  return FALSE;
}

void applyCss(GtkWidget* w, const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so the one from creation can be
  // dropped here.
  g_object_unref(provider);
}

}  // namespace

std::shared_ptr<TavrinLoadingIndicator> TavrinLoadingIndicator::show(const Rect& frame) {
  namespace L = tavrin::loading;
  // Callers must expect null when there is no display to draw on.
  if (!TavrinSecurityAgentOverlayPanel::displayAvailable()) return nullptr;
  std::shared_ptr<TavrinLoadingIndicator> indicator(new TavrinLoadingIndicator());
  indicator->panel_ = TavrinSecurityAgentOverlayPanel::create(frame);
  indicator->panel_->setIgnoresMouseEvents(true);
  // Only brought to the front: it must never take the keyboard from the login window.
  gtk_window_set_accept_focus(indicator->panel_->window(), FALSE);
  gtk_window_set_focus_on_map(indicator->panel_->window(), FALSE);

  // Content fills the panel; the box is placed once in its y-down coordinates.
  const Rect content{0, 0, frame.width, frame.height};
  indicator->content_ = gtk_fixed_new();
  // Turns the floating reference into one owned here, which close() gives back. The box and
  // spinner are held by their containers and are only borrowed.
  g_object_ref_sink(indicator->content_);
  gtk_widget_set_size_request(indicator->content_, int(frame.width), int(frame.height));
  indicator->panel_->setContentView(indicator->content_);

  indicator->boxFrame_ = L::boxFrame(content);
  const Rect boxDown = tavrin::overlay::flipRect(indicator->boxFrame_, content.height);
  indicator->box_ = gtk_overlay_new();
  GtkWidget* fill = gtk_drawing_area_new();
  gtk_widget_set_size_request(fill, int(L::kBoxSize), int(L::kBoxSize));
  g_signal_connect(fill, "draw", G_CALLBACK(drawBox), nullptr);
  gtk_container_add(GTK_CONTAINER(indicator->box_), fill);

  // The inset is the same on both sides (20 + 32 + 20 = 72), so the flip leaves y at 20.
  const Rect spinnerDown = tavrin::overlay::flipRect(L::spinnerFrame(), L::kBoxSize);
  indicator->spinner_ = gtk_spinner_new();
  gtk_widget_set_size_request(indicator->spinner_, int(L::kSpinnerSize), int(L::kSpinnerSize));
  // With start alignment the two margins act as plain offsets from the box's top-left corner.
  gtk_widget_set_halign(indicator->spinner_, GTK_ALIGN_START);
  gtk_widget_set_valign(indicator->spinner_, GTK_ALIGN_START);
  gtk_widget_set_margin_start(indicator->spinner_, int(spinnerDown.x));
  gtk_widget_set_margin_top(indicator->spinner_, int(spinnerDown.y));
  applyCss(indicator->spinner_, "spinner { color: rgba(235, 235, 240, 0.92); }");
  gtk_overlay_add_overlay(GTK_OVERLAY(indicator->box_), indicator->spinner_);
  gtk_fixed_put(GTK_FIXED(indicator->content_), indicator->box_, int(boxDown.x), int(boxDown.y));

  gtk_widget_show_all(indicator->content_);
  gtk_spinner_start(GTK_SPINNER(indicator->spinner_));
  indicator->panel_->orderFrontRegardless();
  return indicator;
}

TavrinLoadingIndicator::~TavrinLoadingIndicator() { close(); }

void TavrinLoadingIndicator::close() {
  if (!panel_) return;
  if (spinner_) gtk_spinner_stop(GTK_SPINNER(spinner_));
  panel_->orderOut();
  // The content leaves the panel before the panel closes; the reference held here keeps it valid
  // until the unref below.
  panel_->setContentView(nullptr);
  panel_->close();
  panel_.reset();
  if (content_) g_object_unref(content_);
  content_ = box_ = spinner_ = nullptr;
}

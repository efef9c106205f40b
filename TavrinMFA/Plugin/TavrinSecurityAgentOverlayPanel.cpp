#include "TavrinSecurityAgentOverlayPanel.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

using tavrin::overlay::Rect;

namespace {

GdkMonitor* mainMonitor(GdkDisplay* display) {
  if (!display) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// Height of the y-up coordinate space: the bottom edge of the primary monitor is y = 0.
double flipHeight() {
  GdkMonitor* m = mainMonitor(gdk_display_get_default());
  if (!m) return 0;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  return g.y + g.height;
}

Rect fromGdk(const GdkRectangle& g) {
  return tavrin::overlay::flipRect(Rect{double(g.x), double(g.y), double(g.width), double(g.height)}, flipHeight());
}

// The panel's background is drawn fully transparent so only its content shows.
gboolean clearBackground(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

bool isX11Window(GdkWindow* w) { return w && GDK_IS_X11_WINDOW(w); }

}  // namespace

std::shared_ptr<TavrinSecurityAgentOverlayPanel> TavrinSecurityAgentOverlayPanel::create(const Rect& frame) {
  std::shared_ptr<TavrinSecurityAgentOverlayPanel> panel(new TavrinSecurityAgentOverlayPanel());
  panel->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref(panel->window_);  // GTK owns toplevels; this keeps the object valid until we are released
  gtk_window_set_title(panel->window_, "TavrinMFA");
  gtk_window_set_decorated(panel->window_, FALSE);
  panel->configureForSecurityAgentOverlay();
  panel->setFrame(frame, false);
  return panel;
}

TavrinSecurityAgentOverlayPanel::~TavrinSecurityAgentOverlayPanel() {
  if (!window_) return;
  close();
  g_object_unref(window_);
}

std::optional<Rect> TavrinSecurityAgentOverlayPanel::primaryScreenFrame() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  return fromGdk(g);
}

bool TavrinSecurityAgentOverlayPanel::displayAvailable() { return gdk_display_get_default() != nullptr; }

std::optional<Rect> TavrinSecurityAgentOverlayPanel::mainScreenFrame() {
  GdkMonitor* m = mainMonitor(gdk_display_get_default());
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  return fromGdk(g);
}

void TavrinSecurityAgentOverlayPanel::configureForSecurityAgentOverlay() {
  GtkWidget* w = GTK_WIDGET(window_);
  level_ = securityAgentOverlayLevel();
  collectionBehavior_ = kCollectionBehavior;

  // Not opaque, clear background, no shadow: an RGBA visual where the screen has one, a transparent paint.
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr) gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, TRUE);
  g_signal_connect(w, "draw", G_CALLBACK(clearBackground), nullptr);

  // Above the screen saver level: X11 has no numeric levels, so keep-above plus a raise on every ordering.
  gtk_window_set_keep_above(window_, TRUE);
  // All workspaces, and no taskbar or pager entry for an auxiliary full-screen window.
  gtk_window_stick(window_);
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  // Can become key: it accepts focus and takes it when mapped.
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, TRUE);
  // Not movable or resizable by the user, not closable from a window menu.
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_deletable(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NORMAL);
  // Closing only hides the native window until close() destroys it; no animation is set anywhere.
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);
}

Rect TavrinSecurityAgentOverlayPanel::frame() const {
  gint x = 0, y = 0, width = 0, height = 0;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw && gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gdk_window_get_origin(gw, &x, &y);
    width = gdk_window_get_width(gw);
    height = gdk_window_get_height(gw);
    // GDK's size lags until the server's configure notices arrive; a relayout reading that stale size
    // would apply the screen frame again. Ask the server, which has already taken every request sent.
    XWindowAttributes attrs;
    if (isX11Window(gw) && XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &attrs)) {
      width = attrs.width;
      height = attrs.height;
    }
  } else {
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
  }
  return tavrin::overlay::flipRect(Rect{double(x), double(y), double(width), double(height)}, flipHeight());
}

void TavrinSecurityAgentOverlayPanel::setFrame(const Rect& frame, bool display) {
  const Rect g = tavrin::overlay::flipRect(frame, flipHeight());
  const int width = std::max(1, int(g.width));
  const int height = std::max(1, int(g.height));
  gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
  gtk_window_move(window_, int(g.x), int(g.y));
  gtk_window_resize(window_, width, height);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw && gtk_widget_get_realized(GTK_WIDGET(window_))) gdk_window_move_resize(gw, int(g.x), int(g.y), width, height);
  if (display) this->display();
}

std::optional<Rect> TavrinSecurityAgentOverlayPanel::screenFrame() const {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw || !gtk_widget_get_realized(GTK_WIDGET(window_))) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  return fromGdk(g);
}

void TavrinSecurityAgentOverlayPanel::setContentView(GtkWidget* view) {
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window_))) gtk_container_remove(GTK_CONTAINER(window_), old);
  if (view) gtk_container_add(GTK_CONTAINER(window_), view);
}

GtkWidget* TavrinSecurityAgentOverlayPanel::contentView() const { return gtk_bin_get_child(GTK_BIN(window_)); }

void TavrinSecurityAgentOverlayPanel::setIgnoresMouseEvents(bool ignores) {
  ignoresMouse_ = ignores;
  applyInputShape();
}

void TavrinSecurityAgentOverlayPanel::applyInputShape() {
  // GTK keeps the widget's input shape and applies it again whenever the window is realized.
  if (ignoresMouse_) {
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), none);
    cairo_region_destroy(none);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
  }
}

void TavrinSecurityAgentOverlayPanel::orderFrontRegardless() {
  GtkWidget* w = GTK_WIDGET(window_);
  gtk_widget_show(w);
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_raise(gw);
  gdk_display_flush(gtk_widget_get_display(w));
}

void TavrinSecurityAgentOverlayPanel::makeMainWindow() {
  // GTK has no separate main window; becoming key below is what matters.
}

void TavrinSecurityAgentOverlayPanel::makeKeyWindow() {
  GtkWidget* w = GTK_WIDGET(window_);
  if (!gtk_widget_get_visible(w)) gtk_widget_show(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw) return;
  gdk_window_raise(gw);
  gdk_window_focus(gw, GDK_CURRENT_TIME);
  gdk_display_flush(gtk_widget_get_display(w));
}

bool TavrinSecurityAgentOverlayPanel::makeFirstResponder(GtkWidget* view) {
  if (refusesFirstResponder_ || !view || !gtk_widget_is_ancestor(view, GTK_WIDGET(window_))) return false;
  gtk_widget_grab_focus(view);
  return gtk_window_get_focus(window_) == view;
}

GtkWidget* TavrinSecurityAgentOverlayPanel::firstResponder() const { return gtk_window_get_focus(window_); }

void TavrinSecurityAgentOverlayPanel::display() { gtk_widget_queue_draw(GTK_WIDGET(window_)); }

void TavrinSecurityAgentOverlayPanel::orderOut() {
  gtk_widget_hide(GTK_WIDGET(window_));
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
}

void TavrinSecurityAgentOverlayPanel::close() {
  if (!window_ || closed_) return;
  closed_ = true;
  gtk_widget_destroy(GTK_WIDGET(window_));
}

bool TavrinSecurityAgentOverlayPanel::isVisible() const {
  GtkWidget* w = GTK_WIDGET(window_);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw || !gtk_widget_get_mapped(w)) return false;
  if (!isX11Window(gw)) return gdk_window_is_viewable(gw);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &attrs)) return false;
  return attrs.map_state == IsViewable;
}

bool TavrinSecurityAgentOverlayPanel::isKeyWindow() const {
  GtkWidget* w = GTK_WIDGET(window_);
  GdkWindow* gw = gtk_widget_get_window(w);
  if (!gw || !gtk_widget_get_mapped(w)) return false;
  if (!isX11Window(gw)) return gtk_window_is_active(window_);
  // The server's focus, not GTK's last focus event: it is true the moment the focus request was honoured.
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window ours = GDK_WINDOW_XID(gw);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  while (focus != 0 && focus != PointerRoot) {
    if (focus == ours) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  return false;
}

bool TavrinSecurityAgentOverlayPanel::isMainWindow() const {
  // GTK's own view, updated once it has processed the focus event.
  return !closed_ && gtk_window_is_active(window_);
}

std::int64_t TavrinSecurityAgentOverlayPanel::windowNumber() const {
  GtkWidget* w = GTK_WIDGET(window_);
  if (closed_ || !gtk_widget_get_realized(w)) return 0;
  GdkWindow* gw = gtk_widget_get_window(w);
  return isX11Window(gw) ? std::int64_t(GDK_WINDOW_XID(gw)) : 0;
}

// Writes a PNG of the revealed overlay over a stand-in login screen: the dimmed screen, a card page served
// by the stand-in page server, and the close button on the card's corner. Run under Xvfb:
//   xvfb-run -a -s "-screen 0 1440x900x24" build/<dir>/tests/overlay-screenshot docs/overlay-screenshot.png
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "TavrinMFA/Plugin/TavrinOverlayWindowController.h"
#include "TavrinMFA/Plugin/TavrinSecurityAgentOverlayPanel.h"
#include "tests/standins/prompt/PromptPages.h"

namespace {

// Something recognisable under the dimming: a gradient with a login card's outline and a label.
gboolean drawLoginScreen(GtkWidget* w, cairo_t* cr, gpointer) {
  const double width = gtk_widget_get_allocated_width(w);
  const double height = gtk_widget_get_allocated_height(w);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, width, height);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0.16, 0.42, 0.78);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0.55, 0.25, 0.62);
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_arc(cr, width / 2, height - 260, 48, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_rectangle(cr, width / 2 - 110, height - 190, 220, 30);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 28);
  cairo_move_to(cr, 40, 60);
  cairo_show_text(cr, "Login window (stand-in)");
  return FALSE;
}

void pumpFor(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

// A vendor-like card on a page without a backdrop of its own, so the dimmed login screen shows around it.
constexpr const char* kShotPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign-in request</title>
<style>
html, body { margin: 0; width: 100%; height: 100%; font-family: sans-serif; }
#card { position: absolute; left: 520px; top: 300px; width: 400px; height: 300px; background: #ffffff;
        border-radius: 12px; box-sizing: border-box; padding: 28px; }
h1 { font-size: 22px; margin: 0 0 12px; } p { color: #444; font-size: 15px; }
button { margin-top: 40px; width: 100%; height: 40px; border: 0; border-radius: 8px; background: #2b6cb0;
         color: #fff; font-size: 15px; }
</style></head>
<body><div id="card" data-tavrin-mfa-prompt><h1>Approve sign-in</h1>
<p>A request was sent to your phone. Approve it to finish logging in.</p><button>Send another request</button>
</div></body></html>
)html";

}  // namespace

int main(int argc, char** argv) {
  const std::string output = argc > 1 ? argv[1] : "overlay-screenshot.png";
  char rootTemplate[] = "/tmp/tavrin-overlay-shot-XXXXXX";
  if (!mkdtemp(rootTemplate)) return 1;
  const std::filesystem::path root(rootTemplate);
  std::filesystem::create_directories(root / "private/var/tmp");
  ::setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "overlay-screenshot: no display (run under xvfb-run)\n");
    return 1;
  }
  const auto screen = TavrinSecurityAgentOverlayPanel::mainScreenFrame().value_or(tavrin::overlay::Rect{0, 0, 1440, 900});

  GtkWidget* login = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(login), FALSE);
  gtk_window_move(GTK_WINDOW(login), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(login), int(screen.width), int(screen.height));
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(drawLoginScreen), nullptr);
  gtk_container_add(GTK_CONTAINER(login), area);
  gtk_widget_show_all(login);
  pumpFor(std::chrono::milliseconds(300));
  // The login screen as it looks before the overlay covers it.
  GdkWindow* rootWindow = gdk_get_default_root_window();
  const int width = gdk_window_get_width(rootWindow), height = gdk_window_get_height(rootWindow);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(rootWindow, 0, 0, width, height);

  int rc = 1;
  {
    tavrin::test::PromptPageServer pages;
    pages.setPage("/screenshot-card", kShotPage);
    auto overlay = TavrinOverlayWindowController::create(pages.url("/screenshot-card"), "", 20);
    overlay->showOverlay();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!overlay->revealed() && std::chrono::steady_clock::now() < deadline) pumpFor(std::chrono::milliseconds(20));
    if (!overlay->revealed()) {
      std::fprintf(stderr, "overlay-screenshot: the overlay was not revealed\n");
    } else {
      pumpFor(std::chrono::milliseconds(800));  // fade, first paint of the page
      // Xvfb runs no compositing manager, so the X server shows the see-through panel's pixels as if opaque.
      // Blend the panel's own pixels (with their alpha) over the login screen, as a compositor does.
      GdkWindow* above = gtk_widget_get_window(GTK_WIDGET(overlay->window()->window()));
      GdkPixbuf* panel = gdk_pixbuf_get_from_window(above, 0, 0, width, height);
      if (shot && panel && gdk_pixbuf_get_has_alpha(panel)) {
        gdk_pixbuf_composite(panel, shot, 0, 0, width, height, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255);
      } else {
        std::fprintf(stderr, "overlay-screenshot: the panel has no alpha channel; writing it as shown\n");
        if (panel) std::swap(shot, panel);
      }
      if (panel) g_object_unref(panel);
      GError* error = nullptr;
      if (shot && gdk_pixbuf_save(shot, output.c_str(), "png", &error, nullptr)) {
        std::printf("overlay-screenshot: wrote %s\n", output.c_str());
        rc = 0;
      } else {
        std::fprintf(stderr, "overlay-screenshot: %s\n", error ? error->message : "capture failed");
        if (error) g_error_free(error);
      }
    }
    overlay->closeOverlay();
  }
  if (shot) g_object_unref(shot);
  gtk_widget_destroy(login);
  pumpFor(std::chrono::milliseconds(100));
  std::filesystem::remove_all(root);
  return rc;
}

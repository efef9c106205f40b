// What one web view leaves behind in the process, without any plug-in code: create a WebKitGTK web view in
// a new window, load a small page, show it, destroy both, and measure the heap still in use per cycle
// (mallinfo2). The floor does the same with the window alone. A third mode releases by hand the one object
// the engine never releases per view (the GtkTextView its key-binding translator creates in GTK 3 builds),
// found by standing in for gtk_text_view_new in this program, which the engine then calls.
//
//   xvfb-run -a -s "-screen 0 1440x900x24" build/ci/bench/bench_web_view_cycle [CYCLES]
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::vector<GtkWidget*> gTextViews;

void pump(int ms) {
  const gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

// One cycle as the prompt does it: a new toplevel and a new view on the shared context.
enum class Mode { WindowOnly, WebView, WebViewTextViewReleased };

void cycle(WebKitWebContext* context, Mode mode) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  if (mode == Mode::WindowOnly) {
    gtk_container_add(GTK_CONTAINER(window), gtk_drawing_area_new());
    gtk_widget_show_all(window);
    pump(150);
    gtk_widget_destroy(window);
    pump(50);
    return;
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
  webkit_web_view_load_html(view, "<!doctype html><p>prompt</p>", nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  pump(150);
  gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  gtk_widget_destroy(window);
  pump(50);
  if (mode == Mode::WebViewTextViewReleased) {
    for (GtkWidget* t : gTextViews) {
      gtk_widget_destroy(t);
      g_object_unref(t);
    }
  }
  gTextViews.clear();
}

// Heap bytes in use after `cycles` cycles, per cycle, past `warmup` cycles.
double bytesPerCycle(WebKitWebContext* context, Mode mode, int warmup, int cycles) {
  for (int i = 0; i < warmup; ++i) cycle(context, mode);
  malloc_trim(0);
  const double before = static_cast<double>(mallinfo2().uordblks);
  for (int i = 0; i < cycles; ++i) cycle(context, mode);
  pump(200);
  return (static_cast<double>(mallinfo2().uordblks) - before) / cycles;
}

}  // namespace

extern "C" GtkWidget* gtk_text_view_new(void) {
  static auto* real = reinterpret_cast<GtkWidget* (*)()>(dlsym(RTLD_NEXT, "gtk_text_view_new"));
  GtkWidget* view = real();
  gTextViews.push_back(view);
  return view;
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_web_view_cycle: needs a display (run under xvfb-run)\n");
    return 1;
  }
  const int cycles = argc > 1 ? std::max(30, std::atoi(argv[1])) : 240;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  cycle(context, Mode::WebView);  // the engine's processes and one-time state
  // Interleaved rounds, so that a drift of the process's own caches falls on every mode alike.
  double floor = 0, engine = 0, released = 0;
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    floor += bytesPerCycle(context, Mode::WindowOnly, 3, cycles / rounds / 3);
    engine += bytesPerCycle(context, Mode::WebView, 3, cycles / rounds / 3);
    released += bytesPerCycle(context, Mode::WebViewTextViewReleased, 3, cycles / rounds / 3);
  }
  std::printf("heap kept per cycle: window only (floor) %.0f B, with a web view %.0f B, "
              "with its text view released %.0f B; the web view keeps %.0f B\n",
              floor / rounds, engine / rounds, released / rounds, (engine - floor) / rounds);
  g_object_unref(context);
  return 0;
}

#pragma once
// Key presses and clicks that travel through the X server as typed and clicked ones do (XTest: the
// keyboard's own keycode, the pointer moved onto the widget), and a window manager for the display.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// Xlib's macros (None, True, Status...) after every C++ header that could meet them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace setup_views_test {

inline Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Lets every event the X server has sent so far reach the widgets.
inline void syncAndPump() {
  XSync(xDisplay(), False);
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Runs the main loop until `done` holds; false when it did not within `seconds` (a bound, not a wait).
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Gives the window the keyboard: through the window manager when one runs, else directly.
inline void focusWindow(Gtk::Window& window) {
  window.present();
  syncAndPump();
  if (pumpUntil([&] { return window.is_active(); }, 5)) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(xDisplay(), GDK_WINDOW_XID(window.get_window()->gobj()), RevertToParent, CurrentTime);
  XSync(xDisplay(), False);
  gdk_x11_display_error_trap_pop_ignored(display);
  ASSERT_TRUE(pumpUntil([&] { return window.is_active(); })) << "the window never got the keyboard";
}

// Presses and releases a key with the keycode the keyboard map gives its keysym.
inline void typeKey(Gtk::Window& window, guint keyval) {
  if (!window.is_active()) focusWindow(window);
  const KeyCode code = XKeysymToKeycode(xDisplay(), keyval);
  ASSERT_NE(code, 0) << "no keycode for keysym " << keyval;
  XTestFakeKeyEvent(xDisplay(), code, True, CurrentTime);
  XTestFakeKeyEvent(xDisplay(), code, False, CurrentTime);
  syncAndPump();
}

// Waits until the widget has been laid out and drawn. A screen is mapped a frame before it is allocated,
// and until then a widget's allocation is the placeholder (-1, -1, 1x1): the window's corner.
inline void waitUntilDrawn(Gtk::Widget& widget) {
  bool drawn = false;
  sigc::connection drawing = widget.signal_draw().connect(
      [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      false);
  widget.queue_draw();
  const bool done = pumpUntil([&] { return drawn; });
  drawing.disconnect();
  ASSERT_TRUE(done) << G_OBJECT_TYPE_NAME(widget.gobj()) << " never drawn";
}

// Moves the pointer to the middle of a widget, `dx` to the right of it (screen coordinates).
inline void pointAt(Gtk::Widget& widget, int dx = 0) {
  waitUntilDrawn(widget);
  int x = 0, y = 0;
  widget.get_window()->get_origin(x, y);
  const Gtk::Allocation a = widget.get_allocation();
  x += a.get_x() + a.get_width() / 2 + dx;
  y += a.get_y() + a.get_height() / 2;
  XTestFakeMotionEvent(xDisplay(), DefaultScreen(xDisplay()), x, y, CurrentTime);
  syncAndPump();
}

// Button 1 pressed and released `count` times in a row, without moving (a double click for 2). The events
// are queued at the server together; the widgets see them as they come.
inline void click(Gtk::Widget& widget, int count = 1, int dx = 0) {
  pointAt(widget, dx);
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(xDisplay(), 1, True, CurrentTime);
    XTestFakeButtonEvent(xDisplay(), 1, False, CurrentTime);
  }
  syncAndPump();
}

inline void clickAtPointer() {
  XTestFakeButtonEvent(xDisplay(), 1, True, CurrentTime);
  XTestFakeButtonEvent(xDisplay(), 1, False, CurrentTime);
  syncAndPump();
}

// A window manager on the test's display for as long as the object lives, unless one runs already.
class WindowManager {
 public:
  WindowManager() {
    if (running()) return;
    // Its own configuration and cache folder, so that nothing of the user's is read or written.
    std::string config = std::string(g_get_tmp_dir()) + "/tavrin-openbox-XXXXXX";
    if (!mkdtemp(config.data())) return;
    config_ = config;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      setenv("XDG_CACHE_HOME", config.c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    started_ = pid_ > 0 && pumpUntil([this] { return running() || exited(); }, 20) && running();
  }
  ~WindowManager() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // Only now that the manager is gone can nothing more be written into its folder.
    if (!config_.empty()) removeFolder(config_);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // A manager runs on the display (ours or one found there).
  bool available() const { return started_ || (pid_ <= 0 && running()); }

  // Whether a manager announces itself on the root window.
  static bool running() {
    Display* d = xDisplay();
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &items, &after, &data) == Success &&
                       type == XA_WINDOW && items == 1;
    if (data) XFree(data);
    return found;
  }

 private:
  bool exited() {
    if (pid_ <= 0 || reaped_) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  std::string config_;
  // Out of line: inlined into the tests it tips g++ 12 into a false maybe-uninitialized warning.
  [[gnu::noinline]] static void removeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  pid_t pid_ = -1;
  bool started_ = false, reaped_ = false;
};

}  // namespace setup_views_test

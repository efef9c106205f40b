#pragma once
// A full-screen, see-through, borderless GTK window that stays above everything else, is shown on every
// workspace and can take keyboard focus: the platform's screen-saver-level panel, as the overlay window and
// the loading indicator need it above the login window.
//
// Geometry is in the platform's y-up global coordinates (origin at the bottom-left of the primary monitor);
// the panel flips to GDK's y-down coordinates itself.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "OverlayGeometry.h"

class TavrinSecurityAgentOverlayPanel {
 public:
  // The platform's screen-saver window level (1000) plus one.
  static constexpr std::int64_t kScreenSaverWindowLevel = 1000;
  static constexpr std::int64_t securityAgentOverlayLevel() { return kScreenSaverWindowLevel + 1; }
  // Joins all spaces (0x1), stationary (0x10), full-screen auxiliary (0x100).
  static constexpr unsigned long kCollectionBehavior = 0x111;

  // Creates the window over `frame` (borderless, not yet shown) and configures it.
  static std::shared_ptr<TavrinSecurityAgentOverlayPanel> create(const tavrin::overlay::Rect& frame);
  ~TavrinSecurityAgentOverlayPanel();
  TavrinSecurityAgentOverlayPanel(const TavrinSecurityAgentOverlayPanel&) = delete;
  TavrinSecurityAgentOverlayPanel& operator=(const TavrinSecurityAgentOverlayPanel&) = delete;

  // The frame of the main (primary) monitor, else the first one; nullopt without a display.
  static std::optional<tavrin::overlay::Rect> mainScreenFrame();
  // Whether windows can be made at all: false when the host runs without a display, where GTK would end
  // the process on the first widget.
  static bool displayAvailable();
  // The primary monitor's frame alone; nullopt when the display names none.
  static std::optional<tavrin::overlay::Rect> primaryScreenFrame();

  GtkWindow* window() const { return window_; }

  // Level, stacking, workspaces and focus behaviour; run once by create().
  void configureForSecurityAgentOverlay();

  std::int64_t level() const { return level_; }
  unsigned long collectionBehavior() const { return collectionBehavior_; }
  bool isOpaque() const { return false; }
  bool hidesOnDeactivate() const { return false; }
  bool canBecomeVisibleWithoutLogin() const { return true; }
  bool isReleasedWhenClosed() const { return false; }
  bool becomesKeyOnlyIfNeeded() const { return false; }
  bool isMovable() const { return false; }
  bool canBecomeKeyWindow() const { return true; }
  bool canBecomeMainWindow() const { return true; }

  tavrin::overlay::Rect frame() const;
  void setFrame(const tavrin::overlay::Rect& frame, bool display);
  // The frame of the monitor the panel is on; nullopt before it is realized.
  std::optional<tavrin::overlay::Rect> screenFrame() const;
  // The content rectangle for a frame: the whole frame (the panel has no border).
  tavrin::overlay::Rect contentRectForFrame(const tavrin::overlay::Rect& frame) const { return frame; }

  void setContentView(GtkWidget* view);
  GtkWidget* contentView() const;

  // Mouse clicks fall through to what lies below while set.
  void setIgnoresMouseEvents(bool ignores);
  bool ignoresMouseEvents() const { return ignoresMouse_; }

  void orderFrontRegardless();
  void makeMainWindow();
  void makeKeyWindow();
  // Gives `view` the keyboard focus; false when it could not take it.
  bool makeFirstResponder(GtkWidget* view);
  GtkWidget* firstResponder() const;
  void display();
  void orderOut();
  void close();  // destroys the native window; the object may still be asked questions

  // Mapped and viewable on the X server.
  bool isVisible() const;
  // Key: the X server's input focus is in this window. Main: GTK counts it as the active window (GTK has
  // no separate main window; this is logged, never required).
  bool isKeyWindow() const;
  bool isMainWindow() const;
  // The X11 window id; 0 before realization or after close.
  std::int64_t windowNumber() const;

  // Test seam: a panel that refuses to give focus to any view, as a login window holding focus would.
  void setRefusesFirstResponderForTesting(bool refuses) { refusesFirstResponder_ = refuses; }

 private:
  TavrinSecurityAgentOverlayPanel() = default;
  void applyInputShape();

  GtkWindow* window_ = nullptr;
  std::int64_t level_ = 0;
  unsigned long collectionBehavior_ = 0;
  bool ignoresMouse_ = false;
  bool refusesFirstResponder_ = false;
  bool closed_ = false;
};

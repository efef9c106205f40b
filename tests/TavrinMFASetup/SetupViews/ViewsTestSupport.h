#pragma once
// A GTK fixture for the screen widgets: the source tree's catalogs, a temporary system root, recorded
// open and quit requests, and helpers that read what a widget tree shows.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TavrinMFASetup/Localization/L10n.h"
#include "TavrinMFASetup/SetupViews/SetupChrome.h"
#include "tests/support/TempSystemRoot.h"
// Last: Xlib's macros.
#include "RealInput.h"

namespace setup_views_test {

// Texts of every visible label below a widget, in tree order.
inline void collectTexts(Gtk::Widget& w, std::vector<std::string>& out) {
  if (!w.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&w)) out.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
    for (Gtk::Widget* child : container->get_children()) collectTexts(*child, out);
  }
}

inline std::vector<std::string> visibleTexts(Gtk::Widget& w) {
  std::vector<std::string> out;
  collectTexts(w, out);
  return out;
}

inline bool shows(Gtk::Widget& w, L10nKey key) {
  const std::string text = L10n::text(key);
  for (const auto& t : visibleTexts(w)) {
    if (t == text) return true;
  }
  return false;
}

inline bool showsText(Gtk::Widget& w, const std::string& text) {
  for (const auto& t : visibleTexts(w)) {
    if (t.find(text) != std::string::npos) return true;
  }
  return false;
}

inline void pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Catalogs and GTK, before any widget of the fixture exists.
struct GtkEnvironment {
  GtkEnvironment() {
    setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_RESOURCES_SOURCE_DIR, 1);
    setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
    static Gtk::Main* kit = new Gtk::Main();  // once per process; lives to the end
    (void)kit;
  }
};

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetupViewActions::openURI() = [this](const std::string& uri) { opened.push_back(uri); };
    SetupViewActions::requestTermination() = [this] { ++terminationRequests; };
  }

  // Shows a widget in a 760 by 560 window.
  void present(Gtk::Widget& w) {
    window.set_default_size(760, 560);
    window.add(w);
    window.show_all();
    pump();
  }

  void key(guint keyval) { typeKey(window, keyval); }

  GtkEnvironment environment;
  tavrin::test::TempSystemRoot root;
  Gtk::Window window;
  std::vector<std::string> opened;
  int terminationRequests = 0;
};

}  // namespace setup_views_test

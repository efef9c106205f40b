// Writes PNGs of a few setup screens at the window's 760 by 560 size, for checking the look by eye.
// Run under Xvfb:
//   xvfb-run -a -s "-screen 0 1440x900x24" build/<dir>/tests/setup-screenshot <output directory>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "CredentialValidator.h"
#include "SetupScreens.h"

namespace {

// Works off the events already queued and returns; iteration(false) does not block when the queue
// is empty.
void pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Borrows the screen for one picture: the caller keeps ownership and the widget must outlive the
// call. Returns false when there is no pixbuf or the save throws Glib::Error. Saved paths go to
// stdout, save errors to stderr, so the two can be read apart.
bool capture(Gtk::Widget& screen, const std::string& path) {
  Gtk::OffscreenWindow window;
  window.set_size_request(760, 560);
  window.add(screen);
  window.show_all();
  // Five rounds with a 20 ms sleep give timers and redraws at least 100 ms in total; a single pump
  // would handle just what is due at that moment.
  for (int i = 0; i < 5; ++i) {
    pump();
    g_usleep(20000);  // let the spinner and labels settle; not a test
  }
  auto pixbuf = window.get_pixbuf();
  // Detaches the screen before the pixbuf check, so it leaves the local window on the failure path
  // too.
  window.remove();
  if (!pixbuf) return false;
  try {
    pixbuf->save(path, "png");
  } catch (const Glib::Error& e) {
    std::fprintf(stderr, "setup-screenshot: %s: %s\n", path.c_str(), e.what().c_str());
    return false;
  }
  std::printf("%s\n", path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: setup-screenshot <output directory>\n");
    return 2;
  }
  setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_RESOURCES_SOURCE_DIR, 0);
  int gtkArgc = 1;
  Gtk::Main kit(gtkArgc, argv);
  const std::string dir = argv[1];
  bool ok = true;

  PreflightStatusScreen status({true, false, [](bool) {}, [] {}});
  ok &= capture(status, dir + "/setup-status.png");

  SetupFormScreen::Props form;
  form.input.apiBaseURL = "api.example";
  form.input.systemToken = "token";
  form.validation = CredentialValidator::validate(form.input);
  form.onBack = form.onNext = [] {};
  SetupFormScreen formScreen(form);
  formScreen.attemptContinue();
  ok &= capture(formScreen, dir + "/setup-form.png");

  LoggingConfigurationScreen::Props logging;
  logging.logLevel = ConnectorLogLevel::trace;
  logging.enableSensitiveDataLogging = true;
  logging.managedLocks.debugTavrinRequests = true;
  LoggingConfigurationScreen loggingScreen(logging);
  ok &= capture(loggingScreen, dir + "/setup-logging.png");

  ResultScreen failure({false, UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInstallerFailed, {{"code", "1"}}),
                                                 "installer: The install failed.\n(exit 1)"),
                        false});
  ok &= capture(failure, dir + "/setup-result-failed.png");
  return ok ? 0 : 1;
}

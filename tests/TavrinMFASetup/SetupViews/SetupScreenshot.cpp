// Writes a PNG of every setup screen at the window's 760 by 560 size, in the interface language and the
// theme of the environment (TAVRINMFASETUP_UI_LANGUAGE, GTK_THEME), for checking the look by eye.
// scripts/render-setup-screens.sh runs it for English and German, light and dark. By hand, under Xvfb:
//   xvfb-run -a -s "-screen 0 1440x900x24" build/<dir>/tests/setup-screenshot <output directory>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "TavrinMFASetup/SetupCore/CredentialValidator.h"
#include "TavrinMFASetup/SetupViews/SetupScreens.h"

namespace {

void pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

bool capture(Gtk::Widget& screen, const std::string& path) {
  Gtk::OffscreenWindow window;
  window.set_size_request(760, 560);
  window.add(screen);
  window.show_all();
  for (int i = 0; i < 5; ++i) {
    pump();
    g_usleep(20000);  // let the spinner and labels settle; not a test
  }
  auto pixbuf = window.get_pixbuf();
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

SetupInput validInput() {
  SetupInput input;
  input.apiBaseURL = "https://api.tavrin.example/";
  input.systemToken = "DI3ZQ7N2WXK4R8B1";
  input.secretKey = "s3cr3t-k3y-0f-th3-app";
  return input;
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
  const std::string dir = std::string(argv[1]) + "/";
  bool ok = true;

  ScanningScreen scanning;
  ok &= capture(scanning, dir + "01-scanning.png");

  PreflightStatusScreen fresh({false, false, [](bool) {}, [] {}});
  ok &= capture(fresh, dir + "02-status-install.png");
  PreflightStatusScreen update({true, false, [](bool) {}, [] {}});
  ok &= capture(update, dir + "03-status-update.png");

  SetupFormScreen::Props form;
  // An address refused with a long message and a token with a control character: errors that wrap.
  form.input.apiBaseURL = "https://127.0.0.1:18444/";
  form.input.systemToken = "tok\x01en";
  form.validation = CredentialValidator::validate(form.input);
  form.onBack = form.onNext = [] {};
  SetupFormScreen formScreen(form);
  formScreen.attemptContinue();
  ok &= capture(formScreen, dir + "04-form-errors.png");

  SetupFormScreen::Props checked;
  checked.input = validInput();
  checked.validation = CredentialValidator::validate(checked.input);
  checked.applicationCheckError =
      UserFacingMessage(LocalizedMessage(L10nKey::applicationCheckHTTPStatus, {{"status", "503"}}));
  checked.onBack = checked.onNext = [] {};
  SetupFormScreen checkedScreen(checked);
  ok &= capture(checkedScreen, dir + "05-form-check-error.png");

  BypassMFAScreen::Props bypass;
  bypass.managedLocks.offlineAuth = true;
  BypassMFAScreen bypassScreen(bypass);
  ok &= capture(bypassScreen, dir + "06-fail-mode.png");

  LoggingConfigurationScreen::Props logging;
  logging.logLevel = ConnectorLogLevel::trace;
  logging.enableSensitiveDataLogging = true;
  logging.managedLocks.debugTavrinRequests = true;
  LoggingConfigurationScreen loggingScreen(logging);
  ok &= capture(loggingScreen, dir + "07-logging.png");

  ManagedPreferences profile;
  profile.keys = {"failMode", "logLevel"};
  PreInstallSummaryScreen summary({true, false, profile, [] {}, [] {}});
  ok &= capture(summary, dir + "08-summary-update.png");

  InstallProgressScreen progress({{LocalizedMessage(L10nKey::progressPreparingInstall),
                                   LocalizedMessage(L10nKey::progressRunningPackage, {{"packageName", "TavrinMFA.pkg"}})},
                                  false});
  ok &= capture(progress, dir + "09-progress.png");

  ResultScreen success({true, std::nullopt, false});
  ok &= capture(success, dir + "10-result-success.png");

  ResultScreen failure({false, UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInstallerFailed, {{"code", "1"}}),
                                                 "installer: The install failed.\n(exit 1)"),
                        false});
  ok &= capture(failure, dir + "11-result-failed.png");
  return ok ? 0 : 1;
}

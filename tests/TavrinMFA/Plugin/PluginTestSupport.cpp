/*
 * Gives the plug-in tests a log they can read back, a main queue that is drained by hand and a
 * host that answers from a script. The host callbacks are plain functions, so they reach the test
 * through one process-wide HostScript, and coordinators built by the seam are found through a
 * process-wide list. Both outlive a test, which is why SetUp empties them. The log readers build
 * on each other: rawLines reads the file afresh, messages strips the prefix and messagesWith
 * filters.
 */
#include "PluginTestSupport.h"

#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin::test {

void PluginLogFixture::SetUp() {
  // Copied before the next line changes the variable, as that may invalidate the pointer from
  // getenv; TearDown uses the copy to restore or unset it.
  if (const char* v = std::getenv("TAVRINMFA_LOG_LEVEL")) previousLevel_ = v;
  setenv("TAVRINMFA_LOG_LEVEL", "2", 1);
  // Owner-only and readable, so the writer accepts it and the test can read it back.
  root.writeFile(kTavrinMFALogFilePath, "", 0600);
  backend = dispatch::ManualBackend::install();
  resetHostScript();
  seamCoordinators().clear();
}

void PluginLogFixture::TearDown() {
  backend.reset();
  dispatch::ManualBackend::uninstall();
  if (previousLevel_) setenv("TAVRINMFA_LOG_LEVEL", previousLevel_->c_str(), 1);
  else unsetenv("TAVRINMFA_LOG_LEVEL");
}

std::vector<std::string> PluginLogFixture::rawLines() const {
  std::vector<std::string> lines;
  std::istringstream in(root.readFile(kTavrinMFALogFilePath));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> PluginLogFixture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : rawLines()) {
    // A line ending in " pid=71 seq=1 TavrinMFA:x" is cut to "seq=1 TavrinMFA:x" and then to
    // "TavrinMFA:x". Lines without a pid field are skipped, so this list can be shorter than
    // rawLines().
    auto p = line.find(" pid=");
    if (p == std::string::npos) continue;
    p = line.find(' ', p + 1);
    std::string message = p == std::string::npos ? "" : line.substr(p + 1);
    if (message.rfind("seq=", 0) == 0) {
      auto sp = message.find(' ');
      message = sp == std::string::npos ? "" : message.substr(sp + 1);
    }
    out.push_back(message);
  }
  return out;
}

std::vector<std::string> PluginLogFixture::messagesWith(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& m : messages())
    if (m.find(needle) != std::string::npos) out.push_back(m);
  return out;
}

std::vector<std::shared_ptr<CoordinatorRecord>>& seamCoordinators() {
  static std::vector<std::shared_ptr<CoordinatorRecord>> list;
  return list;
}

HostScript& hostScript() {
  static HostScript script;
  return script;
}

void resetHostScript() { hostScript() = HostScript{}; }

namespace {
int gEngine;
// Static because the callbacks hand out their address and the caller reads them after the return.
// The data pointers lead into the script's own bytes, so they hold only until those change.
AuthorizationValue gContextValue, gHintValue;

OSStatus setResult(AuthorizationEngineRef, AuthorizationResult r) {
  hostScript().results.push_back(r);
  return hostScript().setResultStatus;
}
OSStatus didDeactivate(AuthorizationEngineRef) {
  ++hostScript().didDeactivateCalls;
  return hostScript().didDeactivateStatus;
}
OSStatus getContext(AuthorizationEngineRef, AuthorizationString key, AuthorizationContextFlags* flags,
                    const AuthorizationValue** out) {
  auto& s = hostScript();
  s.contextKeys.push_back(key);
  s.contextFlagsPointerGiven = flags != nullptr;
  if (s.contextBytes) gContextValue = {s.contextBytes->size(), s.contextBytes->data()};
  *out = s.contextBytes ? &gContextValue : nullptr;
  return s.contextStatus;
}
OSStatus getHint(AuthorizationEngineRef, AuthorizationString key, const AuthorizationValue** out) {
  auto& s = hostScript();
  s.hintKeys.push_back(key);
  if (s.hintBytes) gHintValue = {s.hintBytes->size(), s.hintBytes->data()};
  *out = s.hintBytes ? &gHintValue : nullptr;
  return s.hintStatus;
}
}  // namespace

AuthorizationCallbacks scriptedHostCallbacks() {
  AuthorizationCallbacks c{};
  c.version = kAuthorizationCallbacksVersion;
  c.SetResult = setResult;
  c.DidDeactivate = didDeactivate;
  c.GetContextValue = getContext;
  c.GetHintValue = getHint;
  return c;
}

AuthorizationEngineRef fakeEngine() { return reinterpret_cast<AuthorizationEngineRef>(&gEngine); }

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

}  // namespace tavrin::test

// This test binary's coordinator seam.
std::unique_ptr<TavrinMechanismCoordinating> TavrinMakeAuthenticationCoordinator() {
  // Shared with the list, so a test can still read it once the coordinator is gone.
  auto record = std::make_shared<tavrin::test::CoordinatorRecord>();
  tavrin::test::seamCoordinators().push_back(record);
  return std::make_unique<tavrin::test::FakeCoordinator>(record);
}

#pragma once
// Shared pieces of the plug-in tests: a temporary root whose log file the tests read, a recording
// coordinator (also what the coordinator seam hands out in this test binary), and a scripted host table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/Plugin/AuthorizationPluginInterface.h"
#include "TavrinMFA/Plugin/TavrinMechanismCoordinating.h"
#include "tavrin/platform/Dispatch.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

// A log file in a fresh root, at debug level so the level-2 lines show; the manual dispatch backend makes
// the test thread the main thread.
class PluginLogFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Message part of every line (after "pid=N " and the optional "seq=N ").
  std::vector<std::string> messages() const;
  // Messages that contain `needle`.
  std::vector<std::string> messagesWith(const std::string& needle) const;
  std::vector<std::string> rawLines() const;

  TempSystemRoot root;
  std::shared_ptr<dispatch::ManualBackend> backend;

 private:
  std::optional<std::string> previousLevel_;
};

// What a fake coordinator saw; outlives the coordinator, which its session owns.
struct CoordinatorRecord {
  struct Start {
    std::string username;
    std::string attemptIdentifier;
    TavrinMechanismCoordinating::Completion completion;
    bool onMainThread;
  };
  std::vector<Start> starts;
  int cancels = 0;
  bool destroyed = false;
};

struct FakeCoordinator : TavrinMechanismCoordinating {
  explicit FakeCoordinator(std::shared_ptr<CoordinatorRecord> r) : record(std::move(r)) {}
  ~FakeCoordinator() override { record->destroyed = true; }
  void startForUsername(const std::string& username, const std::string& attemptIdentifier,
                        Completion completion) override {
    record->starts.push_back({username, attemptIdentifier, std::move(completion), dispatch::mainQueue().isMainThread()});
  }
  void cancel() override { ++record->cancels; }
  std::shared_ptr<CoordinatorRecord> record;
};

// Records of the coordinators the seam handed out in this process, newest last.
std::vector<std::shared_ptr<CoordinatorRecord>>& seamCoordinators();

// A host callback table whose answers a test scripts through one global script.
struct HostScript {
  std::optional<std::vector<char>> contextBytes;  // nullopt: the value pointer stays null
  OSStatus contextStatus = errAuthorizationSuccess;
  std::optional<std::vector<char>> hintBytes;
  OSStatus hintStatus = errAuthorizationSuccess;
  OSStatus setResultStatus = errAuthorizationSuccess;
  OSStatus didDeactivateStatus = errAuthorizationSuccess;
  // Recorded.
  std::vector<AuthorizationResult> results;
  int didDeactivateCalls = 0;
  std::vector<std::string> contextKeys, hintKeys;
  bool contextFlagsPointerGiven = false;
};
HostScript& hostScript();
void resetHostScript();
// A full table over hostScript(); tests clear entries they want missing.
AuthorizationCallbacks scriptedHostCallbacks();
AuthorizationEngineRef fakeEngine();

std::vector<char> bytes(const std::string& s);

}  // namespace tavrin::test

#pragma once
// Runs the built tavrinmfa-logrotate in a temporary system root and inspects the files it manages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

inline constexpr const char* kLogDir = "/private/var/tmp";
inline constexpr const char* kSupportDir = "/Library/Application Support/Tavrin";
inline constexpr const char* kPrefsPath = "/Library/Preferences/com.tavrin.macos.mfa.plist";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  pid_t pid = -1;
};

struct RunOptions {
  std::optional<long long> startTime;  // pins the tool's clock
  std::string asUser;                  // run through setpriv as this user
  // Called with the child's process id before it executes the tool (names carry the process id).
  std::function<void(pid_t)> beforeExec;
  std::string fault;  // TAVRIN_TEST_LOGROTATE_FAULT
  // With a "stop-..." fault: called while the tool is stopped, before it is continued.
  std::function<void(pid_t)> whileStopped;
  // Runs the tool without CAP_LINUX_IMMUTABLE, so it cannot set the append-only attribute. A child that
  // cannot drop it exits with kCannotDropCapability.
  bool withoutAppendAttribute = false;
};

inline constexpr int kCannotDropCapability = 125;

// Starts a process that runs body as _securityagent (as the plug-in runs); gives its id.
pid_t spawnAsAgent(const std::function<int()>& body);
// Runs body as _securityagent and gives its exit status.
int asAgent(const std::function<int()>& body);

class LogRotateFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  static std::string binary();
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

  std::string logPath(const std::string& name) const;
  void writeLog(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
  std::string readLog(const std::string& name) const { return readWholeFile(logPath(name)); }
  bool logExists(const std::string& name) const;
  void setMtime(const std::string& name, long long seconds) const;
  struct stat statLog(const std::string& name) const;
  std::vector<std::string> logDirNames() const;

  // The access-control list in short text form ("user::rw-,user:_securityagent:-w-,...").
  std::string aclText(const std::string& name) const;
  void setAcl(const std::string& name, const std::string& text) const;
  bool appendOnly(const std::string& name) const;
  void setAppendOnly(const std::string& name, bool on) const;
  // True when this filesystem and process can set the append-only attribute.
  bool appendAttributeWorks() const;

  // Non-fatal checks against the production model; they report what differs.
  void expectActiveModel(const std::string& name) const;
  void expectArchiveModel(const std::string& name) const;

  static gid_t adminGid();
  static uid_t agentUid();
  static uid_t nobodyUid();

  TempSystemRoot root;
};

}  // namespace tavrin::test

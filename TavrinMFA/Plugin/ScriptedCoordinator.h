#pragma once
// A coordinator for the test bundle: ends each attempt with an outcome, reason and delay taken from the
// TAVRIN_TEST_SCRIPTED_* seams, so the real host boundary and session can be driven without the prompt.
//
//   TAVRIN_TEST_SCRIPTED_OUTCOME   allow|deny|user_canceled|error or an integer (default deny)
//   TAVRIN_TEST_SCRIPTED_REASON    reason word (default "scripted")
//   TAVRIN_TEST_SCRIPTED_DELAY_MS  delay before completing on the main queue (default 0: at once, inline)
//   TAVRIN_TEST_SCRIPTED_EXPECT_USERNAME  when set, any other user name ends the attempt as deny
//                                         with reason "unexpected_username"
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "TavrinMechanismCoordinating.h"
#include "tavrin/platform/Dispatch.h"

struct ScriptedCoordinatorScript {
  TavrinAuthenticationOutcome outcome = TavrinAuthenticationOutcome::deny;
  std::string reason = "scripted";
  std::int64_t delayMs = 0;
  std::optional<std::string> expectedUsername;

  // Reads the seams; a value that does not parse keeps the default.
  static ScriptedCoordinatorScript fromTestSeams();
};

class ScriptedCoordinator final : public TavrinMechanismCoordinating {
 public:
  explicit ScriptedCoordinator(ScriptedCoordinatorScript script) : script_(std::move(script)) {}
  ~ScriptedCoordinator() override { cancel(); }

  void startForUsername(const std::string& username, const std::string& attemptIdentifier,
                        Completion completion) override;
  void cancel() override;

 private:
  ScriptedCoordinatorScript script_;
  std::mutex lock_;
  std::uint64_t generation_ = 0;
  Completion completion_;
  tavrin::dispatch::TimerHandle timer_;
};

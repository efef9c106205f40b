#pragma once
// What the mechanism session needs of the object that runs one MFA attempt.
#include <functional>
#include <memory>
#include <string>

// Shared with the coordinator; values outside the named cases are possible and mean "undefined".
enum class TavrinAuthenticationOutcome : long {
  allow = 0,
  deny = 1,
  userCancelled = 2,
  error = 3,
};

class TavrinMechanismCoordinating {
 public:
  using Completion = std::function<void(TavrinAuthenticationOutcome outcome, const std::string& reason)>;

  virtual ~TavrinMechanismCoordinating() = default;
  // Called on the main thread. The completion may be called on any thread, at most once per start.
  virtual void startForUsername(const std::string& username, const std::string& attemptIdentifier,
                                Completion completion) = 0;
  // Called on the main thread: stops the running attempt and drops its completion.
  virtual void cancel() = 0;
};

// The one seam through which a session gets its coordinator; defined by whichever coordinator object is
// linked into the bundle (the real one, or the scripted one of the test bundle).
std::unique_ptr<TavrinMechanismCoordinating> TavrinMakeAuthenticationCoordinator();

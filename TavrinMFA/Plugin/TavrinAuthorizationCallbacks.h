#pragma once
// The three host services the mechanism session needs, behind an interface of its own so nothing above
// this layer touches the host's raw callback table.
#include <optional>
#include <string>

#include "AuthorizationPluginInterface.h"

class TavrinAuthorizationEngineCommunicating {
 public:
  virtual ~TavrinAuthorizationEngineCommunicating() = default;
  // The user name left by earlier mechanisms (context first, then hints); absent when neither has one.
  virtual std::optional<std::string> authenticatedUsernameForAttemptIdentifier(const std::string& attemptIdentifier) = 0;
  virtual OSStatus publishAuthorizationResult(AuthorizationResult result) = 0;
  virtual OSStatus acknowledgeDeactivation() = 0;
};

class TavrinAuthorizationCallbacks final : public TavrinAuthorizationEngineCommunicating {
 public:
  // Both pointers are borrowed from the host and never freed here.
  TavrinAuthorizationCallbacks(AuthorizationEngineRef engine, const AuthorizationCallbacks* callbacks)
      : engine_(engine), callbacks_(callbacks) {}

  std::optional<std::string> authenticatedUsernameForAttemptIdentifier(const std::string& attemptIdentifier) override;
  OSStatus publishAuthorizationResult(AuthorizationResult result) override;
  OSStatus acknowledgeDeactivation() override;

  // Host value to text: trailing NULs dropped, UTF-8 required, white space and line breaks trimmed.
  // Absent for a missing or empty value, all-NUL bytes or invalid UTF-8; may return an empty string.
  static std::optional<std::string> stringFromAuthorizationValue(const AuthorizationValue* value);

  AuthorizationEngineRef engine() const { return engine_; }
  const AuthorizationCallbacks* callbacks() const { return callbacks_; }

 private:
  AuthorizationEngineRef engine_;
  const AuthorizationCallbacks* callbacks_;
};

/*
 * Looks up the user name in the host's callback table and sends the mechanism's result and
 * deactivation acknowledgement back through it. The lookup asks for the context value first and
 * falls back to the hint, and both values pass through the same text conversion. Each host call is
 * made only after its function pointer has been checked, so an incomplete table yields an absent
 * name or an error status instead of a crash.
 */
#include "TavrinAuthorizationCallbacks.h"

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tavrin/platform/Strings.h"

namespace {

constexpr const char* kUsernameKey = "username";

// Strict UTF-8 as the platform decodes it: no overlong forms, no surrogates, nothing above U+10FFFF.

}  // namespace

// A value of "ana", a line break and a NUL with length 5 loses the NUL first, passes the UTF-8
// check, and comes back as "ana" after trimming. The view only borrows the host's memory, while
// the returned string is a copy of its own.
std::optional<std::string> TavrinAuthorizationCallbacks::stringFromAuthorizationValue(const AuthorizationValue* value) {
  if (value == nullptr || value->data == nullptr || value->length == 0) return std::nullopt;
  std::string_view bytes(static_cast<const char*>(value->data), value->length);
  // Hosts commonly pass C strings with their terminator counted in the length.
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  if (bytes.empty()) return std::nullopt;
  if (!tavrin::platform::isValidUtf8(bytes)) return std::nullopt;
  // Bytes holding nothing but white space give a present but empty string here, so callers must
  // test for emptiness as well as presence.
  return tavrin::platform::trimWhitespaceAndNewlines(bytes);
}

std::optional<std::string> TavrinAuthorizationCallbacks::authenticatedUsernameForAttemptIdentifier(
    const std::string& attemptIdentifier) {
  std::optional<std::string> username;
  const char* source = "none";
  int contextAttempted = 0;
  // Both statuses start as an error, so the log line needs the attempted flags to tell a lookup
  // that failed from one that was never made.
  OSStatus contextStatus = errAuthorizationInvalidPointer;
  int hintAttempted = 0;
  OSStatus hintStatus = errAuthorizationInvalidPointer;

  const bool hasContextCallback = callbacks_ != nullptr && callbacks_->GetContextValue != nullptr;
  const bool hasHintCallback = callbacks_ != nullptr && callbacks_->GetHintValue != nullptr;

  if (hasContextCallback) {
    const AuthorizationValue* value = nullptr;
    contextStatus = callbacks_->GetContextValue(engine_, kUsernameKey, nullptr, &value);
    contextAttempted = 1;
    if (contextStatus == errAuthorizationSuccess) {
      username = stringFromAuthorizationValue(value);
      if (username && !username->empty()) source = "context";
    }
  }
  // The hint is consulted after a failed context call and also after one that succeeded with a
  // missing, undecodable or blank value.
  if (!(username && !username->empty()) && hasHintCallback) {
    const AuthorizationValue* value = nullptr;
    hintStatus = callbacks_->GetHintValue(engine_, kUsernameKey, &value);
    hintAttempted = 1;
    if (hintStatus == errAuthorizationSuccess) {
      username = stringFromAuthorizationValue(value);
      if (username && !username->empty()) source = "hint";
    }
  }

  const bool present = username && !username->empty();
  TavrinMFALogAtLevel(2,
                      "TavrinMFA:AuthorizationCallbacks event=username_lookup attemptId=%s contextCallback=%d "
                      "contextAttempted=%d contextStatus=%d hintCallback=%d hintAttempted=%d hintStatus=%d "
                      "source=%s usernamePresent=%d",
                      attemptIdentifier.empty() ? "-" : attemptIdentifier.c_str(), hasContextCallback ? 1 : 0,
                      contextAttempted, static_cast<int>(contextStatus), hasHintCallback ? 1 : 0, hintAttempted,
                      static_cast<int>(hintStatus), source, present ? 1 : 0);
  // An empty name is folded into absence, so a returned value is never blank.
  if (!present) return std::nullopt;
  return username;
}

OSStatus TavrinAuthorizationCallbacks::publishAuthorizationResult(AuthorizationResult result) {
  // The caller gets this status back as if the host had refused, and the session then logs the
  // attempt as publish_failed.
  if (engine_ == nullptr || callbacks_ == nullptr || callbacks_->SetResult == nullptr) {
    return errAuthorizationInvalidPointer;
  }
  return callbacks_->SetResult(engine_, result);
}

OSStatus TavrinAuthorizationCallbacks::acknowledgeDeactivation() {
  if (engine_ == nullptr || callbacks_ == nullptr || callbacks_->DidDeactivate == nullptr) {
    return errAuthorizationInvalidPointer;
  }
  return callbacks_->DidDeactivate(engine_);
}

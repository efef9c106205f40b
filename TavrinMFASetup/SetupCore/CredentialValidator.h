#pragma once
// The offline check of the three connection values (API server URL, system token, secret key). Pure: no
// state, no input or output.
#include <string>
#include <string_view>
#include <vector>

#include "SetupInput.h"
#include "SetupPreferences.h"
#include "TavrinMFASetup/Localization/LocalizedMessage.h"

enum class CredentialValidationIssue {
  apiURLRequired,
  apiURLInvalid,
  systemTokenRequired,
  secretKeyRequired,
  credentialsMustDiffer,
  // A control character (NUL, tab, a line break...) inside the trimmed value: the payload could not carry it.
  systemTokenInvalidCharacters,
  secretKeyInvalidCharacters,
};

LocalizedMessage localizedMessage(CredentialValidationIssue issue);

struct CredentialValidation {
  std::vector<CredentialValidationIssue> apiURLErrors;
  std::vector<CredentialValidationIssue> systemTokenErrors;
  std::vector<CredentialValidationIssue> secretKeyErrors;
  std::vector<CredentialValidationIssue> crossFieldErrors;

  bool isValid() const;
  std::vector<CredentialValidationIssue> allIssues() const;
  // English texts of allIssues, whatever the interface language.
  std::vector<std::string> errors() const;

  bool operator==(const CredentialValidation&) const = default;
};

namespace CredentialValidator {

inline constexpr const char* preservedSystemTokenPlaceholder = "<preserved-system-token>";
inline constexpr const char* preservedSecretKeyPlaceholder = "<preserved-secret-key>";

// The production and staging API hosts (lower case).
std::string productionAPIHost();
std::string stagingAPIHost();
// "https://<production host>/".
std::string productionAPIBaseURL();

CredentialValidation validate(const SetupInput& input);
// Locked fields validate as if they held acceptable values, and their issues are dropped.
CredentialValidation validate(const SetupInput& input, const UpdateFieldLocks& updateLocks);
bool isValidURL(std::string_view text);

}  // namespace CredentialValidator

#include "CredentialValidator.h"

#include "TavrinMFASetup/Localization/L10n.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/Url.h"

using tavrin::platform::lowercase;
using tavrin::platform::trimWhitespaceAndNewlines;
using tavrin::platform::Url;

namespace {

// Gives an empty string when the URL does not parse or has no host. The lower case lets callers
// compare hosts without regard to case.
std::string hostOf(const char* baseURL) {
  auto url = Url::parse(baseURL);
  auto host = url ? url->host() : std::nullopt;
  return host ? lowercase(*host) : std::string();
}

// The authority's host and port as written (user info dropped).
std::string_view writtenHostAndPort(std::string_view text) {
  const std::size_t start = text.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// A C0 or C1 control character or DEL anywhere in the UTF-8 text.
bool containsControlCharacter(std::string_view text) {
  // The scan goes byte by byte, so a two-byte control character needs a look at the following
  // byte: C2 85 is reported, while C2 A9, a printable sign, passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

LocalizedMessage localizedMessage(CredentialValidationIssue issue) {
  switch (issue) {
    case CredentialValidationIssue::apiURLRequired: return LocalizedMessage(L10nKey::validationAPIURLRequired);
    case CredentialValidationIssue::apiURLInvalid: return LocalizedMessage(L10nKey::validationAPIURLInvalid);
    case CredentialValidationIssue::systemTokenRequired: return LocalizedMessage(L10nKey::validationSystemTokenRequired);
    case CredentialValidationIssue::secretKeyRequired: return LocalizedMessage(L10nKey::validationSecretKeyRequired);
    case CredentialValidationIssue::credentialsMustDiffer: return LocalizedMessage(L10nKey::validationCredentialsDiffer);
    case CredentialValidationIssue::systemTokenInvalidCharacters:
      return LocalizedMessage(L10nKey::validationSystemTokenInvalidCharacters);
    case CredentialValidationIssue::secretKeyInvalidCharacters:
      return LocalizedMessage(L10nKey::validationSecretKeyInvalidCharacters);
  }
  // The switch has no default, so a compiler can warn about an enumerator that was not added; this
  // return serves values outside the enumeration.
  return LocalizedMessage(L10nKey::validationAPIURLInvalid);
}

bool CredentialValidation::isValid() const {
  return apiURLErrors.empty() && systemTokenErrors.empty() && secretKeyErrors.empty() && crossFieldErrors.empty();
}

std::vector<CredentialValidationIssue> CredentialValidation::allIssues() const {
  std::vector<CredentialValidationIssue> all;
  // This order, URL, token, key and then the comparison, is also the order of the texts from
  // errors.
  for (const auto* list : {&apiURLErrors, &systemTokenErrors, &secretKeyErrors, &crossFieldErrors})
    all.insert(all.end(), list->begin(), list->end());
  return all;
}

std::vector<std::string> CredentialValidation::errors() const {
  std::vector<std::string> texts;
  for (CredentialValidationIssue issue : allIssues()) texts.push_back(L10n::englishText(localizedMessage(issue)));
  return texts;
}

namespace CredentialValidator {

std::string productionAPIHost() { return hostOf(TAVRIN_PRODUCTION_API_BASE_URL); }
std::string stagingAPIHost() { return hostOf(TAVRIN_STAGING_API_BASE_URL); }
// Rebuilt from the host alone, so a path or port in the configured base URL does not carry over.
std::string productionAPIBaseURL() { return "https://" + productionAPIHost() + "/"; }

bool isValidURL(std::string_view text) {
  // Trimming here as well lets callers pass text as typed; validate passes text that is already
  // trimmed.
  const std::string trimmed = trimWhitespaceAndNewlines(text);
  const auto url = Url::parse(trimmed);
  if (!url) return false;
  if (!url->scheme() || lowercase(*url->scheme()) != "https") return false;
  const auto host = url->host();
  if (!host) return false;
  const std::string lowerHost = lowercase(*host);
  // The whole host must be equal, so a subdomain or a longer name that merely contains an accepted
  // host fails.
  if (lowerHost != productionAPIHost() && lowerHost != stagingAPIHost()) return false;
  // Any port delimiter counts as a port, also one whose number the URL type cannot read.
  if (url->port() || lowercase(writtenHostAndPort(trimmed)) != lowerHost) return false;
  // User info needs its own test, because the host comparison above works on text from which it
  // was dropped.
  if (url->user() || url->password() || url->query() || url->fragment()) return false;
  const std::string path = url->path();
  // Only the bare server address passes: an empty path or "/" is accepted, "/api" is not.
  return path.empty() || path == "/";
}

CredentialValidation validate(const SetupInput& input) {
  const std::string apiURL = trimWhitespaceAndNewlines(input.apiBaseURL);
  const std::string token = trimWhitespaceAndNewlines(input.systemToken);
  const std::string key = trimWhitespaceAndNewlines(input.secretKey);
  CredentialValidation result;
  if (apiURL.empty()) {
    result.apiURLErrors.push_back(CredentialValidationIssue::apiURLRequired);
  } else if (!isValidURL(apiURL)) {
    result.apiURLErrors.push_back(CredentialValidationIssue::apiURLInvalid);
  }
  // Trimming takes line breaks off the ends only; one left inside, like a NUL, would not survive the payload.
  if (token.empty()) {
    result.systemTokenErrors.push_back(CredentialValidationIssue::systemTokenRequired);
  } else if (containsControlCharacter(token)) {
    result.systemTokenErrors.push_back(CredentialValidationIssue::systemTokenInvalidCharacters);
  }
  if (key.empty()) {
    result.secretKeyErrors.push_back(CredentialValidationIssue::secretKeyRequired);
  } else if (containsControlCharacter(key)) {
    result.secretKeyErrors.push_back(CredentialValidationIssue::secretKeyInvalidCharacters);
  }
  // The comparison uses trimmed values and respects case, so "abc" and " abc " count as equal. Two
  // empty values are reported only as required, not also as equal.
  if (!token.empty() && !key.empty() && token == key)
    result.crossFieldErrors.push_back(CredentialValidationIssue::credentialsMustDiffer);
  return result;
}

CredentialValidation validate(const SetupInput& input, const UpdateFieldLocks& locks) {
  // The substitutions go into a copy, so the caller's input keeps what was typed.
  SetupInput copy = input;
  if (locks.apiBaseURL) copy.apiBaseURL = productionAPIBaseURL();
  // The two placeholders differ from each other and hold no control characters, so they pass the
  // ordinary rules.
  if (locks.systemToken) copy.systemToken = preservedSystemTokenPlaceholder;
  if (locks.secretKey) copy.secretKey = preservedSecretKeyPlaceholder;
  CredentialValidation result = validate(copy);
  if (locks.apiBaseURL) result.apiURLErrors.clear();
  if (locks.systemToken) result.systemTokenErrors.clear();
  if (locks.secretKey) result.secretKeyErrors.clear();
  // One lock is enough to drop the comparison: it then involved a placeholder and says nothing
  // about the real preserved value.
  if (locks.systemToken || locks.secretKey) result.crossFieldErrors.clear();
  return result;
}

}  // namespace CredentialValidator

// What the window shows for a failed application check or installation.
#include <string>
#include <type_traits>

#include "SetupViewModel.h"

namespace {

// Inherits from every lambda it is built from and pulls their call operators into one overload
// set, so std::visit picks the handler by the type the variant holds. Neither visit below has a
// catch-all lambda, so a new error alternative does not compile until it gets its own message.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Lets overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

UserFacingMessage plain(L10nKey key) { return UserFacingMessage(LocalizedMessage(key)); }

// Puts the break before every text except the first, so {"a", "b"} gives "a\nb" with no trailing
// break, and an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n";
    joined += texts[i];
  }
  return joined;
}

}  // namespace

// The HTTP status goes into the localized text as an argument, while the API's own message is
// passed unlocalized as the detail. The other alternatives map to a key alone.
UserFacingMessage applicationCheckErrorMessage(const ApplicationCheckError& error) {
  using E = ApplicationCheckError;
  return std::visit(
      overloaded{
          [](const E::unexpectedHTTPStatus& e) {
            return UserFacingMessage(LocalizedMessage(L10nKey::applicationCheckHTTPStatus,
                                                      {{"status", std::to_string(e.status)}}));
          },
          [](const E::apiError& e) { return UserFacingMessage(LocalizedMessage(L10nKey::applicationCheckGeneric), e.message); },
          [](const E::invalidAPIURL&) { return plain(L10nKey::applicationCheckInvalidURL); },
          [](const E::requestEncodingFailed&) { return plain(L10nKey::applicationCheckRequestEncoding); },
          [](const E::connectionFailed&) { return plain(L10nKey::applicationCheckConnection); },
          [](const E::timedOut&) { return plain(L10nKey::applicationCheckTimeout); },
          [](const E::invalidResponse&) { return plain(L10nKey::applicationCheckInvalidResponse); },
          [](const E::invalidResponseSignature&) { return plain(L10nKey::applicationCheckInvalidSignature); },
          [](const E::invalidSystemToken&) { return plain(L10nKey::applicationCheckInvalidSystemToken); },
          [](const E::invalidSecretKey&) { return plain(L10nKey::applicationCheckInvalidSecretKey); },
          [](const E::unsupportedVersion&) { return plain(L10nKey::applicationCheckUnsupportedVersion); },
      },
      error.value);
}

// An exception_ptr cannot be inspected directly, so the error is rethrown here and sorted by its
// catch handlers. The SetupError handler comes first so that its specific texts win over the
// generic one. No exception leaves the function through these handlers, and a null pointer is
// accepted.
UserFacingMessage setupErrorResultMessage(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const SetupError& e) {
    return std::visit(
        overloaded{
            [](const setup_error::invalidCredentials& c) {
              return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorInvalidCredentials), joinLines(c.messages));
            },
            [](const setup_error::unsupportedInstallerContract& c) {
              // "embedded" is the contract version carried by the error, "supported" the one this
              // program was built with; showing both tells the administrator which side differs.
              return UserFacingMessage(LocalizedMessage(
                  L10nKey::setupErrorUnsupportedContract,
                  {{"embedded", std::to_string(c.version)}, {"supported", std::to_string(InstallerContract::version)}}));
            },
            [](const setup_error::unsupportedHardwareArchitecture& c) {
              return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorUnsupportedArchitecture,
                                                        {{"expected", c.expected}, {"actual", c.actual}}));
            },
            [](const setup_error::missingEmbeddedPackage& c) {
              return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorMissingPackage, {{"packageName", c.name}}));
            },
            [](const setup_error::installerFailed& c) {
              // The exit code becomes part of the localized sentence, and the installer's output
              // is kept apart as the detail.
              return UserFacingMessage(
                  LocalizedMessage(L10nKey::setupErrorInstallerFailed, {{"code", std::to_string(c.exitCode)}}), c.output);
            },
            [](const setup_error::shellLaunchFailed& c) {
              return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorShellLaunchFailed), c.message);
            },
            [](const setup_error::payloadWriteFailed& c) {
              return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorPayloadWriteFailed), c.message);
            },
            [](const setup_error::manifestReadFailed& c) {
              return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorManifestReadFailed), c.message);
            },
            [](const setup_error::missingEmbeddedManifest&) { return plain(L10nKey::setupErrorMissingManifest); },
        },
        e.value());
  } catch (const std::exception& e) {
    // Errors outside SetupError have no key of their own, so their what() text is kept as the
    // detail under the generic message.
    return UserFacingMessage(LocalizedMessage(L10nKey::setupErrorUnexpected), std::string(e.what()));
  } catch (...) {
  }
  // Reached for a null pointer, where nothing was thrown, and for a thrown object that is not a
  // std::exception. Neither offers a text, so the message has no detail.
  return plain(L10nKey::setupErrorUnexpected);
}

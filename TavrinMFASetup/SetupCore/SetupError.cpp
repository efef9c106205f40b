/*
 * Builds the user-facing text of a setup failure once, while the SetupError is constructed. The
 * constructor visits the stored case with Describe, which has one overload per case and no
 * catch-all, so a case added to the variant without a text does not compile.
 */
#include "SetupError.h"

#include "InstallerContract.h"

namespace {

struct Describe {
  std::string operator()(const setup_error::invalidCredentials& c) const {
    std::string out;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      // Line feeds go between messages only: "a" and "b" give "a\nb", and an empty list gives an
      // empty text.
      if (i > 0) out += "\n";
      out += c.messages[i];
    }
    return out;
  }
  std::string operator()(const setup_error::unsupportedInstallerContract& c) const {
    return "Embedded plugin artifact uses installerContractVersion " + std::to_string(c.version) +
           ", but this app supports only " + std::to_string(InstallerContract::version) + ".";
  }
  std::string operator()(const setup_error::unsupportedHardwareArchitecture& c) const {
    return "This installer targets " + c.expected + ", but this Mac is " + c.actual +
           ". Use the matching Tavrin MFA installer.";
  }
  std::string operator()(const setup_error::missingEmbeddedPackage& c) const {
    return "Embedded installer package is missing: " + c.name;
  }
  std::string operator()(const setup_error::installerFailed& c) const {
    return "Installer failed with exit code " + std::to_string(c.exitCode) + ":\n\n" + c.output;
  }
  std::string operator()(const setup_error::shellLaunchFailed& c) const { return c.message; }
  std::string operator()(const setup_error::payloadWriteFailed& c) const { return c.message; }
  std::string operator()(const setup_error::manifestReadFailed& c) const { return c.message; }
  std::string operator()(const setup_error::missingEmbeddedManifest&) const {
    return "EmbeddedPluginManifest.json is missing from the app bundle.";
  }
};

}  // namespace

// The visit reads case_, not c, which has been moved from by then; this relies on case_ being
// declared before description_.
SetupError::SetupError(Case c) : case_(std::move(c)), description_(std::visit(Describe{}, case_)) {}

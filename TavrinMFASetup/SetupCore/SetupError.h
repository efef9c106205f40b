/*
 * Carries the outcomes of setup steps as plain comparable values and wraps the failures in
 * exceptions. A SetupError is made from one case struct, usually through the static function of
 * the same name, and keeps both the case for code to inspect and the text for the user.
 * PlatformFailure does the same for an error that already has its own description. The progress
 * events and result records are simple data without behaviour.
 */
#pragma once
// The setup engine's failures and the small result records of an installation.
//
// Operations that "throw" in the setup engine throw exceptions derived from std::exception whose what() is
// the user-facing description: SetupError for the engine's own failures, PlatformFailure for a platform
// error passed on unchanged (an unreadable file, a decoding error).
#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/platform/Error.h"

namespace setup_error {
// The defaulted comparison on each case struct is required: comparing two variants compares the
// alternatives they hold, so a case without it would break SetupError's operator==.
struct invalidCredentials { std::vector<std::string> messages; bool operator==(const invalidCredentials&) const = default; };
struct unsupportedInstallerContract { std::int64_t version = 0; bool operator==(const unsupportedInstallerContract&) const = default; };
struct unsupportedHardwareArchitecture {
  std::string expected;
  std::string actual;
  bool operator==(const unsupportedHardwareArchitecture&) const = default;
};
struct missingEmbeddedPackage { std::string name; bool operator==(const missingEmbeddedPackage&) const = default; };
// Keeps the exit code and the output apart, so a handler can test the code without parsing the
// description that joins them.
struct installerFailed {
  std::int32_t exitCode = 0;
  std::string output;
  bool operator==(const installerFailed&) const = default;
};
struct shellLaunchFailed { std::string message; bool operator==(const shellLaunchFailed&) const = default; };
struct payloadWriteFailed { std::string message; bool operator==(const payloadWriteFailed&) const = default; };
struct manifestReadFailed { std::string message; bool operator==(const manifestReadFailed&) const = default; };
struct missingEmbeddedManifest { bool operator==(const missingEmbeddedManifest&) const = default; };
}  // namespace setup_error

// Catch it by reference, as std::exception or as this type; value() then tells which case it is,
// by std::visit or std::get_if.
class SetupError : public std::exception {
 public:
  using Case = std::variant<setup_error::invalidCredentials, setup_error::unsupportedInstallerContract,
                            setup_error::unsupportedHardwareArchitecture, setup_error::missingEmbeddedPackage,
                            setup_error::installerFailed, setup_error::shellLaunchFailed,
                            setup_error::payloadWriteFailed, setup_error::manifestReadFailed,
                            setup_error::missingEmbeddedManifest>;

  // Renders the description straight away, so what() has nothing left to build and can be
  // noexcept.
  explicit SetupError(Case c);

  // The factories share their names with the case structs. Inside the class the plain name means
  // the function, which is why the struct is written with its setup_error:: prefix.
  static SetupError invalidCredentials(std::vector<std::string> messages) {
    return SetupError(setup_error::invalidCredentials{std::move(messages)});
  }
  static SetupError unsupportedInstallerContract(std::int64_t version) {
    return SetupError(setup_error::unsupportedInstallerContract{version});
  }
  static SetupError unsupportedHardwareArchitecture(std::string expected, std::string actual) {
    return SetupError(setup_error::unsupportedHardwareArchitecture{std::move(expected), std::move(actual)});
  }
  static SetupError missingEmbeddedPackage(std::string name) {
    return SetupError(setup_error::missingEmbeddedPackage{std::move(name)});
  }
  static SetupError installerFailed(std::int32_t exitCode, std::string output) {
    return SetupError(setup_error::installerFailed{exitCode, std::move(output)});
  }
  static SetupError shellLaunchFailed(std::string message) {
    return SetupError(setup_error::shellLaunchFailed{std::move(message)});
  }
  static SetupError payloadWriteFailed(std::string message) {
    return SetupError(setup_error::payloadWriteFailed{std::move(message)});
  }
  static SetupError manifestReadFailed(std::string message) {
    return SetupError(setup_error::manifestReadFailed{std::move(message)});
  }
  static SetupError missingEmbeddedManifest() { return SetupError(setup_error::missingEmbeddedManifest{}); }

  const Case& value() const { return case_; }
  // The user-facing text.
  const std::string& description() const { return description_; }
  // The pointer belongs to this object; copy the text if it has to outlive the exception.
  const char* what() const noexcept override { return description_.c_str(); }

  // The description is left out because it is derived from the case: equal cases have equal texts.
  bool operator==(const SetupError& o) const { return case_ == o.case_; }

 private:
  // Must stay declared before description_, since members are initialised in declaration order and
  // the description is computed from this one.
  Case case_;
  std::string description_;
};

// A platform error thrown on unchanged; what() is its description.
class PlatformFailure : public std::exception {
 public:
  explicit PlatformFailure(tavrin::platform::Error error) : error_(std::move(error)) {}
  const tavrin::platform::Error& error() const { return error_; }
  // Returns a reference into the stored error, so it is valid only as long as this exception.
  const std::string& description() const { return error_.description; }
  const char* what() const noexcept override { return error_.description.c_str(); }

 private:
  tavrin::platform::Error error_;
};

namespace install_progress {
// As the first alternative of InstallProgressEvent, this is what a default-constructed event
// holds, with an empty name.
struct runningPackage { std::string name; bool operator==(const runningPackage&) const = default; };
struct packageCompleted { bool operator==(const packageCompleted&) const = default; };
}  // namespace install_progress

using InstallProgressEvent = std::variant<install_progress::runningPackage, install_progress::packageCompleted>;

struct InstallResult {
  // Starts at 0, the usual success code, so whoever fills the record has to set it on failure.
  std::int32_t exitCode = 0;
  std::string output;               // the installer tool's output
  std::string bootstrapPayloadURL;  // file URL of the payload used (already removed)
  bool operator==(const InstallResult&) const = default;
};

// Because the two streams are joined one after the other, the position of a line in the output
// does not show when it was printed relative to the other stream.
struct PrivilegedRunResult {
  std::int32_t exitCode = 0;
  std::string output;  // standard output followed by standard error
  bool operator==(const PrivilegedRunResult&) const = default;
};

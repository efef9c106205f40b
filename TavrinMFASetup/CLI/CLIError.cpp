/*
 * Builds the text of a command-line error once, when the error is constructed. The wording is
 * picked by the kind of error held: usage mistakes gain a pointer to --help, while read and
 * install failures pass their message on unchanged.
 */
#include "CLIError.h"

namespace {

constexpr const char* kUsageHint = "\n\nRun with --help for usage.";

// std::visit needs an overload for every alternative, so a new case does not compile until it has
// a text.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string describe(const CLIError::Case& c) {
  return std::visit(
      Overloaded{
          [](const cli_error::invalidUsage& e) { return "Invalid usage: " + e.message + kUsageHint; },
          [](const cli_error::missingArgument& e) { return "Missing required argument: " + e.flag + kUsageHint; },
          [](const cli_error::validationFailed& e) {
            std::string text = "Validation failed:";
            for (const auto& line : e.errors) text += "\n  - " + line;
            // An empty list still gets one bare bullet.
            if (e.errors.empty()) text += "\n  - ";
            return text;
          },
          [](const cli_error::valueReadFailed& e) { return e.message; },
          [](const cli_error::installFailed& e) { return e.message; },
          [](const cli_error::applicationCheckFailed& e) {
            return "Tavrin application check failed: " + e.message +
                   "\nCheck --api-url, --system-token and --secret-key. Nothing was installed.";
          },
          [](const cli_error::requiresRoot&) {
            return std::string(
                "CLI mode must be run as root (e.g. via sudo) \u2014 the installer pkg requires elevated "
                "privileges.");
          },
      },
      c);
}

}  // namespace

// Describes case_, not c, which has been moved from by then.
CLIError::CLIError(Case c) : case_(std::move(c)), description_(describe(case_)) {}

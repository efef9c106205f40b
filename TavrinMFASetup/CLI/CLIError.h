/*
 * Carries a command-line failure as an exception: a variant telling which kind it is, and the text
 * derived from it at construction. The static makers wrap a plain string or list in the matching
 * case, so throwing code need not name the variant. A catcher reads the text, or value() to branch
 * on the kind.
 */
#pragma once
// The command line's errors. Each case's description is the text the run prints and logs on failure.
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace cli_error {
struct invalidUsage { std::string message; };
struct missingArgument { std::string flag; };
// Each entry becomes a bullet of its own in the text.
struct validationFailed { std::vector<std::string> errors; };
struct valueReadFailed { std::string message; };
struct installFailed { std::string message; };
struct applicationCheckFailed { std::string message; };
struct requiresRoot {};
}  // namespace cli_error

class CLIError : public std::exception {
 public:
  using Case = std::variant<cli_error::invalidUsage, cli_error::missingArgument, cli_error::validationFailed,
                            cli_error::valueReadFailed, cli_error::installFailed,
                            cli_error::applicationCheckFailed, cli_error::requiresRoot>;

  explicit CLIError(Case c);

  static CLIError invalidUsage(std::string message) { return CLIError(cli_error::invalidUsage{std::move(message)}); }
  static CLIError missingArgument(std::string flag) { return CLIError(cli_error::missingArgument{std::move(flag)}); }
  static CLIError validationFailed(std::vector<std::string> errors) {
    return CLIError(cli_error::validationFailed{std::move(errors)});
  }
  static CLIError valueReadFailed(std::string message) {
    return CLIError(cli_error::valueReadFailed{std::move(message)});
  }
  static CLIError installFailed(std::string message) { return CLIError(cli_error::installFailed{std::move(message)}); }
  static CLIError applicationCheckFailed(std::string message) {
    return CLIError(cli_error::applicationCheckFailed{std::move(message)});
  }
  static CLIError requiresRoot() { return CLIError(cli_error::requiresRoot{}); }

  const Case& value() const { return case_; }
  // The user-facing text.
  const std::string& description() const { return description_; }
  // Read as a C string, this ends at the first NUL; description() keeps the whole text.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  // Must stay declared before description_, which is built from it: members are initialised in
  // declaration order.
  Case case_;
  std::string description_;
};

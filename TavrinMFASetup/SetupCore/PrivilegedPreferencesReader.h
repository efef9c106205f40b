#pragma once
// Reads the root-only preferences file once more with administrator rights (plutil converting it to JSON)
// and keeps only the non-secret settings and whether a token and a key are present.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "AdministratorRunner.h"
#include "InstallerContract.h"
#include "SetupPreferences.h"

namespace privileged_reader_error {
struct scriptFailed { std::int32_t code = 0; std::string message; bool operator==(const scriptFailed&) const = default; };
struct userCanceled { bool operator==(const userCanceled&) const = default; };
struct plistMissing { bool operator==(const plistMissing&) const = default; };
struct invalidOutput { bool operator==(const invalidOutput&) const = default; };
}  // namespace privileged_reader_error

class PrivilegedReaderError : public std::exception {
 public:
  using Case = std::variant<privileged_reader_error::scriptFailed, privileged_reader_error::userCanceled,
                            privileged_reader_error::plistMissing, privileged_reader_error::invalidOutput>;
  explicit PrivilegedReaderError(Case c);

  const Case& value() const { return case_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  // The case name and its payload, e.g. "scriptFailed(code: 1, message: \"x\")".
  std::string debugDescription() const;
  bool operator==(const PrivilegedReaderError& o) const { return case_ == o.case_; }

 private:
  Case case_;
  std::string description_;
};

class PrivilegedPreferencesReader {
 public:
  explicit PrivilegedPreferencesReader(std::string plistPath = InstallerContract::userPreferencesPath,
                                       std::shared_ptr<AdministratorCommandRunner> runner = nullptr);

  const std::string& plistPath() const { return plistPath_; }

  // Blocks until the administrator answered and the tool finished. Throws PrivilegedReaderError.
  ExistingPreferences readSync() const;
  // Runs readSync on the global queue; exactly one argument of the completion is set, and it is called on
  // that queue.
  using Completion = std::function<void(std::optional<ExistingPreferences>, std::exception_ptr)>;
  void read(Completion completion) const;

  // The record from plutil's JSON text (throws invalidOutput); returned even when nothing in it is usable.
  static ExistingPreferences parseJsonOutput(const std::string& text);

 private:
  std::string plistPath_;
  std::shared_ptr<AdministratorCommandRunner> runner_;
};

#include "PrivilegedPreferencesReader.h"

#include <sstream>

#include "PreflightService.h"
#include "SetupError.h"
#include "TavrinMFASetup/Localization/L10n.h"
#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Json.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

using tavrin::platform::PlistValue;
namespace pre = privileged_reader_error;

namespace {

// The last branch takes whatever the named ones leave, now invalidOutput. A new case without its
// own branch would silently get that text, here and in debugDescription.
std::string describe(const PrivilegedReaderError::Case& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pre::scriptFailed>) {
          return "Could not read existing preferences (exit " + std::to_string(x.code) + "): " + x.message;
        } else if constexpr (std::is_same_v<T, pre::userCanceled>) {
          return "The administrator authorization was canceled.";
        } else if constexpr (std::is_same_v<T, pre::plistMissing>) {
          return "No existing Tavrin MFA preferences plist found.";
        } else {
          return "Existing preferences plist could not be parsed as JSON.";
        }
      },
      c);
}

// JSON values as the property-list values the lenient converters read (JSON numbers become integers
// when they are whole and fit, reals otherwise).
std::optional<PlistValue> toPlistValue(const tavrin::platform::Json& j) {
  if (j.is_boolean()) return PlistValue(j.get<bool>());
  // The integer test also covers unsigned numbers, so the size check sits inside it.
  // 9223372036854775807 still fits a signed value; 9223372036854775808 becomes BigUnsigned instead
  // of wrapping to a negative.
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return PlistValue(PlistValue::BigUnsigned{j.get<std::uint64_t>()});
    return PlistValue(j.get<std::int64_t>());
  }
  if (j.is_number_float()) return PlistValue(j.get<double>());
  if (j.is_string()) return PlistValue(j.get<std::string>());
  return std::nullopt;  // arrays, objects and null convert to nothing the rules accept
}

}  // namespace

// The text is built from case_ because c has been moved from by then; case_ must therefore stay
// declared before description_.
PrivilegedReaderError::PrivilegedReaderError(Case c) : case_(std::move(c)), description_(describe(case_)) {}

std::string PrivilegedReaderError::debugDescription() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pre::scriptFailed>) {
          return "scriptFailed(code: " + std::to_string(x.code) + ", message: \"" + x.message + "\")";
        } else if constexpr (std::is_same_v<T, pre::userCanceled>) {
          return "userCanceled";
        } else if constexpr (std::is_same_v<T, pre::plistMissing>) {
          return "plistMissing";
        } else {
          return "invalidOutput";
        }
      },
      case_);
}

PrivilegedPreferencesReader::PrivilegedPreferencesReader(std::string plistPath,
                                                         std::shared_ptr<AdministratorCommandRunner> runner)
    : plistPath_(std::move(plistPath)),
      runner_(runner ? std::move(runner) : std::make_shared<SystemAdministratorCommandRunner>()) {}

ExistingPreferences PrivilegedPreferencesReader::parseJsonOutput(const std::string& text) {
  auto json = tavrin::platform::parseJson(text);
  // Valid JSON is not enough: a top-level array, string or number is rejected too.
  if (!json || !json->is_object()) throw PrivilegedReaderError(pre::invalidOutput{});

  // The same key rules as the unprivileged read, over the JSON values as property-list values.
  PlistValue::Dict settings;
  // A value that does not convert is skipped, so its key looks absent to the rules and does not
  // fail the read.
  for (const auto& [key, item] : json->items())
    if (auto v = toPlistValue(item)) settings.emplace(key, std::move(*v));
  return PreflightService::existingPreferences(settings);
}

ExistingPreferences PrivilegedPreferencesReader::readSync() const {
  const std::string prompt = L10n::text(L10nKey::authorizationReadExistingPrompt);
  // An argument vector: the path is one argument whatever characters it holds.
  const std::vector<std::string> command{tavrin::platform::systemPath("/usr/bin/plutil"), "-convert", "json", "-o",
                                         "-", tavrin::platform::systemPath(plistPath_)};
  AdministratorCommandResult r;
  try {
    // The final false keeps standard error out of the output, where a stray message would spoil
    // the JSON.
    r = runner_->run(command, prompt, false);
  } catch (const PrivilegedReaderError&) {
    // An error already in this type passes unchanged; without this handler the next one could wrap
    // it as scriptFailed with code -1.
    throw;
  } catch (const std::exception& e) {
    throw PrivilegedReaderError(pre::scriptFailed{-1, e.what()});
  }
  if (!r.succeeded) {
    // Cancellation is recognised by number, before the message is looked at.
    if (r.errorNumber == AdministratorCommandRunner::userCanceledNumber) throw PrivilegedReaderError(pre::userCanceled{});
    // A missing file is known only by the wording of the message, such as "No such file or
    // directory"; other wording ends as scriptFailed with the original number.
    if (r.errorMessage.find("No such file") != std::string::npos ||
        r.errorMessage.find("could not be opened") != std::string::npos)
      throw PrivilegedReaderError(pre::plistMissing{});
    throw PrivilegedReaderError(pre::scriptFailed{r.errorNumber, r.errorMessage});
  }
  return parseJsonOutput(tavrin::platform::trimWhitespaceAndNewlines(r.output));
}

void PrivilegedPreferencesReader::read(Completion completion) const {
  // The task holds its own copy of the reader, so the caller's may be destroyed while the prompt
  // is still open.
  tavrin::dispatch::globalQueue().async([reader = *this, completion = std::move(completion)] {
    std::optional<ExistingPreferences> result;
    std::exception_ptr error;
    try {
      result = reader.readSync();
    } catch (...) {
      error = std::current_exception();
    }
    // Runs on the queue's thread, with either the settings or the error set; an empty completion
    // is skipped.
    if (completion) completion(std::move(result), error);
  });
}

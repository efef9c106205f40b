/*
 * Interprets installed and managed preferences and derives from them which setup fields are
 * locked. ManagedPreferences turns a raw dictionary into typed optionals through the
 * PreferenceValue converters, where an empty optional means absent or unusable. The two lock types
 * then reduce such records to one flag per field. With no record at all, the lock constructors
 * return early and leave their flags at the defaults.
 */
#include "SetupPreferences.h"

#include <algorithm>
#include <cmath>

#include "tavrin/platform/Preferences.h"
#include "tavrin/platform/Strings.h"

using tavrin::platform::PlistValue;

namespace {

bool nonBlank(const std::optional<std::string>& s) {
  return s && !tavrin::platform::trimWhitespaceAndNewlines(*s).empty();
}

// The pointer refers into the dictionary and is valid only while that entry exists. A null result
// can go straight to the PreferenceValue converters, which answer it with nullopt.
const PlistValue* find(const PlistValue::Dict& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

template <std::size_t N>
bool contains(const std::array<const char*, N>& list, const std::string& key) {
  // key is a std::string, so == compares the characters and not the pointers.
  return std::any_of(list.begin(), list.end(), [&](const char* k) { return key == k; });
}

}  // namespace

// Either source is enough: the presence flag covers a record that knows of a token without holding
// its text.
bool ExistingPreferences::hasSystemToken() const { return systemTokenPresent || nonBlank(systemToken); }

bool ExistingPreferences::hasSecretKey() const { return secretKeyPresent || nonBlank(secretKey); }

UpdateFieldLocks::UpdateFieldLocks(const std::optional<ExistingPreferences>& existing) {
  if (!existing) return;
  // Unlike the optional settings below, a blank address does not lock, so the field can still be
  // filled in.
  apiBaseURL = nonBlank(existing->apiBaseURL);
  systemToken = existing->hasSystemToken();
  secretKey = existing->hasSecretKey();
  // An installed value locks whatever it is: an installed false is kept as much as a true.
  failMode = existing->failMode.has_value();
  offlineAuth = existing->offlineAuth.has_value();
  logLevel = existing->logLevel.has_value();
  debugTavrinRequests = existing->debugTavrinRequests.has_value();
  enableSensitiveDataLogging = existing->enableSensitiveDataLogging.has_value();
}

ManagedPreferences::ManagedPreferences(const PlistValue::Dict& dictionary) {
  keys.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary) keys.push_back(key);
  // Gives a fixed order whatever the dictionary's own; runtimeKeys keeps it, as it filters from
  // front to back.
  std::sort(keys.begin(), keys.end());

  // A failMode that is not a string, or not a known word, stays empty, and ManagedFieldLocks then
  // leaves the field unlocked.
  if (const PlistValue* v = find(dictionary, "failMode"); v && v->asString()) {
    // Blanks and tabs only: a trailing line break leaves the word unusable.
    failMode = FailModeFromRawValue(
        tavrin::platform::lowercase(tavrin::platform::trimBlanksAndTabs(*v->asString())));
  }
  offlineAuth = PreferenceValue::boolValue(find(dictionary, "offlineAuth"));
  // Two steps: text such as "2" is accepted as a number first, then anything outside 1 to 3 is
  // dropped.
  if (auto level = PreferenceValue::intValue(find(dictionary, "logLevel"))) {
    logLevel = ConnectorLogLevelFromRawValue(*level);
  }
  debugTavrinRequests = PreferenceValue::boolValue(find(dictionary, "debugTavrinRequests"));
  enableSensitiveDataLogging = PreferenceValue::boolValue(find(dictionary, "enableSensitiveDataLogging"));
}

std::optional<ManagedPreferences> ManagedPreferences::read(std::string_view macPath) {
  auto dict = tavrin::platform::prefs::dictionaryWithContentsOfFile(macPath);
  // Keeps an unreadable dictionary (nullopt) apart from an empty one, which gives a record without
  // keys.
  if (!dict) return std::nullopt;
  return ManagedPreferences(*dict);
}

std::vector<std::string> ManagedPreferences::runtimeKeys() const {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (contains(policyKeys, key) || contains(otherRuntimeKeys, key)) out.push_back(key);
  }
  return out;
}

// Looks at key names only, so a connection key counts even if its value is unusable.
bool ManagedPreferences::containsConnectionSettings() const {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return contains(connectionKeys, k); });
}

ManagedFieldLocks::ManagedFieldLocks(const std::optional<ManagedPreferences>& managed) {
  if (!managed) return;
  // Only a value that could be interpreted locks its field: a managed logLevel of 9 is listed in
  // keys but locks nothing.
  failMode = managed->failMode.has_value();
  offlineAuth = managed->offlineAuth.has_value();
  logLevel = managed->logLevel.has_value();
  debugTavrinRequests = managed->debugTavrinRequests.has_value();
  enableSensitiveDataLogging = managed->enableSensitiveDataLogging.has_value();
}

namespace PreferenceValue {

std::optional<bool> boolValue(const PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isBool()) return std::get<bool>(value->storage());
  // Any number other than zero is true, including 0.5 and negative ones.
  if (value->isNumber()) return *value->numberAsDouble() != 0;
  if (const std::string* s = value->asString()) {
    const std::string word = tavrin::platform::lowercase(tavrin::platform::trimWhitespaceAndNewlines(*s));
    if (word == "1" || word == "true" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "no") return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> intValue(const PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  const auto& storage = value->storage();
  // A boolean matches none of the branches here and ends as nullopt; it is not read as 0 or 1.
  if (const auto* i = std::get_if<std::int64_t>(&storage)) return *i;
  // A number beyond the signed 64-bit range has no integer value here (no clamping to a limit).
  if (std::holds_alternative<PlistValue::BigUnsigned>(storage)) return std::nullopt;
  if (const auto* d = std::get_if<double>(&storage)) {
    // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    const double t = std::trunc(*d);
    // Has to precede the cast, which is undefined for values that do not fit. The limits are
    // -2^63, which fits, and 2^63, which is one too many, hence < on one side and >= on the other.
    // NaN and the infinities fail isfinite.
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  if (const std::string* s = value->asString()) {
    return tavrin::platform::parseStrictInt64(tavrin::platform::trimWhitespaceAndNewlines(*s));
  }
  return std::nullopt;
}

// Passes an empty optional on as a null pointer, so both forms follow the same rules.
std::optional<bool> boolValue(const std::optional<PlistValue>& value) { return boolValue(value ? &*value : nullptr); }

std::optional<std::int64_t> intValue(const std::optional<PlistValue>& value) {
  return intValue(value ? &*value : nullptr);
}

}  // namespace PreferenceValue

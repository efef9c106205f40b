/*
 * Converts the installer settings to a property list, as a dictionary or as XML text, and back
 * again. encode builds the dictionary and toXml serializes it; in the other direction
 * decodePropertyList parses raw bytes and hands the root to decode, which fills the fields through
 * typed lookup helpers. Unparsable bytes, a missing required key and a wrong type all end in the
 * same PlatformFailure path, so a caller never receives a partly filled payload. Nothing but the
 * spelling of the keys ties encode to decode, so a key must be changed in both.
 */
#include "BootstrapPayload.h"

#include <array>
#include <cstdio>

#include "SetupError.h"
#include "tavrin/platform/Error.h"

using tavrin::platform::PlistValue;

namespace {

// The platform's "data is not in the correct format" decoding error.
[[noreturn]] void decodingFailure(const std::string& detail) {
  tavrin::platform::Error e(tavrin::platform::kCocoaErrorDomain, 4864,
                            "The data couldn't be read because it isn't in the correct format. (" + detail + ")");
  throw PlatformFailure(std::move(e));
}

// The pointer leads into the dictionary itself and stays usable only while that dictionary exists;
// null means the key is absent.
const PlistValue* find(const PlistValue::Dict& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// The required flag decides only what absence means: an exception or nullopt. A value of the wrong
// type throws in both cases.
std::optional<std::int64_t> integerAt(const PlistValue::Dict& d, const char* key, bool required) {
  const PlistValue* v = find(d, key);
  if (!v) {
    if (required) decodingFailure(std::string("missing key ") + key);
    return std::nullopt;
  }
  const auto* i = std::get_if<std::int64_t>(&v->storage());
  if (!i) decodingFailure(std::string("key ") + key + " is not an integer");
  return *i;
}

// The stored alternative must be a Boolean itself, so an integer 1 under the key fails instead of
// being read as true.
std::optional<bool> boolAt(const PlistValue::Dict& d, const char* key, bool required) {
  const PlistValue* v = find(d, key);
  if (!v) {
    if (required) decodingFailure(std::string("missing key ") + key);
    return std::nullopt;
  }
  const auto* b = std::get_if<bool>(&v->storage());
  if (!b) decodingFailure(std::string("key ") + key + " is not a Boolean");
  return *b;
}

std::optional<std::string> stringAt(const PlistValue::Dict& d, const char* key, bool required) {
  const PlistValue* v = find(d, key);
  if (!v) {
    if (required) decodingFailure(std::string("missing key ") + key);
    return std::nullopt;
  }
  const auto* s = v->asString();
  if (!s) decodingFailure(std::string("key ") + key + " is not a string");
  return *s;
}

}  // namespace

PlistValue::Dict BootstrapPayload::encode() const {
  PlistValue::Dict d{
      {"installerContractVersion", PlistValue(installerContractVersion)},
      {"apiBaseURL", PlistValue(apiBaseURL)},
      {"systemToken", PlistValue(systemToken)},
      {"secretKey", PlistValue(secretKey)},
      {"failMode", PlistValue(failMode)},
      {"offlineAuth", PlistValue(offlineAuth)},
      {"cleanReinstall", PlistValue(cleanReinstall)},
      {"createdAtISO8601", PlistValue(createdAtISO8601)},
  };
  // An unset optional gets no key, so decode returns nullopt for it and "not set" stays distinct
  // from an explicit false or 0.
  if (installerLogPath) d.emplace("installerLogPath", PlistValue(*installerLogPath));
  if (setupLogPath) d.emplace("setupLogPath", PlistValue(*setupLogPath));
  if (requestTimeoutMs) d.emplace("requestTimeoutMs", PlistValue(*requestTimeoutMs));
  if (logLevel) d.emplace("logLevel", PlistValue(*logLevel));
  if (debugTavrinRequests) d.emplace("debugTavrinRequests", PlistValue(*debugTavrinRequests));
  if (enableSensitiveDataLogging) d.emplace("enableSensitiveDataLogging", PlistValue(*enableSensitiveDataLogging));
  if (preserveExisting) d.emplace("preserveExisting", PlistValue(*preserveExisting));
  return d;
}

std::string BootstrapPayload::toXml() const { return tavrin::platform::toXmlPlist(PlistValue(encode())); }

BootstrapPayload BootstrapPayload::decode(const PlistValue& value) {
  const auto* d = value.asDict();
  if (!d) decodingFailure("the root is not a dictionary");
  BootstrapPayload p;
  // Dereferencing directly relies on the true argument: with it the helper throws for a missing
  // key and never returns nullopt.
  p.installerContractVersion = *integerAt(*d, "installerContractVersion", true);
  p.apiBaseURL = *stringAt(*d, "apiBaseURL", true);
  p.systemToken = *stringAt(*d, "systemToken", true);
  p.secretKey = *stringAt(*d, "secretKey", true);
  p.failMode = *stringAt(*d, "failMode", true);
  p.offlineAuth = *boolAt(*d, "offlineAuth", true);
  p.cleanReinstall = *boolAt(*d, "cleanReinstall", true);
  p.createdAtISO8601 = *stringAt(*d, "createdAtISO8601", true);
  // These results are assigned without dereferencing, because nullopt is a normal answer here.
  p.installerLogPath = stringAt(*d, "installerLogPath", false);
  p.setupLogPath = stringAt(*d, "setupLogPath", false);
  p.requestTimeoutMs = integerAt(*d, "requestTimeoutMs", false);
  p.logLevel = integerAt(*d, "logLevel", false);
  p.debugTavrinRequests = boolAt(*d, "debugTavrinRequests", false);
  p.enableSensitiveDataLogging = boolAt(*d, "enableSensitiveDataLogging", false);
  p.preserveExisting = boolAt(*d, "preserveExisting", false);
  return p;
}

BootstrapPayload BootstrapPayload::decodePropertyList(std::string_view propertyListBytes) {
  std::string error;
  auto value = tavrin::platform::parsePlist(propertyListBytes, &error);
  if (!value) decodingFailure(error.empty() ? "not a property list" : error);
  return decode(*value);
}

std::string BootstrapPayload::iso8601(std::time_t when) {
  std::tm tm{};
  // gmtime_r fills the caller's own struct and yields UTC, which the literal Z in the format
  // promises.
  gmtime_r(&when, &tm);
  // A four-digit year gives 20 characters plus the terminator, so 32 bytes leave room.
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

std::string BootstrapPayload::iso8601Now() { return iso8601(std::time(nullptr)); }

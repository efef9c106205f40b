#include "EmbeddedPluginManifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "SetupError.h"

using tavrin::platform::Error;
using tavrin::platform::Json;

namespace {

// The platform's decoding-error codes and texts (corrupt or mistyped data; a missing key or value).
constexpr long kCoderReadCorruptError = 4864;
constexpr long kCoderValueNotFoundError = 4865;

// The message stays general; the detail that names the key goes only into NSDebugDescription, so
// look there to find the failing field.
[[noreturn]] void decodingFailure(long code, const std::string& detail) {
  Error e(tavrin::platform::kCocoaErrorDomain, code,
          code == kCoderValueNotFoundError ? "The data couldn\u2019t be read because it is missing."
                                           : "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  e.userInfo["NSDebugDescription"] = detail;
  throw PlatformFailure(std::move(e));
}

[[noreturn]] void typeMismatch(const char* key, const char* expected) {
  decodingFailure(kCoderReadCorruptError, std::string("Expected to decode ") + expected + " for key " + key + ".");
}

// Null means the key is absent. A key set to JSON null still gives a pointer, which is why callers
// test for both.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::int64_t integerValue(const Json& v, const char* key) {
  // is_number_integer also holds for unsigned numbers, so these are kept out here and get their
  // own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    // 9223372036854775807 is accepted; one more throws instead of wrapping to a negative number.
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    decodingFailure(kCoderReadCorruptError, std::string("Number for key ") + key + " does not fit in Int.");
  }
  if (v.is_number_float()) {
    // A number written with a fraction part decodes only when it is a whole number within range.
    const double d = v.get<double>();
    // 3.0 becomes 3, while 3.5 throws. The lower bound is included because -2^63 is a valid
    // result; the upper is excluded because 2^63 is one past the largest. The test must come
    // before the cast, whose result is undefined for values out of range.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
    decodingFailure(kCoderReadCorruptError, std::string("Number for key ") + key + " does not fit in Int.");
  }
  typeMismatch(key, "Int");
}

// An absent key and a null share the value-not-found code and differ only in the detail; any other
// type counts as corrupt data. An empty string is accepted.
std::string requiredString(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr) decodingFailure(kCoderValueNotFoundError, std::string("No value associated with key ") + key + ".");
  if (v->is_null()) decodingFailure(kCoderValueNotFoundError, std::string("Expected String value for key ") + key + " but found null instead.");
  if (!v->is_string()) typeMismatch(key, "String");
  return v->get<std::string>();
}

std::int64_t requiredInteger(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr) decodingFailure(kCoderValueNotFoundError, std::string("No value associated with key ") + key + ".");
  if (v->is_null()) decodingFailure(kCoderValueNotFoundError, std::string("Expected Int value for key ") + key + " but found null instead.");
  return integerValue(*v, key);
}

// Absent and null both mean "not set", but a value of another type still throws, so a mistyped
// optional field is not silently ignored.
std::optional<std::string> optionalString(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) typeMismatch(key, "String");
  return v->get<std::string>();
}

// Treats absent and null as optionalString does; a present number follows the range and
// whole-number rules of integerValue.
std::optional<std::int64_t> optionalInteger(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return integerValue(*v, key);
}

std::string readWholeFile(const std::string& path) {
  // In a path without a slash, npos + 1 wraps to 0 and the whole path serves as the name.
  const std::string fileName = path.substr(path.find_last_of('/') + 1);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    char buf[8192];
    // Reads until a call returns 0: a file of 20000 bytes can arrive as 8192, 8192 and 3616. An
    // interrupted read is repeated, and any other error is saved before close can change errno.
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) { bytes.append(buf, static_cast<std::size_t>(n)); continue; }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      break;
    }
    ::close(fd);
  }
  // After a read error the bytes collected so far are dropped and the function throws, so callers
  // never see a truncated file.
  if (err == 0) return bytes;

  long code = 256;  // file read, unknown
  std::string text = "The file \u201c" + fileName + "\u201d couldn\u2019t be opened.";
  if (err == ENOENT) {
    code = 260;
    text = "The file \u201c" + fileName + "\u201d couldn\u2019t be opened because there is no such file.";
  } else if (err == EACCES || err == EPERM) {
    code = 257;
    text = "The file \u201c" + fileName + "\u201d couldn\u2019t be opened because you don\u2019t have permission to view it.";
  }
  Error e(tavrin::platform::kCocoaErrorDomain, code, text);
  e.userInfo["NSFilePath"] = path;
  // Keeps the exact errno, so a cause such as EISDIR remains visible even though the outer code is
  // only the general 256.
  e.underlying = std::make_shared<Error>(tavrin::platform::kPOSIXErrorDomain, err, std::strerror(err));
  throw PlatformFailure(std::move(e));
}

// "a", "a/" and "a//" all become "a/", so both base URLs end in one slash however they were
// configured.
std::string withSingleTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

}  // namespace

std::string setupProductionAPIBaseURL() { return withSingleTrailingSlash(TAVRIN_PRODUCTION_API_BASE_URL); }

std::string setupStagingAPIBaseURL() { return withSingleTrailingSlash(TAVRIN_STAGING_API_BASE_URL); }

EmbeddedPluginManifest EmbeddedPluginManifest::decode(std::string_view json) {
  // Allowing fragments lets a bare value such as 5 parse, so it fails below as "not a dictionary"
  // rather than as invalid JSON.
  auto parsed = tavrin::platform::parseJson(json, /*allowFragments=*/true);
  if (!parsed) decodingFailure(kCoderReadCorruptError, "The given data was not valid JSON.");
  if (!parsed->is_object()) decodingFailure(kCoderReadCorruptError, "Expected to decode Dictionary but found another value instead.");
  const Json& o = *parsed;

  // Only the keys named here are looked up, so unknown ones are ignored. With several bad fields,
  // the order of these lines decides which one is reported.
  EmbeddedPluginManifest m;
  m.pluginVersion = requiredString(o, "pluginVersion");
  m.pluginBuild = optionalInteger(o, "pluginBuild");
  m.releaseChannel = optionalString(o, "releaseChannel");
  m.pluginDisplayVersion = optionalString(o, "pluginDisplayVersion");
  m.targetArchitecture = optionalString(o, "targetArchitecture");
  m.installerContractVersion = requiredInteger(o, "installerContractVersion");
  m.bundleName = requiredString(o, "bundleName");
  m.bundleIdentifier = requiredString(o, "bundleIdentifier");
  m.mechanismName = requiredString(o, "mechanismName");
  m.preferencesDomain = requiredString(o, "preferencesDomain");
  m.packageName = optionalString(o, "packageName");
  return m;
}

Json EmbeddedPluginManifest::encode() const {
  Json o = Json::object();
  o["pluginVersion"] = pluginVersion;
  // Omitting the key and writing null would decode alike; omission keeps unset fields out of the
  // output.
  if (pluginBuild) o["pluginBuild"] = *pluginBuild;
  if (releaseChannel) o["releaseChannel"] = *releaseChannel;
  if (pluginDisplayVersion) o["pluginDisplayVersion"] = *pluginDisplayVersion;
  if (targetArchitecture) o["targetArchitecture"] = *targetArchitecture;
  o["installerContractVersion"] = installerContractVersion;
  o["bundleName"] = bundleName;
  o["bundleIdentifier"] = bundleIdentifier;
  o["mechanismName"] = mechanismName;
  o["preferencesDomain"] = preferencesDomain;
  if (packageName) o["packageName"] = *packageName;
  return o;
}

EmbeddedPluginManifest EmbeddedPluginManifest::load(const tavrin::platform::Bundle& bundle) {
  auto path = bundle.pathForResource("EmbeddedPluginManifest", "json");
  if (!path) throw SetupError::missingEmbeddedManifest();
  return decode(readWholeFile(*path));
}

// Only the exact text "dev" selects staging; a missing channel, "Dev" or any other value leads to
// production.
std::string EmbeddedPluginManifest::defaultAPIURL() const {
  return releaseChannel && *releaseChannel == "dev" ? setupStagingAPIBaseURL() : setupProductionAPIBaseURL();
}

// A manifest without an architecture fits any hardware. Otherwise the names must match exactly, so
// "arm64" does not support "x86_64".
bool EmbeddedPluginManifest::supports(std::string_view hardwareArchitecture) const {
  return !targetArchitecture || *targetArchitecture == hardwareArchitecture;
}

// What the client writes about its traffic: redacted copies of JSON, bounded texts, the response summary
// and the Accept-Language value.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "TavrinMFAClient.h"
#include "tavrin/platform/Strings.h"

using tavrin::platform::graphemeCount;
using tavrin::platform::Json;
using tavrin::platform::JsonWriteOptions;

namespace {

// Entries are in normalizedKey() form, so "statuscode" covers both "statusCode" and "status_code".
// An entry with capitals, "_" or "-" would match nothing.
const char* const kSafeKeys[] = {"status", "statuscode", "code", "exception"};

// The whole key must match: "errorcode" does not pass because of "code".
bool isSafeKey(std::string_view normalized) {
  return std::any_of(std::begin(kSafeKeys), std::end(kSafeKeys), [&](const char* k) { return normalized == k; });
}

// Tested ahead of allowSensitive by the callers, so this key's strings stay redacted even in
// sensitive logs.
bool isSecretKey(std::string_view normalized) { return normalized == "secretkey"; }

// Booleans go with the numbers, in step with numberText() and typeName().
bool isNumber(const Json& v) { return v.is_number() || v.is_boolean(); }

// The decimal text the platform prints for a JSON number (booleans are numbers there: 1 and 0).
std::string numberText(const Json& v) {
  // dump() would give "true" or "false" here.
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  return v.dump();
}

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "dictionary";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::null: return "null";
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "unknown";
  }
}

// Sorted keys make two dumps of equal data comparable line by line. The cap is applied after
// writing, so a long result is cut text and may no longer parse as JSON.
std::optional<std::string> sortedBoundedJson(const Json& copy) {
  auto text = tavrin::platform::writeJson(copy, JsonWriteOptions{.sortedKeys = true});
  if (!text) return std::nullopt;
  return TavrinMFAClient::boundedDiagnosticString(*text);
}


// "de_DE.UTF-8" and "de_DE@euro" both give "de_DE". The underscore stays; the header builder turns
// it into a hyphen.
std::string languageFromLocale(std::string_view locale) {
  auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  return std::string(locale);
}

}  // namespace

// "Secret_Key" and "secret-key" both become "secretkey", so one table entry covers the spellings a
// server may use.
std::string TavrinMFAClient::normalizedKey(std::string_view key) {
  std::string lowered = tavrin::platform::lowercase(key);
  std::string out;
  for (char c : lowered) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return out;
}

std::string TavrinMFAClient::dictionaryKeys(const Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  }
  if (keys.empty()) return "<none>";
  std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code-point order
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ",";
    out += keys[i];
  }
  return out;
}

std::string TavrinMFAClient::redactedScalarDescription(const Json& value) {
  if (value.is_string()) return "<redacted len=" + std::to_string(graphemeCount(value.get_ref<const std::string&>())) + ">";
  if (isNumber(value)) return "<redacted len=" + std::to_string(numberText(value).size()) + ">";
  if (value.is_null()) return "<redacted null>";
  if (value.is_object()) return "<redacted dict keys=" + dictionaryKeys(value) + ">";
  if (value.is_array()) return "<redacted array count=" + std::to_string(value.size()) + ">";
  return "<redacted type=" + typeName(value) + ">";
}

// Without allowSensitive just the top level keeps its structure: {"status":"ok","user":{"id":7}}
// becomes {"status":"ok","user":"<redacted dict keys=id>"}. With it the copy descends through
// every level.
Json TavrinMFAClient::debugJSONObject(const Json& value, bool allowSensitive) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string normalized = normalizedKey(it.key());
      const Json& member = it.value();
      // Must stay the first test; after the allowSensitive branch it would no longer hold in
      // sensitive mode.
      if (isSecretKey(normalized)) {
        out[it.key()] = redactedScalarDescription(member);
      } else if (allowSensitive) {
        // Recursion instead of a plain copy, so that a secret key nested deeper is still found.
        out[it.key()] = debugJSONObject(member, true);
      } else if (isSafeKey(normalized) && (member.is_string() || isNumber(member) || member.is_null())) {
        // A container under a safe name may hold anything, so it falls through to redaction.
        out[it.key()] = member;
      } else {
        out[it.key()] = redactedScalarDescription(member);
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) {
      // Elements have no key that could mark them safe, so each one is redacted unless
      // allowSensitive is set.
      out.push_back(allowSensitive ? debugJSONObject(element, true) : Json(redactedScalarDescription(element)));
    }
    return out;
  }
  return allowSensitive ? value : Json(redactedScalarDescription(value));
}

// The cap applies to the kept text, and the marker comes on top: 20000 ASCII bytes give the first
// 16384 followed by "<truncated originalBytes=20000>".
std::string TavrinMFAClient::boundedDiagnosticString(std::string_view text) {
  if (text.size() <= kDiagnosticCapBytes) return std::string(text);
  // text[cut] is the first byte dropped, and it exists because text is longer than the cap. For a
  // three-byte character starting at 16383, text[16384] is a continuation byte, so cut moves to
  // 16383 and the character is left out whole.
  std::size_t cut = kDiagnosticCapBytes;
  // Back off to a character boundary: never end inside a multi-byte sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "<truncated originalBytes=" + std::to_string(text.size()) + ">";
}

// Tries the body as JSON first, since only parsed data can be redacted key by key. Other text is
// shown only with allowSensitive and only if it is valid UTF-8; otherwise its size is all that is
// reported.
std::string TavrinMFAClient::debugBodyDescription(std::string_view bytes, bool allowSensitive) {
  if (bytes.empty()) return "<empty-response bytes=0>";
  if (auto parsed = tavrin::platform::parseJson(bytes)) {
    auto text = sortedBoundedJson(debugJSONObject(*parsed, allowSensitive));
    return text ? *text : "<json unavailable>";
  }
  const bool utf8 = tavrin::platform::isValidUtf8(bytes);
  if (allowSensitive && utf8) return boundedDiagnosticString(bytes);
  return "<redacted-non-json utf8=" + std::string(utf8 ? "1" : "0") + " bytes=" + std::to_string(bytes.size()) + ">";
}

// A null pointer means the field is absent, which reads differently from a JSON null. The key and
// allowSensitive matter for strings alone; other kinds are described the same way under any key.
std::string TavrinMFAClient::safeFieldDescription(std::string_view key, const Json* value, bool allowSensitive) {
  if (!value) return "<missing>";
  if (value->is_null()) return "<null>";
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    const std::string normalized = normalizedKey(key);
    const std::string redacted = "<redacted len=" + std::to_string(graphemeCount(s)) + ">";
    if (isSecretKey(normalized)) return redacted;
    if (allowSensitive || isSafeKey(normalized)) return "\"" + s + "\"";
    return redacted;
  }
  if (isNumber(*value)) return numberText(*value);
  if (value->is_object()) return "<dict keys=" + dictionaryKeys(*value) + ">";
  if (value->is_array()) return "<array count=" + std::to_string(value->size()) + ">";
  return "<" + typeName(*value) + ">";
}

// Passes allowSensitive as false throughout, so texts such as errorMessage show only their length,
// while status, code and exception strings are readable. {"status":"ok","result":{"code":5}}
// gives: topKeys=result,status status="ok" resultType=dict resultKeys=code result.code=5
std::string TavrinMFAClient::responseSummary(const Json& response) {
  // The pointer leads into the given object and is valid only while that lives. A non-object has
  // no members, so a response that is an array still gets a summary.
  auto member = [](const Json& object, const char* key) -> const Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  std::string out = "topKeys=" + dictionaryKeys(response);
  // Printed even when absent, as "<missing>"; the fields looped over below appear only when
  // present.
  out += " status=" + safeFieldDescription("status", member(response, "status"), false);
  const Json* result = member(response, "result");
  if (result && result->is_object()) {
    out += " resultType=dict resultKeys=" + dictionaryKeys(*result);
    for (const char* key : {"webURI", "errorMessage", "exception", "message", "reason", "status", "code"}) {
      if (const Json* v = member(*result, key)) out += std::string(" result.") + key + "=" + safeFieldDescription(key, v, false);
    }
  } else {
    // Also covers a missing result, so resultType may read "<missing>" or "<array count=2>".
    out += " resultType=" + safeFieldDescription("result", result, false);
  }
  for (const char* key : {"errorMessage", "exception", "message", "reason", "statusCode", "code"}) {
    if (const Json* v = member(response, key)) out += std::string(" ") + key + "=" + safeFieldDescription(key, v, false);
  }
  return out;
}

// Only the first non-blank language is used: "de_DE" gives "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7",
// "en_GB" gives "en-GB,en;q=0.9", and an empty list gives "en-US,en;q=0.9".
std::string TavrinMFAClient::systemAcceptLanguageHeader(const std::vector<std::string>& preferredLanguages) {
  std::string tag;
  for (const auto& identifier : preferredLanguages) {
    std::string candidate = tavrin::platform::replaceAll(tavrin::platform::trimWhitespaceAndNewlines(identifier), "_", "-");
    if (!candidate.empty()) {
      tag = candidate;
      break;
    }
  }
  if (tag.empty()) tag = "en-US";
  std::string primary;
  std::size_t start = 0;
  // Takes the first non-empty piece between hyphens, so "-fr" still yields "fr".
  while (start <= tag.size()) {
    auto end = tag.find('-', start);
    if (end == std::string::npos) end = tag.size();
    if (end > start) {
      primary = tag.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (primary.empty()) primary = "en";
  if (primary == "en") return tag + ",en;q=0.9";
  return tag + "," + primary + ";q=0.9,en-US;q=0.8,en;q=0.7";
}

std::vector<std::string> TavrinMFAClient::preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string_view locale) {
    std::string language = languageFromLocale(locale);
    // Tested after the codeset is cut, so "C.UTF-8" is skipped as well.
    if (language.empty() || language == "C" || language == "POSIX") return;
    if (std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // Without a further colon the count is npos and substr takes the rest. Empty entries, as in
      // "de::en", are dropped by add.
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, and the search goes on.
    if (value && *value) {
      add(value);
      // Stops even if add() skipped the value: LC_ALL=C hides LANG=de_DE.
      break;  // the first one set is the one in force
    }
  }
  return out;
}

std::string TavrinMFAClient::systemAcceptLanguageHeader() { return systemAcceptLanguageHeader(preferredLanguages()); }

namespace {
std::string readLocalizedHostName() {
  std::ifstream machineInfo("/etc/machine-info");
  std::string line;
  while (std::getline(machineInfo, line)) {
    // rfind with position 0 is a prefix test; 16 below is the length of that prefix.
    if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
      std::string value = line.substr(16);
      // The size test keeps a lone quote from counting as a pair, where size() - 2 would wrap
      // around.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  // Zero-filled with the last byte held back, so the name ends in a NUL even if a long one is cut.
  char buffer[256] = {0};
  if (gethostname(buffer, sizeof buffer - 1) == 0) return buffer;
  return "";
}
}  // namespace

// Read once per process: the name is part of every init request.
std::string TavrinMFAClient::localizedHostName() {
  // Initialisation of a local static is thread-safe; a later rename of the machine is not seen by
  // this process.
  static const std::string name = readLocalizedHostName();
  return name;
}

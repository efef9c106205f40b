/*
 * Turns one raw preference into a typed result that carries the value and its source word and, for
 * some kinds, the raw text and a fallback flag. The overloads taking a domain and key call read()
 * and pass its ReadValue to the overload of the same name, where the rules live. Those rules test
 * for a missing value first, then the type, then the content; a dead end returns the caller's
 * default, or empty text for a string. The word for an accepted value depends only on the forced
 * flag set by read(). The code keeps no state between calls.
 */
#include "TavrinPreferenceResolvers.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <variant>

#include "tavrin/platform/Preferences.h"
#include "tavrin/platform/Strings.h"

using tavrin::platform::PlistValue;

namespace TavrinPreferenceResolvers {

namespace {

std::string acceptedSource(const ReadValue& r) { return std::string(r.forced ? kSourceManaged : kSourceUser); }

std::string wrongType(const PlistValue& v) { return "DEFAULT(wrong-type:" + typeName(v) + ")"; }

// Gives the shortest text that reads back as the same double: 1.5 is "1.5" and 100000.0 is
// "1e+05". to_chars writes no terminating NUL, so the string must be built up to the end pointer.
std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// The integer part of a number when it fits a signed 64-bit integer; nullopt for NaN, infinities and
// anything outside that range (the text rule rejects those too).
std::optional<std::int64_t> integerPart(const PlistValue& v) {
  const auto& s = v.storage();
  if (const auto* b = std::get_if<bool>(&s)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
  if (const auto* d = std::get_if<double>(&s)) {
    if (!std::isfinite(*d)) return std::nullopt;
    const double t = std::trunc(*d);
    // The bounds are 2^63 and -2^63, both exact as doubles. INT64_MAX is not and would round up to
    // 2^63, so the upper test is >= while the lower bound itself is allowed. The cast below is
    // undefined outside this range.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;  // BigUnsigned is above INT64_MAX
}

// +1 or -1 when a finite number's integer part lies beyond the signed 64-bit range on that side.
std::optional<int> beyondInt64(const PlistValue& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<PlistValue::BigUnsigned>(s)) return 1;
  // For a finite double, a missing integer part can only mean the range was exceeded, so the sign
  // gives the side: 1e19 gives 1 and -1e19 gives -1.
  if (const auto* d = std::get_if<double>(&s); d && std::isfinite(*d) && !integerPart(v)) return *d > 0 ? 1 : -1;
  return std::nullopt;
}

// Whether a number's integer part is non-zero; nullopt for NaN, which has no integer part.
std::optional<bool> numberTruth(const PlistValue& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<PlistValue::BigUnsigned>(s)) return true;
  // Doubles are judged here and not through integerPart(), which has no answer for 1e300 or
  // infinity. Both are true here, while 0.5 truncates to zero and is false.
  if (const auto* d = std::get_if<double>(&s)) {
    if (std::isnan(*d)) return std::nullopt;
    return std::trunc(*d) != 0.0;
  }
  return integerPart(v).value_or(0) != 0;
}

}  // namespace

std::string typeName(const PlistValue& v) {
  struct V {
    std::string operator()(bool) const { return "boolean"; }
    std::string operator()(std::int64_t) const { return "integer"; }
    std::string operator()(const PlistValue::BigUnsigned&) const { return "integer"; }
    std::string operator()(double) const { return "real"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const PlistValue::Date&) const { return "date"; }
    std::string operator()(const PlistValue::Data&) const { return "data"; }
    std::string operator()(const PlistValue::Array&) const { return "array"; }
    std::string operator()(const PlistValue::Dict&) const { return "dictionary"; }
    std::string operator()(const PlistValue::Unusable&) const { return "unusable"; }
  };
  return std::visit(V{}, v.storage());
}

std::string describe(const PlistValue& v) {
  struct V {
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const PlistValue::BigUnsigned& u) const { return std::to_string(u.value); }
    std::string operator()(double d) const { return formatDouble(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const PlistValue::Date& d) const {
      // Rounding down keeps moments before 1970 in the right second: -0.5 becomes -1, which prints
      // as 1969-12-31 23:59:59. The test below must precede the cast, as NaN, infinities and huge
      // values may not fit time_t.
      const double secs = std::floor(d.secondsSince1970);
      if (!std::isfinite(secs) || std::fabs(secs) > 1e14) return "<date>";
      std::time_t t = static_cast<std::time_t>(secs);
      std::tm tm{};
      if (gmtime_r(&t, &tm) == nullptr) return "<date>";
      char buf[64];
      if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm) == 0) return "<date>";
      return buf;
    }
    std::string operator()(const PlistValue::Data& d) const {
      return "<data length=" + std::to_string(d.bytes.size()) + ">";
    }
    std::string operator()(const PlistValue::Array& a) const { return "<array count=" + std::to_string(a.size()) + ">"; }
    std::string operator()(const PlistValue::Dict& m) const {
      return "<dictionary count=" + std::to_string(m.size()) + ">";
    }
    std::string operator()(const PlistValue::Unusable& u) const {
      switch (u.reason) {
        case PlistValue::Unusable::Reason::textWithNul: return "<text with NUL>";
        case PlistValue::Unusable::Reason::integerOutOfRange: return "<integer out of range>";
        case PlistValue::Unusable::Reason::malformed: break;
      }
      return "<malformed value>";
    }
  };
  return std::visit(V{}, v.storage());
}

// The any-user/any-host lookup runs only when the first finds nothing. The forced flag is asked
// for only when a value exists, so a missing key is not marked as managed.
ReadValue read(std::string_view domain, std::string_view key) {
  namespace prefs = tavrin::platform::prefs;
  ReadValue r;
  r.value = prefs::copyAppValue(key, domain);
  if (!r.value) r.value = prefs::copyAnyUserAnyHostValue(key, domain);
  if (r.value) r.forced = prefs::appValueIsForced(key, domain);
  return r;
}

// A blank string is accepted and comes back as empty text with a managed or user source. Callers
// that need text must test the value, not the source word.
StringResult resolveString(const ReadValue& r) {
  if (!r.value) return {"", std::string(kSourceMissing)};
  if (const auto* s = r.value->asString()) {
    return {tavrin::platform::trimWhitespaceAndNewlines(*s), acceptedSource(r)};
  }
  return {"", wrongType(*r.value)};
}

// BoolResult has no fallback flag, so only the source word tells a default from a set value.
// Numbers count by their integer part: 2 is true, 0.5 is false, NaN takes the default. Text must
// be one of six words in any letter case, so "YES" is true and "on" takes the default.
BoolResult resolveBool(const ReadValue& r, bool def) {
  if (!r.value) return {def, std::string(kSourceMissing)};
  const PlistValue& v = *r.value;
  if (const auto* b = std::get_if<bool>(&v.storage())) return {*b, acceptedSource(r)};
  if (v.isNumber()) {
    if (auto truth = numberTruth(v)) return {*truth, acceptedSource(r)};
    return {def, std::string(kSourceInvalid)};
  }
  if (const auto* s = v.asString()) {
    const std::string word = tavrin::platform::lowercase(tavrin::platform::trimBlanksAndTabs(*s));
    if (word == "1" || word == "true" || word == "yes") return {true, acceptedSource(r)};
    if (word == "0" || word == "false" || word == "no") return {false, acceptedSource(r)};
    return {def, std::string(kSourceInvalid)};
  }
  return {def, wrongType(v)};
}

// The raw text is kept as read, before trimming. With default 20000 and range 1 to 300000, the
// string "500" gives 500, the real 1500.9 gives 1500 with raw "1500.9", and 300001 gives 20000
// with the out-of-range word.
IntResult resolveInt(const ReadValue& r, std::int64_t def, std::optional<std::int64_t> minimum,
                     std::optional<std::int64_t> maximum) {
  if (!r.value) return {def, true, std::string(kSourceMissing), ""};
  const PlistValue& v = *r.value;
  std::optional<std::int64_t> parsed;
  std::string raw;
  if (v.isNumber()) {
    raw = describe(v);
    parsed = integerPart(v);
  } else if (const auto* s = v.asString()) {
    raw = *s;
    parsed = tavrin::platform::parseStrictInt64(tavrin::platform::trimWhitespaceAndNewlines(*s));
  } else {
    return {def, true, wrongType(v), describe(v)};
  }
  if (!parsed) {
    // A huge number still has an integer part, and it lies outside a range bounded on its side.
    const auto side = v.isNumber() ? beyondInt64(v) : std::nullopt;
    // With a maximum of 300000 the number 1e19 is out of range; with no maximum it is reported as
    // invalid. Text has no side, so a string that did not parse is invalid however many digits it
    // holds.
    if ((side == 1 && maximum) || (side == -1 && minimum)) return {def, true, std::string(kSourceOutOfRange), raw};
    return {def, true, std::string(kSourceInvalid), raw};
  }
  if ((minimum && *parsed < *minimum) || (maximum && *parsed > *maximum)) {
    return {def, true, std::string(kSourceOutOfRange), raw};
  }
  return {*parsed, false, acceptedSource(r), raw};
}

// Only text is taken; a boolean or number is a wrong type here. "Deny" gives deny, while "block"
// gives the default and keeps "block" as the raw text.
FailModeResult resolveFailMode(const ReadValue& r, TavrinMFAFailMode def) {
  if (!r.value) return {def, true, std::string(kSourceMissing), ""};
  const auto* s = r.value->asString();
  if (s == nullptr) return {def, true, wrongType(*r.value), describe(*r.value)};
  const std::string word = tavrin::platform::lowercase(tavrin::platform::trimBlanksAndTabs(*s));
  if (word == "bypass") return {TavrinMFAFailMode::bypass, false, acceptedSource(r), *s};
  if (word == "deny") return {TavrinMFAFailMode::deny, false, acceptedSource(r), *s};
  return {def, true, std::string(kSourceInvalid), *s};
}

// Narrower with text than resolveBool(): only "1" and "0" count, so "true" takes the default with
// the invalid-value word. Numbers still go by their integer part, so 2 is true and 0.5 is false.
OfflineAuthResult resolveOfflineAuth(const ReadValue& r, bool def) {
  if (!r.value) return {def, true, std::string(kSourceMissing), ""};
  const PlistValue& v = *r.value;
  if (const auto* b = std::get_if<bool>(&v.storage())) return {*b, false, acceptedSource(r), *b ? "1" : "0"};
  if (v.isNumber()) {
    const auto d = v.numberAsDouble();
    // Settled apart from other numbers so the raw text is plainly "0" or "1". Negative zero equals
    // 0.0 and is written "0", where describe() would give "-0".
    if (d && (*d == 0.0 || *d == 1.0)) return {*d == 1.0, false, acceptedSource(r), *d == 1.0 ? "1" : "0"};
    if (auto truth = numberTruth(v)) return {*truth, false, acceptedSource(r), describe(v)};
    return {def, true, std::string(kSourceInvalid), describe(v)};
  }
  if (const auto* s = v.asString()) {
    const std::string word = tavrin::platform::lowercase(tavrin::platform::trimBlanksAndTabs(*s));
    if (word == "1") return {true, false, acceptedSource(r), *s};
    if (word == "0") return {false, false, acceptedSource(r), *s};
    return {def, true, std::string(kSourceInvalid), *s};
  }
  return {def, true, wrongType(v), describe(v)};
}

StringResult resolveString(std::string_view domain, std::string_view key) { return resolveString(read(domain, key)); }

BoolResult resolveBool(std::string_view domain, std::string_view key, bool def) {
  return resolveBool(read(domain, key), def);
}

IntResult resolveInt(std::string_view domain, std::string_view key, std::int64_t def,
                     std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) {
  return resolveInt(read(domain, key), def, minimum, maximum);
}

FailModeResult resolveFailMode(std::string_view domain, std::string_view key, TavrinMFAFailMode def) {
  return resolveFailMode(read(domain, key), def);
}

OfflineAuthResult resolveOfflineAuth(std::string_view domain, std::string_view key, bool def) {
  return resolveOfflineAuth(read(domain, key), def);
}

// The match is exact: "Dev", a value that is not a string and an absent channel all give the
// production address. The channel pointer refers into the argument, so it must not outlive the
// call.
std::string defaultAPIBaseURLString(const std::optional<PlistValue>& releaseChannel) {
  const std::string* channel = releaseChannel ? releaseChannel->asString() : nullptr;
  if (channel != nullptr && *channel == "dev") return TAVRIN_STAGING_API_BASE_URL;
  return TAVRIN_PRODUCTION_API_BASE_URL;
}

}  // namespace TavrinPreferenceResolvers

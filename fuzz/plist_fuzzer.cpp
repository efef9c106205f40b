// The property-list reader over any bytes (XML and binary): it answers with a value or nullopt, and what it
// gives, written as XML, reads back as the same value but for what the writer is documented to lose.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "tavrin/platform/Plist.h"

using tavrin::fuzz::check;
using tavrin::platform::parsePlist;
using tavrin::platform::PlistValue;

namespace {

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// What toXmlPlist keeps of a value, nullopt when it leaves the value out: no Unusable value, no text with NUL,
// dates in whole seconds within the 32-bit range of seconds from 2001.
std::optional<PlistValue> written(const PlistValue& v) {
  if (v.isUnusable() || (v.isString() && hasNul(*v.asString()))) return std::nullopt;
  if (const auto* d = std::get_if<PlistValue::Date>(&v.storage())) {
    constexpr double kEpoch2001 = 978307200.0;
    const double whole = std::floor(d->secondsSince1970 - kEpoch2001);
    const double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return PlistValue(PlistValue::Date{kEpoch2001 + (std::isnan(whole) ? 0 : std::clamp(whole, lo, hi))});
  }
  if (const auto* a = v.asArray()) {
    PlistValue::Array out;
    for (const auto& e : *a) {
      if (auto w = written(e)) out.push_back(std::move(*w));
    }
    return PlistValue(std::move(out));
  }
  if (const auto* m = v.asDict()) {
    PlistValue::Dict out;
    for (const auto& [k, e] : *m) {
      if (hasNul(k)) continue;
      if (auto w = written(e)) out.emplace(k, std::move(*w));
    }
    return PlistValue(std::move(out));
  }
  return v;
}

// Equality in which NaN equals NaN.
bool same(const PlistValue& a, const PlistValue& b) {
  const auto* x = std::get_if<double>(&a.storage());
  const auto* y = std::get_if<double>(&b.storage());
  if (x != nullptr && y != nullptr) return *x == *y || (std::isnan(*x) && std::isnan(*y));
  if (a.isArray() && b.isArray()) {
    const auto &p = *a.asArray(), &q = *b.asArray();
    return p.size() == q.size() && std::equal(p.begin(), p.end(), q.begin(), same);
  }
  if (a.isDict() && b.isDict()) {
    const auto &p = *a.asDict(), &q = *b.asDict();
    return p.size() == q.size() && std::equal(p.begin(), p.end(), q.begin(), [](const auto& l, const auto& r) {
             return l.first == r.first && same(l.second, r.second);
           });
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto value = parsePlist(tavrin::fuzz::bytesOf(data, size), &error);
  if (!value) return 0;
  const std::string xml = tavrin::platform::toXmlPlist(*value);
  check(xml.starts_with("<?xml"));
  // A shared binary object written out each time it is reached can make XML past the input limit.
  if (xml.size() <= 64u * 1024u * 1024u) {
    const auto again = parsePlist(xml);
    check(again.has_value());
    check(same(*again, written(*value).value_or(PlistValue(PlistValue::Dict{}))));
  }
  if (const auto* dict = value->asDict()) {
    for (const auto& [key, item] : *dict) {
      (void)item.numberAsDouble();
      (void)item.numberAsInt64();
    }
  }
  return 0;
}

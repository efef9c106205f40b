#include "tavrin/platform/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "tavrin/platform/Strings.h"

namespace tavrin::platform {

namespace {

// Orders UTF-8 keys as their UTF-16 code units would be ordered. Byte order agrees except where a character
// in U+E000..U+FFFF (lead byte EE/EF) meets one above U+FFFF (lead byte F0..F4): in UTF-16 the surrogate
// pair (D800..DBFF) sorts first.
bool utf16Less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const bool xHigh = x == 0xEE || x == 0xEF, yHigh = y == 0xEE || y == 0xEF;
    const bool xSupp = x >= 0xF0 && x <= 0xF4, ySupp = y >= 0xF0 && y <= 0xF4;
    if (xHigh && ySupp) return false;
    if (xSupp && yHigh) return true;
    return x < y;
  }
  return a.size() < b.size();
}

bool writeNumber(double d, std::string& out) {
  if (!std::isfinite(d)) return false;
  // Integral values print without a fraction, as the platform writer does.
  if (d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
    out += std::to_string(static_cast<long long>(d));
    return true;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back the same
  out.append(buf, res.ptr);
  return true;
}

void newline(std::string& out, const JsonWriteOptions& o, int depth) {
  if (!o.prettyPrinted) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

bool write(const Json& v, const JsonWriteOptions& o, int depth, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: return writeNumber(v.get<double>(), out);
    case Json::value_t::string:
      out.push_back('"');
      out += jsonEscapeString(v.get_ref<const std::string&>());
      out.push_back('"');
      return true;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        if (!write(item, o, depth + 1, out)) return false;
      }
      if (!v.empty()) newline(out, o, depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
      if (o.sortedKeys)
        std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return utf16Less(a->first, b->first); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : items) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, o, depth + 1);
        out.push_back('"');
        out += jsonEscapeString(kv->first);
        out += o.prettyPrinted ? "\" : " : "\":";
        if (!write(kv->second, o, depth + 1, out)) return false;
      }
      if (!items.empty()) newline(out, o, depth);
      out.push_back('}');
      return true;
    }
    default:  // binary and discarded values have no JSON text
      return false;
  }
}

// Every reader of a parsed tree (copies, the writer, the diagnostics) recurses, so a document nested
// deeper than the platform reader's own limit is refused before it is built. Brackets inside strings do
// not count; text that is not JSON fails the parse anyway.
bool nestingWithinLimit(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> writeJson(const Json& value, JsonWriteOptions options) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  std::string out;
  if (!write(value, options, 0, out)) return std::nullopt;
  return out;
}

std::optional<Json> parseJson(std::string_view text, bool allowFragments) {
  if (!nestingWithinLimit(text)) return std::nullopt;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  if (!allowFragments && !parsed.is_object() && !parsed.is_array()) return std::nullopt;
  return parsed;
}

}  // namespace tavrin::platform

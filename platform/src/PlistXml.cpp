// The XML property-list reader: the text is taken to UTF-8 from its encoding first, then read in one pass
// that counts every value against the limits as it builds it.
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>

#include <locale.h>
#include <stdlib.h>

#include <unicode/ucnv.h>

#include "PlistReader.h"
#include "tavrin/platform/Strings.h"

namespace tavrin::platform::plist_reader {

namespace {

struct Budget {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  bool take(std::uint64_t n, std::uint64_t b) {
    nodes += n;
    bytes += b;
    return nodes <= kMaxNodes && bytes <= kMaxExpandedBytes;
  }
};

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ---- Encoding ----

// The name in an XML declaration's encoding="..." at the start of ASCII-compatible text, else empty.
std::string_view declaredEncoding(std::string_view s) {
  if (!s.starts_with("<?xml")) return {};
  const auto end = s.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view decl = s.substr(0, end);
  auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  const auto skipBlanks = [&] {
    while (at < decl.size() && (decl[at] == ' ' || decl[at] == '\t' || decl[at] == '\r' || decl[at] == '\n')) ++at;
  };
  skipBlanks();
  if (at >= decl.size() || decl[at] != '=') return {};
  ++at;
  skipBlanks();
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return {};
  const auto close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return {};
  return decl.substr(at + 1, close - at - 1);
}

// The converter for a declared encoding this reader converts (ISO-8859-1 and US-ASCII under any of their
// names), else null: UTF-8 and anything unknown are read as UTF-8. Only ICU's alias table is consulted,
// so a name never makes it load anything.
const char* declaredConverter(std::string_view name) {
  if (name.empty() || name.size() > 40) return nullptr;
  const std::string n(name);
  UErrorCode status = U_ZERO_ERROR;
  const char* canonical = ucnv_getAlias(n.c_str(), 0, &status);
  if (U_FAILURE(status) || canonical == nullptr) return nullptr;
  for (const char* known : {"ISO-8859-1", "US-ASCII"}) {
    if (std::string_view(canonical) == known) return known;
  }
  return nullptr;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// `in` (in the encoding `from`) as UTF-8 in `out`, which may not pass kMaxPlistBytes. What does not
// decode becomes U+FFFD.
bool convertToUtf8(const char* from, std::string_view in, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  Converter source(ucnv_open(from, &status));
  Converter target(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) return false;
  UChar pivot[4096];
  UChar* pivotSource = pivot;
  UChar* pivotTarget = pivot;
  char chunk[65536];
  const char* p = in.data();
  const char* const end = in.data() + in.size();
  for (bool first = true;; first = false) {
    char* t = chunk;
    status = U_ZERO_ERROR;
    ucnv_convertEx(target.get(), source.get(), &t, chunk + sizeof chunk, &p, end, pivot, &pivotSource, &pivotTarget,
                   pivot + std::size(pivot), first, true, &status);
    if (static_cast<std::size_t>(t - chunk) > kMaxPlistBytes - out.size()) return false;
    out.append(chunk, static_cast<std::size_t>(t - chunk));
    if (status != U_BUFFER_OVERFLOW_ERROR) return U_SUCCESS(status);
  }
}

// The text of an XML list as UTF-8: from UTF-16 when a byte-order mark or the first characters of a
// declaration show it, from ISO-8859-1 or US-ASCII when declared, else as it is (without a UTF-8
// byte-order mark). nullopt when the converted text would pass the input limit.
std::optional<std::string_view> utf8Text(std::string_view bytes, std::string& converted) {
  const char* from = nullptr;
  std::size_t skip = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return bytes.substr(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    from = "UTF-16BE", skip = 2;
  } else if (bytes.starts_with("\xFF\xFE")) {
    from = "UTF-16LE", skip = 2;
  } else if (bytes.starts_with(std::string_view("\0<\0?", 4))) {
    from = "UTF-16BE";
  } else if (bytes.starts_with(std::string_view("<\0?\0", 4))) {
    from = "UTF-16LE";
  } else {
    from = declaredConverter(declaredEncoding(bytes));
  }
  if (from == nullptr) return bytes;
  if (!convertToUtf8(from, bytes.substr(skip), converted)) return std::nullopt;
  return converted;
}

// ---- Reading ----
class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  std::optional<PlistValue> read(std::string* error) {
    auto value = document();
    if (!value) {
      if (error != nullptr) *error = limitHit_ ? kLimitsError : kMalformedError;
      return std::nullopt;
    }
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  bool limit() {
    limitHit_ = true;
    return false;
  }
  bool at(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void skipSpace() {
    while (p_ < s_.size() && space(s_[p_])) ++p_;
  }
  bool skipPast(std::string_view end) {
    const auto e = s_.find(end, p_);
    if (e == std::string_view::npos) return false;
    p_ = e + end.size();
    return true;
  }

  // Blanks, comments and processing instructions; `prolog` also allows a document type declaration
  // (with an internal subset, whose declarations are skipped, never applied).
  bool skipMisc(bool prolog) {
    for (;;) {
      skipSpace();
      if (at("<!--")) {
        p_ += 4;
        if (!skipPast("-->")) return false;
      } else if (at("<?")) {
        p_ += 2;
        if (!skipPast("?>")) return false;
      } else if (prolog && at("<!DOCTYPE")) {
        p_ += 9;
        int brackets = 0;
        char quote = 0;
        for (;; ++p_) {
          if (p_ >= s_.size()) return false;
          const char c = s_[p_];
          if (quote != 0) {
            if (c == quote) quote = 0;
          } else if (c == '"' || c == '\'') {
            quote = c;
          } else if (c == '[') {
            ++brackets;
          } else if (c == ']') {
            --brackets;
          } else if (c == '>' && brackets <= 0) {
            ++p_;
            break;
          }
        }
      } else {
        return true;
      }
    }
  }

  // A start tag at the current position; its attributes are skipped.
  std::optional<Tag> startTag() {
    if (!at("<") || at("</")) return std::nullopt;
    ++p_;
    const std::size_t begin = p_;
    while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_' || s_[p_] == ':' ||
                              s_[p_] == '-' || s_[p_] == '.'))
      ++p_;
    Tag tag{s_.substr(begin, p_ - begin)};
    if (tag.name.empty()) return std::nullopt;
    char quote = 0;
    for (; p_ < s_.size(); ++p_) {
      const char c = s_[p_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return std::nullopt;
      } else if (c == '>') {
        tag.empty = s_[p_ - 1] == '/';
        ++p_;
        return tag;
      }
    }
    return std::nullopt;
  }

  bool endTag(std::string_view name) {
    if (!at("</") || s_.substr(p_ + 2, name.size()) != name) return false;
    p_ += 2 + name.size();
    skipSpace();
    if (!at(">")) return false;
    ++p_;
    return true;
  }

  // Input text with its line ends as XML reads them: CR LF and a lone CR become LF. A CR written as a
  // character reference is not input and stays.
  static void appendInput(std::string& out, std::string_view in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\r') {
        out += in[i];
        continue;
      }
      out += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    }
  }

  // Character data up to the end tag of `name`: entities and character references decoded, CDATA kept,
  // comments and processing instructions dropped. A NUL, however written, is kept: the caller decides.
  std::optional<std::string> text(const Tag& tag) {
    std::string raw;
    if (tag.empty) return raw;
    for (;;) {
      const auto next = s_.find_first_of("<&", p_);
      if (next == std::string_view::npos) return std::nullopt;
      appendInput(raw, s_.substr(p_, next - p_));
      p_ = next;
      if (s_[p_] == '&') {
        if (!reference(raw)) return std::nullopt;
      } else if (at("<![CDATA[")) {
        p_ += 9;
        const auto e = s_.find("]]>", p_);
        if (e == std::string_view::npos) return std::nullopt;
        appendInput(raw, s_.substr(p_, e - p_));
        p_ = e + 3;
      } else if (at("<!--")) {
        p_ += 4;
        if (!skipPast("-->")) return std::nullopt;
      } else if (at("<?")) {
        p_ += 2;
        if (!skipPast("?>")) return std::nullopt;
      } else if (endTag(tag.name)) {
        break;
      } else {
        return std::nullopt;
      }
    }
    return validUtf8(raw);
  }

  // A reference may carry any number of leading zeros; U+0000 is kept (the text then cannot be used).
  bool reference(std::string& out) {
    const auto semi = s_.find(';', p_);
    if (semi == std::string_view::npos) return false;
    const std::string_view name = s_.substr(p_ + 1, semi - p_ - 1);
    p_ = semi + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed) {
      if (name == n) {
        out += c;
        return true;
      }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    std::uint32_t cp = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    appendUtf8(out, cp);
    return true;
  }

  std::optional<PlistValue> document() {
    if (!skipMisc(true)) return std::nullopt;
    auto tag = startTag();
    if (!tag) return std::nullopt;
    std::optional<PlistValue> value;
    if (tag->name == "plist") {
      if (tag->empty || !skipMisc(false)) return std::nullopt;
      auto inner = startTag();
      if (!inner) return std::nullopt;
      value = element(*inner, 0);
      if (!value || !skipMisc(false) || !endTag("plist")) return std::nullopt;
    } else {
      value = element(*tag, 0);
      if (!value) return std::nullopt;
    }
    if (!skipMisc(false) || p_ != s_.size()) return std::nullopt;
    return value;
  }

  std::optional<PlistValue> element(const Tag& tag, int depth) {
    if (depth > kMaxDepth || !budget_.take(1, 0)) {
      limit();
      return std::nullopt;
    }
    const std::string_view n = tag.name;
    if (n == "dict" || n == "array") return container(tag, depth);
    if (n == "true" || n == "false") {
      if (!tag.empty && !endTag(n)) return std::nullopt;
      return PlistValue(n == "true");
    }
    auto content = text(tag);
    if (!content) return std::nullopt;
    if (!budget_.take(0, content->size())) {
      limit();
      return std::nullopt;
    }
    if (n == "string") return stringValue(std::move(*content));
    std::optional<PlistValue> value;
    if (n == "integer") value = integer(*content);
    else if (n == "real") value = real(*content);
    else if (n == "date") value = date(*content);
    else if (n == "data") value = data(*content);
    else return std::nullopt;
    // The element ended where it should, so text that does not read costs only this value.
    if (!value) return PlistValue(PlistValue::Unusable{PlistValue::Unusable::Reason::malformed});
    return value;
  }

  std::optional<PlistValue> container(const Tag& tag, int depth) {
    const bool dict = tag.name == "dict";
    PlistValue::Array arr;
    PlistValue::Dict map;
    if (tag.empty) return dict ? PlistValue(std::move(map)) : PlistValue(std::move(arr));
    for (;;) {
      if (!skipMisc(false)) return std::nullopt;
      if (endTag(tag.name)) break;
      auto child = startTag();
      if (!child) return std::nullopt;
      if (!dict) {
        auto v = element(*child, depth + 1);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
        continue;
      }
      if (child->name != "key") return std::nullopt;
      auto key = text(*child);
      if (!key) return std::nullopt;
      if (!budget_.take(1, key->size())) {
        limit();
        return std::nullopt;
      }
      if (!skipMisc(false)) return std::nullopt;
      auto valueTag = startTag();
      if (!valueTag) return std::nullopt;
      auto v = element(*valueTag, depth + 1);
      if (!v) return std::nullopt;
      map.insert_or_assign(std::move(*key), std::move(*v));
    }
    return dict ? PlistValue(std::move(map)) : PlistValue(std::move(arr));
  }

  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  }

  static std::optional<PlistValue> integer(std::string_view text) {
    std::string_view t = trimmed(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      t.remove_prefix(2);
    }
    std::uint64_t u = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), u, base);
    if (t.empty() || r.ptr != t.data() + t.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const PlistValue outOfRange(PlistValue::Unusable{PlistValue::Unusable::Reason::integerOutOfRange});
    if (r.ec == std::errc::result_out_of_range) return outOfRange;
    if (r.ec != std::errc()) return std::nullopt;
    if (negative) {
      if (u > kMax + 1) return outOfRange;
      return PlistValue(static_cast<std::int64_t>(~u + 1));
    }
    if (u > kMax) return PlistValue(PlistValue::BigUnsigned{u});
    return PlistValue(static_cast<std::int64_t>(u));
  }

  static std::optional<PlistValue> real(std::string_view text) {
    std::string_view t = trimmed(text);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || r.ptr != t.data() + t.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the double range: the infinity or zero strtod gives, independent of the process's locale.
      static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
      if (c == locale_t{}) return std::nullopt;
      return PlistValue(strtod_l(std::string(t).c_str(), nullptr, c));
    }
    if (r.ec != std::errc()) return std::nullopt;
    return PlistValue(d);
  }

  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  static std::optional<PlistValue> date(std::string_view text) {
    const std::string_view t = trimmed(text);
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
      unsigned v = 0;
      if (at + width > t.size()) return std::nullopt;
      const auto r = std::from_chars(t.data() + at, t.data() + at + width, v);
      if (r.ec != std::errc() || r.ptr != t.data() + at + width || !std::isdigit(static_cast<unsigned char>(t[at])))
        return std::nullopt;
      return v;
    };
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z')
      return std::nullopt;
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
               s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
    double fraction = 0;
    if (t.size() > 20) {
      const std::string_view f = t.substr(19, t.size() - 20);
      if (f.size() < 2 || f[0] != '.' || f.find_first_not_of("0123456789", 1) != std::string_view::npos)
        return std::nullopt;
      std::from_chars(f.data(), f.data() + f.size(), fraction);  // ".123" reads as 0.123
    }
    const double secs = static_cast<double>(daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s);
    return PlistValue(PlistValue::Date{secs + fraction});
  }

  // Base64 as the lenient standard decoders read it: characters outside the alphabet are skipped, padding
  // that completes a group of four ends the data, a stray '=' is skipped, and an unpadded end is taken.
  static std::optional<PlistValue> data(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int quad = 0, pads = 0;  // characters into the current group of four; '=' seen since the last one
    for (const char c : text) {
      if (c == '=') {
        if (quad >= 2 && quad + ++pads >= 4) break;
        continue;
      }
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      if (v < 0) continue;
      pads = 0;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      if (quad != 0) out += static_cast<char>((acc >> (6 - 2 * quad)) & 0xFF);
      quad = (quad + 1) % 4;
    }
    if (quad == 1) return std::nullopt;  // a lone sixth of a byte
    return PlistValue(PlistValue::Data{std::move(out)});
  }

  std::string_view s_;
  std::size_t p_ = 0;
  Budget budget_;
  bool limitHit_ = false;
};

}  // namespace

std::optional<PlistValue> readXmlPlist(std::string_view bytes, std::string* error) {
  std::string converted;
  const auto text = utf8Text(bytes, converted);
  if (!text) {
    if (error != nullptr) *error = kTooLargeError;
    return std::nullopt;
  }
  return XmlReader(*text).read(error);
}

}  // namespace tavrin::platform::plist_reader

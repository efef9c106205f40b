/*
 * Decodes, measures, trims, escapes and re-encodes UTF-8 text that may be malformed. decodeAt is
 * the one decoder: forEachCodePoint steps through the input with it, and isValidUtf8 and
 * utf16Prefix run the same loop by hand because they stop early. Functions that hand back original
 * text slice the input by the recorded offsets, while cluster counting and lowercasing go through
 * toUtf16 because ICU works on UTF-16. ICU also supplies the character categories for trimming and
 * percent-encoding. Nothing here keeps state between calls.
 */
#include "tavrin/platform/Strings.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace tavrin::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded code point and the bytes it came from. A byte that does not start a well-formed sequence
// (overlong, surrogate, beyond U+10FFFF, truncated) becomes U+FFFD covering that one byte.
struct CodePoint {
  char32_t cp;
  std::size_t offset;
  std::size_t length;
  // Tells a replaced bad byte from a genuine U+FFFD in the input, which decodes to the same cp but
  // with length 3.
  bool valid;
};

// Requires i < s.size(). Example: E2 82 AC starts with cp = 2, then becomes 0x82, then 0x20AC,
// with length 3.
CodePoint decodeAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, i, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms, and F5 and above because
  // they would exceed U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) { len = 2; cp = c0 & 0x1F; min = 0x80; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { len = 3; cp = c0 & 0x0F; min = 0x800; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { len = 4; cp = c0 & 0x07; min = 0x10000; }
  else return {kReplacement, i, 1, false};
  // Must come before the continuation bytes are read. A text ending in E2 82 yields two
  // replacements, one for each byte.
  if (i + len > s.size()) return {kReplacement, i, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) return {kReplacement, i, 1, false};
    cp = (cp << 6) | (ck & 0x3F);
  }
  // min catches overlong forms the lead byte alone does not show: E0 80 AF decodes to 0x2F, below
  // 0x800, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, i, 1, false};
  return {cp, i, len, true};
}

// Terminates because decodeAt reports a length of at least 1 even for a bad byte.
template <typename F>
void forEachCodePoint(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    CodePoint p = decodeAt(s, i);
    f(p);
    i += p.length;
  }
}

std::vector<CodePoint> codePoints(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](const CodePoint& p) { out.push_back(p); });
  return out;
}

// The reserve suffices: no code point takes more UTF-16 units than it had bytes. U+1F600 gives v =
// 0xF600 and so the pair D83D DE00.
std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](const CodePoint& p) {
    if (p.cp >= 0x10000) {
      const char32_t v = p.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(p.cp));
    }
  });
  return out;
}

// The control characters are listed by value because Unicode files them under controls, not
// separators, so the category test would miss them.
bool isWhitespaceOrNewline(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
  const int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

// Includes the no-break space U+00A0, but no line ends, so a trailing newline stops the trimming.
bool isBlankOrTab(char32_t cp) {
  return cp == 0x09 || u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

template <typename Pred>
std::string trimBy(std::string_view s, Pred pred) {
  // The result keeps the input's own bytes between the first and last kept code point.
  const std::vector<CodePoint> cps = codePoints(s);
  std::size_t first = 0;
  while (first < cps.size() && pred(cps[first].cp) && cps[first].valid) ++first;
  // Covers empty input as well as text that is trimmed away entirely. Past this point cps[first]
  // is kept, so last stays above first and cps[last - 1] exists.
  if (first == cps.size()) return {};
  std::size_t last = cps.size();
  while (last > first && pred(cps[last - 1].cp) && cps[last - 1].valid) --last;
  const std::size_t begin = cps[first].offset;
  const std::size_t end = cps[last - 1].offset + cps[last - 1].length;
  return std::string(s.substr(begin, end - begin));
}

// Combining marks count too, so a letter written as base plus accent is treated as a whole.
bool isAlphanumeric(char32_t cp) {
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0;
}

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check cp: callers pass a scalar value, not a surrogate or anything above U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8FromUtf16(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // Only a high surrogate directly followed by a low one is joined. One standing alone,
    // including a high one at the very end, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

// The result can be longer than the input, since one bad byte turns into the three bytes of
// U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  forEachCodePoint(s, [&](const CodePoint& p) {
    if (p.valid) out.append(s.substr(p.offset, p.length));
    else appendUtf8(out, kReplacement);
  });
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint p = decodeAt(s, i);
    if (!p.valid) return false;
    i += p.length;
  }
  return true;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  forEachCodePoint(s, [&](const CodePoint& p) { n += p.cp >= 0x10000 ? 2 : 1; });
  return n;
}

// Cuts between code points, so the result may be one unit short of the limit: with units = 2, "a"
// followed by U+1F600 gives just "a", as the pair would make 3. Bad bytes count as one unit and
// are kept unchanged.
std::string utf16Prefix(std::string_view s, std::size_t units) {
  std::size_t used = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint p = decodeAt(s, i);
    const std::size_t w = p.cp >= 0x10000 ? 2 : 1;
    if (used + w > units) break;
    used += w;
    i += p.length;
    end = i;
  }
  return std::string(s.substr(0, end));
}

std::size_t graphemeCount(std::string_view s) {
  if (s.empty()) return 0;
  // In ASCII text every character is its own cluster except a CR followed by LF, so the common case needs
  // no break iterator.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::size_t pairs = 0;
    for (std::size_t i = 1; i < s.size(); ++i) pairs += s[i - 1] == '\r' && s[i] == '\n';
    return s.size() - pairs;
  }
  const std::u16string u = toUtf16(s);
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(u.data()),
                                 static_cast<int32_t>(u.size()), &status);
  if (U_FAILURE(status) || it == nullptr) {
    if (it != nullptr) ubrk_close(it);
    return utf16Length(s);  // ICU data missing: at least never report zero for text
  }
  // The first boundary is the start of the text and is not counted; each later one ends a cluster.
  std::size_t count = 0;
  ubrk_first(it);
  while (ubrk_next(it) != UBRK_DONE) ++count;
  ubrk_close(it);
  return count;
}

std::string trimWhitespaceAndNewlines(std::string_view s) { return trimBy(s, isWhitespaceOrNewline); }

std::string trimBlanksAndTabs(std::string_view s) { return trimBy(s, isBlankOrTab); }

std::string lowercase(std::string_view s) {
  const std::u16string u = toUtf16(s);
  if (u.empty()) return {};
  // Lowercasing can lengthen text, so there is some slack; if it is not enough, n holds the needed
  // length and the call is repeated.
  std::u16string out(u.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                           reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), u'\0');
    // ICU functions return at once when handed a failure status, so the retry needs a reset one.
    status = U_ZERO_ERROR;
    n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                     reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()), "", &status);
  }
  // Falls back to the text with its case unchanged, though bad bytes have already become U+FFFD.
  if (U_FAILURE(status)) return utf8FromUtf16(u);
  return utf8FromUtf16(std::u16string_view(out.data(), static_cast<std::size_t>(n)));
}

// Accepts one optional sign followed by decimal digits only: blanks, an empty text or a lone sign
// give nullopt.
std::optional<std::int64_t> parseStrictInt64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is representable.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, so acc cannot overflow. At acc = -922337203685477580 the digit 8
    // still fits and gives INT64_MIN, while 9 moves the bound to -922337203685477579 and is
    // refused.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // 9223372036854775808 without a minus sign gets here; negating it would overflow.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

// Letters, marks and numbers of any script stay as they are. Everything else is written byte by
// byte from the input, so a space becomes %20 and a stray FF byte becomes %FF rather than an
// encoded U+FFFD.
std::string percentEncodeKeepingAlphanumerics(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  forEachCodePoint(s, [&](const CodePoint& p) {
    if (p.valid && isAlphanumeric(p.cp)) {
      out.append(s.substr(p.offset, p.length));
      return;
    }
    for (std::size_t k = 0; k < p.length; ++k) {
      const auto byte = static_cast<unsigned char>(s[p.offset + k]);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  });
  return out;
}

// Adds no surrounding quotes. The slash is escaped too, so "a/b" becomes a\/b.
std::string jsonEscapeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  forEachCodePoint(s, [&](const CodePoint& p) {
    switch (p.cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '/': out += "\\/"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    if (p.cp < 0x20) {
      out += "\\u00";
      out.push_back(kHex[p.cp >> 4]);
      out.push_back(kHex[p.cp & 0x0F]);
    } else if (p.valid) {
      out.append(s.substr(p.offset, p.length));
    } else {
      appendUtf8(out, kReplacement);  // the output must stay valid UTF-8
    }
  });
  return out;
}

// Works left to right without rescanning what it inserted: "aaa" with "aa" replaced by "b" gives
// "ba". An empty from would match everywhere without advancing, hence the early return.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace tavrin::platform

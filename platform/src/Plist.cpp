/*
 * Turns property-list bytes, in binary or XML form, into a tree of PlistValue nodes, or into no
 * value plus a short error text. Bytes reach parsePlist() directly or through readPlistFile(), and
 * the first eight bytes choose the reader. The binary path runs in two passes, first proving the
 * object graph well formed, acyclic and within the limits, then building the tree from it, so the
 * second pass relies on the first. The XML path is a recursive descent over one cursor that
 * charges a running budget as it builds. Both store dates as seconds since 1970 and report an
 * exceeded limit apart from malformed input.
 */
#include "tavrin/platform/Plist.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::platform {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list date epoch.
constexpr double kEpoch2001 = 978307200.0;
// The largest property list read.
constexpr std::size_t kMaxPlistBytes = 64u * 1024u * 1024u;

// A null `error` means the caller does not want the text. It is written on failure only, so after
// a success the string still holds whatever it held before.
void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// ---- Reading ----
//
// Both formats are read here rather than by libplist, whose reader copies every shared reference of a
// binary list, recurses without bound while parsing and freeing, and aborts on some malformed strings.
// The limits below are checked before a tree is built (binary) or while the single pass builds it (XML,
// which cannot share nodes and so never grows beyond its own size).

constexpr int kMaxDepth = 512;                       // containers below the root
constexpr std::uint64_t kMaxNodes = 200000;          // values and keys, a shared one counted each time reached
constexpr std::uint64_t kMaxExpandedBytes = kMaxPlistBytes;  // string and data bytes, counted the same way

// Each reader picks between these two by its own limitHit_ flag, so a path that refuses input for
// its size or depth has to go through limit() first, or it is reported as malformed.
constexpr const char* kLimitsError = "property list exceeds the reader's limits";
constexpr const char* kMalformedError = "not a property list";

// Running totals for the XML reader; the binary reader keeps per-object summaries instead, because
// its objects can be shared. take() adds before it compares, so once a total is over, later calls
// fail too. Totals exactly at the limits still pass.
struct Budget {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  bool take(std::uint64_t n, std::uint64_t b) {
    nodes += n;
    bytes += b;
    return nodes <= kMaxNodes && bytes <= kMaxExpandedBytes;
  }
};

// Encodes one code point in one to four bytes. It does not check the value: callers pass at most
// 0x10FFFF and replace or refuse surrogates beforehand, otherwise the output would not be valid
// UTF-8.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text as valid UTF-8: each invalid byte becomes U+FFFD.
std::string sanitizedUtf8(std::string_view s) {
  // Decodes each sequence just to validate it, then copies the original bytes. A failure advances
  // by one byte, not by the announced length, so valid text right after a broken lead byte is
  // kept. The output can be up to three times as long as the input, since U+FFFD takes three
  // bytes.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    // `min` is the smallest code point that needs this length, which exposes overlong forms: C0 80
    // decodes to 0, below 0x80, so both bytes end up replaced. A stray continuation byte matches
    // no branch and leaves len at 0.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // Correct bit patterns can still encode overlong forms, values past U+10FFFF or surrogates,
    // none of which UTF-8 allows.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      appendUtf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the end of the counted year. 2001-01-01 becomes year 2000, era 5, day 306 of the era: 5 *
  // 146097 + 306 - 719468 = 11323 days, and 11323 * 86400 is kEpoch2001.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, so yoe stays within 0..399; January of year 0 arrives here as -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ---- Binary ----

class BinaryReader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader. One instance serves one
  // read(), since memo_ and limitHit_ are not reset.
  explicit BinaryReader(std::string_view b) : b_(b) {}

  // The order is fixed: readTrailer() sets the table geometry that object() depends on, and
  // build() does not repeat the cycle, string and size checks made by analyze().
  std::optional<PlistValue> read(std::string* error) {
    if (!readTrailer()) return fail(error, kMalformedError);
    if (!analyze(top_, 0)) return fail(error, limitHit_ ? kLimitsError : kMalformedError);
    auto value = build(top_, 0);
    if (!value) return fail(error, kMalformedError);
    return value;
  }

 private:
  // A decoded object header. When object() returns one, the payload starting at `data` is known to
  // lie before the offset table, so later reads of it need no further bounds checks.
  struct Object {
    std::uint8_t type = 0;    // marker's high nibble
    std::uint8_t info = 0;    // marker's low nibble
    std::uint64_t count = 0;  // length of strings, data and containers
    std::size_t data = 0;     // offset of the bytes after the marker (and length)
  };
  // What analyze() remembers per object. `height` counts the container levels below it: 0 for a
  // leaf, 1 for an array of leaves. `nodes` and `bytes` are fully expanded sizes, with shared
  // children counted at each use.
  struct Summary {
    bool done = false;  // false while being analysed: reaching it again is a cycle
    std::uint64_t nodes = 0, bytes = 0;
    int height = 0;
  };

  static std::optional<PlistValue> fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return std::nullopt;
  }

  // Reads a big-endian unsigned number. It checks no bounds, so the caller must have proved that
  // the range lies inside b_; width is at most 8, as more would shift the leading bytes out.
  std::uint64_t be(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b_[at + i]);
    return v;
  }

  bool readTrailer() {
    // The smallest accepted size is the 8-byte header, one object byte, one offset byte and the
    // 32-byte trailer.
    if (b_.size() < 8 + 1 + 1 + 32 || b_.substr(0, 8) != "bplist00") return false;
    trailer_ = b_.size() - 32;
    offsetSize_ = static_cast<unsigned char>(b_[trailer_ + 6]);
    refSize_ = static_cast<unsigned char>(b_[trailer_ + 7]);
    count_ = be(trailer_ + 8, 8);
    top_ = be(trailer_ + 16, 8);
    const std::uint64_t table = be(trailer_ + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    // The table must start at 9 or later, leaving room for at least one object byte after the
    // header, and before the trailer.
    if (count_ == 0 || top_ >= count_ || table < 9 || table >= trailer_) return false;
    // Dividing instead of multiplying keeps a huge count from overflowing. With 100 bytes between
    // table and trailer and 2-byte offsets, at most 50 objects pass. This check makes every table
    // lookup in object() stay in bounds.
    if (count_ > (trailer_ - table) / offsetSize_) return false;
    table_ = static_cast<std::size_t>(table);
    return true;
  }

  // Decodes the header of the object at `index`, or returns nothing when its offset, type or
  // length does not fit. It checks the object by itself; the validity of its children and text is
  // left to analyze().
  std::optional<Object> object(std::uint64_t index) const {
    if (index >= count_) return std::nullopt;
    const std::uint64_t at = be(table_ + static_cast<std::size_t>(index) * offsetSize_, offsetSize_);
    if (at < 8 || at >= table_) return std::nullopt;
    const auto end = table_;  // every object lies before the offset table
    Object o;
    std::size_t p = static_cast<std::size_t>(at);
    const auto marker = static_cast<unsigned char>(b_[p++]);
    o.type = marker >> 4;
    o.info = marker & 0x0F;
    o.count = o.info;
    const bool sized = o.type == 0x4 || o.type == 0x5 || o.type == 0x6 || o.type == 0xA || o.type == 0xD;
    // A low nibble of 15 means the real length follows as an integer object. The bytes 5F 10 14
    // are a string whose length marker 10 gives a width of 1 and whose count is 0x14, or 20.
    if (sized && o.info == 0x0F) {
      if (p >= end) return std::nullopt;
      const auto lengthMarker = static_cast<unsigned char>(b_[p++]);
      if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (lengthMarker & 0x0F);
      if (width > end - p) return std::nullopt;
      o.count = be(p, width);
      p += width;
    }
    o.data = p;
    // Bytes the object needs after its marker, checked without overflow.
    std::uint64_t per = 0, n = 1;
    switch (o.type) {
      case 0x0: per = 0; break;
      case 0x1: per = std::uint64_t{1} << (o.info & 0x7); break;
      case 0x2: per = std::uint64_t{1} << (o.info & 0x7); break;
      case 0x3: per = 8; break;
      case 0x4: case 0x5: per = 1, n = o.count; break;
      case 0x6: per = 2, n = o.count; break;
      case 0x8: per = std::uint64_t{o.info} + 1; break;
      case 0xA: per = refSize_, n = o.count; break;
      case 0xD: per = 2u * refSize_, n = o.count; break;
      default: return std::nullopt;
    }
    // The division avoids an overflowing n * per. With 9 bytes left, a UTF-16 string of 4 units
    // fits, while 5 units are refused because 9 / 2 is 4. An empty container passes even with no
    // bytes left.
    if (n != 0 && per != 0 && n > (end - p) / per) return std::nullopt;
    return o;
  }

  // Returns the i-th child index. A dictionary stores all its key references first and then all
  // its values, so the value for key i is at count + i, and i may run to 2 * count - 1.
  std::uint64_t ref(const Object& o, std::uint64_t i) const {
    return be(o.data + static_cast<std::size_t>(i) * refSize_, refSize_);
  }

  bool validString(const Object& o) const {
    if (o.type == 0x5) {
      for (std::uint64_t i = 0; i < o.count; ++i) {
        const auto c = static_cast<unsigned char>(b_[o.data + i]);
        if (c == 0 || c > 0x7F) return false;  // NUL would cut the text; ASCII strings are 7-bit
      }
      return true;
    }
    // Surrogates are not checked here: text() replaces unpaired ones, so they do not make the list
    // malformed.
    if (o.type == 0x6) {
      for (std::uint64_t i = 0; i < o.count; ++i) {
        if (be(o.data + 2 * i, 2) == 0) return false;
      }
      return true;
    }
    return false;
  }

  bool limit() {
    limitHit_ = true;
    return false;
  }

  // Checks the object graph below `index` reached at `depth`: types, sizes and strings, no cycle, and the
  // depth and expanded size within the limits. Each object is analysed once; a shared one adds its whole
  // expanded size wherever it is reached.
  bool analyze(std::uint64_t index, int depth) {
    // The root is at depth 0, so objects at depth 512 are accepted. The test comes first, which
    // also bounds this function's own recursion.
    if (depth > kMaxDepth) return limit();
    auto it = memo_.find(index);
    if (it != memo_.end()) {
      if (!it->second.done) return false;  // a cycle
      // A shared object may have been analysed higher up and now sit too deep. One of height 5
      // first met at depth 3 is fine, but met again at depth 510 it would reach 515, which is
      // refused without walking it again.
      if (depth + it->second.height > kMaxDepth) return limit();
      return true;
    }
    if (memo_.size() >= kMaxNodes) return limit();
    const auto o = object(index);
    if (!o) return false;
    // The unfinished entry must be stored before the children are visited; it is what a child
    // meets when it refers back to an ancestor. Without it, a cycle would recurse until the depth
    // limit and be reported as a limit.
    memo_.emplace(index, Summary{});
    Summary s;
    s.nodes = 1;
    switch (o->type) {
      case 0x0:
        if (o->info != 0x8 && o->info != 0x9) return false;  // only false and true
        break;
      case 0x1:
        if (o->info > 4) return false;
        break;
      case 0x2:
        if (o->info != 2 && o->info != 3) return false;
        break;
      case 0x3:
        if (o->info != 3) return false;
        break;
      case 0x4:
        s.bytes = o->count;
        break;
      case 0x5: case 0x6:
        if (!validString(*o)) return false;
        // An upper bound for the UTF-8 size: a single UTF-16 unit takes at most three bytes and a
        // surrogate pair takes four for two units. Ten units are charged as 30 bytes.
        s.bytes = o->type == 0x6 ? 3 * o->count : o->count;
        break;
      case 0x8:
        if (o->info != 0 && o->info != 1 && o->info != 3 && o->info != 7) return false;
        break;
      case 0xA: case 0xD: {
        const bool dict = o->type == 0xD;
        const std::uint64_t refs = dict ? 2 * o->count : o->count;
        for (std::uint64_t i = 0; i < refs; ++i) {
          const std::uint64_t child = ref(*o, i);
          if (child >= count_) return false;
          if (dict && i < o->count) {
            const auto key = object(child);
            // Keys must be strings, because build() passes them to text() without checking their
            // type again.
            if (!key || (key->type != 0x5 && key->type != 0x6)) return false;
          }
          if (!analyze(child, depth + 1)) return false;
          const Summary& c = memo_.at(child);
          s.nodes += c.nodes;
          s.bytes += c.bytes;
          s.height = std::max(s.height, c.height + 1);
          // Checked after each child, so a few levels of heavily shared arrays stop early and the
          // sums cannot grow far enough to overflow.
          if (s.nodes > kMaxNodes || s.bytes > kMaxExpandedBytes) return limit();
        }
        break;
      }
      default:
        return false;
    }
    s.done = true;
    memo_[index] = s;
    // Children are measured by their parent's loop, but the root has no parent. This catches a
    // root that is a single long string, whose UTF-8 estimate can exceed the limit although the
    // file does not.
    if (index == top_ && (s.nodes > kMaxNodes || s.bytes > kMaxExpandedBytes)) return limit();
    return true;
  }

  std::string text(const Object& o) const {
    if (o.type == 0x5) return std::string(b_.substr(o.data, static_cast<std::size_t>(o.count)));
    std::string out;
    out.reserve(static_cast<std::size_t>(o.count));
    for (std::uint64_t i = 0; i < o.count; ++i) {
      auto u = static_cast<std::uint32_t>(be(o.data + 2 * i, 2));
      // A valid pair is joined into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. A high surrogate in the last position, or before anything but a low one, falls
      // through to the replacement below.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < o.count) {
        const auto lo = static_cast<std::uint32_t>(be(o.data + 2 * (i + 1), 2));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++i;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // an unpaired surrogate
      appendUtf8(out, u);
    }
    return out;
  }

  static double bitsToDouble(std::uint64_t bits) {
    double d = 0;
    // memcpy reinterprets the bits without breaking the aliasing rules a pointer cast would.
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // Builds what analyze() accepted; the recursion is bounded by its depth check.
  std::optional<PlistValue> build(std::uint64_t index, int depth) const {
    const auto o = object(index);
    if (!o || depth > kMaxDepth) return std::nullopt;
    switch (o->type) {
      case 0x0:
        return PlistValue(o->info == 0x9);
      case 0x1: {
        const std::size_t width = std::size_t{1} << o->info;
        // 16-byte integers carry values above INT64_MAX in their low half.
        const std::uint64_t u = width == 16 ? be(o->data + 8, 8) : be(o->data, width);
        if (width == 16 && u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return PlistValue(PlistValue::BigUnsigned{u});
        // Widths of 1, 2 and 4 bytes are zero-extended, so the one-byte FF is 255. An 8-byte value
        // keeps its bits as two's complement, so eight FF bytes give -1.
        return PlistValue(static_cast<std::int64_t>(u));
      }
      case 0x2: {
        if (o->info == 2) {
          const auto bits = static_cast<std::uint32_t>(be(o->data, 4));
          float f = 0;
          std::memcpy(&f, &bits, sizeof f);
          return PlistValue(static_cast<double>(f));
        }
        return PlistValue(bitsToDouble(be(o->data, 8)));
      }
      case 0x3:
        // The file counts from 2001 and the tree from 1970, so a stored 0 becomes 978307200,
        // matching what the XML reader produces for the same moment.
        return PlistValue(PlistValue::Date{kEpoch2001 + bitsToDouble(be(o->data, 8))});
      case 0x4:
        return PlistValue(PlistValue::Data{std::string(b_.substr(o->data, static_cast<std::size_t>(o->count)))});
      case 0x5: case 0x6:
        return PlistValue(text(*o));
      case 0x8:
        // Written the way the platform converts a UID to XML.
        return PlistValue(PlistValue::Dict{
            {"CF$UID", PlistValue(static_cast<std::int64_t>(be(o->data, std::size_t{o->info} + 1)))}});
      case 0xA: {
        PlistValue::Array arr;
        arr.reserve(static_cast<std::size_t>(o->count));
        for (std::uint64_t i = 0; i < o->count; ++i) {
          // A shared child is built anew at each reference, so the tree has no shared nodes. Its
          // total size is what analyze() counted.
          auto v = build(ref(*o, i), depth + 1);
          if (!v) return std::nullopt;
          arr.push_back(std::move(*v));
        }
        return PlistValue(std::move(arr));
      }
      case 0xD: {
        PlistValue::Dict dict;
        for (std::uint64_t i = 0; i < o->count; ++i) {
          const auto key = object(ref(*o, i));
          auto v = build(ref(*o, o->count + i), depth + 1);
          if (!key || !v) return std::nullopt;
          // If a key occurs twice, the later value replaces the earlier one; the XML reader does
          // the same.
          dict.insert_or_assign(text(*key), std::move(*v));
        }
        return PlistValue(std::move(dict));
      }
      default:
        return std::nullopt;
    }
  }

  std::string_view b_;
  std::size_t trailer_ = 0, table_ = 0;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, top_ = 0;
  std::unordered_map<std::uint64_t, Summary> memo_;
  bool limitHit_ = false;
};

// ---- XML ----

class XmlReader {
 public:
  // Keeps a view of the text, and Tag names point into it, so the text must outlive the reader.
  // One instance reads one document.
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
  // p_ must not pass the end of s_, since substr() throws then. Near the end it returns a shorter
  // piece, which simply compares unequal.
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
        // The opener is stepped over before the search, so that the dashes in "<!-->" cannot serve
        // as the closing ones too.
        p_ += 4;
        if (!skipPast("-->")) return false;
      } else if (at("<?")) {
        p_ += 2;
        if (!skipPast("?>")) return false;
      } else if (prolog && at("<!DOCTYPE")) {
        p_ += 9;
        int brackets = 0;
        char quote = 0;
        // A '>' ends the declaration only outside quotes and brackets. In "<!DOCTYPE plist
        // [<!ELEMENT a ANY>]>" the first '>' is met with one bracket open and is passed over.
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
    // Quotes are tracked so that a '>' or '<' inside an attribute value does not end or spoil the
    // tag.
    for (; p_ < s_.size(); ++p_) {
      const char c = s_[p_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return std::nullopt;
      } else if (c == '>') {
        // For "<true/>" the name stops at the slash, and the character before '>' marks the
        // element as empty.
        tag.empty = s_[p_ - 1] == '/';
        ++p_;
        return tag;
      }
    }
    return std::nullopt;
  }

  bool endTag(std::string_view name) {
    // A different name leaves p_ where it was. container() depends on that: it tries the end tag
    // first and then reads a child from the same position.
    if (!at("</") || s_.substr(p_ + 2, name.size()) != name) return false;
    p_ += 2 + name.size();
    skipSpace();
    if (!at(">")) return false;
    ++p_;
    return true;
  }

  // Character data up to the end tag of `name`: entities and character references decoded, CDATA kept,
  // comments dropped. NUL, however written, is refused (it would cut the text short downstream).
  std::optional<std::string> text(const Tag& tag) {
    std::string raw;
    if (tag.empty) return raw;
    for (;;) {
      // Each piece is appended to `raw`, so text split by a comment is joined: "a<!-- x -->b"
      // gives "ab". A nested element matches none of the branches and makes the text invalid.
      const auto next = s_.find_first_of("<&", p_);
      if (next == std::string_view::npos) return std::nullopt;
      raw.append(s_.substr(p_, next - p_));
      p_ = next;
      if (s_[p_] == '&') {
        if (!reference(raw)) return std::nullopt;
      } else if (at("<![CDATA[")) {
        p_ += 9;
        const auto e = s_.find("]]>", p_);
        if (e == std::string_view::npos) return std::nullopt;
        raw.append(s_.substr(p_, e - p_));
        p_ = e + 3;
      } else if (at("<!--")) {
        p_ += 4;
        if (!skipPast("-->")) return std::nullopt;
      } else if (endTag(tag.name)) {
        break;
      } else {
        return std::nullopt;
      }
    }
    if (raw.find('\0') != std::string::npos) return std::nullopt;
    // Cleaning runs last, on the joined text, so a character whose bytes are split by a comment or
    // CDATA boundary is judged as a whole.
    return sanitizedUtf8(raw);
  }

  // Decodes one reference at p_ and appends it to `out`. At most 11 characters may stand between
  // '&' and ';'. Entities other than the five named ones are refused, including those a document
  // type declaration defines.
  bool reference(std::string& out) {
    const auto semi = s_.find(';', p_);
    if (semi == std::string_view::npos || semi - p_ > 12) return false;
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
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t cp = 0;
    // from_chars reports overflow and stops at the first foreign character, so the end pointer
    // must be checked as well. "&#x1F600;" passes "1F600" in base 16 and yields a four-byte
    // character.
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    appendUtf8(out, cp);
    return true;
  }

  // The value may be wrapped in a plist element or stand alone as the root. Either way it starts
  // at depth 0, as in the binary reader, and only blanks, comments and processing instructions may
  // follow it.
  std::optional<PlistValue> document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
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
    // The node is charged before the content is read, so neither deep nesting nor a flood of empty
    // elements gets past the limits. limit() is called for the flag it sets.
    if (depth > kMaxDepth || !budget_.take(1, 0)) {
      limit();
      return std::nullopt;
    }
    const std::string_view n = tag.name;
    if (n == "dict" || n == "array") return container(tag, depth);
    if (n == "true" || n == "false") {
      // The spelled-out form "<true></true>" is accepted too, but nothing may stand between the
      // two tags, not even a blank.
      if (!tag.empty && !endTag(n)) return std::nullopt;
      return PlistValue(n == "true");
    }
    auto content = text(tag);
    if (!content) return std::nullopt;
    if (!budget_.take(0, content->size())) {
      limit();
      return std::nullopt;
    }
    if (n == "string") return PlistValue(std::move(*content));
    if (n == "integer") return integer(*content);
    if (n == "real") return real(*content);
    if (n == "date") return date(*content);
    if (n == "data") return data(*content);
    // Reached for unknown names and for a key outside a dictionary; one such element makes the
    // whole document malformed.
    return std::nullopt;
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
      // A key costs one node plus its bytes, as in the binary reader, so both formats count a
      // dictionary entry alike.
      if (!budget_.take(1, key->size())) {
        limit();
        return std::nullopt;
      }
      if (!skipMisc(false)) return std::nullopt;
      // A key without a value fails here, because startTag() refuses the "</dict>" that follows
      // it.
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

  // Accepts an optional sign, then decimal or 0x-prefixed digits with blanks around them. Values
  // from 2^63 to 2^64 - 1 become BigUnsigned; larger ones, and trailing characters, are refused.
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
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      // The negative range reaches one further than the positive: -9223372036854775808 has
      // magnitude kMax + 1 and must pass.
      if (u > kMax + 1) return std::nullopt;
      // Negates in unsigned arithmetic, where wrapping is defined; negating the minimum as a
      // signed value would overflow. For 5, ~u + 1 is 2^64 - 5, which converts to -5.
      return PlistValue(static_cast<std::int64_t>(~u + 1));
    }
    if (u > kMax) return PlistValue(PlistValue::BigUnsigned{u});
    return PlistValue(static_cast<std::int64_t>(u));
  }

  static std::optional<PlistValue> real(std::string_view text) {
    std::string_view t = trimmed(text);
    // from_chars takes no leading plus sign, so it is removed first. Unlike strtod, it also
    // ignores the locale, so the decimal separator stays a point.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return PlistValue(d);
  }

  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  static std::optional<PlistValue> date(std::string_view text) {
    const std::string_view t = trimmed(text);
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<unsigned> {
      unsigned v = 0;
      if (at + width > t.size()) return std::nullopt;
      // The end pointer must land exactly `width` characters on, so "1-" cannot pass as a
      // two-digit field.
      const auto r = std::from_chars(t.data() + at, t.data() + at + width, v);
      if (r.ec != std::errc() || r.ptr != t.data() + at + width || !std::isdigit(static_cast<unsigned char>(t[at])))
        return std::nullopt;
      return v;
    };
    // The length test must come first, since the fixed positions are indexed without further
    // checks. The shortest form, without a fraction, has exactly 20 characters.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z')
      return std::nullopt;
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
               s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February allows 29 here and the leap-year test below narrows it. Second 60 is accepted for
    // leap seconds, so 23:59:60 gives the same value as the next midnight.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
    if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
    double fraction = 0;
    if (t.size() > 20) {
      // Takes what lies between the seconds and the final 'Z': for "2001-01-01T00:00:00.25Z", 23
      // characters long, that is the three characters ".25".
      const std::string_view f = t.substr(19, t.size() - 20);
      if (f.size() < 2 || f[0] != '.' || f.find_first_not_of("0123456789", 1) != std::string_view::npos)
        return std::nullopt;
      std::from_chars(f.data(), f.data() + f.size(), fraction);  // ".123" reads as 0.123
    }
    const double secs = static_cast<double>(daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s);
    return PlistValue(PlistValue::Date{secs + fraction});
  }

  // Decodes base64, skipping blanks anywhere. Each character adds six bits and a byte is emitted
  // once eight are held: "TWE=" gives 18 bits, so the bytes 4D 61, and the two bits left over are
  // dropped.
  static std::optional<PlistValue> data(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0, pad = 0;
    for (const char c : text) {
      if (space(c)) continue;
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      else if (c >= '0' && c <= '9') v = c - '0' + 52;
      else if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else if (c == '=') {
        ++pad;
        continue;
      }
      // Once padding has begun, only more padding or blanks may follow.
      if (v < 0 || pad != 0) return std::nullopt;
      // Bits already emitted are shifted out at the top of the unsigned value, which is harmless
      // because only the low `bits` bits still count.
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    if (bits >= 6 || pad > 2) return std::nullopt;  // a lone sixth of a byte
    return PlistValue(PlistValue::Data{std::move(out)});
  }

  // p_ is the one cursor that the parsing methods share and move forward; after a failure its
  // position is not restored in general, as the whole read is given up.
  std::string_view s_;
  std::size_t p_ = 0;
  Budget budget_;
  bool limitHit_ = false;
};

}  // namespace

// Strings, dates, data and containers give no value. Integers beyond 2^53 may be rounded, as a
// double cannot hold them all.
std::optional<double> PlistValue::numberAsDouble() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<BigUnsigned>(&v_)) return static_cast<double>(u->value);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Converts a numeric value to 64 bits by clamping instead of failing; nothing is returned only for
// values that are not numbers. 1e19 gives the maximum, and -1.9 gives -1.
std::optional<std::int64_t> PlistValue::numberAsInt64() const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (std::holds_alternative<BigUnsigned>(v_)) return kMax;  // clamped rather than wrapped negative
  if (const auto* d = std::get_if<double>(&v_)) {
    // NaN must be handled first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(*d)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (*d >= 9223372036854775808.0) return kMax;
    if (*d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(*d);  // truncates toward zero
  }
  return std::nullopt;
}

// The entry point for bytes in memory. Whatever does not begin with the binary signature is tried
// as XML, so arbitrary data is reported as malformed by that reader.
std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error) {
  if (bytes.empty()) {
    setError(error, "empty property list");
    return std::nullopt;
  }
  if (bytes.size() > kMaxPlistBytes) {
    setError(error, "property list too large");
    return std::nullopt;
  }
  if (bytes.substr(0, 8) == "bplist00") return BinaryReader(bytes).read(error);
  return XmlReader(bytes).read(error);
}

std::optional<PlistValue> readPlistFile(const std::string& realPath, std::string* error) {
  // O_NONBLOCK so a FIFO planted at the path cannot hang the open; only regular files are read.
  const int fd = ::open(realPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    setError(error, std::string("cannot open: ") + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  // The check is made on the open descriptor and not on the path, so it describes the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setError(error, "not a regular file");
    return std::nullopt;
  }
  // Refuses a large file before reserving memory for it.
  if (static_cast<std::size_t>(st.st_size) > kMaxPlistBytes) {
    ::close(fd);
    setError(error, "property list too large");
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      setError(error, std::string("cannot read: ") + std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The size is tested again because the file may grow after fstat(). The excess held in memory
    // is at most one buffer.
    if (bytes.size() > kMaxPlistBytes) {
      ::close(fd);
      setError(error, "property list too large");
      return std::nullopt;
    }
  }
  ::close(fd);
  return parsePlist(bytes, error);
}

}  // namespace tavrin::platform

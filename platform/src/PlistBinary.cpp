// The binary property-list reader (bplist00): the whole object graph is checked before any value is built.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "PlistReader.h"
#include "tavrin/platform/Strings.h"

namespace tavrin::platform::plist_reader {

namespace {

// Decodes a bplist00 buffer into a PlistValue tree in three steps that must run in this order.
// readTrailer() fixes the table bounds and widths that object() and ref() use for their unchecked
// reads. analyze() then walks the references from the top object, recording a Summary per object
// index in memo_, and refuses bad types, cycles and excess size. build() walks the same references
// again and copies the bytes out, relying on those checks and keeping only a depth test of its
// own.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view b) : b_(b) {}

  std::optional<PlistValue> read(std::string* error) {
    if (!readTrailer()) return fail(error, kMalformedError);
    // limitHit_ separates a list that is too deep or too large from a broken one, since analyze()
    // returns false for both.
    if (!analyze(top_, 0)) return fail(error, limitHit_ ? kLimitsError : kMalformedError);
    auto value = build(top_, 0);
    if (!value) return fail(error, kMalformedError);
    return value;
  }

 private:
  struct Object {
    std::uint8_t type = 0;    // marker's high nibble
    std::uint8_t info = 0;    // marker's low nibble
    std::uint64_t count = 0;  // length of strings, data and containers
    std::size_t data = 0;     // offset of the bytes after the marker (and length)
  };
  struct Summary {
    bool done = false;  // false while being analysed: reaching it again is a cycle
    // Expanded totals, including the object itself: a child referenced twice is counted twice, as
    // build() will copy it twice.
    std::uint64_t nodes = 0, bytes = 0;
    // Levels of containers below this object: 0 for a leaf, 1 for an array of leaves.
    int height = 0;
  };

  static std::optional<PlistValue> fail(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
    return std::nullopt;
  }

  // Reads a big-endian unsigned number, so the bytes 01 2C give 300. The caller must keep at +
  // width inside b_ and width at most 8, as higher bytes would be shifted out. The unsigned cast
  // stops bytes above 0x7F from sign-extending.
  std::uint64_t be(std::size_t at, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(b_[at + i]);
    return v;
  }

  bool readTrailer() {
    // The smallest list has the 8-byte header, one object byte, one offset byte and the 32-byte
    // trailer.
    if (b_.size() < 8 + 1 + 1 + 32 || b_.substr(0, 8) != "bplist00") return false;
    trailer_ = b_.size() - 32;
    offsetSize_ = static_cast<unsigned char>(b_[trailer_ + 6]);
    refSize_ = static_cast<unsigned char>(b_[trailer_ + 7]);
    count_ = be(trailer_ + 8, 8);
    top_ = be(trailer_ + 16, 8);
    const std::uint64_t table = be(trailer_ + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (count_ == 0 || top_ >= count_ || table < 9 || table >= trailer_) return false;
    // Dividing avoids the overflow that count_ * offsetSize_ could have, and needs the non-zero
    // width checked above. It also keeps every table entry object() reads in front of the trailer.
    if (count_ > (trailer_ - table) / offsetSize_) return false;
    table_ = static_cast<std::size_t>(table);
    return true;
  }

  // Decodes one object's header and proves that its payload ends before the offset table, so
  // callers can read it without further bounds checks. It does not look at the objects a container
  // refers to.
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
    if (sized && o.info == 0x0F) {
      if (p >= end) return std::nullopt;
      const auto lengthMarker = static_cast<unsigned char>(b_[p++]);
      // A low nibble of 15 means the length follows as an integer object of 1, 2, 4 or 8 bytes.
      // For example 5F 10 14 is an ASCII string of 20 bytes: the width is 1 and the count is 0x14.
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
    // With 10 bytes left and 2-byte references, a dictionary of 3 pairs needs 4 bytes each; 3 > 10
    // / 4 = 2, so it is refused.
    if (n != 0 && per != 0 && n > (end - p) / per) return std::nullopt;
    return o;
  }

  // Needs i below the count for an array, or below twice the count for a dictionary, whose key
  // references all come before its value references.
  std::uint64_t ref(const Object& o, std::uint64_t i) const {
    return be(o.data + static_cast<std::size_t>(i) * refSize_, refSize_);
  }

  // ASCII strings are 7-bit.
  bool validAscii(const Object& o) const {
    // text() copies these bytes unchanged into a UTF-8 string, so a higher byte here could make
    // that string invalid.
    for (std::uint64_t i = 0; i < o.count; ++i) {
      if (static_cast<unsigned char>(b_[o.data + i]) > 0x7F) return false;
    }
    return true;
  }

  bool limit() {
    limitHit_ = true;
    return false;
  }

  // Checks the object graph below `index` reached at `depth`: types, sizes and strings, no cycle, and the
  // depth and expanded size within the limits. Each object is analysed once; a shared one adds its whole
  // expanded size wherever it is reached.
  bool analyze(std::uint64_t index, int depth) {
    if (depth > kMaxDepth) return limit();
    auto it = memo_.find(index);
    if (it != memo_.end()) {
      if (!it->second.done) return false;  // a cycle
      // A shared object may be reached again at a deeper level: with height 3 it fits at depth 509
      // but not at 510, where its lowest level would be 513.
      if (depth + it->second.height > kMaxDepth) return limit();
      return true;
    }
    if (memo_.size() >= kMaxNodes) return limit();
    const auto o = object(index);
    if (!o) return false;
    // The unfinished entry must be stored before the children are visited, so that a reference
    // back to this object finds done still false.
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
        if (o->type == 0x5 && !validAscii(*o)) return false;
        // An upper bound: one UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair
        // four for its two units.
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
            if (!key || (key->type != 0x5 && key->type != 0x6)) return false;
          }
          if (!analyze(child, depth + 1)) return false;
          const Summary& c = memo_.at(child);
          s.nodes += c.nodes;
          s.bytes += c.bytes;
          s.height = std::max(s.height, c.height + 1);
          // Testing after each child stops growth early. If arrays each name the next one ten
          // times, the totals run 1, 11, 111 up to 111111, and the array above that stops at its
          // second child with 222223 nodes.
          if (s.nodes > kMaxNodes || s.bytes > kMaxExpandedBytes) return limit();
        }
        break;
      }
      default:
        return false;
    }
    s.done = true;
    memo_[index] = s;
    // A leaf's size is tested by the container that adds it, and a top object that is itself a
    // leaf has none.
    if (index == top_ && (s.nodes > kMaxNodes || s.bytes > kMaxExpandedBytes)) return limit();
    return true;
  }

  std::string text(const Object& o) const {
    if (o.type == 0x5) return std::string(b_.substr(o.data, static_cast<std::size_t>(o.count)));
    std::u16string units(static_cast<std::size_t>(o.count), u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(be(o.data + 2 * i, 2));
    return utf8FromUtf16(units);
  }

  // 1-, 2- and 4-byte integers are unsigned, 8- and 16-byte ones signed; a 16-byte one is kept when it
  // fits 64 bits (unsigned up to 2^64 - 1, as written for values above INT64_MAX).
  PlistValue integer(const Object& o) const {
    const std::size_t width = std::size_t{1} << o.info;
    // Shorter widths are zero-extended, so a single FF is 255, while eight FF bytes become -1
    // through the cast.
    if (width < 16) return PlistValue(static_cast<std::int64_t>(be(o.data, width)));
    const std::uint64_t high = be(o.data, 8), low = be(o.data + 8, 8);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (high == 0 && low > kMax) return PlistValue(PlistValue::BigUnsigned{low});
    if (high == 0) return PlistValue(static_cast<std::int64_t>(low));
    // A high half of all ones with the top bit of the low half set is a sign-extended negative
    // that fits 64 bits: a low half ending in FE after all FF bytes gives -2. With that bit clear
    // the value lies below INT64_MIN.
    if (high == ~std::uint64_t{0} && low > kMax) return PlistValue(static_cast<std::int64_t>(low));
    // Only this value becomes unusable; the rest of the list is still read.
    return PlistValue(PlistValue::Unusable{PlistValue::Unusable::Reason::integerOutOfRange});
  }

  static double bitsToDouble(std::uint64_t bits) {
    double d = 0;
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
      case 0x1:
        return integer(*o);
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
        return PlistValue(PlistValue::Date{kEpoch2001 + bitsToDouble(be(o->data, 8))});
      case 0x4:
        return PlistValue(PlistValue::Data{std::string(b_.substr(o->data, static_cast<std::size_t>(o->count)))});
      case 0x5: case 0x6:
        return stringValue(text(*o));
      case 0x8:
        // Written the way the platform converts a UID to XML.
        return PlistValue(PlistValue::Dict{
            {"CF$UID", PlistValue(static_cast<std::int64_t>(be(o->data, std::size_t{o->info} + 1)))}});
      case 0xA: {
        PlistValue::Array arr;
        // object() has matched the count to bytes present in the input, so a forged length cannot
        // inflate this reservation.
        arr.reserve(static_cast<std::size_t>(o->count));
        for (std::uint64_t i = 0; i < o->count; ++i) {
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
          // With three pairs, the key at reference 1 has its value at reference 4.
          auto v = build(ref(*o, o->count + i), depth + 1);
          if (!key || !v) return std::nullopt;
          // When a key occurs twice, the later value replaces the earlier one.
          dict.insert_or_assign(text(*key), std::move(*v));
        }
        return PlistValue(std::move(dict));
      }
      default:
        return std::nullopt;
    }
  }

  // Borrowed, so the caller's bytes must outlive the reader; strings and data are copied into the
  // result.
  std::string_view b_;
  // table_ is also the end of the object area, and trailer_ the end of the offset table's room.
  std::size_t trailer_ = 0, table_ = 0;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t count_ = 0, top_ = 0;
  std::unordered_map<std::uint64_t, Summary> memo_;
  bool limitHit_ = false;
};

}  // namespace

std::optional<PlistValue> readBinaryPlist(std::string_view bytes, std::string* error) {
  return BinaryReader(bytes).read(error);
}

}  // namespace tavrin::platform::plist_reader

#pragma once
// Property-list values (the platform's NSDictionary/NSArray/NSNumber/... trees), read from XML or binary
// property lists by our own bounded reader and written as XML over libplist.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::platform {

class PlistValue {
 public:
  using Array = std::vector<PlistValue>;
  using Dict = std::map<std::string, PlistValue>;
  struct Date { double secondsSince1970 = 0; bool operator==(const Date&) const = default; };
  struct Data { std::string bytes; bool operator==(const Data&) const = default; };
  // An integer above INT64_MAX, as binary property lists can hold.
  struct BigUnsigned { std::uint64_t value = 0; bool operator==(const BigUnsigned&) const = default; };
  // A value read that this model cannot hold: text with a NUL in it, an integer beyond 64 bits, or an XML
  // number, date or data whose text does not read. No typed accessor takes it, so whoever reads it treats
  // it as a value of the wrong type; the rest of the list is read as usual.
  struct Unusable {
    enum class Reason { textWithNul, integerOutOfRange, malformed };
    Reason reason = Reason::textWithNul;
    bool operator==(const Unusable&) const = default;
  };

  using Storage =
      std::variant<bool, std::int64_t, BigUnsigned, double, std::string, Date, Data, Array, Dict, Unusable>;

  PlistValue() : v_(Dict{}) {}
  PlistValue(bool b) : v_(b) {}
  PlistValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  PlistValue(std::int64_t i) : v_(i) {}
  PlistValue(double d) : v_(d) {}
  PlistValue(const char* s) : v_(std::string(s)) {}
  PlistValue(std::string s) : v_(std::move(s)) {}
  PlistValue(Date d) : v_(d) {}
  PlistValue(Data d) : v_(std::move(d)) {}
  PlistValue(BigUnsigned u) : v_(u) {}
  PlistValue(Unusable u) : v_(u) {}
  PlistValue(Array a) : v_(std::move(a)) {}
  PlistValue(Dict d) : v_(std::move(d)) {}

  const Storage& storage() const { return v_; }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<BigUnsigned>(v_); }
  bool isReal() const { return std::holds_alternative<double>(v_); }
  // The platform treats booleans, integers and reals alike as numbers.
  bool isNumber() const { return isBool() || isInteger() || isReal(); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isDate() const { return std::holds_alternative<Date>(v_); }
  bool isData() const { return std::holds_alternative<Data>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isDict() const { return std::holds_alternative<Dict>(v_); }
  bool isUnusable() const { return std::holds_alternative<Unusable>(v_); }

  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Dict* asDict() const { return std::get_if<Dict>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  // A number's value as a double (booleans 0/1); nullopt for non-numbers.
  std::optional<double> numberAsDouble() const;
  // A number's value as the platform's longLongValue would give it (reals truncated toward zero and
  // clamped to the int64 limits, NaN as 0; a BigUnsigned clamps to INT64_MAX); nullopt for non-numbers.
  std::optional<std::int64_t> numberAsInt64() const;

  bool operator==(const PlistValue& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

// Parses an XML or binary property list. nullopt (and *error set when given) when the bytes are not one,
// or when reading them would pass the reader's limits, which are checked before anything expands:
//   - at most 64 MiB of input;
//   - containers nested at most 512 levels below the root;
//   - at most 200,000 values and keys and 64 MiB of string and data bytes in the result, where an object
//     that a binary list shares is counted each time it is reached; a binary list whose references form a
//     cycle, or whose offsets or lengths point outside it, is refused;
//   - XML text converted to UTF-8 from the encoding its byte-order mark or declaration gives (UTF-8,
//     UTF-16, ISO-8859-1, US-ASCII; any other is read as UTF-8) still within 64 MiB.
// Within them one odd value costs only itself: a string holding NUL, an integer beyond 64 bits, or an XML
// integer, real, date or data whose text does not read, reads as Unusable; a key holding NUL is kept as
// read, so it matches no look-up by name. Binary ASCII strings are 7-bit; invalid UTF-8 or UTF-16 becomes
// U+FFFD. In XML, line ends read as LF, comments and processing instructions in text are skipped, and only
// the plain entities and character references are expanded; reals beyond the double range read as strtod
// reads them (infinity, zero).
std::optional<PlistValue> parsePlist(std::string_view bytes, std::string* error = nullptr);

// Reads a property-list file at a real path (no system-root mapping). nullopt for a missing file, a
// directory, unreadable or unparsable content.
std::optional<PlistValue> readPlistFile(const std::string& realPath, std::string* error = nullptr);

// The XML property-list text of a value (the platform's XML format, with its header and DOCTYPE). XML dates
// hold whole seconds within the 32-bit range of seconds from 2001, as on the platform. What XML text cannot
// carry is left out of its container: an Unusable value, a string holding NUL, an entry whose key holds
// NUL (a root that is one of these is written as an empty dictionary).
std::string toXmlPlist(const PlistValue& value);

}  // namespace tavrin::platform

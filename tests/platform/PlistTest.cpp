/*
 * Checks the property-list reader and writer in both the XML and the binary format. Bytes go
 * straight to parsePlist, or through a file under a temporary root to readPlistFile; a refusal is
 * an empty result, with a reason in the optional error string. Valid values must survive a round
 * trip, while damaged, oversized or too deeply nested input must be refused. Most tests are tables
 * of cases run under SCOPED_TRACE, with the binary ones assembled object by object or patched from
 * a small valid file.
 */
#include "tavrin/platform/Plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include "HostilePlists.h"
#include "PlistPrinter.h"
#include "TempSystemRoot.h"

using namespace tavrin::platform;
using tavrin::test::TempSystemRoot;
namespace fixture = tavrin::test;

namespace {

// The body goes in unescaped, so a case can plant broken markup or raw bytes. There is no DOCTYPE,
// which the reader must therefore not require.
std::string xmlDoc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

TEST(PlatformPlist, ParsesEveryTypeFromXml) {
  auto v = parsePlist(xmlDoc(
      "<dict><key>b</key><true/><key>i</key><integer>-7</integer><key>r</key><real>2.5</real>"
      "<key>s</key><string>h\xC3\xA9 &amp; &lt;</string><key>d</key><date>2001-01-01T00:00:10Z</date>"
      "<key>data</key><data>AAEC</data><key>a</key><array><integer>1</integer><string>x</string></array>"
      "<key>big</key><integer>18446744073709551615</integer></dict>"));
  ASSERT_TRUE(v);
  const auto& d = *v->asDict();
  EXPECT_EQ(d.at("b"), PlistValue(true));
  EXPECT_EQ(d.at("i"), PlistValue(std::int64_t{-7}));
  EXPECT_EQ(d.at("r"), PlistValue(2.5));
  EXPECT_EQ(d.at("s"), PlistValue("h\xC3\xA9 & <"));
  // Dates count seconds from 1970: 2001-01-01T00:00:00Z is 978307200, and the text adds 10.
  EXPECT_EQ(d.at("d"), PlistValue(PlistValue::Date{978307210.0}));
  // The explicit length is needed because the data starts with a NUL byte, where a plain literal
  // would end and give an empty string.
  EXPECT_EQ(d.at("data"), PlistValue(PlistValue::Data{std::string("\x00\x01\x02", 3)}));
  EXPECT_EQ(d.at("a"), PlistValue(PlistValue::Array{PlistValue(1), PlistValue("x")}));
  // This value does not fit a signed 64-bit integer, so it arrives as BigUnsigned instead of being
  // wrapped or rounded to a real.
  EXPECT_EQ(d.at("big"), PlistValue(PlistValue::BigUnsigned{std::numeric_limits<std::uint64_t>::max()}));
}

TEST(PlatformPlist, XmlAndBinaryRoundTrip) {
  // The integers sit on the edges of the signed range. The big entry is 2^63, one more than max
  // and so the smallest value that needs BigUnsigned.
  const PlistValue value(PlistValue::Dict{
      {"flag", PlistValue(false)},
      {"min", PlistValue(std::numeric_limits<std::int64_t>::min())},
      {"max", PlistValue(std::numeric_limits<std::int64_t>::max())},
      {"neg", PlistValue(std::int64_t{-1})},
      {"big", PlistValue(PlistValue::BigUnsigned{9223372036854775808ull})},
      {"real", PlistValue(0.1)},
      {"date", PlistValue(PlistValue::Date{1700000000})},  // XML dates hold whole seconds
      {"old", PlistValue(PlistValue::Date{0})},
      {"text", PlistValue("a\tb\n\xF0\x9F\x98\x80")},
      {"nested", PlistValue(PlistValue::Dict{{"list", PlistValue(PlistValue::Array{})}})},
  });
  const std::string xml = toXmlPlist(value);
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC", 0), 0u);
  EXPECT_EQ(parsePlist(xml), value);

  TempSystemRoot root;
  root.writePlist("/Library/Preferences/bin.plist", value, /*binary=*/true);
  EXPECT_EQ(root.readFile("/Library/Preferences/bin.plist").rfind("bplist00", 0), 0u);
  // The reader is not told the format; the same call must recognise binary content by itself.
  EXPECT_EQ(readPlistFile(root.path("/Library/Preferences/bin.plist")), value);
}

TEST(PlatformPlist, NumberConversions) {
  // Conversion to an integer drops the fraction and clamps to the range. The double 2^63 is one
  // past kMax, so it gives kMax, while -2^63 is exactly kMin and needs no clamping.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    PlistValue value;
    std::optional<std::int64_t> asInt;
    std::optional<double> asDouble;
  };
  const Case cases[] = {
      {PlistValue(true), 1, 1.0},
      {PlistValue(false), 0, 0.0},
      {PlistValue(std::int64_t{-5}), -5, -5.0},
      {PlistValue(2.9), 2, 2.9},
      {PlistValue(-2.9), -2, -2.9},  // toward zero, not floor
      {PlistValue(1e300), kMax, 1e300},
      {PlistValue(-1e300), kMin, -1e300},
      {PlistValue(9223372036854775808.0), kMax, 9223372036854775808.0},
      {PlistValue(-9223372036854775808.0), kMin, -9223372036854775808.0},
      {PlistValue(std::numeric_limits<double>::infinity()), kMax, std::numeric_limits<double>::infinity()},
      {PlistValue(PlistValue::BigUnsigned{18446744073709551615ull}), kMax, 18446744073709551615.0},
      {PlistValue("12"), std::nullopt, std::nullopt},
      {PlistValue(PlistValue::Date{5}), std::nullopt, std::nullopt},
      {PlistValue(PlistValue::Array{}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toXmlPlist(c.value));
    EXPECT_EQ(c.value.numberAsInt64(), c.asInt);
    EXPECT_EQ(c.value.numberAsDouble(), c.asDouble);
  }
  // NaN stays out of the table because it never equals itself, so the numberAsDouble comparison
  // there would fail even for a right result.
  EXPECT_EQ(PlistValue(std::nan("")).numberAsInt64(), 0);
  // A boolean counts as a number, but a string of digits does not and is not converted.
  EXPECT_TRUE(PlistValue(true).isNumber());
  EXPECT_FALSE(PlistValue("1").isNumber());
}

TEST(PlatformPlist, RejectsWhatIsNotAPropertyList) {
  // The truncated case gives its length, 12, because the byte after the header is NUL; without it
  // the string would stop at 8 bytes and repeat the header-only case.
  const std::string cases[] = {
      "",
      "garbage",
      "{\"json\": true}",
      "bplist00",                                    // header only
      std::string("bplist00\x00\x01\x02\x03", 12),  // truncated binary
      xmlDoc("<dict><key>a</key>"),                  // unterminated
      "<html></html>",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    std::string error;
    EXPECT_FALSE(parsePlist(bytes, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(parsePlist("<plist version=\"1.0\"><string>x</string></plist>"));  // top level may be any type
}

TEST(PlatformPlist, ReadFileOnlyReadsRegularFiles) {
  TempSystemRoot root;
  root.writeFile("/Library/Preferences/bad.plist", "not a plist");
  // A directory can exist under a .plist name, so existence alone must not be enough for the
  // reader.
  std::filesystem::create_directories(root.path("/Library/Preferences/dir.plist"));
  const std::string fifo = root.path("/Library/Preferences/fifo.plist");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // no writer: a blocking open would hang here

  for (const char* p : {"/Library/Preferences/missing.plist", "/Library/Preferences/bad.plist",
                        "/Library/Preferences/dir.plist", "/Library/Preferences/fifo.plist"}) {
    SCOPED_TRACE(p);
    std::string error;
    EXPECT_FALSE(readPlistFile(root.path(p), &error));
    EXPECT_FALSE(error.empty());
  }
}

// Each file once crashed or flooded a reader; now each is none, from the bytes and from a file.
TEST(PlatformPlist, HostileFilesAreNone) {
  TempSystemRoot root;
  for (const auto& hostile : fixture::hostilePlists()) {
    SCOPED_TRACE(hostile.name);
    std::string error;
    EXPECT_FALSE(parsePlist(hostile.bytes, &error));
    EXPECT_FALSE(error.empty());
    const std::string macPath = "/Library/Preferences/" + hostile.name + ".plist";
    root.writeFile(macPath, hostile.bytes);
    EXPECT_FALSE(readPlistFile(root.path(macPath)));
  }
  // Pins the size of the fixture, so an edit that changes its length is noticed here and not only
  // as a refusal for some other reason.
  EXPECT_EQ(fixture::binaryUtf16NulKeyPlist().size(), 52u);
}

// Containers may nest 512 levels below the root, in either format; one more is refused.
TEST(PlatformPlist, DepthLimitIs512LevelsBelowTheRoot) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  // The binary fixture ends in an empty array one level below its chain.
  const Case cases[] = {
      {"xml 512", fixture::xmlDeepArraysPlist(512), true},
      {"xml 513", fixture::xmlDeepArraysPlist(513), false},
      {"xml dicts 512", fixture::xmlDeepDictsPlist(512), true},  // the innermost dict holds an integer
      {"xml dicts 513", fixture::xmlDeepDictsPlist(513), false},
      {"binary 512", fixture::binaryDeepPlist(511), true},
      {"binary 513", fixture::binaryDeepPlist(512), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parsePlist(c.bytes);
    EXPECT_EQ(v.has_value(), c.accepted);
    if (!v) continue;
    int depth = 0;
    const PlistValue* node = &v->asDict()->at("logLevel");
    // Follows the first child until it meets a scalar or an empty container, counting the steps.
    while (true) {
      if (const auto* a = node->asArray(); a && !a->empty()) node = &a->front();
      else if (const auto* d = node->asDict(); d && !d->empty()) node = &d->begin()->second;
      else break;
      ++depth;
    }
    // The walk starts at the value of logLevel, already one level below the root, so 511 further
    // steps end at level 512.
    EXPECT_EQ(depth, 511);  // below the root's own value
  }
}

// A binary list may share one object many times; the expansion counts each time it is reached.
TEST(PlatformPlist, SharedObjectsCountEachTimeTheyAreReached) {
  // 2^(levels+1) - 1 arrays and leaves plus the root and its key: 131,073 values at 16 levels, 262,145 at 17.
  auto v = parsePlist(fixture::binarySharedSubtreePlist(16));
  ASSERT_TRUE(v);
  // Goes down through the second reference at each level after comparing it with the first, so
  // both uses of a shared object must expand to equal values. After 16 steps the leaf is reached.
  const PlistValue* node = &v->asDict()->at("logLevel");
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(node->asArray()->size(), 2u);
    EXPECT_EQ(node->asArray()->at(0), node->asArray()->at(1));
    node = &node->asArray()->at(1);
  }
  EXPECT_EQ(*node, PlistValue("leaf"));

  std::string error;
  EXPECT_FALSE(parsePlist(fixture::binarySharedSubtreePlist(17), &error));
  EXPECT_EQ(error, "property list exceeds the reader's limits");

  // Strings and data count their bytes the same way: one string reached 2^16 times.
  for (const std::size_t length : {16u, 2048u}) {
    SCOPED_TRACE(length);
    // Objects 0 to 15 are arrays whose two references both name the next object, and object 16 is
    // the string. That makes 2^17 - 1 = 131,071 values for either length, fewer than the 131,073
    // accepted above, so only the byte total can cause a refusal.
    std::vector<std::string> objects;
    for (int i = 0; i < 16; ++i) objects.push_back("\xA2" + std::string(2, static_cast<char>(i + 1)));
    // The marker 5F says that the length follows as an integer, and 11 makes that integer two
    // bytes, high byte first: 2048 is written 08 00.
    objects.push_back(std::string("\x5F\x11", 2) + char(length >> 8) + char(length & 0xFF) + std::string(length, 'x'));
    // Expanded, 16 bytes reached 65,536 times are 1,048,576 bytes and pass; 2048 bytes reached as
    // often are 134,217,728 and are refused.
    EXPECT_EQ(parsePlist(fixture::binaryPlistFromObjects(objects, 1)).has_value(), length == 16);
  }
}

TEST(PlatformPlist, BinaryStructureIsCheckedBeforeUse) {
  // The header takes bytes 0 to 7, so the array is at 8 with its references at 9 and 10, the
  // string is at 11 and the boolean at 13. Three one-byte offsets follow, then the 32-byte
  // trailer. The patches below depend on this layout.
  const std::string good = fixture::binaryPlistFromObjects({"\xA2\x01\x02", "\x51x", "\x09"}, 1);
  ASSERT_EQ(parsePlist(good), PlistValue(PlistValue::Array{PlistValue("x"), PlistValue(true)}));
  const std::size_t trailer = good.size() - 32;
  // Overwrites bytes without changing the length, so the other positions stay valid and only the
  // chosen field is wrong. A zero byte must be passed as a string of explicit length, since an
  // empty replacement would change nothing.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // In the huge string length case the text starts at byte 18 and claims 2^64 - 16 bytes. Adding
  // the two in 64 bits wraps around to 2, which looks like a position inside the file. The trailer
  // patches hit the low byte of big-endian fields: the object count ends at byte 15, the top
  // object at 23 and the table offset at 31.
  const Case cases[] = {
      {"cycle", fixture::binaryCyclePlist()},
      {"self reference", fixture::binaryPlistFromObjects({"\xA1\x00"}, 1)},
      {"reference past the objects", patched(9, "\x07")},
      {"string longer than the file", fixture::binaryPlistFromObjects({"\xA1\x01", "\x5F\x10\x7Fx"}, 1)},
      {"huge string length", fixture::binaryPlistFromObjects({"\x5F\x13\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0x"}, 1)},
      {"array longer than the file", fixture::binaryPlistFromObjects({"\xAF\x10\x7F\x00"}, 1)},
      {"offset into the trailer", patched(good.size() - 32 - 3, std::string(1, static_cast<char>(trailer + 4)))},
      {"offset into the header", patched(good.size() - 32 - 3, "\x02")},
      {"top object out of range", patched(trailer + 23, "\x03")},
      {"more objects than offsets", patched(trailer + 15, "\x09")},
      {"offset table past the end", patched(trailer + 31, "\xF0")},
      {"reference size 0", patched(trailer + 7, std::string(1, '\0'))},
      {"offset size 9", patched(trailer + 6, "\x09")},
      {"dict key not a string", fixture::binaryPlistFromObjects({"\xD1\x01\x01", "\x09"}, 1)},
      {"null object", fixture::binaryPlistFromObjects({std::string(1, '\0')}, 1)},
      {"set", fixture::binaryPlistFromObjects({"\xC0"}, 1)},
      {"truncated", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parsePlist(c.bytes));
  }
}

// NUL would cut a text short further on (and aborted the old reader): refused wherever it is written.
// Other bytes that are not text are made text.
TEST(PlatformPlist, StringContents) {
  // Not all bad text is repaired. A lone UTF-16 surrogate and invalid UTF-8 in XML become U+FFFD,
  // but a high byte in a binary ASCII string, an unknown entity and a character reference to a
  // surrogate refuse the whole document.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;  // the string read, or none
  };
  // The caller supplies the whole object including its marker, whose low digit counts characters
  // for ASCII and 16-bit units for UTF-16. So 63 is followed by six bytes: D83D DE00 is one emoji
  // and 00E9 is the accented e.
  const auto binaryString = [](std::string object) { return fixture::binaryPlistFromObjects({object}, 1); };
  const auto xmlString = [](std::string body) { return xmlDoc("<string>" + body + "</string>"); };
  // The expected text for the lone surrogate is split into two literals because the A would
  // otherwise be read as another digit of the hex escape before it.
  const Case cases[] = {
      {"binary UTF-16 key with U+0000", fixture::binaryUtf16NulKeyPlist(), std::nullopt},
      {"binary UTF-16 value with U+0000", binaryString(std::string("\x62\x00\x41\x00\x00", 5)), std::nullopt},
      {"binary ASCII with NUL", binaryString(std::string("\x52\x41\x00", 3)), std::nullopt},
      {"binary ASCII with a high byte", binaryString("\x51\xE9"), std::nullopt},
      {"binary ASCII key with NUL",
       fixture::binaryPlistFromObjects({"\xD1\x01\x02", std::string("\x52\x41\x00", 3), "\x09"}, 1), std::nullopt},
      {"binary UTF-16 pair", binaryString(std::string("\x63\xD8\x3D\xDE\x00\x00\xE9", 7)), "\xF0\x9F\x98\x80\xC3\xA9"},
      {"binary UTF-16 lone surrogate", binaryString(std::string("\x62\xD8\x3D\x00\x41", 5)), "\xEF\xBF\xBD" "A"},
      {"XML &#0;", xmlString("a&#0;b"), std::nullopt},
      {"XML &#x0;", xmlString("a&#x0;b"), std::nullopt},
      {"XML raw NUL", xmlString(std::string("a\0b", 3)), std::nullopt},
      {"XML key &#0;", xmlDoc("<dict><key>A&#0;</key><true/></dict>"), std::nullopt},
      {"XML unknown entity", xmlString("&nbsp;"), std::nullopt},
      {"XML references", xmlString("&#65;&#x1F600;&quot;&apos;<![CDATA[<&>]]><!-- c -->z"),
       "A\xF0\x9F\x98\x80\"'<&>z"},
      {"XML invalid UTF-8", xmlString("a\xFF\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"XML surrogate reference", xmlString("&#xD800;"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parsePlist(c.bytes);
    // No expected text means the document as a whole must be refused, not read with the string
    // emptied or shortened.
    if (!c.text) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->isString());
    EXPECT_EQ(*v->asString(), *c.text);
  }
}

}  // namespace

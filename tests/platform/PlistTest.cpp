#include "tavrin/platform/Plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include "PlistPrinter.h"
#include "TempSystemRoot.h"

using namespace tavrin::platform;
using tavrin::test::TempSystemRoot;

namespace {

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
  EXPECT_EQ(d.at("d"), PlistValue(PlistValue::Date{978307210.0}));
  EXPECT_EQ(d.at("data"), PlistValue(PlistValue::Data{std::string("\x00\x01\x02", 3)}));
  EXPECT_EQ(d.at("a"), PlistValue(PlistValue::Array{PlistValue(1), PlistValue("x")}));
  EXPECT_EQ(d.at("big"), PlistValue(PlistValue::BigUnsigned{std::numeric_limits<std::uint64_t>::max()}));
}

TEST(PlatformPlist, XmlAndBinaryRoundTrip) {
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
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC", 0), 0u);
  EXPECT_EQ(parsePlist(xml), value);

  TempSystemRoot root;
  root.writePlist("/Library/Preferences/bin.plist", value, /*binary=*/true);
  EXPECT_EQ(root.readFile("/Library/Preferences/bin.plist").rfind("bplist00", 0), 0u);
  EXPECT_EQ(readPlistFile(root.path("/Library/Preferences/bin.plist")), value);
}

TEST(PlatformPlist, NumberConversions) {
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
  EXPECT_EQ(PlistValue(std::nan("")).numberAsInt64(), 0);
  EXPECT_TRUE(PlistValue(true).isNumber());
  EXPECT_FALSE(PlistValue("1").isNumber());
}

TEST(PlatformPlist, RejectsWhatIsNotAPropertyList) {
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

}  // namespace

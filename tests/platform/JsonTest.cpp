/*
 * Checks the JSON writer and reader on exact text. Values go through writeJson, whose optional
 * string must match byte for byte or be empty when the value is refused, and texts go through
 * parseJson, which gives back a value or nothing. The cases cover key order, number and escape
 * forms, pretty printing, the refusal of top-level scalars unless the reader is told to allow
 * them, and the nesting limit kMaxJsonNesting. The last test joins both directions.
 */
#include "tavrin/platform/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavrin::platform;

namespace {

struct WriteCase {
  Json value;
  const char* expected;
};

TEST(PlatformJson, CompactWriterBytes) {
  const WriteCase cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json::parse(R"({"url":"https://h/p"})"), R"({"url":"https:\/\/h\/p"})"},
      {Json::parse(R"({"z":1,"a":2})"), R"({"z":1,"a":2})"},  // insertion order
      {Json::parse(R"({"t":true,"f":false,"n":null})"), R"({"t":true,"f":false,"n":null})"},
      {Json::parse(R"({"i":-3,"u":18446744073709551615})"), R"({"i":-3,"u":18446744073709551615})"},
      {Json::array({1.0, 2.5, 0.1, -0.5, 1e300, 100.0, 1e15}), "[1,2.5,0.1,-0.5,1e+300,100,1000000000000000]"},
      {Json::array({"\xC3\xA9\xF0\x9F\x98\x80", "\n\t\x01"}), "[\"\xC3\xA9\xF0\x9F\x98\x80\",\"\\n\\t\\u0001\"]"},
      {Json::parse(R"({"a/b":[{}]})"), R"({"a\/b":[{}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Comparing with a filled optional makes a refused value fail the case too, instead of
    // dereferencing an empty result.
    EXPECT_EQ(writeJson(c.value), std::optional<std::string>(c.expected));
  }
}

TEST(PlatformJson, SortedKeysAtEveryLevel) {
  Json v;
  v["b"] = Json{{"y", 1}, {"x", 2}};
  v["a"] = Json::array({Json{{"d", 1}, {"c", 2}}});
  v["B"] = 0;
  // Upper case sorts before lower case because B (0x42) is less than a (0x61), and objects inside
  // arrays are sorted as well.
  EXPECT_EQ(writeJson(v, {.sortedKeys = true}), R"({"B":0,"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
  // UTF-16 order: U+10000 (a surrogate pair, D800...) sorts before U+FFFD, though its UTF-8 bytes sort after.
  Json u;
  // The keys go in as the exact reverse of the expected order, so output in insertion order would
  // fail.
  u["\xEF\xBF\xBD"] = 1;
  u["\xF0\x90\x80\x80"] = 2;
  u["~"] = 3;
  EXPECT_EQ(writeJson(u, {.sortedKeys = true}), "{\"~\":3,\"\xF0\x90\x80\x80\":2,\"\xEF\xBF\xBD\":1}");
}

TEST(PlatformJson, PrettyPrinted) {
  Json v{{"a", 1}, {"b", Json::array({true, Json::object()})}};
  // The layout is two spaces per level and a space on both sides of the colon; an empty object
  // stays on one line and no newline ends the text.
  EXPECT_EQ(writeJson(v, {.prettyPrinted = true}), "{\n  \"a\" : 1,\n  \"b\" : [\n    true,\n    {}\n  ]\n}");
}

TEST(PlatformJson, WriterRefusals) {
  const Json cases[] = {
      Json(1), Json("text"), Json(nullptr), Json(true),                      // top-level scalars
      Json::array({std::numeric_limits<double>::infinity()}),                 // not finite
      Json{{"nan", std::nan("")}},
      Json{{"deep", Json::array({Json::binary({1, 2})})}},
  };
  for (const auto& v : cases) EXPECT_FALSE(writeJson(v)) << v.type_name();
}

TEST(PlatformJson, StrictReader) {
  EXPECT_EQ(parseJson(R"({"a":[1,"x"]})"), Json({{"a", Json::array({1, "x"})}}));
  EXPECT_EQ(parseJson(" [ ] \n"), Json::array());
  const char* rejected[] = {"", "{", "{}x", "{} {}", "[1,]", "{'a':1}", "[01]", "/* c */ []", "[\"\xFF\"]", "[NaN]"};
  for (const char* text : rejected) EXPECT_FALSE(parseJson(text)) << text;
  // Fragments only when allowed.
  EXPECT_FALSE(parseJson("1"));
  EXPECT_FALSE(parseJson("\"s\""));
  EXPECT_EQ(parseJson("1", true), Json(1));
  EXPECT_EQ(parseJson("null", true), Json(nullptr));
  // Allowing fragments does not relax the rule that only one value may be present.
  EXPECT_FALSE(parseJson("1 2", true));
}

// Nesting is bounded as the platform reader bounds it; brackets inside strings are text.
TEST(PlatformJson, ReaderRefusesNestingDeeperThanTheLimit) {
  // Wraps a single 1 in depth containers, so depth 2 with square brackets gives [[1]].
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The two long strings hold 100,000 brackets as text. The second puts an escaped quote first, so
  // a depth scan that took that quote for the end of the string would count the braces after it.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(kMaxJsonNesting, "[", "]"), true},
      {nested(kMaxJsonNesting + 1, "[", "]"), false},
      {nested(kMaxJsonNesting, "{\"k\":", "}"), true},
      {nested(kMaxJsonNesting + 1, "{\"k\":", "}"), false},
      {nested(1000000, "[", "]"), false},
      {"[\"" + std::string(100000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(100000, '{') + "\"]", true},
      // Siblings do not add up: only the depth counts.
      {"[" + nested(kMaxJsonNesting - 1, "[", "]") + "," + nested(kMaxJsonNesting - 1, "[", "]") + "]", true},
  };
  // The deepest text is 2,000,001 characters long, so a failure shows only its first 40.
  for (const auto& c : cases) EXPECT_EQ(parseJson(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
}

TEST(PlatformJson, RoundTripKeepsOrderAndEscapes) {
  const std::string text = R"({"z":"a\/b","a":[1,2.25,{"k":"\u00e9\n"}]})";
  auto parsed = parseJson(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(writeJson(*parsed), "{\"z\":\"a\\/b\",\"a\":[1,2.25,{\"k\":\"\xC3\xA9\\n\"}]}");
}

}  // namespace

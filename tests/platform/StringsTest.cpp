#include "tavrin/platform/Strings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace tavrin::platform;

namespace {

struct LengthCase {
  const char* text;
  std::size_t utf16;
  std::size_t graphemes;
};

TEST(PlatformStrings, Utf16LengthAndGraphemes) {
  const LengthCase cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA9", 1, 1},                                   // é precomposed
      {"e\xCC\x81", 2, 1},                                  // e + combining acute
      {"\xF0\x9F\x98\x80", 2, 1},                           // emoji outside the BMP
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 4, 1},           // flag: two regional indicators
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 5, 1},  // ZWJ sequence
      {"\r\n", 2, 1},
      {"a\xFF" "b", 3, 3},                                  // a bad byte counts as one U+FFFD
      {"\xE2\x82", 2, 2},                                   // truncated sequence: one per byte
      {"\xC0\xAF", 2, 2},                                   // overlong form is not '/'
      {"\xED\xA0\x80", 3, 3},                               // encoded surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16Length(c.text), c.utf16);
    EXPECT_EQ(graphemeCount(c.text), c.graphemes);
  }
}

// ASCII text is counted without the break iterator; a trailing é (its own cluster after any ASCII
// character) sends the same text through the iterator, so the two counts must differ by exactly one.
TEST(PlatformStrings, AsciiGraphemesAgreeWithTheBreakIterator) {
  EXPECT_EQ(graphemeCount("a\r\nb\n\r"), 5u);
  EXPECT_EQ(graphemeCount("\r\r\n\n"), 3u);
  for (int a = 1; a < 0x80; ++a) {
    for (int b = 1; b < 0x80; ++b) {
      const std::string ascii{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(graphemeCount(ascii) + 1, graphemeCount(ascii + "\xC3\xA9")) << a << " " << b;
    }
  }
}

TEST(PlatformStrings, Utf16PrefixNeverSplitsACharacter) {
  const std::string smile = "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16Prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf16Prefix("abc", 10), "abc");
  EXPECT_EQ(utf16Prefix("abc", 0), "");
  EXPECT_EQ(utf16Prefix("a" + smile + "b", 2), "a");  // the pair would be cut: dropped whole
  EXPECT_EQ(utf16Prefix("a" + smile + "b", 3), "a" + smile);
  EXPECT_EQ(utf16Prefix("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
}

TEST(PlatformStrings, TrimSets) {
  struct Case {
    const char* in;
    const char* bothSets;  // trimWhitespaceAndNewlines
    const char* blanks;    // trimBlanksAndTabs
  };
  const Case cases[] = {
      {"  a b  ", "a b", "a b"},
      {"\t\n a \r\n", "a", "\n a \r\n"},
      {"\xC2\xA0x\xC2\xA0", "x", "x"},                          // NO-BREAK SPACE is Zs
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x", "\xE2\x80\xA8x\xE2\x80\xA9"},  // line/paragraph separators: Zl/Zp only
      {"\xC2\x85x\x0B\x0C", "x", "\xC2\x85x\x0B\x0C"},            // NEL, VT, FF are line breaks, not blanks
      {"\xE3\x80\x80x", "x", "x"},                              // ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is Cf: kept
      {" \t \n", "", "\n"},
      {"", "", ""},
      {" \xFF ", "\xFF", "\xFF"},                               // bad bytes are kept, not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimWhitespaceAndNewlines(c.in), c.bothSets);
    EXPECT_EQ(trimBlanksAndTabs(c.in), c.blanks);
  }
}

TEST(PlatformStrings, LowercaseIsUnicodeAndLocaleFree) {
  EXPECT_EQ(lowercase("AbC-123"), "abc-123");
  EXPECT_EQ(lowercase("\xC3\x89TAT"), "\xC3\xA9tat");      // ÉTAT
  EXPECT_EQ(lowercase("I"), "i");                           // not the Turkish dotless i
  EXPECT_EQ(lowercase("\xC4\xB0"), "i\xCC\x87");            // İ: full mapping grows the string
  EXPECT_EQ(lowercase("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ: final sigma
  EXPECT_EQ(lowercase(""), "");
}

TEST(PlatformStrings, StrictInt64) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // Arabic-Indic digit one
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parseStrictInt64(in), expected);
  }
}

TEST(PlatformStrings, PercentEncodeKeepsOnlyAlphanumerics) {
  const std::pair<const char*, const char*> cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"a b", "a%20b"},
      {"-._~", "%2D%2E%5F%7E"},
      {"user@example.com", "user%40example%2Ecom"},
      {"\xC3\xA9", "\xC3\xA9"},                      // letter: kept as UTF-8
      {"e\xCC\x81", "e\xCC\x81"},                    // combining mark (M*) kept
      {"\xD9\xA3", "\xD9\xA3"},                      // Arabic-Indic digit (N*) kept
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},          // emoji is a symbol
      {"\xFF", "%FF"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percentEncodeKeepingAlphanumerics(in), expected);
  }
}

TEST(PlatformStrings, JsonEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a/b", "a\\/b"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9\xE2\x80\xA8", "\xC3\xA9\xE2\x80\xA8"},  // non-ASCII stays raw
      {"a\xFF", "a\xEF\xBF\xBD"},                          // output stays valid UTF-8
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(jsonEscapeString(in), expected);
  }
}

TEST(PlatformStrings, ReplaceAll) {
  EXPECT_EQ(replaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");  // left to right, no overlap
  EXPECT_EQ(replaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(replaceAll("abc", "", "y"), "abc");
  EXPECT_EQ(replaceAll("xx", "x", "xx"), "xxxx");  // replacement is not rescanned
}

}  // namespace

// Each ill-formed byte is one U+FFFD when the text is made valid; well-formed text stays as it is.
TEST(PlatformStrings, StrictUtf8) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string bytes;
    bool valid;
    std::string asValid;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", true,  // two-, three- and four-byte forms
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
      {"\xC0\xAF", false, r + r},             // overlong "/"
      {"\xE0\x80\xAF", false, r + r + r},    // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},    // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xC3", false, r},                     // truncated at the end
      {"\xE2\x82", false, r + r},
      {"\x80", false, r},                     // lone continuation byte
      {"ok\xFFok", false, "ok" + r + "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(validUtf8(c.bytes), c.asValid);
  }
}

TEST(PlatformStrings, Utf8FromUtf16) {
  const struct {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"caf\u00E9 \U0001F600", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\xD83D" u"A", "\xEF\xBF\xBD" "A"},  // a high surrogate without its low half
      {u"A\xDE00", "A\xEF\xBF\xBD"},         // a low surrogate alone
      {u"\xD83D", "\xEF\xBF\xBD"},           // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8FromUtf16(c.units), c.utf8) << testing::PrintToString(c.utf8);
}

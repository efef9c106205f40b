#include <gtest/gtest.h>

#include "tavrin/platform/Crypto.h"

using namespace tavrin::platform;

namespace {

// RFC 4231 test case 2, and the same key followed by a NUL and more bytes.
constexpr std::string_view kData = "what do ya want for nothing?";
constexpr const char* kJefeHex = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

TEST(SetupCheckHmac, KeyRulesDifferOnlyAfterANul) {
  const std::string withTail("Jefe\0tail", 9);
  EXPECT_EQ(hmacSha256Hex("Jefe", kData, HmacKeyRule::allBytes), kJefeHex);
  EXPECT_EQ(hmacSha256Hex(withTail, kData, HmacKeyRule::untilFirstNul), kJefeHex);
  EXPECT_EQ(hmacSha256Hex(withTail, kData), kJefeHex) << "the plug-in's rule is the default";
  EXPECT_NE(hmacSha256Hex(withTail, kData, HmacKeyRule::allBytes), kJefeHex);
  EXPECT_EQ(hmacSha256("Jefe", kData, HmacKeyRule::allBytes), *decodeHex(kJefeHex));
}

TEST(SetupCheckHmac, EmptyKeyStillSigns) {
  // RFC 2104 with an empty key (well-known value).
  EXPECT_EQ(hmacSha256Hex("", "", HmacKeyRule::allBytes),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SetupCheckHmac, HexDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"00ff", std::string("\x00\xff", 2)},
      {"ABcd", std::string("\xab\xcd")},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0x00", std::nullopt},
      {" 00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHex(c.text), c.bytes) << c.text;
}

TEST(SetupCheckHmac, ConstantTimeEqualsComparesLengthAndBytes) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace

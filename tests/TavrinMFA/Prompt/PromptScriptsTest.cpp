// Pure pieces of the prompt bridge: content scale, reported bounds, messages, embedded scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "TavrinMFA/Prompt/PromptBridge.h"

namespace tp = tavrin::prompt;

namespace {

// The expected values fit the smaller of width/1440 and height/900, rounded to hundredths and held
// between 0.2 and 1.6. 1280x800 gives 0.888 on both axes and so 0.89; 1008x900 is limited by its
// width to 0.7, while 2160x900 is limited by its height to 1.0. A side below 1, or one that is not
// a number, yields the neutral 1.0 and not the lower limit.
TEST(PromptScripts, ContentScaleForSize) {
  struct Case {
    double width, height, scale;
  };
  const Case cases[] = {
      {2880, 1800, 1.6},  // 2.0 clamped
      {1440, 900, 1.0},   {1280, 800, 0.89}, {100, 100, 0.2}, {0, 0, 1.0},     {0.5, 900, 1.0},
      {1440, 0.9, 1.0},   {1470, 920, 1.02}, {1445, 903, 1.0}, {1440, 1800, 1.0},  // height is not the limit
      {2160, 900, 1.0},   {1008, 900, 0.7},  {NAN, 900, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(tp::contentScaleForSize(c.width, c.height), c.scale) << c.width << "x" << c.height;
  }
}

TEST(PromptScripts, ContentScaleChangeBelowOneHundredthIsIgnored) {
  EXPECT_TRUE(tp::contentScaleChangeApplies(1.0, 0));  // the first scale always applies
  // 1445x903 is about 1.003 times the reference size, which rounds to 1.0, so a resize of a few
  // points leaves the applied scale alone.
  EXPECT_FALSE(tp::contentScaleChangeApplies(tp::contentScaleForSize(1445, 903), 1.0));
  EXPECT_TRUE(tp::contentScaleChangeApplies(tp::contentScaleForSize(1470, 920), 1.0));
  // An unrounded scale is held to the same threshold: 0.005 is less than a hundredth.
  EXPECT_FALSE(tp::contentScaleChangeApplies(1.005, 1.0));
}

// The six values are left, top, width, height, then the page viewport's width and height. In the
// first case 2880/1440 gives a factor of 2, so the top becomes 100 and the height 600; a y-up view
// then needs 1800 - 100 - 600 = 1100 as its origin. A flipped view keeps 100.
TEST(PromptScripts, ReportedBoundsBecomeViewRectangles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using V = tp::ReportedValues;
  struct Case {
    const char* name;
    V values;
    double viewWidth, viewHeight;
    bool flipped;
    // Empty means the report is rejected as a whole; no partial or clamped rectangle comes back.
    std::optional<tp::Rect> expected;
  };
  const Case cases[] = {
      {"scaled and flipped to y-up", V{100, 50, 400, 300, 1440, 900}, 2880, 1800, false, tp::Rect{200, 1100, 800, 600}},
      {"flipped view keeps top", V{100, 50, 400, 300, 1440, 900}, 2880, 1800, true, tp::Rect{200, 100, 800, 600}},
      {"same size", V{520, 300, 400, 300, 1440, 900}, 1440, 900, false, tp::Rect{520, 300, 400, 300}},
      {"extra entries are ignored", V{0, 0, 10, 10, 100, 100, 7}, 100, 100, false, tp::Rect{0, 90, 10, 10}},
      {"negative origin is kept", V{-10, -20, 100, 100, 200, 200}, 200, 200, false, tp::Rect{-10, 120, 100, 100}},
      {"NaN entry", V{100, nan, 400, 300, 1440, 900}, 1440, 900, false, std::nullopt},
      {"infinite entry", V{100, 50, inf, 300, 1440, 900}, 1440, 900, false, std::nullopt},
      {"non-number entry", V{100, 50, std::nullopt, 300, 1440, 900}, 1440, 900, false, std::nullopt},
      {"five entries", V{100, 50, 400, 300, 1440}, 1440, 900, false, std::nullopt},
      {"width 0", V{100, 50, 0, 300, 1440, 900}, 1440, 900, false, std::nullopt},
      {"height below 1", V{100, 50, 400, 0.5, 1440, 900}, 1440, 900, false, std::nullopt},
      {"viewport width 0", V{100, 50, 400, 300, 0, 900}, 1440, 900, false, std::nullopt},
      {"viewport height 0", V{100, 50, 400, 300, 1440, 0}, 1440, 900, false, std::nullopt},
      {"empty view", V{100, 50, 400, 300, 1440, 900}, 0, 900, false, std::nullopt},
      {"view height below 1", V{100, 50, 400, 300, 1440, 900}, 1440, 0.5, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tp::rectFromReportedBounds(c.values, c.viewWidth, c.viewHeight, c.flipped), c.expected) << c.name;
  }
}

TEST(PromptScripts, RectanglesDifferOnlyByAPointOrMore) {
  const tp::Rect base{10, 20, 300, 200};
  EXPECT_FALSE(tp::rectDiffersNoticeably(base, base));
  // Each of the four values is compared on its own. These differences add up to 3.6, yet none
  // reaches 1, so the rectangles count as equal.
  EXPECT_FALSE(tp::rectDiffersNoticeably(base, {10.9, 20.9, 300.9, 200.9}));
  EXPECT_TRUE(tp::rectDiffersNoticeably(base, {11, 20, 300, 200}));
  // A value that shrinks by a full point counts just as one that grows.
  EXPECT_TRUE(tp::rectDiffersNoticeably(base, {10, 20, 300, 199}));
  EXPECT_TRUE(tp::rectDiffersNoticeably(tp::Rect{}, base));
}

TEST(PromptScripts, BridgeMessagesAreReadStrictly) {
  using T = tp::BridgeMessageType;
  struct Case {
    const char* json;
    T type;
    // Empty means that there was no usable list at all. A list with unusable elements is still
    // returned, with an empty entry in each such place, so the remaining numbers keep their
    // positions and the bounds conversion can reject it.
    std::optional<tp::ReportedValues> values;
  };
  const Case cases[] = {
      {R"({"type":"bounds","values":[1,2.5,3,4,5,6]})", T::Bounds, tp::ReportedValues{1, 2.5, 3, 4, 5, 6}},
      // The engine serialises NaN and infinities as null.
      {R"({"type":"bounds","values":[null,"2",true,4,{},[]]})", T::Bounds,
       tp::ReportedValues{std::nullopt, std::nullopt, std::nullopt, 4, std::nullopt, std::nullopt}},
      {R"({"type":"bounds","values":"1,2,3,4,5,6"})", T::Bounds, std::nullopt},
      {R"({"type":"bounds"})", T::Bounds, std::nullopt},
      {R"({"type":"close"})", T::Close, std::nullopt},
      {R"({"type":"frame","extra":1})", T::Frame, std::nullopt},
      {R"({"type":"Close"})", T::Ignored, std::nullopt},
      {R"({"type":1})", T::Ignored, std::nullopt},
      {R"({"kind":"close"})", T::Ignored, std::nullopt},
      {R"("close")", T::Ignored, std::nullopt},
      {R"(["close"])", T::Ignored, std::nullopt},
      {"", T::Ignored, std::nullopt},
      {"{not json", T::Ignored, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = tp::parseBridgeMessage(c.json);
    EXPECT_EQ(message.type, c.type) << c.json;
    EXPECT_EQ(message.values, c.values) << c.json;
  }
}

TEST(PromptScripts, OnlyMessagesWithTheViewsTokenAreFromTheTopFrame) {
  const std::string token = tp::newBridgeToken();
  // The truncated case below relies on this length: with 31 characters or fewer, substr(0, 31)
  // would return the whole token and the message would rightly match.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(tp::newBridgeToken(), token);
  struct Case {
    // Owns its text, because the cases are joined from the token at run time and a plain pointer
    // would outlive the temporary string.
    std::string json;
    bool fromTop;
  };
  const Case cases[] = {
      {R"({"type":"close","token":")" + token + "\"}", true},
      {R"({"type":"close"})", false},
      {R"({"type":"close","token":""})", false},
      {R"({"type":"close","token":")" + token.substr(0, 31) + "\"}", false},
      {R"({"type":"close","token":")" + token + "0\"}", false},
      {R"({"type":"close","token":[")" + token + "\"]}", false},
  };
  // Only the complete token as a JSON string matches: one character less, one more, or the right
  // token wrapped in an array all fail.
  for (const auto& c : cases) EXPECT_EQ(tp::isFromTopFrameBridge(tp::parseBridgeMessage(c.json), token), c.fromTop) << c.json;
  // A view without a token (the kernel gave none) hears nothing.
  EXPECT_FALSE(tp::isFromTopFrameBridge(tp::parseBridgeMessage(R"({"type":"close","token":""})"), ""));
}

TEST(PromptScripts, BridgeTokenIsOnlyTheArgumentOfTheOuterCall) {
  const std::string token(32, 'a');
  const std::string source = tp::bridgeScriptWithToken(token);
  EXPECT_EQ(source.find(tp::kBridgeTokenPlaceholder), std::string::npos);
  const size_t at = source.find(token);
  ASSERT_NE(at, std::string::npos);
  // Searching from the next character, not from the end of the match, would also catch an
  // overlapping second copy.
  EXPECT_EQ(source.find(token, at + 1), std::string::npos);
  // After the last function body closes: no function's own text holds it.
  EXPECT_EQ(source.substr(at - 4, 4), "})(\"");
  // The embedded script must still carry the placeholder; otherwise its absence after substitution
  // would prove nothing.
  EXPECT_NE(std::string(tp::scripts::bridge()).find(tp::kBridgeTokenPlaceholder), std::string::npos);
}

TEST(PromptScripts, CallbackHostsAreTheLoopbackNames) {
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost", "::1"}) EXPECT_TRUE(tp::isLoopbackCallbackHost(host)) << host;
  for (const char* host : {"127.0.0.2", "localhost.example", "", "0:0:0:0:0:0:0:1", "api.tavrin.example"}) {
    EXPECT_FALSE(tp::isLoopbackCallbackHost(host)) << host;
  }
}

// Both arguments are in seconds. A start of zero or less means that none was recorded and gives
// -1, which cannot be confused with a real duration of 0.
TEST(PromptScripts, ElapsedMillisecondsTruncateAndMarkMissingStarts) {
  EXPECT_EQ(tp::elapsedMilliseconds(0, 100), -1);
  EXPECT_EQ(tp::elapsedMilliseconds(-5, 100), -1);
  // 1.9 ms becomes 1; rounding would give 2.
  EXPECT_EQ(tp::elapsedMilliseconds(100, 100.0019), 1);
  EXPECT_EQ(tp::elapsedMilliseconds(100, 101.5), 1500);
}

// Editing a script file without updating its embedded copy, or the reverse, fails here.
TEST(PromptScripts, EmbeddedScriptsEqualTheirFiles) {
  struct Case {
    const char* file;
    std::string_view embedded;
  };
  const Case cases[] = {
      {"bridge.js", tp::scripts::bridge()},
      {"transparent-background.js", tp::scripts::transparentBackground()},
      {"bounds-observer.js", tp::scripts::boundsObserver()},
      {"gray-background.js", tp::scripts::grayBackground()},
      {"report-bounds.js", tp::scripts::reportBounds()},
  };
  for (const auto& c : cases) {
    // Binary mode keeps line endings unconverted, so the comparison is byte for byte.
    std::ifstream in(std::string(TAVRIN_PROMPT_SCRIPTS_DIR) + "/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Without this check, an empty file and an empty embedded copy would pass as equal.
    EXPECT_FALSE(c.embedded.empty()) << c.file;
    EXPECT_EQ(bytes.str(), c.embedded) << c.file;
  }
}

TEST(PromptScripts, PrewarmDocumentIsTheMinimalPage) {
  // Pins the exact length in bytes, so markup added to the page fails here even when both
  // fragments below are still found.
  EXPECT_EQ(tp::kPrewarmHTML.size(), 76u);
  EXPECT_NE(tp::kPrewarmHTML.find("charset=\"utf-8\""), std::string_view::npos);
  EXPECT_NE(tp::kPrewarmHTML.find("<body></body>"), std::string_view::npos);
}

}  // namespace

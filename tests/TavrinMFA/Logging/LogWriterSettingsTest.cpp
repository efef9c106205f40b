// Level and sensitive-data switch: value parsing, source order, and the sensitive-string forms.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "LogWriterFixture.h"

namespace tavrin::test {
namespace {

using platform::PlistValue;
// Held as a std::string so that the SensitiveString table can put it in front of a value with +.
const std::string kMarker = kTavrinMFAPrivacyMarker;

// Only whole numbers from 1 to 3 are levels, and nothing is rounded or clamped: 2.0 gives 2, while
// 2.5, 0 and 4 give nullopt. Strings may have surrounding blanks and a plus sign but must be
// written as integers, so "+2" passes and "2.0" does not.
TEST(LogWriterParse, LevelValues) {
  struct Case { const char* name; std::optional<PlistValue> value; std::optional<long> expected; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"int 1", PlistValue(1), 1},
      {"int 2", PlistValue(2), 2},
      {"int 3", PlistValue(3), 3},
      {"int 0", PlistValue(0), std::nullopt},
      {"int 4", PlistValue(4), std::nullopt},
      {"int -1", PlistValue(-1), std::nullopt},
      {"real 2.0", PlistValue(2.0), 2},
      {"real 2.5", PlistValue(2.5), std::nullopt},
      {"real inf", PlistValue(inf), std::nullopt},
      {"real nan", PlistValue(std::nan("")), std::nullopt},
      {"huge unsigned", PlistValue(PlistValue::BigUnsigned{~0ull}), std::nullopt},
      {"bool true reads as the number 1", PlistValue(true), 1},
      {"string 2", PlistValue("2"), 2},
      {"string padded", PlistValue(" \t3\n"), 3},
      {"string plus sign", PlistValue("+2"), 2},
      {"string 2.0", PlistValue("2.0"), std::nullopt},
      {"string two", PlistValue("two"), std::nullopt},
      {"string empty", PlistValue(""), std::nullopt},
      {"string blanks", PlistValue("   "), std::nullopt},
      {"string trailing text", PlistValue("3x"), std::nullopt},
      {"string overflow", PlistValue("99999999999999999999"), std::nullopt},
      {"data", PlistValue(PlistValue::Data{"2"}), std::nullopt},
      {"array", PlistValue(PlistValue::Array{PlistValue(2)}), std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // An absent value becomes a null pointer. Otherwise the pointer refers to the row's own value,
    // which lives as long as the table.
    EXPECT_EQ(TavrinMFAParseLogLevel(c.value ? &*c.value : nullptr), c.expected) << c.name;
  }
}

// Numbers count as true when they are not zero, so 5 and -1 are true. Strings are true only for an
// accepted word, whatever its case and outer blanks, and "on" is not one. There is no third result
// as in the level parser: an unusable value and an absent one both read as false.
TEST(LogWriterParse, BoolValues) {
  struct Case { const char* name; std::optional<PlistValue> value; bool expected; };
  const Case cases[] = {
      {"bool true", PlistValue(true), true},
      {"bool false", PlistValue(false), false},
      {"int 0", PlistValue(0), false},
      {"int 1", PlistValue(1), true},
      {"int 5", PlistValue(5), true},
      {"int -1", PlistValue(-1), true},
      {"real 0", PlistValue(0.0), false},
      {"TRUE", PlistValue("TRUE"), true},
      {"yes between blanks", PlistValue("  yes \n"), true},
      {"1", PlistValue("1"), true},
      {"0", PlistValue("0"), false},
      {"on", PlistValue("on"), false},
      {"yes please", PlistValue("yes please"), false},
      {"empty string", PlistValue(""), false},
      {"data", PlistValue(PlistValue::Data{"1"}), false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TavrinMFABoolValue(c.value ? &*c.value : nullptr), c.expected) << c.name;
  }
}

using LogWriterLevel = LogWriterFixture;

// The look-up goes from the variable to the managed file and then to the domain file. The first
// source that holds a value decides, even if that value is invalid: "5" in the variable gives the
// default 1 although the domain file holds a valid 3.
TEST_F(LogWriterLevel, SourcesInOrder) {
  struct Case {
    const char* name;
    const char* env;
    std::optional<PlistValue> managed, domain;
    long expected;
  };
  const Case cases[] = {
      {"variable out of range wins over preferences", "5", std::nullopt, PlistValue(3), 1},
      {"variable between blanks", " 2 ", std::nullopt, std::nullopt, 2},
      {"empty variable is unset", "", std::nullopt, PlistValue(3), 3},
      {"variable 3", "3", std::nullopt, PlistValue(1), 3},
      {"real 2.0", nullptr, std::nullopt, PlistValue(2.0), 2},
      {"real 2.5", nullptr, std::nullopt, PlistValue(2.5), 1},
      {"string 2.0", nullptr, std::nullopt, PlistValue("2.0"), 1},
      {"string two", nullptr, std::nullopt, PlistValue("two"), 1},
      {"invalid managed value stops the look-up", nullptr, PlistValue("two"), PlistValue(3), 1},
      {"managed value first", nullptr, PlistValue(3), PlistValue(2), 3},
      {"nothing anywhere", nullptr, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row because the environment outlives an iteration. The row "variable 3"
    // leaves "3" behind, which would otherwise decide the "real 2.0" row after it.
    setEnv("TAVRINMFA_LOG_LEVEL", c.env);
    // Each file always exists, holding an unrelated key, so presence of the key is what matters.
    PlistValue::Dict managed{{"other", PlistValue(3)}}, domain{{"other", PlistValue(3)}};
    // The unrelated key holds 3, itself a valid level, so a look-up that ignored key names would
    // return 3 in the "nothing anywhere" row, where 1 is expected.
    if (c.managed) managed["logLevel"] = *c.managed;
    if (c.domain) domain["logLevel"] = *c.domain;
    root.writePlist(kManagedPrefs, PlistValue(managed));
    // Binary form is asked for only here; the managed file and the other tests in this file use
    // the default form of writePlist.
    root.writePlist(kDomainPrefs, PlistValue(domain), /*binary=*/true);
    EXPECT_EQ(TavrinMFACurrentLogLevel(), c.expected);
  }
}

// The level is read afresh on each call, so rewriting the file moves it from 3 to 2, and removing
// the file brings back the default 1. This holds only while TAVRINMFA_LOG_LEVEL is unset, since
// the variable wins over preferences.
TEST_F(LogWriterLevel, ChangedPreferenceTakesEffectOnNextCall) {
  root.writePlist(kDomainPrefs, PlistValue(PlistValue::Dict{{"logLevel", PlistValue(3)}}));
  EXPECT_EQ(TavrinMFACurrentLogLevel(), 3);
  root.writePlist(kDomainPrefs, PlistValue(PlistValue::Dict{{"logLevel", PlistValue(" 2 ")}}));
  EXPECT_EQ(TavrinMFACurrentLogLevel(), 2);
  std::remove(root.path(kDomainPrefs).c_str());
  EXPECT_EQ(TavrinMFACurrentLogLevel(), 1);
}

// Level 3 is required before the switch is considered at all. Then the variable goes before the
// preference, and a variable that is set but not a yes, such as "on", ends the search with false
// even if the preference is true.
TEST_F(LogWriterLevel, SensitiveSwitch) {
  struct Case {
    const char* name;
    const char* level;
    const char* env;
    std::optional<PlistValue> pref;
    bool expected;
  };
  const Case cases[] = {
      {"off at level 2 whatever is set", "2", "1", PlistValue(true), false},
      {"off at level 1", "1", "yes", std::nullopt, false},
      {"TRUE in capitals", "3", "TRUE", std::nullopt, true},
      {"yes between blanks", "3", " yes ", std::nullopt, true},
      {"on is not a yes", "3", "on", PlistValue(true), false},
      {"variable before preference", "3", "0", PlistValue(true), false},
      {"empty variable falls to preference", "3", "", PlistValue(true), true},
      {"preference string", "3", nullptr, PlistValue("Yes"), true},
      {"preference zero", "3", nullptr, PlistValue(0), false},
      {"nothing set", "3", nullptr, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taking the level from the variable leaves the domain file free to hold just the switch.
    setEnv("TAVRINMFA_LOG_LEVEL", c.level);
    setEnv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", c.env);
    PlistValue::Dict domain;
    if (c.pref) domain["enableSensitiveDataLogging"] = *c.pref;
    root.writePlist(kDomainPrefs, PlistValue(domain));
    EXPECT_EQ(TavrinMFASensitiveDataLoggingEnabled(), c.expected);
  }
}

// An absent or empty value gives an empty string in either state of the switch. With the switch
// on, the placeholder is ignored and the marker precedes the value. With it off, the placeholder
// replaces the value, or the length does when there is no placeholder.
TEST_F(LogWriterLevel, SensitiveString) {
  struct Case {
    const char* name;
    bool sensitiveOn;
    const char* value;
    const char* placeholder;
    std::string expected;
  };
  // In the UTF-16 row the first character takes four bytes and two units, the second two bytes and
  // one unit, which makes len=3 rather than 6 bytes or 2 characters.
  const Case cases[] = {
      {"empty value, switch off", false, "", "<user>", ""},
      {"empty value, switch on", true, "", "<user>", ""},
      {"absent value", true, nullptr, "<user>", ""},
      {"placeholder", false, "abcd", "<user>", "<user>"},
      {"no placeholder", false, "abcd", "", "<redacted len=4>"},
      {"absent placeholder", false, "abcd", nullptr, "<redacted len=4>"},
      {"length in UTF-16 units", false, "\xF0\x9F\x98\x80\xC3\xA9", "", "<redacted len=3>"},
      {"switch on marks the value", true, "abcd", "<user>", kMarker + "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("TAVRINMFA_LOG_LEVEL", c.sensitiveOn ? "3" : "2");
    setEnv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING", c.sensitiveOn ? "1" : nullptr);
    // The caller owns the returned buffer and must release it with free. Absent and empty values
    // also return a buffer, holding an empty string, never null.
    char* s = TavrinMFALogSensitiveString(c.value, c.placeholder);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), c.expected);
    std::free(s);
    // The C++ form must give the same text as the C form. Null arguments are turned into "" first,
    // because a string cannot be built from a null pointer.
    EXPECT_EQ(log::sensitiveString(c.value ? c.value : "", c.placeholder ? c.placeholder : ""), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::test

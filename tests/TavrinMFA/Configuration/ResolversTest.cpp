#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TavrinMFA/Configuration/TavrinPreferenceResolvers.h"

namespace {

namespace R = TavrinPreferenceResolvers;
using tavrin::platform::PlistValue;

// NaN compares false with any bound, so a plain range check would not notice it. The numeric
// tables expect it to be refused as invalid-value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

R::ReadValue user(PlistValue v) { return {std::move(v), false}; }
R::ReadValue managed(PlistValue v) { return {std::move(v), true}; }
const R::ReadValue kMissing{};
// Values the reader could not hold: they fall back like a value of the wrong type.
const PlistValue kNulText(PlistValue::Unusable{PlistValue::Unusable::Reason::textWithNul});
const PlistValue kHugeInteger(PlistValue::Unusable{PlistValue::Unusable::Reason::integerOutOfRange});
const PlistValue kMalformed(PlistValue::Unusable{PlistValue::Unusable::Reason::malformed});

// In rows that accept the stored value, def is the opposite of value, so a resolver that wrongly
// fell back to the default would fail. In the DEFAULT rows the two are equal.
struct BoolCase {
  const char* name;
  R::ReadValue in;
  bool def;
  bool value;
  const char* source;
};

TEST(ConfigurationResolvers, BoolRule) {
  const BoolCase cases[] = {
      {"missing", kMissing, true, true, "DEFAULT(missing)"},
      {"missing_default_false", kMissing, false, false, "DEFAULT(missing)"},
      {"plist_true", user(true), false, true, "cfprefs-user"},
      {"plist_false_managed", managed(false), true, false, "cfprefs-managed"},
      {"number_2", user(2), false, true, "cfprefs-user"},
      {"number_0", user(0), true, false, "cfprefs-user"},
      {"real_fraction_only", user(0.5), true, false, "cfprefs-user"},
      {"real_negative", user(-1.5), false, true, "cfprefs-user"},
      {"real_nan", user(kNaN), true, true, "DEFAULT(invalid-value)"},
      {"huge_unsigned", user(PlistValue::BigUnsigned{18446744073709551615ull}), false, true, "cfprefs-user"},
      {"text_YES_blank", user("YES "), false, true, "cfprefs-user"},
      {"text_tabbed_no", user("\tno\t"), true, false, "cfprefs-user"},
      {"text_1", user("1"), false, true, "cfprefs-user"},
      {"text_False", user("False"), true, false, "cfprefs-user"},
      {"text_on", user("on"), true, true, "DEFAULT(invalid-value)"},
      {"text_true_linebreak", user("true\n"), false, false, "DEFAULT(invalid-value)"},
      {"text_empty", user(""), true, true, "DEFAULT(invalid-value)"},
      {"date", user(PlistValue::Date{0}), true, true, "DEFAULT(wrong-type:date)"},
      {"data", user(PlistValue::Data{"x"}), false, false, "DEFAULT(wrong-type:data)"},
      {"array", user(PlistValue::Array{PlistValue(true)}), true, true, "DEFAULT(wrong-type:array)"},
      {"empty_dict", user(PlistValue::Dict{}), false, false, "DEFAULT(wrong-type:dictionary)"},
      {"text_with_nul", user(kNulText), true, true, "DEFAULT(wrong-type:unusable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = R::resolveBool(c.in, c.def);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.source, c.source);
  }
}

// raw is the stored value as text, kept even when the default wins, so that a refused setting can
// still be reported. It is empty for a missing value.
struct IntCase {
  const char* name;
  R::ReadValue in;
  std::int64_t def;
  // An empty optional means no bound on that side. Whether a bound exists also decides how numbers
  // beyond 64 bits are labelled.
  std::optional<std::int64_t> min, max;
  std::int64_t value;
  bool isDefault;
  const char* source;
  const char* raw;
};

constexpr auto kNone = std::nullopt;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(ConfigurationResolvers, IntegerRule) {
  const IntCase cases[] = {
      {"missing", kMissing, 20000, 1, 300000, 20000, true, "DEFAULT(missing)", ""},
      {"number", user(1500), 20000, 1, 300000, 1500, false, "cfprefs-user", "1500"},
      {"number_managed", managed(7), 20000, 1, 300000, 7, false, "cfprefs-managed", "7"},
      {"text_with_blanks", user(" 1500 "), 20000, 1, 300000, 1500, false, "cfprefs-user", " 1500 "},
      {"text_line_breaks_and_nbsp", user("\n\xC2\xA0" "42\r\n"), 20000, 1, 300000, 42, false, "cfprefs-user",
       "\n\xC2\xA0" "42\r\n"},
      {"text_plus_sign", user("+2"), 1, 1, 3, 2, false, "cfprefs-user", "+2"},
      {"lower_bound", user(1), 20000, 1, 300000, 1, false, "cfprefs-user", "1"},
      {"upper_bound", user(300000), 20000, 1, 300000, 300000, false, "cfprefs-user", "300000"},
      {"text_zero", user("0"), 20000, 1, 300000, 20000, true, "DEFAULT(out-of-range)", "0"},
      {"above_max", user(300001), 20000, 1, 300000, 20000, true, "DEFAULT(out-of-range)", "300001"},
      {"real_truncated", user(2.9), 1, 1, 3, 2, false, "cfprefs-user", "2.9"},
      {"real_negative_fraction", user(-0.5), 1, 1, 3, 1, true, "DEFAULT(out-of-range)", "-0.5"},
      {"plist_bool_is_number", user(true), 2, 1, 3, 1, false, "cfprefs-user", "1"},
      {"text_decimal", user("2.0"), 1, 1, 3, 1, true, "DEFAULT(invalid-value)", "2.0"},
      {"text_word", user("two"), 1, 1, 3, 1, true, "DEFAULT(invalid-value)", "two"},
      {"text_inner_blank", user("1 2"), 1, kNone, kNone, 1, true, "DEFAULT(invalid-value)", "1 2"},
      {"text_empty", user(""), 1, 1, 3, 1, true, "DEFAULT(invalid-value)", ""},
      {"text_int64_max", user("9223372036854775807"), 0, kNone, kNone, kI64Max, false, "cfprefs-user",
       "9223372036854775807"},
      {"text_int64_min", user("-9223372036854775808"), 0, kNone, kNone, kI64Min, false, "cfprefs-user",
       "-9223372036854775808"},
      {"text_above_int64", user("9223372036854775808"), 5, kNone, kNone, 5, true, "DEFAULT(invalid-value)",
       "9223372036854775808"},
      {"text_below_int64", user("-9223372036854775809"), 5, kNone, kNone, 5, true, "DEFAULT(invalid-value)",
       "-9223372036854775809"},
      {"real_nan", user(kNaN), 20000, 1, 300000, 20000, true, "DEFAULT(invalid-value)", "nan"},
      {"real_huge", user(1e30), 20000, kNone, kNone, 20000, true, "DEFAULT(invalid-value)", "1e+30"},
      {"real_infinite", user(-HUGE_VAL), 20000, kNone, kNone, 20000, true, "DEFAULT(invalid-value)", "-inf"},
      // Beyond 64 bits, yet plainly above the maximum or below the minimum.
      {"real_huge_above_max", user(1e30), 20000, 1, 300000, 20000, true, "DEFAULT(out-of-range)", "1e+30"},
      {"real_huge_below_min", user(-1e30), 1, 1, 3, 1, true, "DEFAULT(out-of-range)", "-1e+30"},
      {"unsigned_above_max", user(PlistValue::BigUnsigned{18446744073709551615ull}), 20000, 1, 300000, 20000, true,
       "DEFAULT(out-of-range)", "18446744073709551615"},
      {"real_huge_below_unbounded_min", user(-1e30), 1, kNone, 3, 1, true, "DEFAULT(invalid-value)", "-1e+30"},
      {"real_infinite_bounded", user(HUGE_VAL), 20000, 1, 300000, 20000, true, "DEFAULT(invalid-value)", "inf"},
      {"unsigned_above_int64", user(PlistValue::BigUnsigned{9223372036854775808ull}), 20000, kNone, kNone, 20000,
       true, "DEFAULT(invalid-value)", "9223372036854775808"},
      {"int64_min_below_range", user(kI64Min), 20000, 1, 300000, 20000, true, "DEFAULT(out-of-range)",
       "-9223372036854775808"},
      {"data", user(PlistValue::Data{"abc"}), 20000, 1, 300000, 20000, true, "DEFAULT(wrong-type:data)",
       "<data length=3>"},
      {"empty_dict", user(PlistValue::Dict{}), 1, 1, 3, 1, true, "DEFAULT(wrong-type:dictionary)",
       "<dictionary count=0>"},
      {"date", user(PlistValue::Date{86400}), 1, 1, 3, 1, true, "DEFAULT(wrong-type:date)",
       "1970-01-02 00:00:00 +0000"},
      {"date_far_out", user(PlistValue::Date{1e300}), 1, 1, 3, 1, true, "DEFAULT(wrong-type:date)", "<date>"},
      {"integer_beyond_64_bits", user(kHugeInteger), 20000, 1, 300000, 20000, true, "DEFAULT(wrong-type:unusable)",
       "<integer out of range>"},
      {"text_with_nul", user(kNulText), 20000, 1, 300000, 20000, true, "DEFAULT(wrong-type:unusable)",
       "<text with NUL>"},
      {"malformed_integer", user(kMalformed), 20000, 1, 300000, 20000, true, "DEFAULT(wrong-type:unusable)",
       "<malformed value>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = R::resolveInt(c.in, c.def, c.min, c.max);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.isDefault, c.isDefault);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.raw, c.raw);
  }
}

TEST(ConfigurationResolvers, StringRule) {
  const struct {
    const char* name;
    R::ReadValue in;
    const char* value;
    const char* source;
  } cases[] = {
      {"missing", kMissing, "", "DEFAULT(missing)"},
      {"trimmed", user(" \ttok en\r\n"), "tok en", "cfprefs-user"},
      {"managed", managed("abc"), "abc", "cfprefs-managed"},
      // Empty after trimming keeps its source; the configuration turns it into "missing".
      {"blank_only", user("  \n"), "", "cfprefs-user"},
      {"number", user(5), "", "DEFAULT(wrong-type:integer)"},
      {"boolean", user(false), "", "DEFAULT(wrong-type:boolean)"},
      {"real", user(1.5), "", "DEFAULT(wrong-type:real)"},
      {"text_with_nul_managed", managed(kNulText), "", "DEFAULT(wrong-type:unusable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = R::resolveString(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.source, c.source);
  }
}

TEST(ConfigurationResolvers, FailModeRule) {
  using F = TavrinMFAFailMode;
  const struct {
    const char* name;
    R::ReadValue in;
    F value;
    bool isDefault;
    const char* source;
    const char* raw;
  } cases[] = {
      {"missing", kMissing, F::bypass, true, "DEFAULT(missing)", ""},
      {"bypass", user("bypass"), F::bypass, false, "cfprefs-user", "bypass"},
      {"Deny_leading_blank", user(" Deny"), F::deny, false, "cfprefs-user", " Deny"},
      {"DENY_tab_managed", managed("DENY\t"), F::deny, false, "cfprefs-managed", "DENY\t"},
      {"deny_line_break", user("deny\n"), F::bypass, true, "DEFAULT(invalid-value)", "deny\n"},
      {"other_word", user("allow"), F::bypass, true, "DEFAULT(invalid-value)", "allow"},
      {"boolean", user(false), F::bypass, true, "DEFAULT(wrong-type:boolean)", "0"},
      {"number", user(0), F::bypass, true, "DEFAULT(wrong-type:integer)", "0"},
      {"array", user(PlistValue::Array{}), F::bypass, true, "DEFAULT(wrong-type:array)", "<array count=0>"},
      {"text_with_nul", user(kNulText), F::bypass, true, "DEFAULT(wrong-type:unusable)", "<text with NUL>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = R::resolveFailMode(c.in, F::bypass);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.isDefault, c.isDefault);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.raw, c.raw);
  }
}

TEST(ConfigurationResolvers, OfflineAuthRule) {
  // Text is narrower than in the boolean rule: "0" and "1" are accepted with blanks or tabs around
  // them, while "true" and "no" are invalid. Numbers follow the same truncation, so 0.5 gives
  // false and 2 gives true.
  const struct {
    const char* name;
    R::ReadValue in;
    bool value;
    bool isDefault;
    const char* source;
    const char* raw;
  } cases[] = {
      {"missing", kMissing, true, true, "DEFAULT(missing)", ""},
      {"plist_false", user(false), false, false, "cfprefs-user", "0"},
      {"plist_true_managed", managed(true), true, false, "cfprefs-managed", "1"},
      {"number_1", user(1), true, false, "cfprefs-user", "1"},
      {"real_0", user(0.0), false, false, "cfprefs-user", "0"},
      {"number_2", user(2), true, false, "cfprefs-user", "2"},
      {"real_fraction", user(0.5), false, false, "cfprefs-user", "0.5"},
      {"real_nan", user(kNaN), true, true, "DEFAULT(invalid-value)", "nan"},
      {"text_0", user("0"), false, false, "cfprefs-user", "0"},
      {"text_1_blanks", user(" 1\t"), true, false, "cfprefs-user", " 1\t"},
      {"text_true", user("true"), true, true, "DEFAULT(invalid-value)", "true"},
      {"text_no", user("no"), true, true, "DEFAULT(invalid-value)", "no"},
      {"text_0_line_break", user("0\n"), true, true, "DEFAULT(invalid-value)", "0\n"},
      {"data", user(PlistValue::Data{""}), true, true, "DEFAULT(wrong-type:data)", "<data length=0>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With true as the default, a false result proves that the stored value was used. Rows
    // expecting true depend on isDefault for that.
    const auto r = R::resolveOfflineAuth(c.in, true);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.isDefault, c.isDefault);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.raw, c.raw);
  }
}

TEST(ConfigurationResolvers, ReleaseChannelPicksBuiltInAPIBaseURL) {
  // The match is exact in case and spacing, and it needs a string. "Dev", "dev " and an array
  // holding "dev" all stay on the production URL, so a malformed channel cannot switch the host to
  // staging.
  const struct {
    const char* name;
    std::optional<PlistValue> channel;
    const char* expected;
  } cases[] = {
      {"absent", std::nullopt, TAVRIN_PRODUCTION_API_BASE_URL},
      {"dev", PlistValue("dev"), TAVRIN_STAGING_API_BASE_URL},
      {"Dev", PlistValue("Dev"), TAVRIN_PRODUCTION_API_BASE_URL},
      {"dev_blank", PlistValue("dev "), TAVRIN_PRODUCTION_API_BASE_URL},
      {"release", PlistValue("release"), TAVRIN_PRODUCTION_API_BASE_URL},
      {"boolean", PlistValue(true), TAVRIN_PRODUCTION_API_BASE_URL},
      {"array_of_dev", PlistValue(PlistValue::Array{PlistValue("dev")}), TAVRIN_PRODUCTION_API_BASE_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(R::defaultAPIBaseURLString(c.channel), c.expected);
  }
}

}  // namespace

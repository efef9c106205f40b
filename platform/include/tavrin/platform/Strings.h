#pragma once
// String helpers that reproduce what the platform's string type does where the system depends on it.
// All strings are UTF-8. Invalid UTF-8 input is treated byte-wise as U+FFFD per bad byte; results that are
// slices of the input (prefix, trim) keep its bytes as they were.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Strict UTF-8: no overlong forms, surrogates, code points above U+10FFFF or truncated sequences.
bool isValidUtf8(std::string_view s);

// s with each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view units);

// Appends a code point (not a surrogate, at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// Length in UTF-16 code units (the platform string's length).
std::size_t utf16Length(std::string_view s);

// The first `units` UTF-16 code units of s (a cut inside a surrogate pair drops the whole pair).
std::string utf16Prefix(std::string_view s, std::size_t units);

// Number of user-perceived characters (extended grapheme clusters, ICU).
std::size_t graphemeCount(std::string_view s);

// Trims the platform's "white space and line breaks" set (Unicode Z*, U+0009-U+000D, U+0085) from both ends.
std::string trimWhitespaceAndNewlines(std::string_view s);

// Trims the platform's "white space" set (Unicode Zs and U+0009, blanks and tabs) from both ends.
std::string trimBlanksAndTabs(std::string_view s);

// Unicode lower case (the platform's lowercaseString, locale independent).
std::string lowercase(std::string_view s);

// Strict decimal integer: optional '+' or '-', then one or more ASCII digits, nothing else, within int64.
std::optional<std::int64_t> parseStrictInt64(std::string_view s);

// Percent-encodes every UTF-8 byte except those of alphanumeric characters (Unicode letters, marks, digits),
// as '%' and two upper-case hexadecimal digits.
std::string percentEncodeKeepingAlphanumerics(std::string_view s);

// The text the platform's JSON writer puts between the quotes of a string value: '"', '\\' and control
// characters escaped (\b \f \n \r \t, others as \u00xx in lower-case hex), and '/' written as "\/".
// Non-ASCII stays as UTF-8; invalid bytes become U+FFFD so the output is always valid UTF-8.
std::string jsonEscapeString(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tavrin::platform

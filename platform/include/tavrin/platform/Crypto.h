#pragma once
// The one HMAC-SHA256 helper of the system (over OpenSSL), and the constant-time comparison used to verify
// a signature. Callers differ on how a text key becomes key bytes, so the rule is named at each call.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

enum class HmacKeyRule {
  untilFirstNul,  // the key's bytes as a C string: they end before the first NUL (the plug-in's signing)
  allBytes,       // every byte of the key, NULs included (the setup application's check)
};

// The 32 raw bytes of HMAC-SHA256 (RFC 2104) of `bytes` keyed with `key` under `rule`.
std::string hmacSha256(std::string_view key, std::string_view bytes, HmacKeyRule rule);

// The same as 64 lowercase hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view bytes,
                          HmacKeyRule rule = HmacKeyRule::untilFirstNul);

// Bytes of an even number of hexadecimal digits (either case); nullopt for anything else. Empty gives empty.
std::optional<std::string> decodeHex(std::string_view hex);

// Equal length and equal bytes, in time that depends only on the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tavrin::platform

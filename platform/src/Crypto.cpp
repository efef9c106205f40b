#include "tavrin/platform/Crypto.h"
#include "tavrin/platform/Strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace tavrin::platform {

std::string hmacSha256(std::string_view key, std::string_view bytes, HmacKeyRule rule) {
  const std::size_t keyLength = rule == HmacKeyRule::untilFirstNul ? strnlen(key.data(), key.size()) : key.size();
  // OpenSSL refuses a null key pointer even with length zero.
  static const unsigned char kEmpty = 0;
  const void* keyData = keyLength == 0 ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (!HMAC(EVP_sha256(), keyData, static_cast<int>(keyLength), reinterpret_cast<const unsigned char*>(bytes.data()),
            bytes.size(), digest, &digestLength)) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), digestLength);
}

std::string hmacSha256Hex(std::string_view key, std::string_view bytes, HmacKeyRule rule) {
  static const char* hex = "0123456789abcdef";
  const std::string digest = hmacSha256(key, bytes, rule);
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
  }
  return out;
}

std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigitValue(hex[i]);
    const int low = hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::platform

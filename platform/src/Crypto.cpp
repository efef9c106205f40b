/*
 * Computes HMAC-SHA256 digests, raw or as lower-case hex, decodes hex text and compares byte
 * strings. Signing works on a duplicate of one shared OpenSSL context; if that path fails at any
 * step, the one-shot HMAC call computes the digest instead, and an empty string comes back only
 * when both fail. The shared context is built on first use and only read afterwards, so no set-up
 * call is needed.
 */
#include "tavrin/platform/Crypto.h"
#include "tavrin/platform/Strings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstring>

namespace tavrin::platform {

namespace {

// An HMAC-SHA256 context with its digest already chosen, fetched once per process: fetching the MAC and
// the digest by name costs more than signing a request body. Never freed, so late callers stay safe.
// Each call signs on its own copy.
const EVP_MAC_CTX* hmacTemplate() {
  // The initialiser runs once even with concurrent first callers. A null result is kept too, so
  // after a failed set-up each later call takes the one-shot path.
  static const EVP_MAC_CTX* const tmpl = [] () -> const EVP_MAC_CTX* {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx == nullptr) return nullptr;
    char digestName[] = "SHA256";
    // Length 0 makes OpenSSL measure the string itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }();
  return tmpl;
}

bool hmacWithTemplate(const void* key, std::size_t keyLength, std::string_view bytes, unsigned char* digest,
                      std::size_t* digestLength) {
  const EVP_MAC_CTX* tmpl = hmacTemplate();
  if (tmpl == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(tmpl);
  if (ctx == nullptr) return false;
  // The null parameters leave the digest copied from the template in force. digestLength is
  // meaningful only when all three steps succeed.
  const bool ok = EVP_MAC_init(ctx, static_cast<const unsigned char*>(key), keyLength, nullptr) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, digest, digestLength, EVP_MAX_MD_SIZE) == 1;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view bytes, HmacKeyRule rule) {
  // With untilFirstNul the five bytes "ab\0cd" give length 2, otherwise 5. The search is bounded
  // because a view need not end in NUL.
  const std::size_t keyLength = rule == HmacKeyRule::untilFirstNul ? strnlen(key.data(), key.size()) : key.size();
  // OpenSSL refuses a null key pointer even with length zero.
  static const unsigned char kEmpty = 0;
  const void* keyData = keyLength == 0 ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t digestLength = 0;
  if (hmacWithTemplate(keyData, keyLength, bytes, digest, &digestLength)) {
    return std::string(reinterpret_cast<const char*>(digest), digestLength);
  }
  unsigned int oneShotLength = 0;
  if (!HMAC(EVP_sha256(), keyData, static_cast<int>(keyLength), reinterpret_cast<const unsigned char*>(bytes.data()),
            bytes.size(), digest, &oneShotLength)) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), oneShotLength);
}

std::string hmacSha256Hex(std::string_view key, std::string_view bytes, HmacKeyRule rule) {
  static const char* hex = "0123456789abcdef";
  const std::string digest = hmacSha256(key, bytes, rule);
  std::string out;
  out.reserve(digest.size() * 2);
  // The unsigned type keeps the table index non-negative: 0xA7 gives 10 and 7, hence "a7".
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
  }
  return out;
}

// One bad digit or an odd length rejects the whole input, while empty input decodes to an empty
// string. "3f" gives (3 << 4) | 15 = 63.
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

// The time is independent of the contents, not of the lengths.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::platform

/*
 * Turns the body of an address lookup into one checked IPv4 string and compares it with a stored
 * one. Extraction tries the whole text, then a JSON object, then a pattern search, and each path
 * ends in the same inet_pton test, so whatever comes out is a valid dotted address. The decision
 * step normalises both sides with that test before comparing them as text. The only shared state
 * is the compiled pattern, built on first use.
 */
#include "TavrinRememberDeviceIPPolicy.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "tavrin/platform/Json.h"
#include "tavrin/platform/Strings.h"

namespace plat = tavrin::platform;

namespace {

bool isIPv4(const std::string& text) {
  in_addr address{};
  // inet_pton reads up to the first NUL; the whole text must be the address.
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// UTF and UCP give \d and \b their Unicode meaning, as the platform's ICU-based expressions have.
class DottedQuadExpression {
 public:
  DottedQuadExpression() {
    static constexpr char kPattern[] = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &errorCode, &errorOffset, nullptr);
  }
  ~DottedQuadExpression() { pcre2_code_free(code_); }
  DottedQuadExpression(const DottedQuadExpression&) = delete;
  DottedQuadExpression& operator=(const DottedQuadExpression&) = delete;

  // The first match; text that is not valid UTF-8 matches nothing.
  std::optional<std::string> firstMatch(std::string_view text) const {
    // A pattern that failed to compile leaves code_ null, and then no text matches.
    if (code_ == nullptr) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
    if (rc < 1) return std::nullopt;
    // The first ovector pair holds the byte offsets of the start and end of the whole match.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    return std::string(text.substr(ovector[0], ovector[1] - ovector[0]));
  }

 private:
  pcre2_code* code_ = nullptr;
};

const DottedQuadExpression& dottedQuad() {
  // Compiled once, on the first call; initialisation of a function-local static is thread-safe.
  static const DottedQuadExpression expression;
  return expression;
}

std::vector<std::string> piecesOf(std::string_view value) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::optional<std::string> addressInJsonObject(std::string_view text) {
  auto json = plat::parseJson(text);
  if (!json || !json->is_object() || json->empty()) return std::nullopt;
  for (const char* key : {"ip", "publicIP", "public_ip", "query", "origin"}) {
    auto member = json->find(key);
    if (member == json->end() || !member->is_string()) continue;
    const auto& value = member->get_ref<const std::string&>();
    if (value.empty()) continue;
    for (const std::string& piece : piecesOf(value)) {
      std::string trimmed = plat::trimWhitespaceAndNewlines(piece);
      if (!trimmed.empty() && isIPv4(trimmed)) return trimmed;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace TavrinRememberDeviceIPPolicy {

std::optional<std::string> normalizedPublicIPv4(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string trimmed = plat::trimWhitespaceAndNewlines(*text);
  if (trimmed.empty() || !isIPv4(trimmed)) return std::nullopt;
  return trimmed;
}

std::optional<std::string> extractedPublicIPv4(std::string_view body) {
  const std::string text = plat::trimWhitespaceAndNewlines(body);
  if (auto plain = normalizedPublicIPv4(text)) return plain;
  if (auto fromJson = addressInJsonObject(text)) return fromJson;
  // Only the first match counts: a bad quad before a good one gives nothing.
  if (auto match = dottedQuad().firstMatch(text)) return normalizedPublicIPv4(*match);
  return std::nullopt;
}

TavrinRememberDeviceIPAction action(std::optional<std::string_view> storedPublicIP, std::string_view currentPublicIP) {
  const auto current = normalizedPublicIPv4(currentPublicIP);
  // Tested before the stored value, so an unreadable current address can never lead to a wipe.
  if (!current) return TavrinRememberDeviceIPAction::keepExistingSession;
  if (!storedPublicIP) return TavrinRememberDeviceIPAction::storeShadow;
  const auto stored = normalizedPublicIPv4(storedPublicIP);
  // An unreadable stored address counts as none: it is replaced and nothing is cleared.
  if (!stored) return TavrinRememberDeviceIPAction::storeShadow;
  return *stored == *current ? TavrinRememberDeviceIPAction::keepExistingSession
                             : TavrinRememberDeviceIPAction::clearStorage;
}

}  // namespace TavrinRememberDeviceIPPolicy

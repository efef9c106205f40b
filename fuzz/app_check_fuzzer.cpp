// The setup application check's reading of the service's answer: status, signature header and body. An
// answer counts as valid only when it says "OK" and its header is the service's HMAC over the exact body.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TavrinMFASetup/SetupCore/ApplicationCheck.h"
#include "tavrin/platform/Crypto.h"
#include "tavrin/platform/Json.h"
#include "tavrin/platform/Strings.h"

namespace http = tavrin::platform::http;
using tavrin::fuzz::check;

namespace {
constexpr const char* kKey = "fuzz secret key";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First byte: the status (from a table) and the header: none, the right signature (so the "OK" path is
  // reached) or the text up to the first line break; the rest is the body.
  if (size < 1) return 0;
  static constexpr long kStatuses[] = {200, 400, 201, 500, 0, 302, 404, 199};
  const long status = kStatuses[(data[0] >> 2) % std::size(kStatuses)];
  const int headerKind = data[0] & 3;
  std::string_view rest = tavrin::fuzz::bytesOf(data + 1, size - 1);
  std::string headerText;
  if (headerKind >= 2) {
    const std::size_t end = rest.find('\n');
    headerText = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string body(rest);

  http::Response response{status, {}, body, "https://api.example/api/app/init"};
  const std::string rightSignature =
      tavrin::platform::hmacSha256Hex(kKey, body, tavrin::platform::HmacKeyRule::allBytes);
  if (headerKind == 1) response.headers.emplace_back("x-tavrin-signature", rightSignature);
  if (headerKind >= 2) response.headers.emplace_back("X-Tavrin-Signature", headerText);

  const ApplicationCheckResult result = ApplicationCheckService::validateResponse(response, kKey);
  if (!result) {
    check(status == 200 || status == 400);
    const auto parsed = tavrin::platform::parseJson(body);
    check(parsed && parsed->is_object());
    // A valid answer carries a signature that decodes to the expected digest.
    const auto header = response.header("X-Tavrin-Signature");
    check(header.has_value());
    check(tavrin::platform::decodeHex(tavrin::platform::trimWhitespaceAndNewlines(*header)) ==
          tavrin::platform::decodeHex(rightSignature));
  } else {
    check(!result->description().empty());
  }
  return 0;
}

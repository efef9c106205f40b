// The bootstrap payload decoder from any bytes (a property list): it throws PlatformFailure or gives a
// payload whose XML form decodes to the same payload. Strings with control characters are left out of
// that comparison: XML cannot carry most of them, and the setup program refuses them before writing.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TavrinMFASetup/SetupCore/BootstrapPayload.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"

using tavrin::fuzz::check;

namespace {
bool printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BootstrapPayload payload;
  try {
    payload = BootstrapPayload::decodePropertyList(tavrin::fuzz::bytesOf(data, size));
  } catch (const PlatformFailure&) {
    return 0;
  }
  for (const std::string* s : {&payload.apiBaseURL, &payload.systemToken, &payload.secretKey, &payload.failMode,
                               &payload.createdAtISO8601}) {
    if (!printable(*s)) return 0;
  }
  for (const auto* s : {&payload.installerLogPath, &payload.setupLogPath}) {
    if (*s && !printable(**s)) return 0;
  }
  try {
    check(BootstrapPayload::decodePropertyList(payload.toXml()) == payload);
  } catch (const PlatformFailure&) {
    check(false);
  }
  return 0;
}

// The public-IP answer extraction from any body: whatever it finds is a dotted-quad address that
// inet_pton accepts and that appears in the body as written.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TavrinMFA/RememberDevice/TavrinRememberDeviceIPPolicy.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = tavrin::fuzz::bytesOf(data, size);
  const auto ip = TavrinRememberDeviceIPPolicy::extractedPublicIPv4(body);
  if (ip) {
    in_addr address{};
    check(::inet_pton(AF_INET, ip->c_str(), &address) == 1);
    check(body.find(*ip) != std::string_view::npos);
    check(TavrinRememberDeviceIPPolicy::normalizedPublicIPv4(*ip) == ip);
    // The stored address decides only between keeping and clearing; the same text never clears.
    check(TavrinRememberDeviceIPPolicy::action(*ip, *ip) == TavrinRememberDeviceIPAction::keepExistingSession);
  }
  (void)TavrinRememberDeviceIPPolicy::normalizedPublicIPv4(body);
  return 0;
}

#pragma once
// Reading public IPv4 addresses out of lookup answers, and deciding what a change of address means for the
// prompt's remembered-device state.
#include <optional>
#include <string>
#include <string_view>

enum class TavrinRememberDeviceIPAction : long {
  storeShadow = 0,          // no usable stored address: store the current one
  keepExistingSession = 1,  // current address not valid, or unchanged: change nothing
  clearStorage = 2,         // address changed: wipe the prompt's website data, then store the new address
};

namespace TavrinRememberDeviceIPPolicy {

// The address in a lookup answer: the whole trimmed text, else the first usable member of a JSON object
// ("ip", "publicIP", "public_ip", "query", "origin"), else the first dotted-quad match in the text.
std::optional<std::string> extractedPublicIPv4(std::string_view body);

// The text trimmed of white space and line breaks when inet_pton(AF_INET) accepts it. Never rewritten, so
// stored and current addresses compare as text.
std::optional<std::string> normalizedPublicIPv4(std::optional<std::string_view> text);

TavrinRememberDeviceIPAction action(std::optional<std::string_view> storedPublicIP, std::string_view currentPublicIP);

}  // namespace TavrinRememberDeviceIPPolicy

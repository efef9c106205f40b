// The prompt page's messages as the native side reads them (the parsing and the bounds conversion, no web
// engine): only a "bounds" message carries values, a report gives nothing or a non-empty rectangle, and only
// a message stamped with exactly the view's token counts as the top frame's.
#include <cstdint>

#include "FuzzSupport.h"
#include "TavrinMFA/Prompt/PromptBridge.h"

using tavrin::fuzz::check;
namespace prompt = tavrin::prompt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = prompt::parseBridgeMessage(tavrin::fuzz::bytesOf(data, size));
  check(message.type == prompt::BridgeMessageType::Bounds || !message.values);
  static constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
  check(prompt::isFromTopFrameBridge(message, kToken) == (message.token && *message.token == kToken));
  check(!prompt::isFromTopFrameBridge(message, ""));
  if (!message.values) return 0;
  for (bool flipped : {false, true}) {
    const auto rect = prompt::rectFromReportedBounds(*message.values, 1440, 900, flipped);
    if (!rect) continue;
    check(!rect->isEmpty());
    (void)prompt::rectDiffersNoticeably(*rect, prompt::Rect{});
  }
  return 0;
}

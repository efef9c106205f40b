#pragma once
// Pure pieces of the web prompt: the injected script texts, the page's messages, the content scale and the
// conversion of a reported card rectangle into view coordinates. No GTK or WebKit here, so tables test them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TavrinMFAWebPromptView.h"

namespace tavrin::prompt {

// Name of the script message handler and of the page's bridge object.
inline constexpr const char* kMessageHandlerName = "tavrinMFANative";

// The script texts, byte for byte as kept in scripts/*.js (embedded at build time).
namespace scripts {
std::string_view bridge();                 // document start
std::string_view transparentBackground();  // document start and document end
std::string_view boundsObserver();         // document end
std::string_view grayBackground();         // after a main-frame HTTP error
std::string_view reportBounds();           // after every other main-frame load finish
}  // namespace scripts

// The bridge script's stand-in for its token, replaced by bridgeScriptWithToken.
inline constexpr std::string_view kBridgeTokenPlaceholder = "@TAVRIN_MFA_BRIDGE_TOKEN@";
// A fresh random token (32 lowercase hexadecimal digits) from the kernel's generator; empty when it fails.
std::string newBridgeToken();
// The bridge script with `token` in place of the placeholder. The token is only ever the argument of the
// outer call, so no function the page can reach (and print with toString) holds it in its text.
std::string bridgeScriptWithToken(std::string_view token);

// The minimal warm-up document (76 bytes).
inline constexpr std::string_view kPrewarmHTML =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

// Page zoom for a view size: min(w/1440, h/900), clamped to 0.2..1.6, two decimals, half away from zero.
double contentScaleForSize(double width, double height);
// Whether a new scale replaces the applied one (changes below 0.01 are ignored).
bool contentScaleChangeApplies(double scale, double applied);

// A reported "values" array: nullopt for an entry that is not a finite number.
using ReportedValues = std::vector<std::optional<double>>;

// The card rectangle in view coordinates, or nullopt when the report is to be ignored. A view that is not
// flipped has y growing upwards, so the top edge is measured from the view's bottom.
std::optional<Rect> rectFromReportedBounds(const ReportedValues& values, double viewWidth, double viewHeight,
                                           bool viewIsFlipped);

// Whether `next` differs from `current` by 1 point or more in x, y, width or height.
bool rectDiffersNoticeably(const Rect& current, const Rect& next);

enum class BridgeMessageType { Ignored, Bounds, Close, Frame };
struct BridgeMessage {
  BridgeMessageType type = BridgeMessageType::Ignored;
  std::optional<ReportedValues> values;  // "bounds" only, present when "values" is an array
  std::optional<std::string> token;      // the "token" entry when it is a string
};
// Reads a posted body given as JSON text (non-finite numbers arrive as null).
BridgeMessage parseBridgeMessage(std::string_view json);

// Whether a message was stamped by the top frame's bridge of this view: its token equals `expected`, which
// is never empty.
bool isFromTopFrameBridge(const BridgeMessage& message, std::string_view expected);

// The loopback hosts whose main-frame navigation hands the token to the callback listener.
bool isLoopbackCallbackHost(std::string_view host);

// Whole milliseconds from `start` to `now` (absolute seconds), truncated; -1 when start is 0 or less.
long elapsedMilliseconds(double start, double now);

}  // namespace tavrin::prompt

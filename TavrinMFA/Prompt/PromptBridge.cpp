/*
 * Does the web prompt's work that needs no widget: it computes the page zoom, maps a card
 * rectangle reported by the page into view coordinates, puts a random token into the bridge script
 * and reads the messages the page posts back. A message is parsed first and its token compared
 * afterwards, so the parser must cope with any text. No state is kept between calls.
 */
#include "PromptBridge.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <sys/random.h>

#include <nlohmann/json.hpp>

namespace tavrin::prompt {

double contentScaleForSize(double width, double height) {
  // The negated comparison also catches NaN, for which width >= 1 is false.
  if (!(width >= 1) || !(height >= 1)) return 1.0;
  double s = std::min(width / 1440.0, height / 900.0);
  if (!std::isfinite(s) || s == 0) s = 1.0;
  s = std::clamp(s, 0.2, 1.6);
  // A 1920x1080 view gives min(1.333, 1.2) = 1.2; a 1000x900 view gives 0.694, rounded to 0.69.
  return std::round(s * 100.0) / 100.0;
}

bool contentScaleChangeApplies(double scale, double applied) { return std::fabs(scale - applied) >= 0.01; }

std::optional<Rect> rectFromReportedBounds(const ReportedValues& values, double viewWidth, double viewHeight,
                                           bool viewIsFlipped) {
  if (values.size() < 6) return std::nullopt;
  double v[6];
  for (int i = 0; i < 6; ++i) {
    if (!values[i] || !std::isfinite(*values[i])) return std::nullopt;
    v[i] = *values[i];
  }
  const double left = v[0], top = v[1], width = v[2], height = v[3], viewportWidth = v[4], viewportHeight = v[5];
  if (!(width >= 1) || !(height >= 1) || !(viewportWidth >= 1) || !(viewportHeight >= 1)) return std::nullopt;
  if (!(viewWidth >= 1) || !(viewHeight >= 1)) return std::nullopt;
  const double sx = viewWidth / viewportWidth;
  const double sy = viewHeight / viewportHeight;
  Rect r{left * sx, top * sy, width * sx, height * sy};
  // Example: a 1440x900 view with a 720x450 viewport doubles both axes, so a card at top 100 with
  // height 200 covers 200 to 600 from the top, and its unflipped y is 900 - 600 = 300.
  if (!viewIsFlipped) r.y = viewHeight - (top * sy + height * sy);
  return r;
}

bool rectDiffersNoticeably(const Rect& current, const Rect& next) {
  return !(std::fabs(current.x - next.x) < 1 && std::fabs(current.y - next.y) < 1 &&
           std::fabs(current.width - next.width) < 1 && std::fabs(current.height - next.height) < 1);
}

std::string newBridgeToken() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, hence the
    // loop.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // The empty token matches no message, because isFromTopFrameBridge rejects an empty expected
    // value.
    if (n <= 0) return {};
    filled += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0xF];
  }
  return token;
}

std::string bridgeScriptWithToken(std::string_view token) {
  std::string source(scripts::bridge());
  const size_t at = source.rfind(kBridgeTokenPlaceholder);
  if (at != std::string::npos) source.replace(at, kBridgeTokenPlaceholder.size(), token);
  return source;
}

bool isFromTopFrameBridge(const BridgeMessage& message, std::string_view expected) {
  return !expected.empty() && message.token && *message.token == expected;
}

BridgeMessage parseBridgeMessage(std::string_view json) {
  BridgeMessage message;
  // Malformed text gives a discarded value, which is not an object, instead of an exception.
  nlohmann::json body = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return message;
  if (auto token = body.find("token"); token != body.end() && token->is_string()) {
    message.token = token->get<std::string>();
  }
  auto type = body.find("type");
  if (type == body.end() || !type->is_string()) return message;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "bounds") {
    message.type = BridgeMessageType::Bounds;
    auto values = body.find("values");
    if (values != body.end() && values->is_array()) {
      ReportedValues list;
      list.reserve(values->size());
      for (const auto& entry : *values) {
        // Booleans are not numbers to the page, whatever JSON libraries think.
        if (entry.is_number() && std::isfinite(entry.get<double>())) {
          list.emplace_back(entry.get<double>());
        } else {
          // The empty entry keeps later ones at their index; rectFromReportedBounds drops the
          // report if one of the first six is empty.
          list.emplace_back(std::nullopt);
        }
      }
      message.values = std::move(list);
    }
  } else if (name == "close") {
    message.type = BridgeMessageType::Close;
  } else if (name == "frame") {
    message.type = BridgeMessageType::Frame;
  }
  return message;
}

bool isLoopbackCallbackHost(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

long elapsedMilliseconds(double start, double now) {
  if (start <= 0) return -1;
  return static_cast<long>((now - start) * 1000.0);
}

}  // namespace tavrin::prompt

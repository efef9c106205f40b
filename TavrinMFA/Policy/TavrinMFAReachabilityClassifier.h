#pragma once
// Whether a failed request still reached the service (fail mode applies) or not (offline rule applies).
#include <optional>

#include "tavrin/platform/Error.h"

class TavrinMFAReachabilityClassifier {
 public:
  TavrinMFAReachabilityClassifier() = delete;

  // statusCode is the HTTP status, 0 or less when no response arrived.
  static bool errorIndicatesReachable(const tavrin::platform::Error& error, long statusCode);
  // An absent error is not a URL-loading error, so it counts as reachable.
  static bool errorIndicatesReachable(const std::optional<tavrin::platform::Error>& error, long statusCode);
};

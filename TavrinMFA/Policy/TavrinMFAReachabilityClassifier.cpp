/*
 * Sorts the error of a failed request into reached or not reached. A positive HTTP status settles
 * it first, then an error domain other than URL loading, and last the list of codes; a code not on
 * the list counts as reachable.
 */
#include "TavrinMFAReachabilityClassifier.h"

#include <string>

namespace {
bool isUnreachableURLCode(long code) {
  namespace ue = tavrin::platform::url_error;
  switch (code) {
    case ue::kTimedOut:
    case ue::kCannotFindHost:
    case ue::kCannotConnectToHost:
    case ue::kNetworkConnectionLost:
    case ue::kDNSLookupFailed:
    case ue::kNotConnectedToInternet:
    case -1018:  // international roaming off
    case -1019:  // call is active
    case -1020:  // data not allowed
      return true;
    default:
      return false;
  }
}
}  // namespace

bool TavrinMFAReachabilityClassifier::errorIndicatesReachable(const tavrin::platform::Error& error,
                                                              long statusCode) {
  // A status proves that a response arrived, so even a timeout code with status 200 counts as
  // reachable.
  if (statusCode > 0) return true;
  if (error.domain != tavrin::platform::kURLErrorDomain) return true;
  return !isUnreachableURLCode(error.code);
}

bool TavrinMFAReachabilityClassifier::errorIndicatesReachable(const std::optional<tavrin::platform::Error>& error,
                                                              long statusCode) {
  if (!error) return true;
  return errorIndicatesReachable(*error, statusCode);
}

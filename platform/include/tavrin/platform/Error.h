#pragma once
// One error value type for the whole system: the platform's error objects (domain, code, description,
// user info) carried as plain data.
#include <map>
#include <memory>
#include <string>

namespace tavrin::platform {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

// The platform's URL-error codes that the reachability rule reads.
namespace url_error {
inline constexpr long kCancelled = -999;
inline constexpr long kBadURL = -1000;
inline constexpr long kTimedOut = -1001;
inline constexpr long kUnsupportedURL = -1002;
inline constexpr long kCannotFindHost = -1003;
inline constexpr long kCannotConnectToHost = -1004;
inline constexpr long kNetworkConnectionLost = -1005;
inline constexpr long kDNSLookupFailed = -1006;
inline constexpr long kHTTPTooManyRedirects = -1007;
inline constexpr long kResourceUnavailable = -1008;
inline constexpr long kNotConnectedToInternet = -1009;
inline constexpr long kBadServerResponse = -1011;
inline constexpr long kSecureConnectionFailed = -1200;
inline constexpr long kServerCertificateHasBadDate = -1201;
inline constexpr long kServerCertificateUntrusted = -1202;
inline constexpr long kServerCertificateHasUnknownRoot = -1203;
inline constexpr long kServerCertificateNotYetValid = -1204;
inline constexpr long kClientCertificateRejected = -1205;
inline constexpr long kClientCertificateRequired = -1206;
inline constexpr long kCannotLoadFromNetwork = -2000;
}  // namespace url_error

// User-info key of the human-readable description, as the platform names it.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

struct Error {
  std::string domain;
  long code = 0;
  std::string description;                      // the error's localized description
  std::map<std::string, std::string> userInfo;  // further entries (string-valued)
  std::shared_ptr<const Error> underlying;      // the platform's underlying error, if any

  Error() = default;
  Error(std::string d, long c, std::string desc) : domain(std::move(d)), code(c), description(std::move(desc)) {}
};

}  // namespace tavrin::platform

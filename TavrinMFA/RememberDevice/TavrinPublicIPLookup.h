#pragma once
// Finds the machine's public IPv4 address within a hard budget by racing a few what-is-my-address services
// with staggered starts: the first starts at once, each further one after a hedge delay or as soon as an
// earlier one fails, and the first answer holding an IPv4 address wins.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/Dispatch.h"
#include "tavrin/platform/Http.h"
#include "tavrin/platform/Url.h"

struct TavrinPublicIPLookupSuccess {
  std::string publicIP;  // trimmed dotted decimal, as found
  tavrin::platform::Url url;
  long index = 0;  // position of the answering service in the plan, from 0

  bool operator==(const TavrinPublicIPLookupSuccess& other) const {
    return publicIP == other.publicIP && url.absoluteString() == other.url.absoluteString() && index == other.index;
  }
};

class TavrinPublicIPLookupPlan {
 public:
  TavrinPublicIPLookupPlan() = delete;

  // The answer body, or nothing when the lookup failed.
  using LookupCompletion = std::function<void(std::optional<std::string> body)>;
  // Must call the completion exactly once, at once or later, on any thread.
  using Lookup = std::function<void(const tavrin::platform::Url& url, long index, double timeLimitSeconds,
                                    LookupCompletion completion)>;
  // How the caller blocks until the race is decided or the deadline (on dispatch::clock()) has passed. Tests
  // on the manual dispatch backend pass one that drives the virtual clock instead of sleeping.
  using Waiter = std::function<void(tavrin::dispatch::Semaphore& done, tavrin::dispatch::TimePoint deadline)>;

  // The services in race order. Builds with test seams take them from TAVRIN_TEST_PUBLIC_IP_SERVICES
  // (comma-separated URLs) when it is set.
  static const std::vector<std::string>& lookupURLStrings();
  // The entries of lookupURLStrings() that pass checkedURLs(); computed once per process.
  static const std::vector<tavrin::platform::Url>& lookupURLs();
  // Keeps the strings that parse as URLs with an http or https scheme and a host, in order.
  static std::vector<tavrin::platform::Url> checkedURLs(const std::vector<std::string>& strings);

  // Blocks until a success, until every lookup has failed, or until totalTimeoutMs (at least 1) has passed.
  static std::optional<TavrinPublicIPLookupSuccess> firstSuccessfulIP(const std::vector<tavrin::platform::Url>& urls,
                                                                      long hedgeDelayMs, long totalTimeoutMs,
                                                                      Lookup lookup);
  static std::optional<TavrinPublicIPLookupSuccess> firstSuccessfulIP(const std::vector<tavrin::platform::Url>& urls,
                                                                      long hedgeDelayMs, long totalTimeoutMs,
                                                                      Lookup lookup, const Waiter& waiter);

  static constexpr long kHedgeDelayMs = 500;
  static constexpr long kTotalTimeoutMs = 3000;
};

namespace tavrin::remember_device {

struct PublicIPLookupTiming {
  long hedgeDelayMs = TavrinPublicIPLookupPlan::kHedgeDelayMs;
  long totalTimeoutMs = TavrinPublicIPLookupPlan::kTotalTimeoutMs;
};

// The guard's lookup over HTTP: races `urls` through `transport`, writes one public_ip_lookup_end line per
// started request (the address never appears in them) and cancels what still runs when the race returns.
// An empty plan logs public_ip_lookup_plan_empty and gives nothing.
std::optional<std::string> fetchPublicIP(const std::vector<tavrin::platform::Url>& urls, std::string_view attemptId,
                                         std::shared_ptr<tavrin::platform::http::Transport> transport,
                                         PublicIPLookupTiming timing = {});

}  // namespace tavrin::remember_device

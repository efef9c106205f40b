#include "TavrinPublicIPLookup.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinRememberDeviceIPPolicy.h"
#include "tavrin/platform/Error.h"
#include "tavrin/platform/Strings.h"
#include "tavrin/platform/SystemRoot.h"

namespace plat = tavrin::platform;
namespace http = tavrin::platform::http;
namespace dispatch = tavrin::dispatch;
using plat::Url;

namespace {

constexpr const char* kComponent = "RememberDeviceIPGuard";
// The session's own bound on a request, whatever time the race still has.
constexpr std::chrono::milliseconds kSessionTimeout{3000};
// How long the end of a lookup waits for cancelled requests to report, so their lines precede the caller's.
constexpr std::chrono::milliseconds kCancelSettle{250};

// Plain-text answers at the root path, reachable over IPv4.
const std::vector<std::string> kBuiltInLookupURLStrings = {
    "https://api.ipify.org",
    "https://ipv4.icanhazip.com",
    "https://checkip.amazonaws.com",
};

#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
std::vector<std::string> seamLookupURLStrings(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The condition is <= so that the text after the last comma is handled too; the final step moves
  // start past the end and stops the loop. Blank entries are dropped, so "a, ,b" gives "a" and
  // "b".
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = plat::trimWhitespaceAndNewlines(std::string_view(list).substr(start, comma - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = comma + 1;
  }
  return out;
}
#endif

// Shared by the caller and every callback of one race; lives as long as the last of them.
class HedgedLookupRace {
 public:
  explicit HedgedLookupRace(long count) : count_(count) {}

  // Signalled at most once per race, by the first success or by the last failure, whichever comes
  // first.
  dispatch::Semaphore done;

  // Timers and failed lookups both come here for work, and the lock ensures that an index is
  // handed out only once. Nothing is handed out after a success, after closing or when the URLs
  // are used up.
  std::optional<long> claimNextIndex() {
    std::lock_guard guard(lock_);
    if (closed_ || result_ || nextIndex_ >= count_) return std::nullopt;
    return nextIndex_++;
  }

  void finish(TavrinPublicIPLookupSuccess success) {
    bool wasSignalled = false;
    {
      std::lock_guard guard(lock_);
      // A later success never replaces an earlier one, and one after closing is dropped.
      if (!result_ && !closed_) result_ = std::move(success);
      wasSignalled = signalled_;
      signalled_ = true;
    }
    // Signalled outside the lock, so the woken caller does not run straight into it in close().
    if (!wasSignalled) done.signal();
  }

  // True when the caller should start the next lookup.
  bool recordFailure() {
    bool signalNow = false;
    bool startNext = false;
    {
      std::lock_guard guard(lock_);
      ++failures_;
      // The caller is woken early once every URL has failed, rather than left to wait for the
      // deadline.
      if (failures_ >= count_ && !signalled_) {
        signalled_ = true;
        signalNow = true;
      }
      // With three URLs the first and second failures return true and the third returns false.
      // True is only a hint: the timers may have claimed the remaining indexes already, and then
      // claimNextIndex gives nothing.
      startNext = !result_ && failures_ < count_ && !closed_;
    }
    if (signalNow) done.signal();
    return startNext;
  }

  // Closing and reading the result under one lock gives a clear cut: a success recorded before
  // this point is returned, even if the wait had just timed out, and a later one is dropped.
  std::optional<TavrinPublicIPLookupSuccess> close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    return result_;
  }

 private:
  std::mutex lock_;
  const long count_;
  long nextIndex_ = 0;
  long failures_ = 0;
  std::optional<TavrinPublicIPLookupSuccess> result_;
  bool signalled_ = false;
  bool closed_ = false;
};

// What timers and callbacks need after firstSuccessfulIP has returned. The URLs are a copy because
// the caller's vector may be gone by then.
struct RaceRun {
  std::shared_ptr<HedgedLookupRace> race;
  std::vector<Url> urls;
  TavrinPublicIPLookupPlan::Lookup lookup;
  dispatch::TimePoint deadline;
};

// Starts one lookup if an index is left and gives it the time remaining until the common deadline,
// so a late starter gets less. Runs on the caller's thread, on a timer's queue or inside a failed
// lookup's callback.
void startNext(const std::shared_ptr<RaceRun>& run) {
  const auto index = run->race->claimNextIndex();
  if (!index) return;
  const auto left = run->deadline - dispatch::clock().now();
  // Past the deadline the limit is 1 ms rather than zero or a negative number, so the lookup still
  // gets a positive time limit.
  const double seconds = left > dispatch::Duration::zero() ? static_cast<double>(left.count()) / 1e9 : 0.001;
  const Url url = run->urls[static_cast<std::size_t>(*index)];
  // A lookup that calls back twice must not count as two failures.
  auto called = std::make_shared<std::atomic<bool>>(false);
  run->lookup(url, *index, seconds, [run, url, index = *index, called](std::optional<std::string> body) {
    if (called->exchange(true)) return;
    if (body) {
      if (auto ip = TavrinRememberDeviceIPPolicy::extractedPublicIPv4(*body)) {
        run->race->finish(TavrinPublicIPLookupSuccess{std::move(*ip), url, index});
        return;
      }
    }
    // A missing body and a body without an address both count as failures. The next URL is tried
    // right away instead of waiting for its timer.
    if (run->race->recordFailure()) startNext(run);
  });
}

// The deadline was taken from the dispatch clock, so the remaining time is measured on the same
// clock. If it has passed already, the function returns without waiting.
void waitOnDispatchClock(dispatch::Semaphore& done, dispatch::TimePoint deadline) {
  const auto left = deadline - dispatch::clock().now();
  if (left > dispatch::Duration::zero()) done.wait(left);
}

// One lookup session: the active flag and the tasks it started, guarded by its own lock (never held
// together with a race's lock: completions run outside it).
struct LookupSession {
  std::shared_ptr<http::Transport> transport;
  std::string attemptId;
  long total = 0;

  std::mutex lock;
  std::condition_variable settled;
  bool active = true;
  // Requests whose handler has not finished yet, including its log line and completion.
  long running = 0;
  std::vector<std::shared_ptr<http::Task>> tasks;

  void invalidateAndCancel() {
    std::unique_lock guard(lock);
    // Cleared before cancelling, so a lookup that claimed its index just before the race closed
    // cannot start a request any more.
    active = false;
    // The lock is held here, so cancel() must not run a handler on this thread: the handler takes
    // the same non-recursive lock.
    for (auto& task : tasks) task->cancel();
    tasks.clear();
    // The wait releases the lock, which lets the cancelled handlers count themselves down. It ends
    // when none is running or when the settle time is over.
    settled.wait_for(guard, kCancelSettle, [&] { return running == 0; });
  }
};

// Returns the word for the log line and sets body only on success, so the race sees every other
// outcome alike as a failure.
std::string outcomeOf(const http::Result& result, std::optional<std::string>& body) {
  body.reset();
  // Error codes have meaning only within their domain, so cancellation and timeout are recognised
  // only when the domain is the URL one.
  if (const auto* error = std::get_if<plat::Error>(&result)) {
    if (error->domain == plat::kURLErrorDomain && error->code == plat::url_error::kCancelled) return "cancelled";
    if (error->domain == plat::kURLErrorDomain && error->code == plat::url_error::kTimedOut) return "timeout";
    return "error domain=" + error->domain + " code=" + std::to_string(error->code);
  }
  const auto& response = std::get<http::Response>(result);
  // A response without a usable status becomes -1, which falls outside 200 to 299 and is logged as
  // "non_2xx status=-1".
  const long status = response.statusCode > 0 ? response.statusCode : -1;
  if (status < 200 || status > 299) return "non_2xx status=" + std::to_string(status);
  if (!response.body.empty() && tavrin::platform::isValidUtf8(response.body) &&
      TavrinRememberDeviceIPPolicy::extractedPublicIPv4(response.body)) {
    // The whole text goes on; the race reads the address out of it again.
    body = response.body;
    return "success";
  }
  return "unparsable";
}

void lookupOverHTTP(const std::shared_ptr<LookupSession>& session, const Url& url, long index, double timeLimitSeconds,
                    TavrinPublicIPLookupPlan::LookupCompletion completion) {
  // Counted from one for readers of the log: index 0 of three services is "1/3".
  const std::string label = std::to_string(index + 1) + "/" + std::to_string(session->total);
  const auto startedAt = std::chrono::system_clock::now();

  http::Request request;
  request.method = "GET";
  request.url = url.absoluteString();
  // The transport keeps no cache, so nothing beyond this header is needed to bypass one.
  request.headers = {{"Accept", "text/plain, application/json"}};
  // Rounded up so that a fraction of a millisecond does not become zero: 1.2345 s gives 1235 ms.
  // The request timeout is then kept between 1 ms and the session's 3000 ms.
  const auto limitMs = static_cast<long long>(std::ceil(timeLimitSeconds * 1000.0));
  request.requestTimeout = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(std::max<long long>(limitMs, 1)),
                                                               kSessionTimeout);
  request.resourceTimeout = kSessionTimeout;
  // An address answer is a line of text or a small JSON or HTML page; anything longer is not one.
  request.maxBodyBytes = 4 * 1024;

  auto handler = [session, url, label, startedAt, completion](http::Result result) {
    std::optional<std::string> body;
    const std::string outcome = outcomeOf(result, body);
    const auto elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - startedAt).count();
    TavrinLogLine line(TavrinLogLevel::debug, kComponent, "public_ip_lookup_end");
    line.attempt(session->attemptId)
        .field("outcome", outcome)
        .redactedURL("endpoint", url)
        .field("attempt", label)
        .field("durationMs", static_cast<long long>(elapsed * 1000.0));
    tavrin::log::messageAtLevel(2, line.message());
    // Called without the session lock, because a failure may start the next lookup from here, and
    // that takes the lock. running goes down only afterwards, so a replacement request is counted
    // before this one leaves and the settling wait does not end in between.
    completion(std::move(body));
    std::lock_guard guard(session->lock);
    --session->running;
    session->settled.notify_all();
  };

  bool started = false;
  {
    // Held across start() so that invalidateAndCancel either finds the task in the list or has
    // already cleared active. For the same reason start() must not run the handler on this thread
    // before it returns.
    std::lock_guard guard(session->lock);
    if (session->active && session->transport) {
      ++session->running;
      if (auto task = session->transport->start(request, handler)) {
        session->tasks.push_back(std::move(task));
        started = true;
      } else {
        --session->running;
      }
    }
  }
  // A request that never started still has to complete, or the race would miss a failure and sit
  // out the deadline. Called after the lock is released, since it may come back into this function
  // for the next URL.
  if (!started) completion(std::nullopt);
}

}  // namespace

const std::vector<std::string>& TavrinPublicIPLookupPlan::lookupURLStrings() {
  // Worked out once and kept for the life of the process, so a later change of the test setting
  // has no effect.
  static const std::vector<std::string> strings = [] {
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
    if (auto seam = plat::testSeam("TAVRIN_TEST_PUBLIC_IP_SERVICES")) return seamLookupURLStrings(*seam);
#endif
    return kBuiltInLookupURLStrings;
  }();
  return strings;
}

const std::vector<Url>& TavrinPublicIPLookupPlan::lookupURLs() {
  static const std::vector<Url> urls = checkedURLs(lookupURLStrings());
  return urls;
}

// Keeps the order and silently drops entries that do not parse, are not http or https, or have no
// host. If nothing is left, fetchPublicIP logs an empty plan and gives up.
std::vector<Url> TavrinPublicIPLookupPlan::checkedURLs(const std::vector<std::string>& strings) {
  std::vector<Url> out;
  for (const auto& s : strings) {
    auto url = Url::parse(s);
    if (!url) continue;
    const auto scheme = url->scheme();
    if (!scheme || (*scheme != "http" && *scheme != "https")) continue;
    if (!url->host()) continue;
    out.push_back(std::move(*url));
  }
  return out;
}

std::optional<TavrinPublicIPLookupSuccess> TavrinPublicIPLookupPlan::firstSuccessfulIP(const std::vector<Url>& urls,
                                                                                       long hedgeDelayMs,
                                                                                       long totalTimeoutMs,
                                                                                       Lookup lookup) {
  return firstSuccessfulIP(urls, hedgeDelayMs, totalTimeoutMs, std::move(lookup), waitOnDispatchClock);
}

// Blocks until the race is decided. The waiter is a parameter so that a caller can replace the
// real wait; whatever it does, close() decides the result once it returns.
std::optional<TavrinPublicIPLookupSuccess> TavrinPublicIPLookupPlan::firstSuccessfulIP(const std::vector<Url>& urls,
                                                                                       long hedgeDelayMs,
                                                                                       long totalTimeoutMs,
                                                                                       Lookup lookup,
                                                                                       const Waiter& waiter) {
  if (urls.empty() || !lookup) return std::nullopt;
  auto run = std::make_shared<RaceRun>();
  run->race = std::make_shared<HedgedLookupRace>(static_cast<long>(urls.size()));
  run->urls = urls;
  run->lookup = std::move(lookup);
  // Raised to at least 1 ms, so zero or a negative timeout still gives a deadline ahead of now.
  run->deadline = dispatch::clock().now() + std::chrono::milliseconds(std::max(totalTimeoutMs, 1L));

  startNext(run);

  if (urls.size() > 1) {
    const long hedge = std::max(hedgeDelayMs, 0L);
    // Never cancelled: one that fires after the race closed claims nothing.
    for (std::size_t k = 1; k < urls.size(); ++k) {
      // With three URLs and a delay of 400 ms the timers fire at 400 and 800 ms. If the first
      // lookup fails at 100 ms, the second starts then, the 400 ms timer takes the third and the
      // 800 ms timer finds nothing left. A delay of zero queues all of them at once.
      dispatch::globalQueue().asyncAfter(std::chrono::milliseconds(static_cast<long long>(k) * hedge),
                                         [run] { startNext(run); });
    }
  }

  waiter(run->race->done, run->deadline);
  return run->race->close();
}

namespace tavrin::remember_device {

std::optional<std::string> fetchPublicIP(const std::vector<Url>& urls, std::string_view attemptId,
                                         std::shared_ptr<http::Transport> transport, PublicIPLookupTiming timing) {
  if (urls.empty()) {
    TavrinLogLine(TavrinLogLevel::warn, kComponent, "public_ip_lookup_plan_empty").attempt(attemptId).write();
    return std::nullopt;
  }
  auto session = std::make_shared<LookupSession>();
  session->transport = std::move(transport);
  session->attemptId = std::string(attemptId);
  session->total = static_cast<long>(urls.size());

  auto result = TavrinPublicIPLookupPlan::firstSuccessfulIP(
      urls, timing.hedgeDelayMs, timing.totalTimeoutMs,
      [session](const Url& url, long index, double timeLimit, TavrinPublicIPLookupPlan::LookupCompletion completion) {
        lookupOverHTTP(session, url, index, timeLimit, std::move(completion));
      });
  // Runs whether or not an address was found, so the losing requests are cancelled before the
  // caller continues.
  session->invalidateAndCancel();
  if (!result) return std::nullopt;
  return result->publicIP;
}

}  // namespace tavrin::remember_device

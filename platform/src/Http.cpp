// The URL-loading substitute over libcurl.
//
// Every request gets its own easy handle driven by its own multi handle, so nothing (cookies, connections,
// TLS sessions, DNS cache) outlives it. The multi loop lets us enforce the idle timeout with millisecond
// precision and wake a blocked request for cancel(). start() runs each request on a worker of the
// transport's own (the session's queue): one worker per request in flight, reused while requests come.
//
// Answers are bounded: the body by Request::maxBodyBytes (curl refuses an announced larger length before
// reading it; a longer stream stops the transfer once it passes), the header lines by
// kMaxResponseHeaderBytes. Either ends as a bad server response (-1011), a code the reachability rule
// counts as reached, so an endless answer cannot pass for an unreachable service.
//
// Redirects: when Request::followRedirects is set they are followed as the platform does (at most 16, http
// and https only; 301/302/303 turn a POST into a GET, 307/308 resend it). Callers that must not send their
// body or headers elsewhere turn it off and get the 3xx answer itself.
#include "tavrin/platform/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>

#include "tavrin/platform/ElasticPool.h"
#include "tavrin/platform/SystemRoot.h"

namespace tavrin::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error urlError(long code, const char* description, CURLcode curlCode, const char* detail) {
  Error e(kURLErrorDomain, code, description);
  e.userInfo["TavrinCurlCode"] = std::to_string(static_cast<int>(curlCode));
  if (detail && *detail) e.userInfo["TavrinCurlMessage"] = detail;
  return e;
}

Error mapCurlError(CURLcode rc, const char* detail) {
  using namespace url_error;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return urlError(kTimedOut, "The request timed out.", rc, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlError(kCannotFindHost, "A server with the specified hostname could not be found.", rc, detail);
    case CURLE_COULDNT_CONNECT:
      return urlError(kCannotConnectToHost, "Could not connect to the server.", rc, detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return urlError(kNetworkConnectionLost, "The network connection was lost.", rc, detail);
    case CURLE_URL_MALFORMAT:
      return urlError(kBadURL, "bad URL", rc, detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return urlError(kUnsupportedURL, "unsupported URL", rc, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return urlError(kHTTPTooManyRedirects, "too many HTTP redirects", rc, detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FILESIZE_EXCEEDED:
      return urlError(kBadServerResponse, "The server returned a bad response.", rc, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return urlError(kServerCertificateUntrusted, "The certificate for this server is invalid.", rc, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return urlError(kSecureConnectionFailed,
                      "An SSL error has occurred and a secure connection to the server cannot be made.", rc, detail);
    default:
      return urlError(-1, "unknown error", rc, detail);  // the platform's NSURLErrorUnknown
  }
}

// One request in flight. Shared by the worker and the Task handle; only the worker touches curl.
struct Exchange {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;           // guards multi against a wakeup racing its cleanup
  CURLM* multi = nullptr;
  Clock::time_point lastActivity;
  curl_off_t lastUp = 0, lastDown = 0;
  Response response;
  bool statusSeen = false;
  std::size_t maxBodyBytes = 0;
  std::size_t headerBytes = 0;
  bool tooLarge = false;

  void cancel() {
    cancelled = true;
    std::lock_guard<std::mutex> lock(mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (size * count > ex->maxBodyBytes - ex->response.body.size()) {
    ex->tooLarge = true;
    return 0;  // stops the transfer
  }
  ex->response.body.append(data, size * count);
  ex->lastActivity = Clock::now();
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  ex->lastActivity = Clock::now();
  ex->headerBytes += line.size();
  if (ex->headerBytes > kMaxResponseHeaderBytes) {
    ex->tooLarge = true;
    return 0;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (interim 1xx or a followed redirect): only the last answer's headers count.
    ex->response.headers.clear();
    ex->statusSeen = true;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    ex->response.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return line.size();
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (dlnow != ex->lastDown || ulnow != ex->lastUp) {
    ex->lastDown = dlnow;
    ex->lastUp = ulnow;
    ex->lastActivity = Clock::now();
  }
  return ex->cancelled ? 1 : 0;
}

Result cancelledError() {
  return Error(kURLErrorDomain, url_error::kCancelled, "cancelled");
}

Result run(const Request& request, Exchange& ex) {
  globalInit();
  if (ex.cancelled) return cancelledError();

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Error(kURLErrorDomain, -1, "unknown error");
  }

  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(request.resourceTimeout.count(), 1)));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(request.requestTimeout.count(), 1)));
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  // Test builds only: trust the test authority named by the seam instead of the system store.
  auto caFile = testSeam("TAVRIN_TEST_CA_FILE");
  if (caFile && !caFile->empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
#endif

  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  // Headers exactly as given; an empty value uses curl's "Name;" form so it is still sent. curl's own
  // additions that the caller did not ask for are switched off ("Name:" with nothing removes one).
  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  for (const char* automatic : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(request.headers, automatic)) {
      headerList = curl_slist_append(headerList, (std::string(automatic) + ":").c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  ex.maxBodyBytes = request.maxBodyBytes;
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));

  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard<std::mutex> lock(ex.mutex);
    ex.multi = multi;
  }

  const auto idleLimit = std::max<std::chrono::milliseconds>(request.requestTimeout, std::chrono::milliseconds(1));
  ex.lastActivity = Clock::now();
  bool idleExpired = false;
  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ex.cancelled) break;
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.lastActivity);
    if (idle >= idleLimit) {
      idleExpired = true;
      break;
    }
    auto wait = std::min<long long>((idleLimit - idle).count(), 1000);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), nullptr);
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long verifyResult = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  // TLS 1.3 can surface a rejected peer as a generic handshake failure; the verify result tells them apart.
  if (rc == CURLE_SSL_CONNECT_ERROR && verifyResult != 0) rc = CURLE_PEER_FAILED_VERIFICATION;
  char* effectiveUrl = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
  if (effectiveUrl) ex.response.url = effectiveUrl;

  {
    std::lock_guard<std::mutex> lock(ex.mutex);
    ex.multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headerList);

  Result result;
  if (ex.cancelled || (rc == CURLE_ABORTED_BY_CALLBACK)) {
    result = cancelledError();
  } else if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    result = mapCurlError(CURLE_FILESIZE_EXCEEDED, "answer too large");
  } else if (idleExpired) {
    result = mapCurlError(CURLE_OPERATION_TIMEDOUT, "idle timeout");
  } else if (rc != CURLE_OK) {
    result = mapCurlError(rc, errorBuffer);
  } else {
    ex.response.statusCode = status;
    return std::move(ex.response);
  }
  auto& error = std::get<Error>(result);
  if (ex.statusSeen && status > 0) error.userInfo[kHTTPStatusCodeUserInfoKey] = std::to_string(status);
  return result;
}

class CurlTask final : public Task {
 public:
  explicit CurlTask(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  void cancel() override { ex_->cancel(); }

 private:
  std::shared_ptr<Exchange> ex_;
};

// Workers for start(): one per request in flight, so a request never waits behind another. Never
// destroyed: a request may still run at static destruction. Kept apart from the dispatch queues on
// purpose: tests swap the global queue for one they drain by hand.
constexpr auto kIdleRequestWorkerLifetime = std::chrono::seconds(10);

ElasticPool& requestWorkers() {
  static ElasticPool* pool = new ElasticPool(kIdleRequestWorkerLifetime);
  return *pool;
}

class CurlTransport final : public Transport {
 public:
  Result perform(const Request& request) override {
    Exchange ex;
    return run(request, ex);
  }

  std::shared_ptr<Task> start(const Request& request, std::function<void(Result)> completion) override {
    auto ex = std::make_shared<Exchange>();
    requestWorkers().post([ex, request, completion = std::move(completion)]() mutable {
      Result result = run(request, *ex);
      if (completion) completion(std::move(result));
    });
    return std::make_shared<CurlTask>(ex);
  }
};

std::mutex gDefaultMutex;
std::shared_ptr<Transport> gOverride;

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<long> httpStatusOf(const Error& error) {
  auto it = error.userInfo.find(kHTTPStatusCodeUserInfoKey);
  if (it == error.userInfo.end()) return std::nullopt;
  try {
    return std::stol(it->second);
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<Transport> defaultTransport() {
  std::lock_guard<std::mutex> lock(gDefaultMutex);
  if (gOverride) return gOverride;
  static std::shared_ptr<Transport> curl = std::make_shared<CurlTransport>();
  return curl;
}

void setDefaultTransportForTesting(std::shared_ptr<Transport> transport) {
  std::lock_guard<std::mutex> lock(gDefaultMutex);
  gOverride = std::move(transport);
}

}  // namespace tavrin::platform::http

#pragma once
// Stand-ins for the vendor's prompt pages, served over HTTP on a loopback address, plus a loopback callback
// listener. The pages are served on 127.0.0.2 by default: 127.0.0.1, localhost and ::1 are the callback
// listener's hosts, and a prompt page there would count as a callback navigation.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace tavrin::test {

// Paths served by PromptPageServer.
namespace prompt_pages {
inline constexpr const char* kCard = "/card";                // a 400x300 marked card, centred, reported by the observer
inline constexpr const char* kCardSlow = "/card-slow";       // the card, but an image that never arrives keeps it loading
inline constexpr const char* kLoadOnly = "/plain";           // finishes loading, no card to report
inline constexpr const char* kNotFound = "/missing";         // HTTP 404 with a small page
inline constexpr const char* kWindowClose = "/close";        // calls window.close twice once loaded
inline constexpr const char* kPopup = "/popup";              // link and button that open a new window
inline constexpr const char* kNeverFinishes = "/hang";       // headers, then nothing until the server stops
inline constexpr const char* kToCallback = "/to-callback";   // ?port=N: navigates to http://127.0.0.1:N/callback
inline constexpr const char* kRedirectToCallback = "/redirect-to-callback";  // ?port=N: HTTP 302 to the same
inline constexpr const char* kFramedCallback = "/framed-callback";  // ?port=N: an iframe showing the same
inline constexpr const char* kSetCookie = "/set-cookie";     // sets a persistent cookie "tavrin_device"
inline constexpr const char* kShowCookie = "/show-cookie";   // records the Cookie header it was sent
inline constexpr const char* kAttachment = "/attachment";    // a text file sent as an attachment (a download)
}  // namespace prompt_pages

// The card's geometry in page pixels (the card page and the bounds fixtures use it).
struct CardGeometry {
  static constexpr int kLeft = 520, kTop = 300, kWidth = 400, kHeight = 300;
};

class PromptPageServer {
 public:
  explicit PromptPageServer(std::string host = "127.0.0.2");
  ~PromptPageServer();
  PromptPageServer(const PromptPageServer&) = delete;
  PromptPageServer& operator=(const PromptPageServer&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://host:port" + path.
  std::string url(std::string_view path) const;
  // Serves `html` at `path` with the given status (a fixture of the test's own).
  void setPage(const std::string& path, std::string html, int status = 200);
  // The Cookie header last sent to kShowCookie ("" when none was sent); nullopt-like "-" before any request.
  std::string lastCookieHeader() const;
  int requestCount(const std::string& path) const;

 private:
  void record(const std::string& path, const std::string& cookie);
  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  mutable std::mutex m_;
  std::map<std::string, std::pair<int, std::string>> pages_;
  std::map<std::string, int> counts_;
  std::string lastCookie_ = "-";
};

// The loopback callback listener's stand-in on 127.0.0.1: answers "/callback" with a small page, or holds the
// request open until released or stopped (so a test can cancel the navigation).
class LoopbackCallbackStandIn {
 public:
  explicit LoopbackCallbackStandIn(bool holdRequests);
  ~LoopbackCallbackStandIn();
  LoopbackCallbackStandIn(const LoopbackCallbackStandIn&) = delete;
  LoopbackCallbackStandIn& operator=(const LoopbackCallbackStandIn&) = delete;

  int port() const { return port_; }
  int requestCount() const { return requests_.load(); }
  std::string lastTarget() const;  // path and query of the last request

 private:
  int port_ = 0;
  bool hold_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::atomic<int> requests_{0};
  mutable std::mutex m_;
  std::string lastTarget_;
};

}  // namespace tavrin::test

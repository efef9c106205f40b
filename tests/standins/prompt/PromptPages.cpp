/*
 * Runs two local HTTP servers for browser tests: one serves prompt-like pages chosen by request
 * path, the other plays the callback listener that some of those pages navigate to. Each
 * constructor registers one catch-all GET handler, binds a free port, starts a thread for the
 * accept loop and returns only once that loop runs. Handlers run on the server's threads, so what
 * they share with a test's calls sits behind m_ or in atomics. Responses that hang poll a stopping
 * flag, which each destructor raises before it stops the server and joins the thread.
 */
#include "PromptPages.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

// The card's offsets and size repeat the numbers in CardGeometry (520, 300, 400, 300), so a change
// here needs the same change there. Fixed pixels centre it only in a 1440 by 900 viewport: 520 +
// 400 + 520 and 300 + 300 + 300. %EXTRA% must be replaced before the page is sent.
const char* kCardPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign-in request</title>
<style>
html, body { margin: 0; width: 100%; height: 100%; }
#backdrop { position: fixed; left: 0; top: 0; width: 100%; height: 100%; background: #102030; }
#card { position: absolute; left: 520px; top: 300px; width: 400px; height: 300px; background: #ffffff;
        font: 16px sans-serif; }
</style></head>
<body><div id="backdrop"></div><div id="card" data-tavrin-mfa-prompt>Approve the sign-in on your phone.</div>
%EXTRA%</body></html>
)html";

const char* kPlainPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Plain</title></head>
<body><p>Loading finished; nothing here is big enough to be a card.</p></body></html>
)html";

const char* kNotFoundPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Not found</title></head>
<body><p>This sign-in request is no longer available.</p></body></html>
)html";

const char* kClosePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Close</title>
<script>window.addEventListener("load", function () { window.close(); window.close(); });</script>
</head><body><p>Closing.</p></body></html>
)html";

const char* kPopupPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Pop-up</title>
<script>function openPopup() { window.open("/plain", "popup"); }</script>
</head><body><a id="pop" href="/plain" target="_blank">Help</a>
<button id="open" onclick="openPopup()">Open</button></body></html>
)html";

// The zero timeout starts the navigation only after the load handler has returned. The token is a
// fixed text that a test can look for in the listener's last target.
const char* kToCallbackPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Approved</title>
<script>window.addEventListener("load", function () {
  setTimeout(function () { location.href = "http://127.0.0.1:%PORT%/callback?token=stand-in-token"; }, 0);
});</script>
</head><body><p>Approved.</p></body></html>
)html";

const char* kCookiePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Cookie</title></head><body><p>Device remembered.</p></body></html>
)html";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not expanded again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Sends the head of a page, then nothing until the server stops: the load never finishes.
void serveForever(httplib::Response& res, const std::shared_ptr<std::atomic<bool>>& stopping,
                  const char* contentType, std::string prefix) {
  // The library calls this provider again for as long as it returns true. The mutable sent
  // variable lets the prefix go out on the first call only, and the captured shared pointer keeps
  // the stopping flag alive as long as the response needs it.
  res.set_chunked_content_provider(contentType, [stopping, prefix, sent = false](size_t, httplib::DataSink& sink) mutable {
    if (!sent) {
      sent = true;
      if (!prefix.empty()) sink.write(prefix.data(), prefix.size());
    }
    // One call waits at most 5 times 20 ms, so a stop is noticed within about 20 ms and a client
    // that has gone within about 100 ms. Returning false ends the response.
    for (int i = 0; i < 5 && !stopping->load(); ++i) std::this_thread::sleep_for(20ms);
    return !stopping->load() && sink.is_writable();
  });
}

int bindOrThrow(httplib::Server& server, const std::string& host) {
  // One request per connection: an idle keep-alive connection would hold the server's stop for seconds.
  server.set_keep_alive_max_count(1);
  // The engine opens spare connections it may never use; they must not hold the stop either.
  server.set_read_timeout(0, 500000);
  server.set_keep_alive_timeout(1);
  const int port = server.bind_to_any_port(host);
  if (port <= 0) throw std::runtime_error("cannot bind a stand-in server on " + host);
  return port;
}

// stop() before the accept loop runs would be lost and the destructor would wait forever.
void waitUntilRunning(httplib::Server& server) {
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
}

}  // namespace

namespace pp = prompt_pages;

PromptPageServer::PromptPageServer(std::string host)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  auto& s = *server_;
  auto stopping = stopping_;
  s.Get(".*", [this, stopping](const httplib::Request& req, httplib::Response& res) {
    // Runs before the lookup, so custom pages and 404 answers are counted as well. It takes m_
    // itself and must stay outside the locked block below, since one thread cannot lock a
    // std::mutex twice.
    record(req.path, req.get_header_value("Cookie"));
    // Like a real prompt page: never from a cache, so every load reaches the server.
    res.set_header("Cache-Control", "no-store");
    {
      std::lock_guard lock(m_);
      // A page set by the test wins over a built-in one: setPage on /card replaces the card. The
      // lock is held while the body is handed over, because setPage may overwrite that string from
      // another thread.
      auto custom = pages_.find(req.path);
      if (custom != pages_.end()) {
        res.status = custom->second.first;
        res.set_content(custom->second.second, "text/html; charset=utf-8");
        return;
      }
    }
    const std::string& path = req.path;
    if (path == pp::kCard) {
      res.set_content(replaceAll(kCardPage, "%EXTRA%", ""), "text/html; charset=utf-8");
    } else if (path == pp::kCardSlow) {
      res.set_content(replaceAll(kCardPage, "%EXTRA%", "<img src=\"/hang-image\" alt=\"\">"),
                      "text/html; charset=utf-8");
    } else if (path == pp::kLoadOnly) {
      res.set_content(kPlainPage, "text/html; charset=utf-8");
    } else if (path == pp::kNotFound) {
      res.status = 404;
      res.set_content(kNotFoundPage, "text/html; charset=utf-8");
    } else if (path == pp::kWindowClose) {
      res.set_content(kClosePage, "text/html; charset=utf-8");
    } else if (path == pp::kPopup) {
      res.set_content(kPopupPage, "text/html; charset=utf-8");
    } else if (path == pp::kNeverFinishes) {
      // Enough bytes for the engine to commit the page before it waits forever.
      serveForever(res, stopping, "text/html; charset=utf-8",
                   "<!doctype html><html><head><!--" + std::string(2048, ' ') + "-->");
    } else if (path == "/hang-image") {
      serveForever(res, stopping, "image/png", "");
    } else if (path == pp::kToCallback || path == pp::kRedirectToCallback || path == pp::kFramedCallback) {
      const std::string port = req.get_param_value("port");
      char* end = nullptr;
      // strtol leaves end at the first character it cannot use, so 8080 passes, 80x fails on the
      // x, and 70000 fails the range check. The URL is built from the parsed number, not from the
      // query's text.
      const long value = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || value <= 0 || value > 65535) {
        res.status = 400;
        return;
      }
      const std::string target = "http://127.0.0.1:" + std::to_string(value) + "/callback?token=stand-in-token";
      if (path == pp::kRedirectToCallback) {
        res.set_redirect(target, 302);
      } else if (path == pp::kFramedCallback) {
        res.set_content("<!doctype html><html><body><iframe src=\"" + target + "\"></iframe></body></html>",
                        "text/html; charset=utf-8");
      } else {
        res.set_content(replaceAll(kToCallbackPage, "%PORT%", std::to_string(value)), "text/html; charset=utf-8");
      }
    } else if (path == pp::kSetCookie) {
      res.set_header("Set-Cookie", "tavrin_device=remembered; Max-Age=86400; Path=/; SameSite=Lax");
      res.set_content(kCookiePage, "text/html; charset=utf-8");
    } else if (path == pp::kShowCookie) {
      res.set_content(kCookiePage, "text/html; charset=utf-8");
    } else if (path == pp::kAttachment) {
      res.set_header("Content-Disposition", "attachment; filename=\"recovery-codes.txt\"");
      res.set_content("recovery codes\n", "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  // Binding comes before the thread, so port_ is known and a failure throws while there is no
  // running thread to join.
  port_ = bindOrThrow(s, host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  waitUntilRunning(*server_);
}

PromptPageServer::~PromptPageServer() {
  // Hanging responses must see the flag first: the accept loop waits for its workers before it
  // ends, and a worker still inside serveForever would keep the join waiting.
  stopping_->store(true);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PromptPageServer::url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void PromptPageServer::setPage(const std::string& path, std::string html, int status) {
  std::lock_guard lock(m_);
  pages_[path] = {status, std::move(html)};
}

void PromptPageServer::record(const std::string& path, const std::string& cookie) {
  std::lock_guard lock(m_);
  ++counts_[path];
  // A request without the header stores an empty string, which differs from the initial "-" that
  // means the page was not requested yet.
  if (path == pp::kShowCookie) lastCookie_ = cookie;
}

std::string PromptPageServer::lastCookieHeader() const {
  std::lock_guard lock(m_);
  return lastCookie_;
}

int PromptPageServer::requestCount(const std::string& path) const {
  std::lock_guard lock(m_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

LoopbackCallbackStandIn::LoopbackCallbackStandIn(bool holdRequests)
    : hold_(holdRequests), server_(std::make_unique<httplib::Server>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  auto stopping = stopping_;
  server_->Get(".*", [this, stopping](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(m_);
      // The target keeps the query, where the token travels; the path would drop it. It is stored
      // before the counter goes up, so a test that waits for requestCount() to reach 1 can then
      // read this request's target.
      lastTarget_ = req.target;
    }
    ++requests_;
    if (hold_) {
      serveForever(res, stopping, "text/html; charset=utf-8", "");
      return;
    }
    res.set_content("<!doctype html><html><body><div data-tavrin-mfa-prompt>Done.</div></body></html>",
                    "text/html; charset=utf-8");
  });
  port_ = bindOrThrow(*server_, "127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  waitUntilRunning(*server_);
}

LoopbackCallbackStandIn::~LoopbackCallbackStandIn() {
  stopping_->store(true);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackCallbackStandIn::lastTarget() const {
  std::lock_guard lock(m_);
  return lastTarget_;
}

}  // namespace tavrin::test

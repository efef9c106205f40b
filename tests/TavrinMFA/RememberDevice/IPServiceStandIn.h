#pragma once
// A loopback stand-in for one what-is-my-address service: answers GET / with a scripted status and body,
// optionally late or never, and records what it was asked.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavrin::test {

struct IPServiceAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  std::chrono::milliseconds delay{0};
  bool never = false;  // holds the request until the stand-in stops

  static IPServiceAnswer silent() {
    IPServiceAnswer a;
    a.never = true;
    return a;
  }
};

class IPServiceStandIn {
 public:
  using Answer = IPServiceAnswer;
  struct Seen {
    std::string method, path, accept, cacheControl;
  };

  IPServiceStandIn() : IPServiceStandIn(IPServiceAnswer{}) {}
  explicit IPServiceStandIn(IPServiceAnswer answer) : answer_(std::move(answer)) {
    // One request per connection, so an idle keep-alive connection cannot hold up stop().
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind an IP-service stand-in");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and leave the loop running forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~IPServiceStandIn() {
    {
      std::lock_guard guard(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  IPServiceStandIn(const IPServiceStandIn&) = delete;
  IPServiceStandIn& operator=(const IPServiceStandIn&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setAnswer(Answer answer) {
    std::lock_guard guard(m_);
    answer_ = std::move(answer);
  }
  int hits() const { return hits_.load(); }
  Seen lastSeen() const {
    std::lock_guard guard(m_);
    return seen_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
      std::lock_guard guard(m_);
      seen_ = {req.method, req.path, req.get_header_value("Accept"), req.get_header_value("Cache-Control")};
      answer = answer_;
    }
    ++hits_;
    std::unique_lock lock(m_);
    if (answer.never) {
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    if (answer.delay.count() > 0 && cv_.wait_for(lock, answer.delay, [&] { return stopping_; })) return;
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Answer answer_;
  Seen seen_;
  std::atomic<int> hits_{0};
};

}  // namespace tavrin::test

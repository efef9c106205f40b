#pragma once
// A byte-level HTTP peer on 127.0.0.1 for what a real server library hides: the exact request bytes
// (header order included), a server that never answers, and a connection dropped after the request.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::test {

class RawHttpServer {
 public:
  enum class Mode {
    respond,  // write `response` verbatim, then close
    stall,    // read the request, then say nothing until the server stops
    drop,     // read the request, then close without a byte
    stream,   // write `response` (a head), then `filler` over and over until the peer or the server stops
  };

  explicit RawHttpServer(Mode mode, std::string response = "", std::string filler = std::string(16384, 'x'));
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Every request received so far, head and body as sent.
  std::vector<std::string> captured() const;

 private:
  void serve();
  void handle(int fd);

  Mode mode_;
  std::string response_;
  std::string filler_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> captured_;
  std::thread thread_;
};

}  // namespace tavrin::test

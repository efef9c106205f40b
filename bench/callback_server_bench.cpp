// Requests answered per second on loopback for the callback server's 404 path, beside a bare
// accept/read/write/close loop (the floor) measured in the same run with the same client.
//   CallbackServer404/log_file     every request also writes its warning line (open, write, fsync, close)
//   CallbackServer404/log_dropped  a directory at the log path: lines are built but dropped
//   CallbackServerFloor            the bare loop answering the same bytes
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "TavrinMFACallbackServer.h"

namespace {

const std::string kRequest = "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";

// A system root of its own, so the log never goes to the real /var/tmp.
struct BenchRoot {
  std::string root;
  BenchRoot() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tavrin-bench-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    ::setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
    ::unsetenv("TAVRINMFA_LOG_LEVEL");
    std::filesystem::create_directories(root + "/private/var/tmp");
  }
  ~BenchRoot() { std::filesystem::remove_all(root); }
  std::string logPath() const { return root + "/private/var/tmp/TavrinMFA.log"; }
};

bool oneRequest(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size());
  std::size_t got = 0;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

void runClient(benchmark::State& state, std::uint16_t port) {
  for (auto _ : state) {
    if (!oneRequest(port)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void CallbackServer404(benchmark::State& state) {
  BenchRoot root;
  const bool logFile = state.range(0) == 1;
  if (logFile) {
    const int fd = ::open(root.logPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
  } else {
    std::filesystem::create_directories(root.logPath());
  }
  auto server = TavrinMFACallbackServer::create("127.0.0.1", "/tavrin/callback", 0, true, "bench");
  if (!server->startListening(nullptr)) {
    state.SkipWithError("server did not start");
    return;
  }
  runClient(state, server->listeningPort());
  server->stopListening();
}
BENCHMARK(CallbackServer404)->ArgName("log_file")->Arg(1)->Arg(0)->UseRealTime();

// accept, one read up to the blank line, one write, close: what any loopback answer costs at least.
void CallbackServerFloor(benchmark::State& state) {
  const auto ex = tavrin::callback::answerRequest(kRequest, "127.0.0.1", 0, "/tavrin/callback");
  const std::string answer = ex.head + ex.body;
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("floor listener did not start");
    ::close(lfd);
    return;
  }
  std::atomic<bool> done{false};
  std::thread loop([&] {
    char buf[2048];
    while (!done.load()) {
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string got;
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  runClient(state, ntohs(addr.sin_port));
  done = true;
  ::shutdown(lfd, SHUT_RDWR);  // wakes the blocked accept
  loop.join();
  ::close(lfd);
}
BENCHMARK(CallbackServerFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

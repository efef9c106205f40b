// Requests for a wrong path answered on loopback (the 404 page), the callback server beside its floor,
// interleaved, at the default log level (preferences file without logLevel) with the log file present.
//   server  TavrinMFACallbackServer answering GET /elsewhere;
//   floor   accept, read up to the blank line, one send of the same answer, close, and the same log lines
//           as the server through the same writer at the same levels (the debug and trace ones are
//           looked up and dropped, the warning is written): the least work that gives the same answer
//           and the same log, with no parsing, checks or bounds of the server's.
// Prints min/median microseconds per request and the floor's time over the server's (the server's
// throughput as a share of the floor's). TAVRIN_BENCH_ROUNDS sets the rounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BenchPair.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFA/TavrinAPI/TavrinMFACallbackServer.h"
#include "tavrin/platform/Plist.h"

namespace {

namespace fs = std::filesystem;
const std::string kRequest = "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
constexpr const char* kAttempt = "3F2A9C1E-77B0-4E55-9D11-0A1B2C3D4E5F";

struct BenchRoot {
  std::string root;
  BenchRoot() {
    std::string tmpl = fs::temp_directory_path().string() + "/tavrin-bench-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    ::setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
    ::unsetenv("TAVRINMFA_LOG_LEVEL");
    fs::create_directories(root + "/private/var/tmp");
    fs::create_directories(root + "/Library/Preferences");
    using tavrin::platform::PlistValue;
    std::ofstream(root + "/Library/Preferences/com.tavrin.macos.mfa.plist")
        << tavrin::platform::toXmlPlist(PlistValue(PlistValue::Dict{{"systemToken", "bench-token"}}));
    const int fd = ::open((root + "/private/var/tmp/TavrinMFA.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    ::sleep(3);  // the preferences cache serves only a file that settled
  }
  ~BenchRoot() { fs::remove_all(root); }
};

void oneRequest(std::uint16_t port) {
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
  if (!ok || got == 0) std::abort();
}

// The lines the server writes for this request, as the writer receives them.
struct FloorLine {
  long level;
  std::string text;
};

std::vector<FloorLine> floorLines() {
  const std::string tag = std::string("TavrinMFA:TavrinCallbackServer event=");
  const std::string attempt = std::string(" attemptId=") + kAttempt;
  return {
      {2, "severity=debug " + tag + "callback_request_received" + attempt +
              " pathPresent=1 expectedPathPresent=1 pathMatches=0 tokenPresent=0 statePresent=0 bytes=" +
              std::to_string(kRequest.size())},
      {3, "severity=trace " + tag + "callback_request_sensitive" + attempt +
              " requestLine=<redacted len=28> state= token="},
      {1, "severity=warn " + tag + "callback_path_mismatch" + attempt + " pathPresent=1 expectedPathPresent=1"},
      {3, "severity=trace " + tag + "callback_path_mismatch_sensitive" + attempt +
              " path=<redacted len=10> expectedPath=<redacted len=16>"},
  };
}

}  // namespace

int main() {
  BenchRoot root;
  auto server = TavrinMFACallbackServer::create("127.0.0.1", "/tavrin/callback", 0, true, kAttempt);
  if (!server->startListening(nullptr)) return 1;
  const std::uint16_t serverPort = server->listeningPort();

  const auto ex = tavrin::callback::answerRequest(kRequest, "127.0.0.1", 0, "/tavrin/callback");
  const std::string answer = ex.head + ex.body;
  const auto lines = floorLines();
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  std::thread loop([&] {
    char buf[2048];
    for (;;) {
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string got;
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
      for (const auto& l : lines) TavrinMFALogMessageAtLevel(l.level, l.text.c_str());
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  const std::uint16_t floorPort = ntohs(addr.sin_port);

  tavrin::bench::runPair(
      "callback 404, default level", [&] { oneRequest(serverPort); }, [&] { oneRequest(floorPort); },
      tavrin::bench::rounds(15), 200, /*ratioAOverB=*/false);

  server->stopListening();
  ::shutdown(lfd, SHUT_RDWR);  // wakes the blocked accept
  loop.join();
  ::close(lfd);
  return 0;
}

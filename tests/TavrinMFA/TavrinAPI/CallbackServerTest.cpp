// The callback server against real client sockets on 127.0.0.1, and its request handling as a pure function.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/TavrinAPI/TavrinMFACallbackServer.h"
#include "tests/support/TempSystemRoot.h"

using namespace std::chrono_literals;
using tavrin::callback::AnswerKind;
using tavrin::platform::Error;
using tavrin::platform::Url;

namespace {

constexpr const char* kPath = "/tavrin/callback";
// The complete answer to an accepted token. It has no body, type or length, so tests can compare
// everything received with it.
constexpr std::string_view k204 = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kMissingTitle = "Verification could not be completed";
constexpr std::string_view kMissingText = "No access token was provided. Return to the login window and try again.";
constexpr std::string_view kNotFoundTitle = "Callback not found";
constexpr std::string_view kNotFoundText = "Return to the login window and try again.";

// ---- client side ----

int connectTo(std::uint16_t port) {
  // The caller owns the descriptor returned and must close it. A refused connection gives -1,
  // which is the signal waitUntilRefused() looks for.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Reading ends when the server closes, on an error, or after the receive timeout set in
    // connectTo(). All three return what has arrived so far, so a hung server shows up as a short
    // or empty answer.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string roundTrip(std::uint16_t port, std::string_view request) {
  const int fd = connectTo(port);
  if (fd < 0) return "<connect failed>";
  // The result is ignored because the server may answer and close before it has taken the whole
  // request; the tests judge the answer instead.
  sendAll(fd, request);
  std::string answer = readToEnd(fd);
  ::close(fd);
  return answer;
}

// The target goes in unescaped, so a blank inside it splits the request line, which one of the
// request cases relies on.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The listening socket is closed by the accept thread shortly after a stop.
bool waitUntilRefused(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each probe that succeeds is a real connection the server may accept and answer, so probing
    // can add lines to the log while the listener is still up.
    const int fd = connectTo(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The count includes "." and "..", and for /proc/self/fd also the descriptor opendir itself uses.
// That surplus is the same each time, so compare one count with another, not with an absolute
// number. A directory that cannot be opened counts as 0.
std::size_t entryCount(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

std::size_t openDescriptorCount() { return entryCount("/proc/self/fd"); }
std::size_t threadCount() { return entryCount("/proc/self/task"); }

// The listener's accept threads name themselves first thing.
std::size_t acceptThreadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The thread may end between the listing and this open; getline then fails and the thread is
      // not counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // The name has 15 characters, the longest Linux keeps for a thread, so it can be compared
      // whole.
      if (std::getline(comm, name) && name == "tavrin-callback") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Fields are compared one by one, which leaves the structure's padding out of it.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The server's end of a client's connection: a descriptor of this process once the server accepted it.
int serverEndOf(int clientFd) {
  // The two ends mirror each other: if the client sits on port 50000 and talks to 18181, the
  // server's descriptor has 18181 as its own port and 50000 as its peer's.
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  // getsockname has overwritten the length with the size it filled in, so it must be set again
  // before the next call.
  len = sizeof peer;
  if (::getpeername(clientFd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  int found = -1;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      // atoi turns "." and ".." into 0, which would pass for descriptor 0, so such names are
      // skipped by their first character.
      if (e->d_name[0] == '.' || fd == clientFd) continue;
      sockaddr_in mine{}, theirs{};
      socklen_t mineLen = sizeof mine, theirsLen = sizeof theirs;
      // Descriptors that are not sockets fail the first call. The listening socket shares the
      // server's port but has no peer, so getpeername fails and rules it out.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) == 0 && sameAddress(mine, peer) &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) == 0 && sameAddress(theirs, local)) {
        found = fd;
        break;
      }
    }
    ::closedir(d);
  }
  return found;
}

// Waits until the server has accepted the client's connection and taken in all it was sent.
bool waitUntilServerHasRead(int clientFd) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Starts at -1 so that a value of 0 can come from the ioctl alone. Until the connection is
    // accepted there is no server descriptor and the loop keeps waiting.
    int unread = -1;
    const int serverFd = serverEndOf(clientFd);
    if (serverFd >= 0 && ::ioctl(serverFd, FIONREAD, &unread) == 0 && unread == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Without a line break, find gives npos and the whole answer is returned, so an odd answer still
// shows up in the failure message.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// ---- fixture: a temporary system root with a readable log file at the trace level ----

class CallbackServerLive : public ::testing::Test {
 protected:
  // Tests look for debug events, so the log level is raised to 3. The sensitive switch is cleared
  // in case the environment of the run has it set, because some tests check that tokens stay out
  // of the log.
  void SetUp() override {
    ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
    root_.writeFile("/private/var/tmp/TavrinMFA.log", "", 0600);
    // A runtime may start a thread of its own at the first thread creation (ThreadSanitizer does): let it
    // happen before counting. The joined thread itself may still be listed for a moment, which only makes
    // the count at the end more lenient.
    std::thread([] {}).join();
    threadsBefore_ = threadCount();
  }

  // A server's last reference may go on its accept thread, whose release then logs the stop. The root must
  // outlive that line, or it lands in the machine's own log once the root is gone.
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Both conditions are needed: the first finds accept threads by name, the second catches a
    // thread of any other name that is still running.
    const auto settled = [&] { return acceptThreadCount() == 0 && threadCount() <= threadsBefore_; };
    while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(acceptThreadCount(), 0u) << "an accept thread outlived its test";
    EXPECT_LE(threadCount(), threadsBefore_) << "a thread outlived its test";
  }

  // Port 0 lets the system pick a free port, so tests do not collide with each other or with other
  // programs; listeningPort() then tells which one it was. The checks are EXPECTs because an
  // ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<TavrinMFACallbackServer> started(std::string path = kPath) {
    auto server = TavrinMFACallbackServer::create("127.0.0.1", std::move(path), 0, true, "A-1");
    Error error;
    EXPECT_TRUE(server->startListening(&error)) << error.description;
    EXPECT_NE(server->listeningPort(), 0);
    return server;
  }

  std::vector<std::string> lines(std::string_view event) const {
    std::vector<std::string> out;
    std::istringstream in(root_.readFile("/private/var/tmp/TavrinMFA.log"));
    // The name must be followed by a blank or the end of the line. Otherwise a search for
    // callback_path_mismatch would also return the callback_path_mismatch_sensitive lines, where
    // the next character is '_'.
    const std::string needle = " event=" + std::string(event);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(needle);
      if (at != std::string::npos &&
          (at + needle.size() == line.size() || line[at + needle.size()] == ' ')) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::string log() const { return root_.readFile("/private/var/tmp/TavrinMFA.log"); }

  // As a member the root is destroyed after TearDown(), so it is still there while TearDown()
  // waits for the last threads to log.
  tavrin::test::TempSystemRoot root_;
  std::size_t threadsBefore_ = 0;
};

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

}  // namespace

// ---- request handling without sockets ----

TEST(CallbackServerRequest, TargetsDecideAnswerTokenAndState) {
  struct Case {
    std::string bytes;
    std::string expectedPath;
    AnswerKind kind;
    std::optional<std::string> token;
    std::optional<std::string> state;
  };
  // In the token and state places {} means nullopt, which differs from an empty string:
  // "tavrinToken=" yields "" and "tavrinToken" without '=' yields nothing, although both are
  // answered as a missing token.
  const std::vector<Case> cases = {
      {get("/tavrin/callback?tavrinToken=abc&tavrinState=s1"), kPath, AnswerKind::noContent, "abc", "s1"},
      // Values decoded as the platform decodes query items: %XX decoded, '+' kept.
      {get("/tavrin/callback?tavrinToken=a+b%20c%2Bd"), kPath, AnswerKind::noContent, "a+b c+d", std::nullopt},
      // The first item of a name wins; names are compared exactly.
      {get("/tavrin/callback?tavrinToken=first&tavrinToken=second"), kPath, AnswerKind::noContent, "first", {}},
      {get("/tavrin/callback?TavrinToken=abc"), kPath, AnswerKind::tokenMissing, std::nullopt, std::nullopt},
      {get("/tavrin/callback?tavrinToken=&tavrinState=s"), kPath, AnswerKind::tokenMissing, "", "s"},
      {get("/tavrin/callback?tavrinToken"), kPath, AnswerKind::tokenMissing, std::nullopt, std::nullopt},
      {get("/tavrin/callback"), kPath, AnswerKind::tokenMissing, std::nullopt, std::nullopt},
      {get("/tavrin/callback/?tavrinToken=abc"), kPath, AnswerKind::notFound, "abc", std::nullopt},
      {get("/Tavrin/Callback?tavrinToken=abc"), kPath, AnswerKind::notFound, "abc", std::nullopt},
      {get("/elsewhere?tavrinToken=abc"), kPath, AnswerKind::notFound, "abc", std::nullopt},
      // Only a method: the target is "/".
      {"GET\r\n\r\n", kPath, AnswerKind::notFound, std::nullopt, std::nullopt},
      {"GET\r\n\r\n", "/", AnswerKind::tokenMissing, std::nullopt, std::nullopt},
      // Nothing received at all also reads as "/".
      {"", "/", AnswerKind::tokenMissing, std::nullopt, std::nullopt},
      // Reading may end without a blank line (peer closed or bound reached): still answered from what came.
      {"GET /tavrin/callback?tavrinToken=abc", kPath, AnswerKind::noContent, "abc", std::nullopt},
      // Bytes that are not UTF-8 are no text at all: the target is "/".
      {"GET /tavrin/callback?tavrinToken=abc HTTP/1.1\r\nX: \xff\r\n\r\n", kPath, AnswerKind::notFound, {}, {}},
      // Two blanks: the second part is empty, which is no path.
      {"GET  /tavrin/callback?tavrinToken=abc HTTP/1.1\r\n\r\n", kPath, AnswerKind::notFound, {}, {}},
      // A target that makes the URL text unparseable.
      {get("/tavrin/callback?tavrinToken=abc def"), kPath, AnswerKind::noContent, "abc", {}},
      {"GET http://evil.example/tavrin/callback?tavrinToken=abc HTTP/1.1\r\n\r\n", kPath, AnswerKind::notFound, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto ex = tavrin::callback::answerRequest(c.bytes, "127.0.0.1", 18181, c.expectedPath);
    EXPECT_EQ(ex.kind, c.kind);
    EXPECT_EQ(ex.request.token, c.token);
    EXPECT_EQ(ex.request.state, c.state);
    // A token can be parsed without being delivered: with the wrong path the request still reports
    // "abc", but deliveredToken is empty. It is set exactly when the answer is the 204.
    EXPECT_EQ(ex.deliveredToken.has_value(), c.kind == AnswerKind::noContent);
  }
}

TEST(CallbackServerRequest, ReadingEndsAtBlankLineOfDecodableText) {
  struct Case {
    std::string bytes;
    bool complete;
  };
  // Two conditions must hold together: a blank line made of CR LF pairs, and a buffer that decodes
  // as UTF-8 to its last byte. Two bare line feeds do not count as a blank line.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\n\n", false},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", true},
      // A character cut by the receive does not decode yet: keep reading.
      {"GET / HTTP/1.1\r\n\r\n\xc3", false},
      {"GET / HTTP/1.1\r\n\r\n\xc0\xaf", false},       // overlong
      {"GET / HTTP/1.1\r\n\r\n\xed\xa0\x80", false},   // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(tavrin::callback::requestIsComplete(c.bytes), c.complete);
  }
}

TEST(CallbackServerRequest, ContentLengthCountsUTF8Bytes) {
  // The body is two characters, one of two bytes and one of three, so a length counted in
  // characters would say 2 where the header must say 5.
  EXPECT_EQ(tavrin::callback::responseHead("200 OK", "\xc3\xa9\xe2\x82\xac"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(tavrin::callback::responseHead("204 No Content", ""), k204);
}

TEST(CallbackServerEndpoint, DerivedFromCallbackURL) {
  struct Case {
    const char* url;
    std::string host;
    std::string path;
    // Wider than a real port so that out-of-range numbers survive parsing. 70000 comes through as
    // 70000 and is refused when the server starts, instead of being cut to 16 bits.
    std::uint64_t port;
    bool local;
  };
  // Hosts come out in lower case and without the brackets of an IPv6 literal, a missing port
  // becomes 80 and an empty path "/". canListenLocally speaks for the host alone, so it is true
  // even where the port is out of range.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:18181/tavrin/callback", "127.0.0.1", kPath, 18181, true},
      {"http://LocalHost:9000/cb", "localhost", "/cb", 9000, true},
      {"http://127.0.0.1/cb", "127.0.0.1", "/cb", 80, true},
      {"http://127.0.0.1:9000", "127.0.0.1", "/", 9000, true},
      {"http://[::1]:9000/cb", "::1", "/cb", 9000, false},
      {"http://127.0.0.2:9000/cb", "127.0.0.2", "/cb", 9000, false},
      {"http://localhost.example:9000/cb", "localhost.example", "/cb", 9000, false},
      {"http://127.0.0.1:70000/cb", "127.0.0.1", "/cb", 70000, true},
      // Too large for the URL type's port: kept out of range rather than read as "no port" (80).
      {"http://127.0.0.1:3000000000/cb", "127.0.0.1", "/cb", 3000000000, true},
      {"http://u@127.0.0.1:99999999999999999999999/cb", "127.0.0.1", "/cb", UINT64_MAX, true},
      {"http://127.0.0.1:/cb", "127.0.0.1", "/cb", 80, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url);
    const auto e = TavrinMFACallbackEndpoint::fromURL(*url);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.canListenLocally, c.local);
  }
}

// ---- the real listener ----

TEST_F(CallbackServerLive, TokenGets204AndIsDeliveredOnceThenListenerStops) {
  auto server = started();
  const auto port = server->listeningPort();

  // The token is sent percent-encoded: %C3%A9 is the UTF-8 form of é, so the server must deliver
  // the decoded text.
  EXPECT_EQ(roundTrip(port, get("/tavrin/callback?tavrinToken=tok%C3%A9n-1&tavrinState=st-9")), k204);
  EXPECT_EQ(server->receivedAccessToken(), "tokén-1");
  EXPECT_EQ(server->receivedState(), "st-9");
  EXPECT_FALSE(server->isListening());  // stopped by the delivery, before the answer went out

  const auto received = lines("callback_token_received");
  ASSERT_EQ(received.size(), 1u);
  // tokenLength does not count bytes: "tokén-1" is 7 characters but 8 bytes in UTF-8.
  EXPECT_TRUE(has(received[0], "severity=info TavrinMFA:TavrinCallbackServer event=callback_token_received "
                               "attemptId=A-1 tokenLength=7 statePresent=1"));
  const auto request = lines("callback_request_received");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_TRUE(has(request[0], "severity=debug TavrinMFA:TavrinCallbackServer event=callback_request_received "
                              "attemptId=A-1 pathPresent=1 expectedPathPresent=1 pathMatches=1 tokenPresent=1 "
                              "statePresent=1 bytes="));
  EXPECT_EQ(lines("callback_listen_stop").size(), 1u);
  // The sensitive event is still logged once with the switch off; the checks below make sure that
  // it does not carry the values.
  EXPECT_EQ(lines("callback_token_sensitive").size(), 1u);
  // Trace level, sensitive switch off: the token and state never reach the file.
  EXPECT_FALSE(has(log(), "tok%C3%A9n-1"));
  // The decoded spelling is searched for as well as the encoded one, because a leak could come
  // from either the raw target or the parsed token.
  EXPECT_FALSE(has(log(), "tokén-1"));
  EXPECT_FALSE(has(log(), "st-9"));
  // Probed last: a probe that lands in the backlog before the socket closes is answered like any queued
  // request and would add its own request line.
  EXPECT_TRUE(waitUntilRefused(port));
}

TEST_F(CallbackServerLive, PagesAnsweredByteForByte) {
  struct Case {
    std::string serverPath;
    std::string request;
    std::string status;
    std::string_view title;
    std::string_view text;
    std::string event;
  };
  const std::vector<Case> cases = {
      {kPath, get("/tavrin/callback?tavrinToken=&tavrinState=x"), "HTTP/1.1 200 OK", kMissingTitle, kMissingText,
       "callback_token_missing"},
      {kPath, get("/tavrin/callback/?tavrinToken=abc"), "HTTP/1.1 404 Not Found", kNotFoundTitle, kNotFoundText,
       "callback_path_mismatch"},
      {kPath, "GET\r\n\r\n", "HTTP/1.1 404 Not Found", kNotFoundTitle, kNotFoundText, "callback_path_mismatch"},
      {"/", "GET\r\n\r\n", "HTTP/1.1 200 OK", kMissingTitle, kMissingText, "callback_token_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each case gets its own server, as the expected path is fixed at creation. The log is not
    // emptied in between, so the checks below look at the last matching line.
    auto server = started(c.serverPath);
    const std::string answer = roundTrip(server->listeningPort(), c.request);
    const auto split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string body = answer.substr(split + 4);
    // The length is computed from the body actually received, so a wrong Content-Length or a cut
    // body fails here.
    EXPECT_EQ(answer.substr(0, split + 4), c.status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
    EXPECT_TRUE(has(body, "<meta charset=\"utf-8\">"));
    EXPECT_TRUE(has(body, "<main class=\"tavrin-result\" data-tavrin-mfa-prompt>\n"
                          "<div class=\"tavrin-result__icon\" aria-hidden=\"true\">!</div>\n"
                          "<h1>" + std::string(c.title) + "</h1>\n<p>" + std::string(c.text) + "</p>\n</main>"));
    EXPECT_TRUE(has(body, "background: transparent"));
    // "</html>" and its line break are 8 characters, so nothing may follow the closing tag.
    EXPECT_EQ(body.substr(body.size() - 8), "</html>\n");
    // A page answer leaves the listener running, so the user can try again against the same
    // server; the 204 is what stops it.
    EXPECT_TRUE(server->isListening());
    EXPECT_EQ(server->receivedAccessToken(), std::nullopt);
    const auto warned = lines(c.event);
    ASSERT_FALSE(warned.empty());
    EXPECT_TRUE(has(warned.back(), "severity=warn TavrinMFA:TavrinCallbackServer event=" + c.event + " attemptId=A-1"));
  }
  EXPECT_TRUE(has(lines("callback_path_mismatch").back(), "pathPresent=1 expectedPathPresent=1"));
  // Two of the four cases miss the path, and each adds one line.
  EXPECT_EQ(lines("callback_path_mismatch_sensitive").size(), 2u);
}

TEST_F(CallbackServerLive, DuplicateQueuedBeforeStopGets204AndKeepsFirstToken) {
  auto server = started();
  const auto port = server->listeningPort();
  // Both connections sit in the backlog before the first request is complete, so the second is accepted
  // in the same batch after the delivery's stop.
  const int first = connectTo(port);
  const int second = connectTo(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // This request is already waiting when the server turns to the second connection. The server is
  // then still reading from `first`, which has sent nothing so far.
  ASSERT_TRUE(sendAll(second, get("/tavrin/callback?tavrinToken=second-token")));
  ASSERT_TRUE(sendAll(first, get("/tavrin/callback?tavrinToken=first&tavrinState=one")));
  EXPECT_EQ(readToEnd(first), k204);
  EXPECT_EQ(readToEnd(second), k204);
  ::close(first);
  ::close(second);

  EXPECT_EQ(server->receivedAccessToken(), "first");
  EXPECT_EQ(server->receivedState(), "one");
  const auto dup = lines("callback_duplicate_ignored");
  ASSERT_EQ(dup.size(), 1u);
  // The 12 is the length of "second-token", which shows that the ignored token is the one from the
  // second connection.
  EXPECT_TRUE(has(dup[0], "severity=warn TavrinMFA:TavrinCallbackServer event=callback_duplicate_ignored "
                          "attemptId=A-1 tokenLength=12"));
  EXPECT_EQ(lines("callback_token_received").size(), 1u);
  EXPECT_EQ(lines("callback_listen_stop").size(), 1u);
}

TEST_F(CallbackServerLive, SilentClientIsAnsweredAfterTheBound) {
  auto server = started();
  const int fd = connectTo(server->listeningPort());
  ASSERT_GE(fd, 0);
  // Nothing is sent, so this returns when the server gives up waiting. The client's own receive
  // timeout of 10 s has to be the longer of the two, or the answer would come back empty.
  const std::string answer = readToEnd(fd);
  ::close(fd);
  // An empty request reads as the target "/", which is not the expected path, hence the 404.
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found");
  const auto timeout = lines("callback_recv_fail");
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_TRUE(has(timeout[0], "severity=warn TavrinMFA:TavrinCallbackServer event=callback_recv_fail "
                              "attemptId=A-1 reason=timeout"));
  EXPECT_TRUE(has(lines("callback_request_received").at(0), "bytes=0"));
}

TEST_F(CallbackServerLive, TricklingClientIsAnsweredAtTheBoundNotWhenItStops) {
  auto server = started();
  const int fd = connectTo(server->listeningPort());
  ASSERT_GE(fd, 0);
  // The request line is complete but the headers never end, so the token is known while the
  // request stays unfinished.
  ASSERT_TRUE(sendAll(fd, "GET /tavrin/callback?tavrinToken=slow HTTP/1.1\r\nX-Slow: "));

  // One byte every 50 ms for up to 10 s: a per-receive timeout would never fire.
  std::atomic<bool> answered{false};
  // Set when all 200 bytes, 10 s at 50 ms each, went out without an answer. That would mean the
  // server waited for the client to stop instead of keeping its own bound.
  std::atomic<bool> trickleRanOut{false};
  std::thread trickler([&] {
    for (int i = 0; i < 200 && !answered.load(); ++i) {
      // A failed send means the server has closed the connection, so the thread ends without
      // setting trickleRanOut.
      if (!sendAll(fd, "a")) return;
      std::this_thread::sleep_for(50ms);
    }
    if (!answered.load()) trickleRanOut = true;
  });
  const std::string answer = readToEnd(fd);
  answered = true;
  // The join comes before the close; otherwise the thread could send on a descriptor number that
  // has already been given to something else.
  trickler.join();
  ::close(fd);

  EXPECT_FALSE(trickleRanOut.load());
  EXPECT_EQ(answer, k204);  // answered from what was read by then
  EXPECT_EQ(server->receivedAccessToken(), "slow");
  ASSERT_EQ(lines("callback_recv_fail").size(), 1u);
  EXPECT_TRUE(has(lines("callback_recv_fail")[0], "reason=timeout"));
}

TEST_F(CallbackServerLive, OversizedRequestIsAnsweredFromItsFirstBytes) {
  auto server = started();
  std::string request = "GET /tavrin/callback?tavrinToken=big HTTP/1.1\r\nX-Pad: ";
  // 17 * 1024 is 17408 bytes, more than the 16383 the checks below are built around, so the cap is
  // reached before the client runs out of data.
  request.append(17 * 1024, 'p');  // no blank line: only the size cap ends reading
  const int fd = connectTo(server->listeningPort());
  ASSERT_GE(fd, 0);
  // The result is not checked, because the server may close while part of the padding is still on
  // its way.
  sendAll(fd, request);
  const std::string answer = readToEnd(fd);
  ::close(fd);
  EXPECT_EQ(answer, k204);
  EXPECT_EQ(server->receivedAccessToken(), "big");
  const auto received = lines("callback_request_received");
  ASSERT_EQ(received.size(), 1u);
  const auto at = received[0].find("bytes=");
  // The 6 skips "bytes=", and strtol stops at the first character that is no digit.
  const long bytes = std::strtol(received[0].c_str() + at + 6, nullptr, 10);
  // The total may pass 16383 because a receive that starts below the cap can end above it; the
  // check allows 2048 bytes for that last receive.
  EXPECT_GT(bytes, 16383);
  EXPECT_LE(bytes, 16383 + 2048);
  EXPECT_TRUE(lines("callback_recv_fail").empty());
}

TEST_F(CallbackServerLive, PortInUseFailsWithBindErrorAndLeavesNoSocket) {
  auto holder = started();
  const auto port = holder->listeningPort();
  // Counted with the holder already listening, so the comparison after the failed start shows
  // whether the second server left its socket open.
  const auto before = openDescriptorCount();
  auto second = TavrinMFACallbackServer::create("127.0.0.1", kPath, port, true, "A-2");
  Error error;
  EXPECT_FALSE(second->startListening(&error));
  EXPECT_EQ(error.domain, tavrin::platform::kPOSIXErrorDomain);
  EXPECT_EQ(error.code, EADDRINUSE);
  EXPECT_EQ(error.description, "Could not bind callback listening socket.");
  EXPECT_FALSE(second->isListening());
  EXPECT_EQ(openDescriptorCount(), before);
  const auto fail = lines("callback_listen_fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_TRUE(has(fail[0], "severity=error TavrinMFA:TavrinCallbackServer event=callback_listen_fail attemptId=A-2 "
                           "reason=bind errno=" + std::to_string(EADDRINUSE) +
                               " host=127.0.0.1 port=" + std::to_string(port)));
  // The holder is unaffected.
  EXPECT_EQ(roundTrip(port, get("/tavrin/callback?tavrinToken=x")), k204);
}

TEST_F(CallbackServerLive, OnlyLoopbackHostsAndValidPortsStart) {
  struct Case {
    const char* url;
    bool starts;
    long code;
  };
  const std::vector<Case> cases = {
      {"http://LOCALHOST:0/tavrin/callback", true, 0},
      {"http://127.0.0.1:0/tavrin/callback", true, 0},
      {"http://[::1]:0/tavrin/callback", false, kTavrinMFACallbackErrorNonLocalHost},
      {"http://example.com:0/tavrin/callback", false, kTavrinMFACallbackErrorNonLocalHost},
      {"http://127.0.0.1:65536/tavrin/callback", false, kTavrinMFACallbackErrorInvalidPort},
      {"http://127.0.0.1:3000000000/tavrin/callback", false, kTavrinMFACallbackErrorInvalidPort},
  };
  const auto before = openDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto server = TavrinMFACallbackServer::withCallbackURL(*Url::parse(c.url));
    Error error;
    const bool started = server->startListening(&error);
    // The codes and the log lines counted below rest on each case ending as planned, so a mismatch
    // stops the test here.
    ASSERT_EQ(started, c.starts);
    if (started) {
      EXPECT_EQ(roundTrip(server->listeningPort(), get("/tavrin/callback?tavrinToken=t")), k204);
      continue;
    }
    EXPECT_EQ(error.domain, kTavrinMFACallbackErrorDomain);
    EXPECT_EQ(error.code, c.code);
    // Passing no error object must work too. It also means that each refused case logs its failure
    // twice.
    EXPECT_FALSE(server->startListening(nullptr));  // no error asked for: still just false
    EXPECT_EQ(openDescriptorCount(), before);
  }
  const auto fail = lines("callback_listen_fail");
  // Four refused cases, each started twice, make 8 lines in case order: 0 and 1 belong to [::1], 2
  // and 3 to example.com, 4 and 5 to port 65536.
  ASSERT_EQ(fail.size(), 8u);
  EXPECT_TRUE(has(fail[0], "severity=error TavrinMFA:TavrinCallbackServer event=callback_listen_fail attemptId=- "
                           "reason=non_local_host host=::1 port=0 pathPresent=1"));
  EXPECT_TRUE(has(fail[4], "reason=invalid_port host=127.0.0.1 port=65536"));
  auto nonLocal = TavrinMFACallbackServer::withCallbackURL(*Url::parse("http://[::1]:0/cb"));
  Error error;
  nonLocal->startListening(&error);
  EXPECT_EQ(error.description, "Callback server can only listen on localhost/127.0.0.1.");
}

TEST_F(CallbackServerLive, StartTwiceStopTwiceAndRestartClearsTheToken) {
  auto server = started();
  const auto port = server->listeningPort();
  // Taken while listening, so a second socket opened by the repeated start would raise the count.
  const auto listening = openDescriptorCount();
  // Starting a running server succeeds without doing anything: same port, no new descriptor and no
  // second pair of log lines.
  EXPECT_TRUE(server->startListening(nullptr));
  EXPECT_EQ(server->listeningPort(), port);
  EXPECT_EQ(openDescriptorCount(), listening);
  EXPECT_EQ(lines("callback_listen_ready").size(), 1u);
  EXPECT_EQ(lines("callback_listen_start").size(), 1u);

  EXPECT_EQ(roundTrip(port, get("/tavrin/callback?tavrinToken=one")), k204);
  server->stopListening();  // already stopped by the delivery
  server->stopListening();
  EXPECT_EQ(lines("callback_listen_stop").size(), 1u);
  EXPECT_TRUE(waitUntilRefused(port));

  // The server was created with port 0, so a restart may get a different port; the request below
  // asks for it again instead of using `port`.
  ASSERT_TRUE(server->startListening(nullptr));
  EXPECT_EQ(server->receivedAccessToken(), std::nullopt);
  EXPECT_EQ(roundTrip(server->listeningPort(), get("/tavrin/callback?tavrinToken=two")), k204);
  EXPECT_EQ(server->receivedAccessToken(), "two");
  // The first run's token must not make the new one count as a duplicate, so the restart has to
  // clear it before requests arrive.
  EXPECT_TRUE(lines("callback_duplicate_ignored").empty());
}

TEST_F(CallbackServerLive, ConcurrentStopsCloseTheSocketOnce) {
  // Taken before the server exists; after the last round the count must come back to exactly this
  // number.
  const auto baseline = openDescriptorCount();
  constexpr int kRounds = 25;
  // One server is reused for all the rounds, so each of them also exercises a restart after a
  // stop.
  auto server = TavrinMFACallbackServer::create("127.0.0.1", kPath, 0, true, "A-1");
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(server->startListening(nullptr));
    const auto port = server->listeningPort();
    std::atomic<int> ready{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) {
      stoppers.emplace_back([&] {
        ++ready;
        // Busy waiting lets the four threads leave together and makes their stops overlap as
        // closely as possible.
        while (ready.load() < 4) {
        }
        server->stopListening();
      });
    }
    for (auto& t : stoppers) t.join();
    EXPECT_FALSE(server->isListening());
    ASSERT_TRUE(waitUntilRefused(port));
  }
  // 25 rounds with 4 stops each make 100 calls but 25 lines, so in each round one caller does the
  // stopping and the others find it done.
  EXPECT_EQ(lines("callback_listen_stop").size(), static_cast<std::size_t>(kRounds));
  // Each accept thread ends after closing its socket; give the last one a moment before counting.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (openDescriptorCount() != baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(openDescriptorCount(), baseline);
}

TEST_F(CallbackServerLive, PeerThatResetsEarlyCannotKillTheProcess) {
  auto server = started();
  const auto port = server->listeningPort();
  // An unfinished request, then a reset: the server's receive fails and its answer goes to a dead peer.
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /tavrin/callback?tavrinToken=gone HTTP/1.1\r\n"));
  // The reset must not come too early: it could remove the connection before it is accepted, or
  // throw away bytes not read yet, and the receive failure expected below might not appear.
  ASSERT_TRUE(waitUntilServerHasRead(fd));
  // With linger on and a time of 0, close sends a reset instead of an orderly end, so the server's
  // next receive fails with ECONNRESET.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);

  // Still alive and still answering in order, after the reset connection was handled.
  EXPECT_EQ(statusLine(roundTrip(port, get("/elsewhere"))), "HTTP/1.1 404 Not Found");
  const auto fail = lines("callback_recv_fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_TRUE(has(fail[0], "severity=error TavrinMFA:TavrinCallbackServer event=callback_recv_fail attemptId=A-1 "
                           "reason=recv errno=" + std::to_string(ECONNRESET)));
}

TEST_F(CallbackServerLive, ReleaseStopsTheListener) {
  auto server = started();
  const auto port = server->listeningPort();
  // There is no stopListening() call here: giving up the test's reference has to log the stop and
  // close the port by itself.
  server.reset();
  EXPECT_EQ(lines("callback_listen_stop").size(), 1u);
  EXPECT_TRUE(waitUntilRefused(port));
}

TEST_F(CallbackServerLive, MadeFromTheConfigurationsCallbackURL) {
  using tavrin::platform::PlistValue;
  // The preferences must be in place before the configuration is used, as the callback URL comes
  // from this file.
  root_.writePlist("/Library/Preferences/com.tavrin.macos.mfa.plist",
                   PlistValue(PlistValue::Dict{{"callbackURL", "http://LocalHost:0/from/prefs"}}));
  const TavrinMFAConfiguration configuration("https://api.tavrin.example");
  auto server = TavrinMFACallbackServer::withConfiguration(configuration);
  // The server keeps a pointer to the caller's configuration, not a copy, so the configuration
  // must outlive it. Here it is declared first and therefore destroyed last.
  EXPECT_EQ(server->configuration(), &configuration);
  EXPECT_EQ(server->callbackHost(), "localhost");
  EXPECT_EQ(server->callbackPath(), "/from/prefs");
  ASSERT_TRUE(server->startListening(nullptr));
  EXPECT_EQ(roundTrip(server->listeningPort(), get("/from/prefs?tavrinToken=cfg")), k204);
  EXPECT_EQ(server->receivedAccessToken(), "cfg");
}

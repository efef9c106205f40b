#include "TavrinMFACallbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinMFAClientConfiguration.h"
#include "tavrin/platform/Strings.h"

using tavrin::platform::Error;
using tavrin::platform::Url;

namespace tavrin::callback {
namespace {

constexpr std::string_view kTokenMissingTitle = "Verification could not be completed";
constexpr std::string_view kTokenMissingText = "No access token was provided. Return to the login window and try again.";
constexpr std::string_view kNotFoundTitle = "Callback not found";
constexpr std::string_view kNotFoundText = "Return to the login window and try again.";

// The first item with the name decides, even if its value is empty; later items of the same name
// are not looked at.
std::optional<std::string> firstQueryValue(const std::vector<tavrin::platform::QueryItem>& items,
                                           std::string_view name) {
  for (const auto& item : items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

}  // namespace


// Complete means the blank line after the headers has arrived and the bytes are valid UTF-8. A
// body is not waited for. Bytes that are not valid UTF-8 keep the caller reading until its size
// cap, its deadline or the peer's close.
bool requestIsComplete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos && tavrin::platform::isValidUtf8(bytes);
}

ParsedRequest parseRequest(std::string_view bytes, std::string_view host, std::uint64_t port,
                           std::string_view expectedPath) {
  ParsedRequest out;
  // Invalid UTF-8 is treated as an empty request, which leaves the target at "/" and finds no
  // token.
  const std::string_view text = tavrin::platform::isValidUtf8(bytes) ? bytes : std::string_view();
  const std::size_t lineEnd = text.find("\r\n");
  out.requestLine = std::string(text.substr(0, lineEnd));

  // The second part split at single blanks; an empty part (two blanks in a row) stays empty.
  std::string target = "/";
  // For "GET /cb?tavrinToken=abc HTTP/1.1" the blanks are at 3 and 23, so the target is the 19
  // characters from 4, "/cb?tavrinToken=abc". Without a second blank the target runs to the end of
  // the line.
  const std::size_t firstBlank = out.requestLine.find(' ');
  if (firstBlank != std::string::npos) {
    const std::size_t secondBlank = out.requestLine.find(' ', firstBlank + 1);
    target = out.requestLine.substr(firstBlank + 1, secondBlank == std::string::npos
                                                        ? std::string::npos
                                                        : secondBlank - firstBlank - 1);
  }

  // The target is put behind the server's own host and port only to get an absolute URL the parser
  // can split; the request's Host header is not consulted.
  std::string urlText = "http://";
  urlText.append(host);
  urlText += ':';
  urlText += std::to_string(port);
  urlText += target;
  if (const auto url = Url::parse(urlText)) {
    out.path = url->path();
    if (const auto items = url->queryItems()) {
      out.token = firstQueryValue(*items, "tavrinToken");
      out.state = firstQueryValue(*items, "tavrinState");
    }
  }
  // An exact comparison, so case and a trailing slash count. It also runs when the URL did not
  // parse.
  out.pathMatches = out.path == expectedPath;
  return out;
}

std::string responseHead(std::string_view status, std::string_view body) {
  std::string head = "HTTP/1.1 ";
  head.append(status);
  // An empty body gets neither Content-Type nor Content-Length, as a 204 answer must not carry a
  // length. Otherwise the length is the body's size in bytes, not characters.
  if (!body.empty()) {
    head += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    head += std::to_string(body.size());
  }
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

// Both strings go into the markup unescaped, the title twice, so pass fixed text such as the
// constants above and nothing taken from a request.
std::string answerPage(std::string_view title, std::string_view text) {
  std::string page;
  page.reserve(2048);
  page +=
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>";
  page.append(title);
  page +=
      "</title>\n"
      "<style>\n"
      "html, body { margin: 0; background: transparent; }\n"
      "body { box-sizing: border-box; min-height: 100vh; padding: 32px; display: flex; align-items: center; "
      "justify-content: center; color: #17233c; font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", "
      "\"Helvetica Neue\", Helvetica, Arial, sans-serif; }\n"
      ".tavrin-result { box-sizing: border-box; width: 520px; max-width: 100%; padding: 48px 42px 44px; "
      "text-align: center; background: #ffffff; border: 1px solid rgba(17, 42, 78, 0.12); border-radius: 18px; "
      "box-shadow: 0 24px 64px rgba(0, 20, 48, 0.28); }\n"
      ".tavrin-result__icon { width: 76px; height: 76px; margin: 0 auto 26px; border-radius: 50%; "
      "background: #d97706; color: #ffffff; font-size: 44px; font-weight: 700; line-height: 76px; }\n"
      ".tavrin-result h1 { margin: 0; font-size: 30px; line-height: 1.25; }\n"
      ".tavrin-result p { margin: 14px 0 0; font-size: 18px; color: #536176; line-height: 1.5; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main class=\"tavrin-result\" data-tavrin-mfa-prompt>\n"
      "<div class=\"tavrin-result__icon\" aria-hidden=\"true\">!</div>\n"
      "<h1>";
  page.append(title);
  page += "</h1>\n<p>";
  page.append(text);
  page +=
      "</p>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

Exchange answerRequest(std::string_view bytes, std::string_view host, std::uint64_t port,
                       std::string_view expectedPath) {
  Exchange ex;
  ex.request = parseRequest(bytes, host, port, expectedPath);
  // An empty token counts as missing, so "?tavrinToken=" on the right path gets the token-missing
  // page.
  const bool hasToken = ex.request.token && !ex.request.token->empty();
  if (ex.request.pathMatches && hasToken) {
    ex.kind = AnswerKind::noContent;
    // Set in this branch only; handleClientSocket() dereferences it for noContent without a
    // further check.
    ex.deliveredToken = ex.request.token;
    ex.head = responseHead("204 No Content", {});
  } else if (ex.request.pathMatches) {
    ex.kind = AnswerKind::tokenMissing;
    ex.body = answerPage(kTokenMissingTitle, kTokenMissingText);
    ex.head = responseHead("200 OK", ex.body);
  } else {
    ex.kind = AnswerKind::notFound;
    ex.body = answerPage(kNotFoundTitle, kNotFoundText);
    ex.head = responseHead("404 Not Found", ex.body);
  }
  return ex;
}

}  // namespace tavrin::callback

namespace {

constexpr std::string_view kComponent = "TavrinCallbackServer";
// Bounds the reading of one connection, and is also the receive and send timeout that accepted
// sockets inherit.
constexpr auto kConnectionBound = std::chrono::seconds(2);

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

timeval toTimeval(std::chrono::steady_clock::duration d) {
  // Whole microseconds, rounded down: 1.5 s becomes 1 s and 500000 us, while 300 ns would become 0
  // and is raised to 1.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // zero would mean "no timeout"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// Head and body go out in one gathered send: the same bytes in the same order, without a second small
// segment that Nagle's rule would hold back until the first is acknowledged.
template <class BoundSend>
void sendAnswer(int fd, std::string_view head, std::string_view body, BoundSend boundSend) {
  // MSG_NOSIGNAL: Linux has no per-socket no-SIGPIPE option, and a peer that went away must not end the host.
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  // The first attempt does not block. Only when the send buffer is full does boundSend() set a
  // timeout, after which the flags allow blocking; a further EAGAIN then means that the timeout
  // ran out, and the answer is given up.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  while (msg.msg_iovlen > 0) {
    const ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT) != 0) {
      boundSend();
      flags = MSG_NOSIGNAL;
      continue;
    }
    if (n <= 0) return;  // a failed send only loses the answer
    auto left = static_cast<std::size_t>(n);
    // Steps over the parts that went out whole, then moves into the one sent in part. With a head
    // of 100 bytes, a body of 2000 and n = 150, the head is dropped, left is 50, and the body goes
    // on at offset 50 with 1950 bytes to send.
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
      left -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
      msg.msg_iov->iov_len -= left;
    }
  }
}

// The authority's port digits as written, saturating; nothing when the authority has no port digits.
std::optional<std::uint64_t> writtenPort(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user info up to the last '@', so that a colon in "user:pass@host" is not taken for the
  // port's.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Skips a bracketed IPv6 literal, whose own colons would otherwise be found first.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.remove_prefix(close + 1);
  }
  const auto colon = authority.find(':');
  // "localhost:" with nothing after the colon counts as having no port.
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a digit 5 still
    // fits and gives exactly UINT64_MAX; a 6 saturates. Once saturated, the value stays there for
    // all further digits.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

}  // namespace

// The read-readiness source of one listening period: the accept thread waits on the listening socket and on
// an event descriptor that cancel() signals. The source owns the listening socket and closes it once, on
// cancellation, even when the server is already gone.
struct TavrinMFACallbackServer::ListenSource {
  // -1 means there is nothing to close. The accept thread closes the socket when its loop ends and
  // resets this.
  int listenFd = -1;
  // Closed only by the destructor, so cancel() cannot write to a number that has been reused while
  // someone still holds the source.
  int wakeFd = -1;
  std::atomic<bool> cancelled{false};

  ~ListenSource() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (listenFd >= 0) ::close(listenFd);
  }
  void cancel() {
    // The flag is set before the write, so the thread finds it set when the event wakes it. Later
    // calls return here. The event is never read back, so it stays readable and no later poll can
    // sleep through the cancellation.
    if (cancelled.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd, &one, sizeof one);
  }
};

TavrinMFACallbackEndpoint TavrinMFACallbackEndpoint::fromURL(const Url& url) {
  TavrinMFACallbackEndpoint e;
  e.callbackURL = url;
  // Lowercased because hostIsLocal() compares exact text: "LOCALHOST" in the URL still counts as
  // local.
  e.host = tavrin::platform::lowercase(url.host().value_or(""));
  e.path = url.path();
  if (e.path.empty()) e.path.push_back('/');  // assigning a literal trips a GCC 12 -Wrestrict false positive at -O2
  const auto port = url.port();
  // Three sources in order: the port the URL type reports, the digits as written in the text, then
  // 80 when no port is written.
  if (port && *port >= 0) {
    e.port = static_cast<std::uint64_t>(*port);
  } else if (const auto written = writtenPort(url.absoluteString())) {
    e.port = *written;  // too large for the URL type: still refused as out of range, never port 80
  } else {
    e.port = 80;
  }
  e.canListenLocally = hostIsLocal(e.host);
  return e;
}

bool TavrinMFACallbackEndpoint::hostIsLocal(std::string_view h) { return h == "127.0.0.1" || h == "localhost"; }

// The Private tag steers construction to create(), because startListening() calls
// weak_from_this(), which gives a usable pointer only when a shared_ptr owns the object.
TavrinMFACallbackServer::TavrinMFACallbackServer(Private, TavrinMFACallbackEndpoint endpoint, std::string attemptId)
    : endpoint_(std::move(endpoint)), diagnosticAttemptId_(std::move(attemptId)) {}

std::shared_ptr<TavrinMFACallbackServer> TavrinMFACallbackServer::create(TavrinMFACallbackEndpoint endpoint,
                                                                         std::string attemptId) {
  return std::make_shared<TavrinMFACallbackServer>(Private{}, std::move(endpoint), std::move(attemptId));
}

std::shared_ptr<TavrinMFACallbackServer> TavrinMFACallbackServer::create(std::string host, std::string path,
                                                                         std::uint64_t port, bool canListenLocally,
                                                                         std::string attemptId) {
  // Takes the values as given: no lowercasing, no default path, and canListenLocally is the
  // caller's word, not derived from the host.
  TavrinMFACallbackEndpoint e;
  e.host = std::move(host);
  e.path = std::move(path);
  e.port = port;
  e.canListenLocally = canListenLocally;
  return create(std::move(e), std::move(attemptId));
}

std::shared_ptr<TavrinMFACallbackServer> TavrinMFACallbackServer::withCallbackURL(const Url& url) {
  return create(TavrinMFACallbackEndpoint::fromURL(url));
}

std::shared_ptr<TavrinMFACallbackServer> TavrinMFACallbackServer::withConfiguration(
    const TavrinMFAClientConfiguration& configuration) {
  auto server = create(TavrinMFACallbackEndpoint::fromURL(configuration.callbackURL()));
  server->configuration_ = &configuration;
  return server;
}

// May run on the accept thread when that thread drops the last reference, which is why stop() must
// not wait for the thread.
TavrinMFACallbackServer::~TavrinMFACallbackServer() { stop(); }

// Returns a copy made under tokenLock_, since the accept thread writes the value. It stays
// readable after stop() and is cleared by the next successful pass through the set-up in
// startListening().
std::optional<std::string> TavrinMFACallbackServer::receivedAccessToken() const {
  std::lock_guard g(tokenLock_);
  return receivedAccessToken_;
}

std::optional<std::string> TavrinMFACallbackServer::receivedState() const {
  std::lock_guard g(tokenLock_);
  return receivedState_;
}

std::string TavrinMFACallbackServer::diagnosticAttemptId() const {
  std::lock_guard g(stateLock_);
  return diagnosticAttemptId_;
}

void TavrinMFACallbackServer::setDiagnosticAttemptId(std::string attemptId) {
  std::lock_guard g(stateLock_);
  diagnosticAttemptId_ = std::move(attemptId);
}

bool TavrinMFACallbackServer::isListening() const {
  std::lock_guard g(stateLock_);
  return isListening_;
}

// The port really bound, which matters when port 0 was configured and the system chose one; 0 if
// it could not be read. stop() leaves the value in place, so check isListening() as well.
std::uint16_t TavrinMFACallbackServer::listeningPort() const {
  std::lock_guard g(stateLock_);
  return listeningPort_;
}

bool TavrinMFACallbackServer::startListening(Error* error) {
  std::lock_guard g(stateLock_);
  // Calling again while listening succeeds without touching the socket or a token already
  // received.
  if (isListening_) return true;
  // A reference is enough because stateLock_ is held to the end of the method. Do not call
  // diagnosticAttemptId() in here: it locks the same mutex.
  const std::string& attempt = diagnosticAttemptId_;
  const bool pathPresent = !endpoint_.path.empty();

  TavrinLogLine(TavrinLogLevel::debug, kComponent, "callback_listen_start")
      .attempt(attempt)
      .field("host", endpoint_.host)
      .field("port", endpoint_.port)
      .flag("pathPresent", pathPresent)
      .flag("local", endpoint_.canListenLocally)
      .write();

  if (!endpoint_.canListenLocally) {
    TavrinLogLine(TavrinLogLevel::error, kComponent, "callback_listen_fail")
        .attempt(attempt)
        .field("reason", "non_local_host")
        .field("host", endpoint_.host)
        .field("port", endpoint_.port)
        .flag("pathPresent", pathPresent)
        .write();
    if (error) {
      *error = Error(kTavrinMFACallbackErrorDomain, kTavrinMFACallbackErrorNonLocalHost,
                     "Callback server can only listen on localhost/127.0.0.1.");
    }
    return false;
  }
  // Has to come before the cast to 16 bits below, which would turn 65536 into 0 and 70000 into
  // 4464 and so bind a different port. Port 0 is allowed and lets the system choose.
  if (endpoint_.port > 65535) {
    TavrinLogLine(TavrinLogLevel::error, kComponent, "callback_listen_fail")
        .attempt(attempt)
        .field("reason", "invalid_port")
        .field("host", endpoint_.host)
        .field("port", endpoint_.port)
        .write();
    if (error) {
      *error = Error(kTavrinMFACallbackErrorDomain, kTavrinMFACallbackErrorInvalidPort,
                     "Callback port must be between 0 and 65535.");
    }
    return false;
  }

  // Takes the error code as an argument so that logging and close() cannot overwrite errno first.
  // It logs, fills the caller's error, closes fd if there is one and returns false, so each
  // failing step can leave with one return.
  const auto fail = [&](int fd, std::string_view reason, int err, const char* description) {
    auto line = TavrinLogLine(TavrinLogLevel::error, kComponent, "callback_listen_fail")
                    .attempt(attempt)
                    .field("reason", reason)
                    .field("errno", err);
    if (reason != "socket_create") line.field("host", "127.0.0.1").field("port", endpoint_.port);
    line.write();
    if (error) *error = Error(tavrin::platform::kPOSIXErrorDomain, err, description);
    if (fd >= 0) ::close(fd);
    return false;
  };

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, "socket_create", errno, "Could not create callback listening socket.");

  // The server closes its connections itself, which can leave them in TIME_WAIT; SO_REUSEADDR lets
  // a new listening period bind the same port regardless.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit these: the connection bound's first receive, and a send bound.
  const timeval inheritedBound = toTimeval(kConnectionBound);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &inheritedBound, sizeof inheritedBound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &inheritedBound, sizeof inheritedBound);
  // acceptConnections() goes on until accept reports EAGAIN. On a blocking socket that last call
  // would hold up the thread, with serverQueue_ locked and cancellation unseen.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(endpoint_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // whatever local name was configured
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(fd, "bind", errno, "Could not bind callback listening socket.");
  }
  if (::listen(fd, 8) != 0) return fail(fd, "listen", errno, "Could not listen on callback socket.");

  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  // Asks the socket for its port, as endpoint_.port may be 0.
  const std::uint16_t boundPort =
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0 ? ntohs(bound.sin_port) : 0;

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(fd, "listen", errno, "Could not listen on callback socket.");
  auto source = std::make_shared<ListenSource>();
  source->listenFd = fd;
  source->wakeFd = wake;

  {
    // Cleared before the thread starts; afterwards this could erase a token that has just been
    // delivered.
    std::lock_guard t(tokenLock_);
    receivedAccessToken_.reset();
    receivedState_.reset();
    hasDeliveredToken_ = false;
  }
  try {
    // Detached, so nothing joins it. It gets a weak reference, so it does not keep the server
    // alive, and a share of the source, so the descriptors outlive the server.
    std::thread(&TavrinMFACallbackServer::runAcceptLoop, weak_from_this(), source).detach();
  } catch (const std::system_error& e) {
    source->listenFd = -1;  // closed by fail()
    return fail(fd, "listen", e.code().value(), "Could not listen on callback socket.");
  }
  // The thread may already have accepted a connection, but handling it begins with
  // diagnosticAttemptId(), which waits for stateLock_. A token arriving at once therefore finds
  // the listening state fully set when it calls stop().
  source_ = std::move(source);
  listeningSocket_ = fd;
  listeningPort_ = boundPort;
  isListening_ = true;

  TavrinLogLine(TavrinLogLevel::debug, kComponent, "callback_listen_ready")
      .attempt(attempt)
      .field("host", endpoint_.host)
      .field("port", endpoint_.port)
      .flag("pathPresent", pathPresent)
      .write();
  return true;
}

void TavrinMFACallbackServer::runAcceptLoop(std::weak_ptr<TavrinMFACallbackServer> weakServer,
                                            std::shared_ptr<ListenSource> source) {
  pthread_setname_np(pthread_self(), "tavrin-callback");
  for (;;) {
    // Waits without a timeout: either a connection or the event written by cancel() ends the poll.
    pollfd fds[2] = {{source->wakeFd, POLLIN, 0}, {source->listenFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Checked before the listening socket, so a connection that becomes ready together with the
    // cancellation is not accepted.
    if (r < 0 || source->cancelled.load()) break;
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    // The event handler: does nothing once the server is gone (its release cancelled us).
    auto server = weakServer.lock();
    if (!server) break;
    {
      // The inner scope releases this lock before server.reset(). The mutex belongs to the server,
      // and that reset may destroy it.
      std::lock_guard queue(server->serverQueue_);
      server->acceptConnections(source->listenFd);
    }
    server.reset();  // the last reference may go here: the destructor only cancels, never waits for us
  }
  // The cancel handler: the socket is closed whether or not the server is still there.
  ::close(source->listenFd);
  // Keeps ~ListenSource() from closing the same number again, which might belong to another file
  // by then.
  source->listenFd = -1;
}

// Drains the backlog one connection at a time, so a slow client delays the ones behind it. It goes
// on after a token has stopped the listening; connections still queued are answered, and a second
// token is dropped as a duplicate.
void TavrinMFACallbackServer::acceptConnections(int listeningSocket) {
  for (;;) {
    const int client = ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        TavrinLogLine(TavrinLogLevel::error, kComponent, "callback_accept_fail")
            .attempt(diagnosticAttemptId())
            .field("errno", err)
            .write();
      }
      // Both an empty backlog and a real error end this round only; the accept loop then polls
      // again.
      return;
    }
    handleClientSocket(client);
  }
}

void TavrinMFACallbackServer::handleClientSocket(int fd) {
  using Clock = std::chrono::steady_clock;
  // One deadline for all receives together. A timeout per receive alone would let a peer that
  // sends a byte now and then hold the thread far longer.
  const auto deadline = Clock::now() + kConnectionBound;
  const std::string attempt = diagnosticAttemptId();

  // On Linux an accepted socket is blocking whatever the listening socket is, and it inherits the
  // listening socket's 2 s receive and send timeouts: the first receive needs no set-up of its own.
  std::string collected;
  char buffer[tavrin::callback::kReceiveChunk];
  bool firstReceive = true;
  for (;;) {
    // Checked before each receive, so the collected bytes can pass the cap by at most one chunk.
    if (collected.size() > tavrin::callback::kMaxCollectedBytes) break;
    const auto remaining = deadline - Clock::now();
    ssize_t n = -1;
    // Preset so that a deadline already passed takes the timeout branch below without a call to
    // recv.
    int err = EAGAIN;
    if (remaining > Clock::duration::zero()) {
      if (!firstReceive) {
        const timeval tv = toTimeval(remaining);  // what is left of the connection's bound
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      firstReceive = false;
      n = ::recv(fd, buffer, sizeof buffer, 0);
      err = errno;
      if (n < 0 && err == EINTR) continue;
    }
    // The peer has closed its side. As after a timeout or an error, what has arrived so far is
    // still parsed and answered.
    if (n == 0) break;
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        TavrinLogLine(TavrinLogLevel::warn, kComponent, "callback_recv_fail")
            .attempt(attempt)
            .field("reason", "timeout")
            .write();
      } else {
        TavrinLogLine(TavrinLogLevel::error, kComponent, "callback_recv_fail")
            .attempt(attempt)
            .field("reason", "recv")
            .field("errno", err)
            .write();
      }
      break;
    }
    collected.append(buffer, static_cast<std::size_t>(n));
    if (tavrin::callback::requestIsComplete(collected)) break;
  }

  const auto ex = tavrin::callback::answerRequest(collected, endpoint_.host, endpoint_.port, endpoint_.path);
  const auto& req = ex.request;
  const bool pathPresent = !req.path.empty();
  const bool expectedPathPresent = !endpoint_.path.empty();

  TavrinLogLine(TavrinLogLevel::debug, kComponent, "callback_request_received")
      .attempt(attempt)
      .flag("pathPresent", pathPresent)
      .flag("expectedPathPresent", expectedPathPresent)
      .flag("pathMatches", req.pathMatches)
      .flag("tokenPresent", present(req.token))
      .flag("statePresent", present(req.state))
      .field("bytes", collected.size())
      .write();
  // The request line, state and token values are written only through sensitive() at trace level;
  // the debug line above carries just flags and a byte count.
  TavrinLogLine(TavrinLogLevel::trace, kComponent, "callback_request_sensitive")
      .attempt(attempt)
      .sensitive("requestLine", req.requestLine, "")
      .sensitive("state", req.state, "")
      .sensitive("token", req.token, "")
      .write();

  switch (ex.kind) {
    case tavrin::callback::AnswerKind::noContent:
      // Stores the token before the answer is sent, so a failed send cannot lose it. This also
      // stops the listening, but fd is a separate accepted socket and stays open for the answer.
      deliverAccessToken(*ex.deliveredToken, req.state);
      break;
    case tavrin::callback::AnswerKind::tokenMissing:
      TavrinLogLine(TavrinLogLevel::warn, kComponent, "callback_token_missing")
          .attempt(attempt)
          .flag("pathPresent", pathPresent)
          .write();
      break;
    case tavrin::callback::AnswerKind::notFound:
      TavrinLogLine(TavrinLogLevel::warn, kComponent, "callback_path_mismatch")
          .attempt(attempt)
          .flag("pathPresent", pathPresent)
          .flag("expectedPathPresent", expectedPathPresent)
          .write();
      TavrinLogLine(TavrinLogLevel::trace, kComponent, "callback_path_mismatch_sensitive")
          .attempt(attempt)
          .sensitive("path", req.path, "")
          .sensitive("expectedPath", endpoint_.path, "")
          .write();
      break;
  }

  // The answer fits an empty send buffer, so the send bound is only a guard against a stuck peer; it is
  // set only when the answer does not go out at once.
  sendAnswer(fd, ex.head, ex.body, [&] {
    // Uses what is left of the connection's bound, but at least 200 ms: with 1.5 s left the bound
    // is 1.5 s, and after a read that used up the 2 s it is 200 ms.
    const timeval sendBound =
        toTimeval(std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(200)));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
  });
  ::close(fd);
}

void TavrinMFACallbackServer::deliverAccessToken(const std::string& token, const std::optional<std::string>& state) {
  if (token.empty()) return;
  const std::string attempt = diagnosticAttemptId();
  const auto tokenLength = tavrin::platform::graphemeCount(token);
  bool duplicate = false;
  {
    // Test and set happen under one lock, so just one token per listening period is stored, and
    // the state kept is the one that came with it.
    std::lock_guard g(tokenLock_);
    duplicate = hasDeliveredToken_;
    if (!duplicate) {
      hasDeliveredToken_ = true;
      receivedAccessToken_ = token;
      receivedState_ = state;
    }
  }
  if (duplicate) {
    TavrinLogLine(TavrinLogLevel::warn, kComponent, "callback_duplicate_ignored")
        .attempt(attempt)
        .field("tokenLength", tokenLength)
        .write();
    return;
  }
  TavrinLogLine(TavrinLogLevel::info, kComponent, "callback_token_received")
      .attempt(attempt)
      .field("tokenLength", tokenLength)
      .flag("statePresent", present(state))
      .write();
  TavrinLogLine(TavrinLogLevel::trace, kComponent, "callback_token_sensitive")
      .attempt(attempt)
      .sensitive("state", state, "")
      .sensitive("token", token, "")
      .write();
  // Called after tokenLock_ is released: stop() takes stateLock_, and startListening() takes the
  // two in the opposite order, so holding both here could deadlock.
  stopListening();
}

void TavrinMFACallbackServer::stopListening() { stop(); }

// Can be called repeatedly and from any thread, the accept thread included, because it only
// signals. The accept thread closes the socket afterwards, so the port may stay bound for a moment
// after this returns.
void TavrinMFACallbackServer::stop() {
  std::shared_ptr<ListenSource> source;
  std::string attempt;
  {
    std::lock_guard g(stateLock_);
    if (!isListening_ && !source_) return;
    isListening_ = false;
    // Moved out under the lock, so of several concurrent calls only one gets the source; the
    // others return at the check above without logging a second stop.
    source = std::move(source_);
    source_.reset();
    listeningSocket_ = -1;  // owned by the source from here on, which closes it exactly once
    attempt = diagnosticAttemptId_;
  }
  if (source) source->cancel();
  TavrinLogLine(TavrinLogLevel::debug, kComponent, "callback_listen_stop").attempt(attempt).write();
}

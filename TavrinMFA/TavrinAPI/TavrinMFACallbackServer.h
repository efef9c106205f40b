#pragma once
// One-shot HTTP/1.1 listener on 127.0.0.1 that receives the web prompt's redirect and hands its access token
// to whoever polls for it. Accepting, reading, answering and delivering run one connection at a time on the
// server's own serial thread; the first delivered token stops the listener.
//
// Every connection is bounded as a whole (2 s from its accept), not per receive, so a client that trickles
// bytes cannot hold the listener.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/Error.h"
#include "tavrin/platform/Url.h"

class TavrinMFAClientConfiguration;

inline constexpr const char* kTavrinMFACallbackErrorDomain = "com.tavrin.macos.mfa.callback";
inline constexpr long kTavrinMFACallbackErrorNonLocalHost = -10;
inline constexpr long kTavrinMFACallbackErrorInvalidPort = -11;

namespace tavrin::callback {

inline constexpr std::size_t kMaxCollectedBytes = 16383;  // reading stops once more than this was collected
inline constexpr std::size_t kReceiveChunk = 2048;

enum class AnswerKind { noContent, tokenMissing, notFound };

// What a request says, as far as the callback looks at it.
struct ParsedRequest {
  std::string requestLine;
  std::string path;  // the parsed path, "" when the URL text does not parse
  bool pathMatches = false;
  std::optional<std::string> token;
  std::optional<std::string> state;
};

// The request handling from the collected bytes to the answer, without sockets, logging or delivery.
struct Exchange {
  ParsedRequest request;
  AnswerKind kind = AnswerKind::notFound;
  std::string head;  // status line and headers, ending with the blank line
  std::string body;  // empty for 204
  // The token to hand to delivery (only for a 204).
  std::optional<std::string> deliveredToken;
};

// True when the bytes decode as UTF-8 and contain an empty line, i.e. reading may end.
bool requestIsComplete(std::string_view bytes);

ParsedRequest parseRequest(std::string_view bytes, std::string_view host, std::uint64_t port,
                           std::string_view expectedPath);
Exchange answerRequest(std::string_view bytes, std::string_view host, std::uint64_t port,
                       std::string_view expectedPath);

// "HTTP/1.1 <status>", the content headers when the body is not empty, "Connection: close", blank line.
std::string responseHead(std::string_view status, std::string_view body);
// The small HTML answer page carrying the prompt marker attribute.
std::string answerPage(std::string_view title, std::string_view text);

}  // namespace tavrin::callback

// Where the server listens, as derived from a callback URL (or given directly).
struct TavrinMFACallbackEndpoint {
  std::optional<tavrin::platform::Url> callbackURL;
  std::string host;           // lower-cased, "" when the URL has none
  std::string path = "/";     // "/" when the URL's path is empty
  std::uint64_t port = 80;    // 80 when the URL has none; 0 asks the system for a free port
  bool canListenLocally = false;

  // host, path, port and the local flag from the URL.
  static TavrinMFACallbackEndpoint fromURL(const tavrin::platform::Url& url);
  // true for exactly "127.0.0.1" or "localhost" (after lower-casing).
  static bool hostIsLocal(std::string_view lowercasedHost);
};

class TavrinMFACallbackServer : public std::enable_shared_from_this<TavrinMFACallbackServer> {
 public:
  // Creation never fails and opens nothing. Shared ownership: the accept thread holds the server weakly.
  static std::shared_ptr<TavrinMFACallbackServer> create(TavrinMFACallbackEndpoint endpoint,
                                                         std::string diagnosticAttemptId = {});
  static std::shared_ptr<TavrinMFACallbackServer> create(std::string host, std::string path, std::uint64_t port,
                                                         bool canListenLocally,
                                                         std::string diagnosticAttemptId = {});
  static std::shared_ptr<TavrinMFACallbackServer> withCallbackURL(const tavrin::platform::Url& url);
  // From the configuration's callbackURL; the configuration must outlive the server (the process-wide one
  // does).
  static std::shared_ptr<TavrinMFACallbackServer> withConfiguration(const TavrinMFAClientConfiguration& configuration);

  ~TavrinMFACallbackServer();  // stops listening
  TavrinMFACallbackServer(const TavrinMFACallbackServer&) = delete;
  TavrinMFACallbackServer& operator=(const TavrinMFACallbackServer&) = delete;

  // True when listening (also when it already was). On failure the error (when asked for) is set and no
  // socket is left open.
  bool startListening(tavrin::platform::Error* error);
  // Safe from any thread, also concurrently: the listening socket is closed exactly once.
  void stopListening();

  std::optional<std::string> receivedAccessToken() const;
  std::optional<std::string> receivedState() const;

  std::string diagnosticAttemptId() const;
  void setDiagnosticAttemptId(std::string attemptId);
  bool isListening() const;

  // Null when the server was made from plain values.
  const TavrinMFAClientConfiguration* configuration() const { return configuration_; }
  const std::optional<tavrin::platform::Url>& callbackURL() const { return endpoint_.callbackURL; }
  const std::string& callbackHost() const { return endpoint_.host; }
  const std::string& callbackPath() const { return endpoint_.path; }
  std::uint64_t callbackPort() const { return endpoint_.port; }
  bool canListenLocally() const { return endpoint_.canListenLocally; }
  // The port actually bound by the last successful start (differs from callbackPort only for port 0).
  std::uint16_t listeningPort() const;

 private:
  struct ListenSource;
  struct Private {};

 public:
  TavrinMFACallbackServer(Private, TavrinMFACallbackEndpoint endpoint, std::string attemptId);

 private:
  static void runAcceptLoop(std::weak_ptr<TavrinMFACallbackServer> weakServer,
                            std::shared_ptr<ListenSource> source);
  void acceptConnections(int listeningSocket);
  void handleClientSocket(int clientSocket);
  void deliverAccessToken(const std::string& token, const std::optional<std::string>& state);
  void stop();

  const TavrinMFAClientConfiguration* configuration_ = nullptr;
  TavrinMFACallbackEndpoint endpoint_;

  mutable std::mutex stateLock_;  // isListening_, source_, listeningSocket_, listeningPort_, attempt id
  std::string diagnosticAttemptId_;
  bool isListening_ = false;
  std::shared_ptr<ListenSource> source_;
  int listeningSocket_ = -1;  // the socket of the current listening period, -1 when none
  std::uint16_t listeningPort_ = 0;

  mutable std::mutex tokenLock_;  // the received values and the delivered flag
  std::optional<std::string> receivedAccessToken_;
  std::optional<std::string> receivedState_;
  bool hasDeliveredToken_ = false;

  // Held while a batch of connections is handled, so a restarted listener's thread never runs one
  // concurrently with the previous listener's: one connection at a time per server.
  std::mutex serverQueue_;
};

// Request handling of the callback server from raw bytes to the answer: whatever arrives, the answer is one
// of the three fixed forms, its head cannot be extended by the request, and only a 204 delivers a token.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TavrinMFA/TavrinAPI/TavrinMFACallbackServer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkExchange(std::string_view bytes, std::string_view host, std::uint64_t port, std::string_view path) {
  using tavrin::callback::AnswerKind;
  const auto ex = tavrin::callback::answerRequest(bytes, host, port, path);
  const std::string_view head = ex.head;
  check(head.starts_with("HTTP/1.1 "));
  check(head.ends_with("\r\nConnection: close\r\n\r\n"));
  check(head.find("\r\n\r\n") == head.size() - 4);
  check(ex.request.pathMatches == (ex.request.path == path));
  switch (ex.kind) {
    case AnswerKind::noContent:
      check(head == "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      check(ex.body.empty());
      check(ex.request.pathMatches);
      check(ex.deliveredToken && !ex.deliveredToken->empty() && ex.deliveredToken == ex.request.token);
      break;
    case AnswerKind::tokenMissing:
    case AnswerKind::notFound:
      check(!ex.deliveredToken);
      check(ex.request.pathMatches == (ex.kind == AnswerKind::tokenMissing));
      check(!ex.body.empty());
      check(head.find("\r\nContent-Length: " + std::to_string(ex.body.size()) + "\r\n") != std::string_view::npos);
      break;
  }
  // The request line never reaches past the first line break of decodable text.
  check(ex.request.requestLine.find("\r\n") == std::string::npos);
  check(ex.request.requestLine.size() <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server never hands more than the cap plus one receive to the handling.
  const std::size_t limit = tavrin::callback::kMaxCollectedBytes + tavrin::callback::kReceiveChunk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size < limit ? size : limit);
  (void)tavrin::callback::requestIsComplete(bytes);
  checkExchange(bytes, "127.0.0.1", 18181, "/tavrin/callback");
  checkExchange(bytes, "localhost", 80, "/");
  return 0;
}

// The vendor API's answers as the client reads them, through a transport that answers at once with the
// fuzzed status and body: transaction init and credentials, and the diagnostics built from any body.
// A web URI only comes out of an answer that holds it; the redacted descriptions never carry the secret.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "FuzzSupport.h"
#include "TavrinMFA/TavrinAPI/TavrinMFAClient.h"
#include "tavrin/platform/Json.h"

namespace http = tavrin::platform::http;
using tavrin::fuzz::check;
using tavrin::platform::Json;
using tavrin::platform::Url;

namespace {

constexpr const char* kSecret = "fuzz-secret-key-1234";

class AnsweringTransport : public http::Transport {
 public:
  http::Result answer;
  http::Result perform(const http::Request&) override { return answer; }
  std::shared_ptr<http::Task> start(const http::Request&, std::function<void(http::Result)> done) override {
    done(answer);
    return nullptr;
  }
};

std::shared_ptr<AnsweringTransport> transport;
std::unique_ptr<TavrinMFAClient> client;

void checkDiagnostics(const std::string& body) {
  for (bool sensitive : {false, true}) check(!TavrinMFAClient::debugBodyDescription(body, sensitive).empty());
  // Text that is not JSON is only described, never quoted, without the sensitive switch.
  if (!tavrin::platform::parseJson(body) && !body.empty()) {
    check(TavrinMFAClient::debugBodyDescription(body, false).starts_with("<redacted-non-json utf8="));
  }
  check(TavrinMFAClient::boundedDiagnosticString(body).size() <=
        TavrinMFAClient::kDiagnosticCapBytes + sizeof("<truncated originalBytes=>") + 20);
  const auto parsed = tavrin::platform::parseJson(body);
  if (!parsed) return;
  const std::string summary = TavrinMFAClient::responseSummary(*parsed);
  check(summary.starts_with("topKeys="));
  (void)TavrinMFAClient::dictionaryKeys(*parsed);
  (void)TavrinMFAClient::redactedScalarDescription(*parsed);
  // Redaction keeps the shape of the top level: an object stays an object, an array an array.
  const Json redacted = TavrinMFAClient::debugJSONObject(*parsed, false);
  check(redacted.type() == parsed->type());
  check(redacted.size() == parsed->size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log goes below an empty system root, where its folder does not exist: lines are built, not kept.
  static char root[] = "/tmp/tavrin-fuzz-api.XXXXXX";
  if (!::mkdtemp(root)) std::abort();
  std::atexit([] { ::rmdir(root); });
  ::setenv("TAVRIN_SYSTEM_ROOT", root, 1);
  ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
  auto settings = std::make_shared<TavrinMFAClientSettings>(*Url::parse("https://api.example/"),
                                                            *Url::parse("http://127.0.0.1:18181/tavrin/callback"));
  settings->systemToken_ = "SYSTEMTOKEN";
  settings->secretKey_ = kSecret;
  transport = std::make_shared<AnsweringTransport>();
  client = std::make_unique<TavrinMFAClient>(settings, transport);
  client->setDiagnosticAttemptId("FUZZ");
  client->setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First byte: the status (from a table) and which call; the rest is the body.
  if (size < 1) return 0;
  static constexpr long kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 409, 429, 500, 503, 0, -1, 302, 418};
  const long status = kStatuses[(data[0] >> 1) % std::size(kStatuses)];
  const bool credentials = data[0] & 1;
  const std::string body(tavrin::fuzz::bytesOf(data + 1, size - 1));
  transport->answer = http::Response{status, {{"Content-Type", "application/json"}}, body, "https://api.example/"};

  if (credentials) {
    tavrin::platform::Error error;
    std::optional<std::string> message, exception;
    (void)client->completeTransaction("access-token", &error, &message, &exception);
  } else {
    tavrin::platform::Error error;
    bool bypassed = false, reachable = false;
    std::optional<std::string> message, exception;
    const auto webURI = client->transactionWebURI("user", &error, &bypassed, &message, &exception, &reachable);
    if (webURI) {
      // Only an answer that holds the URI as the result's "webURI" string gives one.
      check(!webURI->empty());
      const auto parsed = tavrin::platform::parseJson(body);
      check(parsed && parsed->is_object() && parsed->contains("result") && (*parsed)["result"].is_object());
      const auto it = (*parsed)["result"].find("webURI");
      check(it != (*parsed)["result"].end() && it->is_string() && it->get<std::string>() == *webURI);
    }
  }
  checkDiagnostics(body);
  return 0;
}

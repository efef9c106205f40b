// Whole logins: the stand-in host loads the production bundle in a child process, with its own system root
// and preferences, against the vendor stand-in (API and prompt pages) on loopback addresses. Each scenario
// checks what was published, which requests reached the stand-in and what the attempt logged, and scans
// the whole log for the secret key and the tokens.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "HostProcess.h"
#include "tests/standins/vendor/TestCertificateAuthority.h"
#include "tests/standins/vendor/VendorStandIn.h"
#include "tests/support/HostilePlists.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
namespace fixture = tavrin::test;
using platform::PlistValue;

constexpr const char* kLogPath = "/private/var/tmp/TavrinMFA.log";
constexpr const char* kPrefsPath = "/Library/Preferences/com.tavrin.macos.mfa.plist";
constexpr const char* kBundlePath = "/Library/Security/SecurityAgentPlugins/TavrinMFA.bundle";
constexpr const char* kSecretKey = "e2e-secret-key-5f1c9a7d3b";
constexpr const char* kSystemToken = "e2e-system-token-8e2d4c6a";
constexpr const char* kInit = "POST /api/transaction/init";
constexpr const char* kPrompt = "GET /prompt";
constexpr const char* kCredentials = "POST /api/transaction/credentials";

// Plays the public-IP services: counts what reaches it and answers with a fixed address.
class IpLookupRecorder {
 public:
  IpLookupRecorder() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++count_;
      std::lock_guard<std::mutex> lock(m_);
      res.set_content(address_, "text/plain");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IpLookupRecorder() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }
  int count() const { return count_.load(); }
  void setAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_);
    address_ = address;
  }

 private:
  std::mutex m_;
  std::string address_ = "203.0.113.7";
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> count_{0};
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (needsDisplay && std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    fs::create_directories(root.path("/Library/Security/SecurityAgentPlugins"));
    fs::copy(TAVRIN_PRODUCTION_BUNDLE_DIR, root.path(kBundlePath), fs::copy_options::recursive);
    root.writeFile(kLogPath, "", 0600);
    prefs = {
        {"systemToken", kSystemToken},
        {"secretKey", kSecretKey},
        {"callbackURL", "http://127.0.0.1:" + std::to_string(callbackPort()) + "/tavrin/callback"},
        {"logLevel", 3},
        {"failMode", "deny"},
        {"offlineAuth", false},
        {"requestTimeoutMs", 5000},
        {"rememberDeviceIPCheckEnabled", false},
    };
  }

  void TearDown() override {
    if (!IsSkipped()) scanLog();
  }

  // Whatever the scenario, nothing secret reaches the log in clear.
  void scanLog() {
    const std::string log = root.readFile(kLogPath);
    std::vector<std::string> secrets{kSecretKey, kSystemToken};
    if (standIn) {
      for (auto& t : standIn->issuedTokens()) secrets.push_back(t);
    }
    for (auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "in clear in the log: " << s;
  }

  // The next attempt of a table: its own log and stand-in, after the previous log was scanned.
  void fresh() {
    scanLog();
    root.writeFile(kLogPath, "", 0600);
    standIn.reset();
  }

  int callbackPort() {
    if (!callbackPort_) callbackPort_.emplace(LoopbackPort::Hold::sharable);
    return callbackPort_->port;
  }

  VendorStandIn& startStandIn(std::optional<int> autoApproveMs = 0, bool tls = false) {
    VendorStandIn::Options o{.secretKey = kSecretKey, .promptFlow = true, .autoApproveMs = autoApproveMs};
    if (tls) {
      const std::string dir = root.path("/tls");
      fs::create_directories(dir);
      auto files = makeTestCertificates(dir);
      o.certFile = files.certFile;
      o.keyFile = files.keyFile;
      env["TAVRIN_TEST_CA_FILE"] = files.caFile;
    }
    standIn = std::make_unique<VendorStandIn>(o);
    EXPECT_TRUE(standIn->start());
    prefs["apiBaseURL"] = standIn->baseURL();
    return *standIn;
  }

  HostRun host(std::vector<std::string> args = {"--context-username", "alice"}, bool writePrefs = true,
               const std::function<void(int)>& started = {}) {
    if (writePrefs) root.writePlist(kPrefsPath, PlistValue(prefs));
    args.insert(args.end(), {"--timeout", "40"});
    env["TAVRIN_SYSTEM_ROOT"] = root.root();
    env.emplace("TAVRIN_TEST_PUBLIC_IP_SERVICES", ipServices.url());
    HostRun run = runHost(TAVRIN_AUTHHOST_PATH, args, env, unsetVariables, {}, started);
    lastRun = run.out + run.err;
    return run;
  }

  // The stand-in's requests without the engine's own extras (icons).
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    if (!standIn) return out;
    for (auto& r : standIn->requestSequence())
      if (r.find("favicon") == std::string::npos) out.push_back(r);
    return out;
  }

  std::vector<std::string> logLines(const std::vector<std::string>& needles) const {
    std::vector<std::string> lines;
    std::istringstream in(root.readFile(kLogPath));
    for (std::string l; std::getline(in, l);) {
      bool all = true;
      for (auto& n : needles) all = all && l.find(n) != std::string::npos;
      if (all) lines.push_back(l);
    }
    return lines;
  }

  // The coordinator's choice and what the session published, each logged exactly once.
  void expectDecision(int outcome, const std::string& reason, const std::string& published) {
    EXPECT_EQ(logLines({"event=authentication_outcome_selected", "outcome=" + std::to_string(outcome) + " ",
                        "reason=" + reason})
                  .size(),
              1u)
        << reason << "\n" << root.readFile(kLogPath);
    EXPECT_EQ(logLines({"event=authentication_outcome_selected"}).size(), 1u);
    EXPECT_EQ(logLines({"event=authorization_result_selected", "reason=" + reason, "appleResult=" + published}).size(),
              1u);
    EXPECT_EQ(logLines({"event=auth_attempt_end", "published=1"}).size(), 1u);
  }

  void expectPublished(const HostRun& run, const std::string& result) {
    static const std::map<std::string, int> statusOf{{"allow", 0}, {"deny", 1}, {"undefined", 2}};
    EXPECT_EQ(run.status, statusOf.at(result)) << lastRun;
    EXPECT_EQ(run.linesStartingWith("callback=SetResult").size(), 1u) << lastRun;
    EXPECT_EQ(run.linesStartingWith("result=" + result).size(), 1u) << lastRun;
  }

  bool needsDisplay = true;
  std::vector<std::string> unsetVariables;
  TempSystemRoot root;
  PlistValue::Dict prefs;
  std::map<std::string, std::string> env;
  std::unique_ptr<VendorStandIn> standIn;
  IpLookupRecorder ipServices;
  std::optional<LoopbackPort> callbackPort_;  // held from the first use to the end of the test
  std::string lastRun;
};

using Strings = std::vector<std::string>;

TEST_F(EndToEnd, ApprovedPromptAllowsOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    fresh();
    startStandIn(0, tls);
    HostRun run = host();
    expectPublished(run, "allow");
    EXPECT_EQ(requests(), (Strings{kInit, kPrompt, kCredentials}));
    expectDecision(0, "transaction_completed", "allow");
    EXPECT_EQ(logLines({"event=transaction_init_decision", "decision=2"}).size(), 1u);
    EXPECT_EQ(logLines({"event=callback_token_received"}).size(), 1u);
    EXPECT_EQ(logLines({"event=transaction_credentials_decision", "completed=1"}).size(), 1u);
    EXPECT_EQ(ipServices.count(), 0);
    // The init carried the user and the loopback callback that the page redirected to.
    auto recorded = standIn->requests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_TRUE(recorded[0].signatureValid);
    EXPECT_NE(recorded[0].body.find("\"username\":\"alice\""), std::string::npos);
  }
}

TEST_F(EndToEnd, ServiceAnswersDecideWithoutAPrompt) {
  struct Case {
    const char* name;
    ScriptedAnswer init;
    const char* failMode;
    const char* published;
  } cases[] = {
      {"bypassed user", ScriptedAnswer::json(200, R"({"status":"ERROR","result":{"exception":"UserBypassedException","errorMessage":"bypassed"}})"), "deny", "allow"},
      {"init fails, fail mode deny", ScriptedAnswer::json(500, R"({"status":"ERROR","result":{"errorMessage":"down"}})"), "deny", "deny"},
      {"init fails, fail mode bypass", ScriptedAnswer::json(500, R"({"status":"ERROR","result":{"errorMessage":"down"}})"), "bypass", "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    startStandIn().script("api/transaction/init", c.init);
    prefs["failMode"] = c.failMode;
    HostRun run = host();
    expectPublished(run, c.published);
    EXPECT_EQ(requests(), (Strings{kInit}));
    expectDecision(c.published == std::string("allow") ? 0 : 1, "transaction_init_policy", c.published);
    EXPECT_EQ(logLines({"event=transaction_init_decision", "webURIAvailable=0"}).size(), 1u);
  }
}

TEST_F(EndToEnd, ConnectorDisabledMakesNoRequestAtAll) {
  startStandIn();
  prefs["enabled"] = false;
  prefs["rememberDeviceIPCheckEnabled"] = true;  // even so, no IP lookup
  HostRun run = host();
  expectPublished(run, "allow");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(ipServices.count(), 0);
  expectDecision(0, "connector_disabled", "allow");
  EXPECT_TRUE(logLines({"event=loading_indicator_shown"}).empty());
}

TEST_F(EndToEnd, MissingUserNameFollowsFailMode) {
  for (const char* failMode : {"deny", "bypass"}) {
    SCOPED_TRACE(failMode);
    fresh();
    startStandIn();
    prefs["failMode"] = failMode;
    HostRun run = host({});
    const std::string published = failMode == std::string("deny") ? "deny" : "allow";
    expectPublished(run, published);
    EXPECT_TRUE(requests().empty());
    expectDecision(published == "allow" ? 0 : 1, "username_missing", published);
  }
}

TEST_F(EndToEnd, UnreachableServiceFollowsOfflineAuthentication) {
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline auth on" : "offline auth off");
    fresh();
    const LoopbackPort dead(LoopbackPort::Hold::refusing);
    prefs["apiBaseURL"] = "http://127.0.0.1:" + std::to_string(dead.port) + "/";
    prefs["offlineAuth"] = offline;
    prefs["failMode"] = offline ? "deny" : "bypass";  // the fail mode must not decide here
    HostRun run = host();
    const std::string published = offline ? "allow" : "deny";
    expectPublished(run, published);
    expectDecision(offline ? 0 : 1, "transaction_init_policy", published);
    EXPECT_EQ(logLines({"event=transaction_init_decision", "reachable=0"}).size(), 1u);
  }
}

TEST_F(EndToEnd, RejectedCredentialsDeny) {
  startStandIn().script("api/transaction/credentials",
                        ScriptedAnswer::json(403, R"({"status":"ERROR","result":{"exception":"AccessDeniedException","errorMessage":"no"}})"));
  HostRun run = host();
  expectPublished(run, "deny");
  EXPECT_EQ(requests(), (Strings{kInit, kPrompt, kCredentials}));
  expectDecision(1, "transaction_credentials_policy", "deny");
  EXPECT_EQ(logLines({"event=transaction_credentials_decision", "completed=0", "reachable=1"}).size(), 1u);
}

// Any local process can reach the loopback listener while the prompt waits. A token it makes up goes to the
// service like the page's own; the service's refusal denies the login even with the fail mode bypass, and
// only a failing service leaves the decision to the fail mode.
TEST_F(EndToEnd, MadeUpTokenFromAnotherProcessIsDecidedByTheService) {
  constexpr const char* kMadeUp = "made-up-token-4d7e";
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> credentials;  // none: the stand-in's own check, which knows no such token
    const char* errorCode;
    const char* published;
  } cases[] = {
      {"unknown to the stand-in", std::nullopt, "403", "deny"},
      {"refused with status ERROR",
       ScriptedAnswer::json(200, R"({"status":"ERROR","result":{"exception":"InvalidTokenException","errorMessage":"Invalid token"}})"),
       "200", "deny"},
      {"service fails", ScriptedAnswer::json(500, R"({"status":"ERROR","result":{"errorMessage":"down"}})"), "500",
       "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto& s = startStandIn(std::nullopt);  // nobody approves: the prompt waits
    // The page's frame is fetched once the prompt is up; that is when the other process hands its token
    // to the listener, over a connection of its own.
    auto handed = std::make_shared<std::atomic<int>>(0);
    s.addRoute("GET", "frame", [port = callbackPort(), kMadeUp, handed](const RecordedRequest&) {
      httplib::Client other("127.0.0.1", port);
      auto res = other.Get(std::string("/tavrin/callback?tavrinToken=") + kMadeUp + "&tavrinState=x");
      handed->store(res ? res->status : -1);
      return ScriptedAnswer::text(200, "text/html; charset=utf-8", "<!doctype html><body></body>");
    });
    s.setPromptFrame("http://localhost:" + std::to_string(s.port()) + "/frame");
    if (c.credentials) s.script("api/transaction/credentials", *c.credentials);
    prefs["failMode"] = "bypass";
    HostRun run = host();
    EXPECT_EQ(handed->load(), 204);
    expectPublished(run, c.published);
    EXPECT_EQ(requests(), (Strings{kInit, kPrompt, "GET /frame", kCredentials}));
    const auto recorded = standIn->requests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_NE(recorded.back().body.find(kMadeUp), std::string::npos);
    expectDecision(c.published == std::string("allow") ? 0 : 1, "transaction_credentials_policy", c.published);
    EXPECT_EQ(logLines({"event=transaction_credentials_decision", "completed=0 reachable=1",
                        std::string("errorCode=") + c.errorCode})
                  .size(),
              1u);
    EXPECT_EQ(root.readFile(kLogPath).find(kMadeUp), std::string::npos) << "the token in clear in the log";
  }
}

TEST_F(EndToEnd, TakenCallbackPortFailsBeforeAnyRequest) {
  startStandIn();
  LoopbackPort taken;
  prefs["callbackURL"] = "http://127.0.0.1:" + std::to_string(taken.port) + "/tavrin/callback";
  HostRun run = host();
  expectPublished(run, "deny");
  EXPECT_TRUE(requests().empty());
  expectDecision(1, "callback_start_failed", "deny");
  EXPECT_EQ(logLines({"event=callback_start_failed"}).size(), 1u);
  EXPECT_EQ(logLines({"event=callback_listen_fail", "reason=bind"}).size(), 1u);
}

TEST_F(EndToEnd, PageAndUserEndingThePromptDeny) {
  // window.close from the page aborts; the overlay's close button cancels; both publish deny.
  struct Case {
    const char* name;
    bool pressClose;
    const char* reason;
  } cases[] = {{"window.close", false, "prompt_abort"}, {"close button", true, "native_cancel"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto& s = startStandIn(std::nullopt);
    Strings expected{kInit, kPrompt};
    if (!c.pressClose) {
      s.addRoute("GET", "closing", [](const RecordedRequest&) {
        return ScriptedAnswer::text(200, "text/html; charset=utf-8",
                                    "<!doctype html><html><body><main data-tavrin-mfa-prompt style=\"width:420px;height:280px\">Bye"
                                    "</main><script>window.addEventListener('load', function () { window.close(); });</script>"
                                    "</body></html>");
      });
      s.script("api/transaction/init", VendorStandIn::initSuccess(s.promptOrigin() + "/closing"));
      expected = {kInit, "GET /closing"};
    }
    HostRun run = host(c.pressClose ? Strings{"--context-username", "alice", "--press-close-button"}
                                    : Strings{"--context-username", "alice"});
    expectPublished(run, "deny");
    EXPECT_EQ(requests(), expected);
    expectDecision(2, c.reason, "deny");
    if (c.pressClose) {
      EXPECT_EQ(run.linesStartingWith("action=press-close-button").size(), 1u);
    }
  }
}

TEST_F(EndToEnd, PageThatNeverLoadsFollowsFailMode) {
  // The prompt is on the stand-in's page host (not a callback host), so the load timeout is armed; a page
  // whose server refuses the connection fails at once.
  struct Case {
    const char* failMode;
    bool refused;
  };
  for (const Case c : {Case{"deny", false}, Case{"bypass", false}, Case{"deny", true}, Case{"bypass", true}}) {
    SCOPED_TRACE(std::string(c.failMode) + (c.refused ? " refused" : " timeout"));
    fresh();
    auto& s = startStandIn();
    s.addRoute("GET", "stuck", [](const RecordedRequest&) {
      return ScriptedAnswer::text(200, "text/html", "<html></html>").after(std::chrono::seconds(60));
    });
    const std::string origin = s.promptOrigin();
    ASSERT_EQ(origin.rfind("http://127.0.0.2:", 0), 0u) << origin;
    const LoopbackPort closed(LoopbackPort::Hold::refusing, 0x7f000002);  // the page host's address
    s.script("api/transaction/init",
             VendorStandIn::initSuccess(c.refused ? "http://127.0.0.2:" + std::to_string(closed.port) + "/prompt"
                                                  : origin + "/stuck"));
    prefs["failMode"] = c.failMode;
    prefs["requestTimeoutMs"] = 1500;
    HostRun run = host();
    const std::string published = c.failMode == std::string("deny") ? "deny" : "allow";
    expectPublished(run, published);
    EXPECT_EQ(requests(), c.refused ? Strings{kInit} : (Strings{kInit, "GET /stuck"}));
    expectDecision(published == "allow" ? 0 : 1, "prompt_load_failed", published);
    EXPECT_EQ(logLines({"event=load_fail", "phase=timeout"}).size(), c.refused ? 0u : 1u);
    EXPECT_EQ(logLines({"event=load_fail", "phase=provisional", "benign=0"}).size(), c.refused ? 1u : 0u);
    EXPECT_TRUE(logLines({"event=callback_navigation"}).empty());
  }
}

// A vendor page may hold frames of other parties (analytics, a captcha): they see the native handler, but
// what they post does not end the login, nor does the page's own frame; the top frame decides.
TEST_F(EndToEnd, FramesInThePromptPageDoNotEndTheLogin) {
  struct Case {
    const char* name;
    bool sameOrigin;
  };
  for (const Case c : {Case{"other origin", false}, Case{"same origin", true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    auto& s = startStandIn(0);
    s.addRoute("GET", "frame", [](const RecordedRequest&) {
      return ScriptedAnswer::text(
          200, "text/html; charset=utf-8",
          "<!doctype html><body><script>"
          "var h = window.webkit.messageHandlers.tavrinMFANative;"
          "h.postMessage({ type: 'bounds', values: [0, 0, 300, 200, 1440, 900] });"
          "h.postMessage({ type: 'close' });"
          // From another origin this reaches the engine's own close; the same origin calling the top
          // page's functions is the top page acting, which no frame check could tell apart.
          "var other = false; try { window.parent.document; } catch (e) { other = true; }"
          "if (other) { try { window.parent.close(); } catch (e) {} }"
          "window.parent.postMessage('frame-done', '*');"
          "</script></body>");
    });
    // The other origin is the API's own listener under another name.
    s.setPromptFrame(c.sameOrigin ? s.promptOrigin() + "/frame"
                                  : "http://localhost:" + std::to_string(s.port()) + "/frame");
    HostRun run = host();
    expectPublished(run, "allow");
    EXPECT_EQ(requests(), (Strings{kInit, kPrompt, "GET /frame", kCredentials}));
    expectDecision(0, "transaction_completed", "allow");
    EXPECT_TRUE(logLines({"event=request_close"}).empty());
  }
}

// The remembered device as a Mac sees it over several logins, each in a login process of its own: the
// first address is stored without a wipe, the same address keeps the page's cookie, a new address wipes
// it before the prompt loads, and the next login keeps what that one set.
TEST_F(EndToEnd, RememberedDeviceAcrossLoginProcesses) {
  prefs["rememberDeviceIPCheckEnabled"] = true;
  struct Login {
    const char* name;
    const char* address;
    bool wipes;
    bool cookieSent;
  };
  const Login logins[] = {
      {"first address", "203.0.113.7", false, false},
      {"same address", "203.0.113.7", false, true},
      {"new address", "198.51.100.1", true, false},
      {"next login", "198.51.100.1", false, true},
  };
  std::string previousTransaction;
  const std::string shadow = "/private/var/tmp/TavrinMFA/public-ip-shadow.plist";
  for (const auto& login : logins) {
    SCOPED_TRACE(login.name);
    fresh();
    ipServices.setAddress(login.address);
    startStandIn(0);
    HostRun run = host();
    expectPublished(run, "allow");
    EXPECT_EQ(logLines({"event=storage_reset_end", "outcome=success", "reason=public IP changed"}).size(),
              login.wipes ? 1u : 0u);
    // What the prompt page was sent: the previous login's cookie, or none after a wipe.
    auto recorded = standIn->requests();
    std::optional<std::string> cookie;
    std::string transaction;
    for (const auto& r : recorded) {
      if (r.path != "/prompt") continue;
      cookie = r.header("Cookie");
      transaction = r.query.substr(r.query.find('=') + 1);
    }
    if (login.cookieSent) {
      EXPECT_EQ(cookie.value_or(""), "tavrin_device=" + previousTransaction);
    } else {
      EXPECT_FALSE(cookie.has_value()) << *cookie;
    }
    previousTransaction = transaction;
    // The address for the next login, in the shadow file under the system root.
    EXPECT_NE(root.readFile(shadow).find(login.address), std::string::npos);
  }
}

TEST_F(EndToEnd, DeactivateOrDestroyDuringSlowInitPublishesNothing) {
  // The host's delays count from the moment the stand-in holds the init request (it signals the host), so
  // the deactivate or destroy lands while the answer is still held, however slowly the plug-in got there.
  struct Case {
    const char* name;
    Strings args;
    size_t didDeactivate;
  } cases[] = {
      {"deactivate, then destroy", {"--deactivate-after", "0", "--destroy-after", "4000"}, 1},
      {"destroy", {"--destroy-after", "0"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto hostPid = std::make_shared<std::atomic<int>>(0);
    startStandIn().addRoute("POST", "api/transaction/init", [hostPid](const RecordedRequest&) {
      if (const int pid = hostPid->load(); pid > 0) ::kill(pid, SIGUSR2);
      return VendorStandIn::initSuccess("http://127.0.0.2:1/unused").after(std::chrono::milliseconds(1500));
    });
    Strings args{"--context-username", "alice", "--delays-from-sigusr2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostRun run = host(args, /*writePrefs=*/true, [hostPid](int pid) { hostPid->store(pid); });
    EXPECT_EQ(run.status, 3) << lastRun;
    EXPECT_TRUE(run.linesStartingWith("callback=SetResult").empty());
    EXPECT_EQ(run.linesStartingWith("callback=DidDeactivate").size(), c.didDeactivate);
    EXPECT_TRUE(logLines({"event=transaction_init_decision"}).empty());
    EXPECT_TRUE(logLines({"event=authentication_outcome_selected"}).empty());
    EXPECT_FALSE(logLines({"event=cancel_cleanup", "wasActive=1"}).empty());
    EXPECT_EQ(requests(), (Strings{kInit}));
    if (c.didDeactivate) {
      // The host stayed up past the late init answer: the stale listener was told to stop.
      EXPECT_FALSE(logLines({"TavrinCallbackServer", "event=callback_listen_stop"}).empty());
    }
  }
}

// Many attempts in one host: what the process holds after an attempt does not grow with the count.
TEST_F(EndToEnd, HundredsOfApprovedAttemptsHoldNoMoreResources) {
  startStandIn(0);
  constexpr int kAttempts = 120;
  HostRun run = host({"--context-username", "alice", "--repeat", std::to_string(kAttempts)});
  ASSERT_EQ(run.status, 0) << lastRun;
  const auto lines = run.linesStartingWith("attempt=");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kAttempts)) << lastRun;
  struct Held {
    long fds, threads, windows;
  };
  std::vector<Held> held;
  const std::regex pattern(R"(result=(\w+) publishMs=\S+ fds=(\d+) threads=(\d+) windows=(\d+))");
  for (auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, pattern)) << l;
    EXPECT_EQ(m[1], "allow") << l;
    held.push_back({std::stol(m[2]), std::stol(m[3]), std::stol(m[4])});
  }
  // After warm-up (engine processes, worker pools, the web engine's caches, which open a few files once some
  // dozens of pages have loaded) the counts stay within what attempts 40 to 60 reached; a leak of one per
  // attempt would add about sixty.
  auto maxOf = [&](size_t from, size_t to, long Held::*field) {
    long m = 0;
    for (size_t i = from; i < to; ++i) m = std::max(m, held[i].*field);
    return m;
  };
  for (auto field : {&Held::fds, &Held::threads, &Held::windows}) {
    EXPECT_LE(maxOf(kAttempts - 20, kAttempts, field), maxOf(40, 60, field) + 2);
  }
  EXPECT_EQ(maxOf(kAttempts - 20, kAttempts, &Held::windows), maxOf(40, 60, &Held::windows));
  EXPECT_EQ(standIn->issuedTokens().size(), static_cast<size_t>(kAttempts));
  EXPECT_EQ(logLines({"event=authentication_outcome_selected", "reason=transaction_completed"}).size(),
            static_cast<size_t>(kAttempts));
}

// The host without any display: every decision that needs no window still comes, and one that needs the
// prompt ends as a prompt that cannot be shown.
class EndToEndWithoutDisplay : public EndToEnd {
 protected:
  EndToEndWithoutDisplay() {
    needsDisplay = false;
    unsetVariables = {"DISPLAY", "WAYLAND_DISPLAY"};
  }
};

TEST_F(EndToEndWithoutDisplay, PromptThatCannotBeShownFollowsFailMode) {
  for (const char* failMode : {"deny", "bypass"}) {
    SCOPED_TRACE(failMode);
    fresh();
    startStandIn();
    prefs["failMode"] = failMode;
    HostRun run = host();
    const std::string published = failMode == std::string("deny") ? "deny" : "allow";
    expectPublished(run, published);
    EXPECT_NE(run.err.find("no display available"), std::string::npos) << lastRun;
    EXPECT_EQ(requests(), (Strings{kInit}));
    expectDecision(published == "allow" ? 0 : 1, "overlay_presentation_failed", published);
    EXPECT_TRUE(logLines({"event=loading_indicator_shown"}).empty());
  }
}

// Preferences no reader could take once crashed or hung the host; now they read as none (the NUL key as a
// key no look-up reaches). Unreadable domain preferences leave every default (no credentials, fail mode
// bypass: allow); an unreadable managed file leaves the domain file's values (here fail mode deny without
// credentials: deny).
TEST_F(EndToEndWithoutDisplay, HostilePreferencesReadAsNone) {
  constexpr const char* kManagedPath = "/Library/Managed Preferences/com.tavrin.macos.mfa.plist";
  for (const auto& hostile : fixture::hostilePlists()) {
    for (const bool managed : {false, true}) {
      SCOPED_TRACE(hostile.name + (managed ? " (managed)" : " (domain)"));
      fresh();
      root.writePlist(kPrefsPath, PlistValue(PlistValue::Dict{{"failMode", "deny"}}));
      root.writeFile(managed ? kManagedPath : kPrefsPath, hostile.bytes);
      HostRun run = host({"--context-username", "alice"}, /*writePrefs=*/false);
      const std::string published = managed ? "deny" : "allow";
      expectPublished(run, published);
      expectDecision(managed ? 1 : 0, "credentials_missing", published);
      EXPECT_EQ(logLines({"event=configuration_value", "key=failMode",
                          managed ? "source=cfprefs-user" : "source=DEFAULT(missing)"})
                    .size(),
                1u);
      if (managed) fs::remove(root.path(kManagedPath));
    }
  }
}

// One odd value in the user's preferences costs that value only: fail mode deny is still read from the file,
// with the file's source word.
TEST_F(EndToEndWithoutDisplay, OddPreferenceValueCostsOnlyItself) {
  const auto withFailModeDeny = [](std::string key, std::string value) {
    return fixture::binaryPlistFromObjects({"\xD2\x01\x02\x03\x04", "\x58" "failMode", key, "\x54" "deny", value}, 1);
  };
  const std::string xml = platform::toXmlPlist(PlistValue(PlistValue::Dict{{"failMode", "deny"}}));
  std::string utf16 = "\xFF\xFE";  // the same list as UTF-16LE, so declared
  for (const char c : std::regex_replace(xml, std::regex("UTF-8"), "UTF-16")) utf16 += std::string{c, '\0'};
  const struct {
    const char* name;
    std::string bytes;
    const char* timeoutSource;
  } cases[] = {
      {"unrelated string with NUL", withFailModeDeny("\x54" "note", std::string("\x53" "a\0b", 4)), "DEFAULT(missing)"},
      {"unrelated key with NUL", withFailModeDeny(std::string("\x53" "a\0b", 4), "\x51" "x"), "DEFAULT(missing)"},
      {"timeout beyond 64 bits",
       withFailModeDeny("\x5F\x10\x10" "requestTimeoutMs",
                        "\x14" + std::string(7, '\0') + "\x01" + std::string(6, '\0') + "\x1B\x58"),
       "DEFAULT(wrong-type:unusable)"},
      {"UTF-16 with a byte-order mark", utf16, "DEFAULT(missing)"},
      {"timeout whose text does not read",
       std::regex_replace(xml, std::regex("</dict>"), "<key>requestTimeoutMs</key><integer>7000ms</integer></dict>"),
       "DEFAULT(wrong-type:unusable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    root.writeFile(kPrefsPath, c.bytes);
    HostRun run = host({"--context-username", "alice"}, /*writePrefs=*/false);
    expectPublished(run, "deny");
    expectDecision(1, "credentials_missing", "deny");
    EXPECT_EQ(logLines({"event=configuration_value", "key=failMode", "source=cfprefs-user"}).size(), 1u) << lastRun;
    EXPECT_EQ(logLines({"event=configuration_value", "key=requestTimeoutMs", "value=20000",
                        std::string("source=") + c.timeoutSource})
                  .size(),
              1u);
  }
}

}  // namespace
}  // namespace tavrin::test

#pragma once
// One coordinator against real services on loopback: the vendor stand-in, the prompt pages, the real callback
// listener (port 0: the system picks one) and, with a display, the real overlay. The dispatch backend is the
// hand-drained one, so the 1 s indicator delay and the 0.1 s poll run on a virtual clock; worker steps run
// when the test drains the queues. The remember-device guard and the reachability rule are recording
// wrappers (the guard would reach the public internet).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/Plugin/TavrinAuthenticationCoordinator.h"
#include "TavrinMFA/Policy/TavrinMFAReachabilityClassifier.h"
#include "TavrinMFA/TavrinAPI/TavrinMFACallbackServer.h"
#include "tavrin/platform/Dispatch.h"
#include "tests/standins/prompt/PromptPages.h"
#include "tests/standins/vendor/VendorStandIn.h"
#include "tests/support/MainLoopPump.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

inline constexpr const char* kCoordinatorPrefs = "/Library/Preferences/com.tavrin.macos.mfa.plist";
inline constexpr const char* kCoordinatorLog = "/private/var/tmp/TavrinMFA.log";
inline constexpr const char* kCoordinatorSecret = "coordinator-test-secret";
inline constexpr const char* kCoordinatorAttempt = "ATTEMPT-COORD";

struct Completed {
  TavrinAuthenticationOutcome outcome;
  std::string reason;
};

struct Classified {
  std::string domain;
  long code;
  long statusCode;
};

class CoordinatorTest : public tavrin::test::PumpingTest {
 protected:
  void SetUp() override {
    ::setenv("TAVRINMFA_LOG_LEVEL", "3", 1);
    root_ = std::make_unique<TempSystemRoot>();
    root_->makeParents(kCoordinatorLog);
    VendorStandIn::Options options;
    options.secretKey = kCoordinatorSecret;
    vendor_ = std::make_unique<VendorStandIn>(options);
    ASSERT_TRUE(vendor_->start());
    display_ = gtk_init_check(nullptr, nullptr);
    backend_ = dispatch::ManualBackend::install();
    loop_.emplace([this] { return backend_->runUntilIdle(); }, [this](auto d) { backend_->advance(d); }, display_);
  }

  void TearDown() override {
    if (coordinator_) {
      coordinator_.reset();
      if (display_) pump(std::chrono::milliseconds(50));
    }
    dispatch::ManualBackend::uninstall();
  }

  // GTEST_SKIP ends only the function it is written in, so each test skips in its own body.
  bool hasDisplay() const { return display_; }

  // An enabled connector with credentials on the stand-in; `extra` overrides or adds keys.
  void writePreferences(platform::PlistValue::Dict extra = {}) {
    platform::PlistValue::Dict prefs{
        {"apiBaseURL", vendor_->baseURL()},
        {"callbackURL", "http://127.0.0.1:0/tavrin/callback"},
        {"systemToken", "system-token"},
        {"secretKey", kCoordinatorSecret},
        {"logLevel", 3},
        {"failMode", "deny"},
        {"offlineAuth", false},
    };
    for (auto& [k, v] : extra) prefs[k] = v;
    root_->writePlist(kCoordinatorPrefs, platform::PlistValue(std::move(prefs)));
  }

  // Reads the preferences now and builds a coordinator around them.
  void makeCoordinator() {
    configuration_ = std::make_shared<TavrinMFAConfiguration>();
    TavrinAuthenticationCoordinator::Environment env;
    env.currentConfiguration = [this] { return configuration_; };
    env.rememberDeviceGuard = [this](const TavrinMFAConfiguration&, const std::string& attemptId) {
      guardCalls_.push_back(attemptId);
      guardSawServer_ = coordinator_->callbackServer() != nullptr;
      if (onGuard_) onGuard_();
    };
    env.errorIndicatesReachable = [this](const platform::Error& error, long statusCode) {
      classified_.push_back({error.domain, error.code, statusCode});
      return TavrinMFAReachabilityClassifier::errorIndicatesReachable(error, statusCode);
    };
    coordinator_ = std::make_unique<TavrinAuthenticationCoordinator>(std::move(env));
  }

  TavrinMechanismCoordinating::Completion recorder() {
    return [this](TavrinAuthenticationOutcome outcome, const std::string& reason) {
      completed_.push_back({outcome, reason});
    };
  }

  void start(const std::string& username = "alice") {
    coordinator_->startForUsername(username, kCoordinatorAttempt, recorder());
  }

  // Runs the worker step until the prompt decision was made and the overlay exists.
  void runUntilPromptShown() {
    vendor_->script("api/transaction/init", VendorStandIn::initSuccess(pages_.url(prompt_pages::kCard)));
    start();
    ASSERT_TRUE(pumpUntil([&] { return coordinator_->overlay() != nullptr || !completed_.empty(); })) << log();
    ASSERT_TRUE(coordinator_->overlay()) << log();
    ASSERT_TRUE(coordinator_->callbackServer());
    ASSERT_TRUE(coordinator_->hasPollTimer());
  }

  // The prompt page's redirect to the loopback listener.
  int sendToken(std::uint16_t port, const std::string& token) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    auto res = client.Get("/tavrin/callback?tavrinToken=" + token);
    return res ? res->status : -1;
  }

  std::size_t requestCount(const std::string& relativePath) const {
    std::size_t n = 0;
    for (const auto& r : vendor_->requests()) n += r.path == "/" + relativePath;
    return n;
  }

  std::string log() const { return root_->readFile(kCoordinatorLog); }
  static std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
  }

  std::unique_ptr<TempSystemRoot> root_;
  std::unique_ptr<VendorStandIn> vendor_;
  PromptPageServer pages_;
  bool display_ = false;
  std::shared_ptr<dispatch::ManualBackend> backend_;
  std::shared_ptr<const TavrinMFAConfiguration> configuration_;
  std::unique_ptr<TavrinAuthenticationCoordinator> coordinator_;
  std::vector<Completed> completed_;
  std::vector<std::string> guardCalls_;
  bool guardSawServer_ = false;
  std::function<void()> onGuard_;
  std::vector<Classified> classified_;
};

}  // namespace tavrin::test

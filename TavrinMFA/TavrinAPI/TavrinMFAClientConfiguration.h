#pragma once
// The settings the API client reads, as an interface so the process-wide configuration and tests can both
// supply them.
#include <string>
#include <utility>

#include "tavrin/platform/Url.h"

class TavrinMFAClientConfiguration {
 public:
  virtual ~TavrinMFAClientConfiguration() = default;
  virtual const tavrin::platform::Url& apiBaseURL() const = 0;
  virtual const tavrin::platform::Url& callbackURL() const = 0;
  virtual const std::string& systemToken() const = 0;
  virtual const std::string& secretKey() const = 0;
  virtual long long requestTimeoutMs() const = 0;
  virtual bool debugTavrinRequests() const = 0;
};

// Plain values behind the interface (tests, tools, and adapters that copy from another source).
class TavrinMFAClientSettings final : public TavrinMFAClientConfiguration {
 public:
  TavrinMFAClientSettings(tavrin::platform::Url apiBase, tavrin::platform::Url callback)
      : apiBase_(std::move(apiBase)), callback_(std::move(callback)) {}

  const tavrin::platform::Url& apiBaseURL() const override { return apiBase_; }
  const tavrin::platform::Url& callbackURL() const override { return callback_; }
  const std::string& systemToken() const override { return systemToken_; }
  const std::string& secretKey() const override { return secretKey_; }
  long long requestTimeoutMs() const override { return requestTimeoutMs_; }
  bool debugTavrinRequests() const override { return debugTavrinRequests_; }

  tavrin::platform::Url apiBase_;
  tavrin::platform::Url callback_;
  std::string systemToken_;
  std::string secretKey_;
  long long requestTimeoutMs_ = 20000;
  bool debugTavrinRequests_ = false;
};

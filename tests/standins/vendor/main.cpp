// tavrin-vendor-standin: the vendor stand-in as a program, for demos and end-to-end runs.
//   tavrin-vendor-standin [--port N] [--secret-key-file PATH | --secret-key KEY] [--mode MODE] [--tls DIR]
//                         [--auto-approve MS] [--tls-name HOST]...
// MODE: success (default), bypass, deny, error500, html502, empty. With --tls a test authority and server
// certificate are written into DIR and the CA file is printed; trust it with TAVRIN_TEST_CA_FILE.
// Transaction init returns the address of a prompt page (on 127.0.0.2) with an approve button; approving
// redirects to the request's loopback callbackUrl with a token that transaction credentials accept once.
// --auto-approve MS: the page presses its own button MS milliseconds after loading.
// --tls-name HOST: one more host name the server certificate is good for (for runs that resolve it locally).
// api/app/init (the setup application's check) answers a correctly signed request with a signed OK.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestCertificateAuthority.h"
#include "VendorStandIn.h"

using tavrin::test::ScriptedAnswer;
using tavrin::test::VendorStandIn;

namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

int usage() {
  std::cerr << "usage: tavrin-vendor-standin [--port N] [--secret-key-file PATH | --secret-key KEY] "
               "[--mode success|bypass|deny|error500|html502|empty] [--tls DIR] [--auto-approve MS] "
               "[--tls-name HOST]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  VendorStandIn::Options options;
  options.promptFlow = true;
  std::string mode = "success";
  std::string tlsDir;
  std::vector<std::string> tlsNames;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--port" && (value = next())) {
      options.port = std::atoi(value);
    } else if (arg == "--secret-key" && (value = next())) {
      options.secretKey = value;
    } else if (arg == "--secret-key-file" && (value = next())) {
      std::ifstream in(value);
      std::stringstream ss;
      ss << in.rdbuf();
      options.secretKey = ss.str();
      while (!options.secretKey.empty() && (options.secretKey.back() == '\n' || options.secretKey.back() == '\r')) {
        options.secretKey.pop_back();
      }
    } else if (arg == "--mode" && (value = next())) {
      mode = value;
    } else if (arg == "--auto-approve" && (value = next())) {
      char* end = nullptr;
      const long ms = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || ms < 0 || ms > 600000) return usage();
      options.autoApproveMs = static_cast<int>(ms);
    } else if (arg == "--tls" && (value = next())) {
      tlsDir = value;
    } else if (arg == "--tls-name" && (value = next())) {
      tlsNames.push_back(value);
    } else {
      return usage();
    }
  }
  if (options.secretKey.empty()) {
    std::cerr << "tavrin-vendor-standin: a secret key is required\n";
    return usage();
  }
  if (!tlsDir.empty()) {
    auto files = tavrin::test::makeTestCertificates(tlsDir, tlsNames);
    options.certFile = files.certFile;
    options.keyFile = files.keyFile;
    std::cout << "ca-file " << files.caFile << "\n";
  }

  VendorStandIn standIn(options);
  const char* init = "api/transaction/init";
  const char* credentials = "api/transaction/credentials";
  auto always = [&](const char* path, ScriptedAnswer answer) {
    standIn.addRoute("POST", path, [answer](const tavrin::test::RecordedRequest&) { return answer; });
  };
  if (mode == "bypass") {
    always(init, ScriptedAnswer::json(200, R"({"status":"ERROR","result":{"exception":"UserBypassedException","errorMessage":"User is bypassed"}})"));
  } else if (mode == "deny") {
    always(credentials, ScriptedAnswer::json(403, R"({"status":"ERROR","result":{"exception":"AccessDeniedException","errorMessage":"Denied"}})"));
  } else if (mode == "error500") {
    always(init, ScriptedAnswer::json(500, R"({"status":"ERROR","result":{"errorMessage":"Internal error"}})"));
  } else if (mode == "html502") {
    always(init, ScriptedAnswer::text(502, "text/html", "<html><body>Bad Gateway</body></html>"));
  } else if (mode == "empty") {
    always(init, ScriptedAnswer::text(200, "application/json", ""));
  } else if (mode != "success") {
    return usage();
  }
  if (!standIn.start()) {
    std::cerr << "tavrin-vendor-standin: cannot listen\n";
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::cout << "prompt-pages " << standIn.promptOrigin() << "\n";
  std::cout << "listening " << standIn.baseURL() << std::endl;
  while (!gStop) pause();
  standIn.stop();
  return 0;
}

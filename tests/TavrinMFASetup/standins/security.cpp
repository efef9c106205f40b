// Stand-in for /usr/bin/security, only "authorizationdb read system.login.console": prints the right as an
// XML property list with its mechanisms.
//   TAVRIN_STANDIN_SECURITY_MECHANISMS  comma-separated mechanisms (default: a stock console-login right)
//   TAVRIN_STANDIN_SECURITY_EXIT        exit status (default 0)
//   TAVRIN_STANDIN_SECURITY_STDERR      text written to standard error instead of "YES (0)"
//   TAVRIN_STANDIN_SECURITY_RUNS, _GATE   count runs, hold the tool at its start (StandinGate.h)
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "StandinGate.h"
#include "tavrin/platform/Plist.h"

using tavrin::platform::PlistValue;

int main(int argc, char** argv) {
  tavrin_standin::passGate("SECURITY");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args != std::vector<std::string>{"authorizationdb", "read", "system.login.console"}) {
    std::cerr << "security: unsupported arguments\n";
    return 2;
  }
  const char* env = std::getenv("TAVRIN_STANDIN_SECURITY_MECHANISMS");
  std::string list = env ? env
                         : "builtin:policy-banner,loginwindow:login,builtin:login-begin,builtin:forward-login,"
                           "builtin:authenticate,privileged,builtin:login-success,loginwindow:success,"
                           "HomeDirMechanism:login,HomeDirMechanism:status,loginwindow:done";
  PlistValue::Array mechanisms;
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    const std::size_t comma = list.find(',', start);
    mechanisms.emplace_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  PlistValue::Dict right{{"class", PlistValue("evaluate-mechanisms")},
                         {"comment", PlistValue("Login mechanism based rule.")},
                         {"mechanisms", PlistValue(std::move(mechanisms))},
                         {"shared", PlistValue(true)},
                         {"tries", PlistValue(10000)},
                         {"version", PlistValue(10)}};
  std::cout << tavrin::platform::toXmlPlist(PlistValue(std::move(right)));
  const char* err = std::getenv("TAVRIN_STANDIN_SECURITY_STDERR");
  std::cerr << (err ? err : "YES (0)") << "\n";
  const char* status = std::getenv("TAVRIN_STANDIN_SECURITY_EXIT");
  return status ? std::atoi(status) : 0;
}

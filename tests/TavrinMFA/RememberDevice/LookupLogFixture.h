#pragma once
// A temporary system root with an empty plug-in log, lines of levels 1 and 2 written, sensitive logging off;
// reads back the messages of one component.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "tests/support/TempSystemRoot.h"

namespace tavrin::test {

class LookupLogFixture : public ::testing::Test {
 protected:
  static constexpr const char* kLogPath = "/private/var/tmp/TavrinMFA.log";

  void SetUp() override {
    root.writeFile(kLogPath, "", 0600);
    ::setenv("TAVRINMFA_LOG_LEVEL", "2", 1);
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
  }
  void TearDown() override {
    ::unsetenv("TAVRINMFA_LOG_LEVEL");
    ::unsetenv("TAVRINMFA_ENABLE_SENSITIVE_DATA_LOGGING");
  }

  std::string logText() const { return root.readFile(kLogPath); }

  // "L<level> <message>" for each line of the guard's component, with the sequence number dropped and every
  // duration written as N, so whole lines can be compared.
  std::vector<std::string> guardLines() const {
    static const std::regex header(R"(^\S+ schema=2 level=(\d) .*? pid=\d+ (?:seq=\d+ )?(.*)$)");
    static const std::regex duration(R"(durationMs=\d+)");
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) {
      if (line.find("TavrinMFA:RememberDeviceIPGuard") == std::string::npos) continue;
      std::smatch m;
      if (!std::regex_match(line, m, header)) {
        out.push_back("unparsed: " + line);
        continue;
      }
      out.push_back("L" + m[1].str() + " " + std::regex_replace(m[2].str(), duration, "durationMs=N"));
    }
    return out;
  }

  // Lines of one event.
  std::vector<std::string> eventLines(const std::string& event) const {
    std::vector<std::string> out;
    for (auto& l : guardLines()) {
      if (l.find(" event=" + event + " ") != std::string::npos || l.ends_with(" event=" + event)) out.push_back(l);
    }
    return out;
  }

  TempSystemRoot root;
};

}  // namespace tavrin::test

// Stand-in for /usr/sbin/installer. It accepts the forms the setup application uses
// ([-verboseR] [-dumplog] -pkg PATH -target /), prints progress lines, and records what it was given and
// which bootstrap payloads it could see, so tests can check the hand-over.
//   TAVRIN_STANDIN_INSTALLER_RECORD          file to write a JSON record to
//   TAVRIN_STANDIN_INSTALLER_EXIT            exit status to end with (default 0)
//   TAVRIN_STANDIN_INSTALLER_REMOVE_PAYLOAD  "1": delete the payloads it saw, as the package does
//   TAVRIN_STANDIN_INSTALLER_OUTPUT_FILE     file whose bytes it writes to standard output before its last line
//   TAVRIN_STANDIN_INSTALLER_RUNS, _GATE     count runs, hold the tool at its start (StandinGate.h)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "StandinGate.h"
#include "tavrin/platform/SystemRoot.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin_standin::passGate("INSTALLER");
  std::vector<std::string> args(argv + 1, argv + argc);
  bool verbose = false;
  bool dumplog = false;
  std::string pkg;
  std::string target;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-verboseR") verbose = true;
    else if (args[i] == "-dumplog") dumplog = true;
    else if (args[i] == "-pkg" && i + 1 < args.size()) pkg = args[++i];
    else if (args[i] == "-target" && i + 1 < args.size()) target = args[++i];
    else {
      std::cerr << "installer: unknown argument '" << args[i] << "'\n";
      return 2;
    }
  }

  nlohmann::json record;
  record["arguments"] = args;
  record["euid"] = geteuid();
  record["payloads"] = nlohmann::json::array();
  std::vector<fs::path> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tavrin::platform::systemPath("/tmp"), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tavrinmfa-bootstrap-", 0) != 0 || entry.path().extension() != ".plist") continue;
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    record["payloads"].push_back({{"name", name},
                                  {"mode", static_cast<unsigned>(st.st_mode & 07777)},
                                  {"uid", static_cast<unsigned>(st.st_uid)},
                                  {"contents", readAll(entry.path())}});
    seen.push_back(entry.path());
  }
  if (const char* path = env("TAVRIN_STANDIN_INSTALLER_RECORD")) {
    std::ofstream(path) << record.dump() << "\n";
  }

  if (pkg.empty() || target != "/") {
    std::cerr << "Usage: installer -pkg <pathToPackage> -target <device>\n";
    return 2;
  }
  struct stat pst {};
  if (stat(pkg.c_str(), &pst) != 0) {
    std::cout << "installer: Error - the package path specified was invalid: '" << pkg << "'.\n";
    return 1;
  }

  if (verbose) {
    std::cout << "installer:PHASE:Preparing for installation\n"
              << "installer:%25.000000\n"
              << "installer:PHASE:Running package scripts\n"
              << "installer:%100.000000\n";
  } else {
    std::cout << "installer: Package name is " << fs::path(pkg).stem().string() << "\n"
              << "installer: Installing at base path /\n";
  }
  if (env("TAVRIN_STANDIN_INSTALLER_REMOVE_PAYLOAD") && std::string(env("TAVRIN_STANDIN_INSTALLER_REMOVE_PAYLOAD")) == "1") {
    for (const auto& p : seen) fs::remove(p, ec);
  }
  const int status = env("TAVRIN_STANDIN_INSTALLER_EXIT") ? std::atoi(env("TAVRIN_STANDIN_INSTALLER_EXIT")) : 0;
  if (const char* path = env("TAVRIN_STANDIN_INSTALLER_OUTPUT_FILE")) std::cout << readAll(path);
  if (dumplog) std::cerr << "installer log: " << (status == 0 ? "done" : "script failed") << "\n";
  std::cout << (status == 0 ? "installer: The install was successful.\n" : "installer: The install failed.\n");
  std::cout.flush();
  return status;
}

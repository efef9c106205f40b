// Stand-in for /usr/bin/plutil, only "-convert json -o - FILE": prints the property list as compact JSON.
// Dates and data have no JSON form and fail the conversion, as they do on the platform.
//   TAVRIN_STANDIN_PLUTIL_RUNS, TAVRIN_STANDIN_PLUTIL_GATE  count runs, hold the tool at its start (StandinGate.h)
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "StandinGate.h"
#include "tavrin/platform/Plist.h"

using tavrin::platform::PlistValue;

namespace {

// Turns one property list file into JSON on standard output, in stages that can each end the run:
// arguments, file check, parsing, conversion. toJson walks the parsed value recursively, and one
// value without a JSON form, at whatever depth, empties the whole result, so main prints the full
// document or no JSON. Unsupported arguments end with 2, the later failures with 1, each with a
// message on standard error.
std::optional<nlohmann::ordered_json> toJson(const PlistValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<nlohmann::ordered_json> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>) {
          return nlohmann::ordered_json(x);
        } else if constexpr (std::is_same_v<T, PlistValue::BigUnsigned>) {
          return nlohmann::ordered_json(x.value);
        } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
          auto out = nlohmann::ordered_json::array();
          for (const auto& e : x) {
            auto j = toJson(e);
            // Part of an array is not returned: if the second of two elements has no JSON form,
            // the result is nullopt, not an array of one.
            if (!j) return std::nullopt;
            out.push_back(std::move(*j));
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlistValue::Dict>) {
          auto out = nlohmann::ordered_json::object();
          for (const auto& [k, e] : x) {
            auto j = toJson(e);
            if (!j) return std::nullopt;
            // ordered_json keeps insertion order, so the keys come out in the order in which the
            // Dict yields them.
            out[k] = std::move(*j);
          }
          return out;
        } else {
          return std::nullopt;
        }
      },
      v.storage());
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are looked at, so a call that is then refused with 2 has passed the
  // gate too.
  tavrin_standin::passGate("PLUTIL");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 5 || args[0] != "-convert" || args[1] != "json" || args[2] != "-o" || args[3] != "-") {
    std::cerr << "plutil: unsupported arguments\n";
    return 2;
  }
  const std::string& path = args[4];
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before the stream output can change errno. After a failed stat, st is still zeroed, so
    // S_ISDIR is false and the errno text is printed; for a directory stat succeeds and the mode
    // picks the text.
    const int err = errno;
    std::cerr << path << ": file does not exist or is not readable or is not a regular file ("
              << (S_ISDIR(st.st_mode) ? "Is a directory" : std::strerror(err == 0 ? ENOENT : err)) << ")\n";
    return 1;
  }
  std::string error;
  auto value = tavrin::platform::readPlistFile(path, &error);
  if (!value) {
    std::cerr << path << ": the file could not be opened as a property list: " << error << "\n";
    return 1;
  }
  auto json = toJson(*value);
  if (!json) {
    std::cerr << path << ": invalid object in plist for destination format\n";
    return 1;
  }
  std::cout << json->dump();
  return 0;
}

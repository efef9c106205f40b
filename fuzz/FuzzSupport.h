#pragma once
// Small helpers the fuzz targets share.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

// A broken property aborts, so libFuzzer keeps the input as a crash.
inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An argument vector from NUL-separated pieces (an empty input gives no arguments).
inline std::vector<std::string> splitArguments(std::string_view bytes) {
  std::vector<std::string> args;
  if (bytes.empty()) return args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bytes.find('\0', start);
    args.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace tavrin::fuzz

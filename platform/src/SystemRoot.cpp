/*
 * Maps absolute macOS paths to where the program finds them. With TAVRIN_SYSTEM_ROOT_ENABLED
 * defined and a non-empty TAVRIN_SYSTEM_ROOT in the environment, that root goes in front of the
 * path; otherwise only the two /private temporary directories are shortened. The variable is read
 * again on each call and nothing is cached, so a change takes effect at once.
 */
#include "tavrin/platform/SystemRoot.h"

#include <cstdlib>

namespace tavrin::platform {

namespace {
// Compares whole path components: "/tmp" matches "/tmp" and "/tmp/a" but not "/tmpfile".
bool startsWithDir(std::string_view p, std::string_view dir) {
  return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
         (p.size() == dir.size() || p[dir.size()] == '/');
}

#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
// The root without trailing slashes, read in place; empty when unset.
std::string_view rootFromEnvironment() {
  const char* r = std::getenv("TAVRIN_SYSTEM_ROOT");
  if (r == nullptr) return {};
  // Points into the environment's own storage, so it holds only until the variable changes.
  std::string_view root(r);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}
#endif
}  // namespace

bool systemRootSupported() {
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  return true;
#else
  return false;
#endif
}

std::optional<std::string> systemRoot() {
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  const std::string_view root = rootFromEnvironment();
  if (root.empty()) return std::nullopt;
  return std::string(root);
#else
  return std::nullopt;
#endif
}

#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
std::optional<std::string> testSeam(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
#endif

std::string systemPath(std::string_view macPath) {
  if (macPath.empty() || macPath.front() != '/') return std::string(macPath);
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  // Built in one allocation: every log line maps three paths.
  if (const std::string_view root = rootFromEnvironment(); !root.empty()) {
    // macOS spells these through /private.
    const bool viaPrivate = startsWithDir(macPath, "/tmp") || startsWithDir(macPath, "/var") || startsWithDir(macPath, "/etc");
    // With root /r both "/var/log" and "/private/var/log" give "/r/private/var/log".
    constexpr std::string_view kPrivate = "/private";
    std::string out;
    out.reserve(root.size() + (viaPrivate ? kPrivate.size() : 0) + macPath.size());
    out.append(root);
    if (viaPrivate) out.append(kPrivate);
    out.append(macPath);
    return out;
  }
#endif
  // Drops the eight characters of "/private"; "/private/var/log" matches neither prefix and stays
  // whole.
  if (startsWithDir(macPath, "/private/tmp")) return std::string(macPath.substr(8));
  if (startsWithDir(macPath, "/private/var/tmp")) return std::string(macPath.substr(8));
  return std::string(macPath);
}

}  // namespace tavrin::platform

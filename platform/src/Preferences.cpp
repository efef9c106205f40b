#include "tavrin/platform/Preferences.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include "tavrin/platform/SystemRoot.h"

namespace tavrin::platform::prefs {

namespace {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Shared and immutable, so a look-up copies only the value it asks for, never the whole document.
using Document = std::shared_ptr<const PlistValue>;

struct CacheEntry {
  FileIdentity id;
  Document value;
};

// Heap-held and never destroyed: every log line reads preferences, also on threads still running after
// static destructors have run at exit.
struct Cache {
  std::mutex mutex;
  std::map<std::string, CacheEntry> entries;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// File timestamps come from a coarse clock, so two writes close together can share one. A file is served
// from the cache only when it last changed well before it was read, so any later change shows.
bool settledLongAgo(const struct stat& st) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec - st.st_ctim.tv_sec >= 2 && now.tv_sec - st.st_mtim.tv_sec >= 2;
}

// The property list at a real path, or null when there is none.
Document loadFile(const std::string& realPath) {
  struct stat before {};
  if (::stat(realPath.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
    std::lock_guard lock(cache().mutex);
    cache().entries.erase(realPath);
    return nullptr;
  }
  const FileIdentity id = identityOf(before);
  {
    std::lock_guard lock(cache().mutex);
    auto it = cache().entries.find(realPath);
    if (it != cache().entries.end() && it->second.id == id) return it->second.value;
  }
  auto parsed = readPlistFile(realPath);
  Document value = parsed ? std::make_shared<const PlistValue>(std::move(*parsed)) : nullptr;
  struct stat after {};
  // Cache only what was read from an unchanged, settled file.
  const bool cacheable = ::stat(realPath.c_str(), &after) == 0 && identityOf(after) == id && settledLongAgo(after);
  std::lock_guard lock(cache().mutex);
  if (cacheable) cache().entries.insert_or_assign(realPath, CacheEntry{id, value});
  else cache().entries.erase(realPath);
  return value;
}

std::optional<PlistValue> valueInFile(const std::string& macPath, std::string_view key) {
  auto root = loadFile(systemPath(macPath));
  if (!root) return std::nullopt;
  const auto* dict = root->asDict();
  if (dict == nullptr) return std::nullopt;
  auto it = dict->find(std::string(key));
  if (it == dict->end()) return std::nullopt;
  return it->second;
}

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}
}  // namespace

std::string managedPreferencesPath(std::string_view domain) {
  return joined("/Library/Managed Preferences/", domain, ".plist");
}

std::string preferencesPath(std::string_view domain) { return joined("/Library/Preferences/", domain, ".plist"); }

std::optional<PlistValue> copyAppValue(std::string_view key, std::string_view domain) {
  if (auto forced = valueInFile(managedPreferencesPath(domain), key)) return forced;
  return valueInFile(preferencesPath(domain), key);
}

std::optional<PlistValue> copyAnyUserAnyHostValue(std::string_view key, std::string_view domain) {
  return valueInFile(preferencesPath(domain), key);
}

bool appValueIsForced(std::string_view key, std::string_view domain) {
  return valueInFile(managedPreferencesPath(domain), key).has_value();
}

std::optional<PlistValue::Dict> dictionaryWithContentsOfFile(std::string_view macPath) {
  auto root = loadFile(systemPath(macPath));
  if (!root) return std::nullopt;
  if (const auto* dict = root->asDict()) return *dict;
  return std::nullopt;
}

std::optional<PlistValue> copyFirstValue(std::string_view key, std::string_view domain, std::string_view fileMacPath) {
  const std::string managed = managedPreferencesPath(domain);
  const std::string domainFile = preferencesPath(domain);
  if (auto forced = valueInFile(managed, key)) return forced;
  if (auto v = valueInFile(domainFile, key)) return v;
  // The any-user/any-host value is the domain file's again; only a third, different file can add anything.
  if (fileMacPath == domainFile || fileMacPath == managed) return std::nullopt;
  return valueInFile(std::string(fileMacPath), key);
}

}  // namespace tavrin::platform::prefs

/*
 * Ties the prompt's stored website data to the public address it was last used from. A check looks
 * up the current address, reads the one kept in a small plist, lets the policy compare them, and
 * then keeps everything, records the address, or wipes the website data and records the address.
 * Callers get no result: outcomes and failures show up just in the log. The wipe is injected, and
 * since TavrinMFAResetPromptPersistentStorage refuses on the main thread, a check given that wipe
 * must run on another thread. Reader and writer both go through a directory descriptor that has
 * passed the ownership check.
 */
#include "TavrinMFARememberDeviceIPGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>

#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/Logging/TavrinLogger.h"
#include "TavrinMFA/Logging/TavrinMFALog.h"
#include "TavrinPublicIPLookup.h"
#include "tavrin/platform/Error.h"
#include "tavrin/platform/Http.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"
#include "tavrin/platform/Uuid.h"

namespace plat = tavrin::platform;

namespace {

constexpr const char* kComponent = "RememberDeviceIPGuard";
constexpr const char* kShadowFileName = "public-ip-shadow.plist";

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, perhaps after it had been reused. Any negative value means empty; 0 is a valid
// descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands over ownership without closing, for a caller that needs the result of close() itself.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Truncates to whole milliseconds, so 1.2345 s gives 1234. It uses the wall clock, so a clock
// change during the check shifts the figure, which is just logged.
long msSince(std::chrono::system_clock::time_point start) {
  return static_cast<long>(std::chrono::duration<double>(std::chrono::system_clock::now() - start).count() * 1000.0);
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Why the shadow directory cannot be trusted, with the errno the write failure reports; null reason when fine.
struct DirectoryVerdict {
  const char* reason = nullptr;
  int error = 0;
};

// The directory must be ours: whoever owns it can place or swap entries in it and so steer what the guard
// reads or where its writes land. Its mode is ours to set, and each write forces it to 0700.
DirectoryVerdict checkShadowDirectory(int dirFd) {
  // Asks about the open descriptor, not the path, so the answer stays true of this directory even
  // if the name is later pointed elsewhere.
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return {"stat_failed", errno};
  if (!S_ISDIR(st.st_mode)) return {"not_directory", ENOTDIR};
  if (st.st_uid != ::geteuid()) return {"owner", EPERM};
  return {};
}

// Opens the directory itself, never what a link there points to.
int openShadowDirectory() {
  const std::string path = plat::systemPath(TavrinMFARememberDeviceIPGuard::kShadowDirectoryPath);
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// mkdir -p with the given mode for every directory it creates; true when `path` exists afterwards (as
// anything: the caller checks what it is).
bool makeDirectories(const std::string& path, mode_t mode, int* error) {
  // The search starts at 1 to skip the leading slash, which would otherwise give an empty parent.
  // For "/a/b/c" the loop makes "/a" and "/a/b", and the final mkdir makes "/a/b/c".
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) {
      *error = errno;
      return false;
    }
  }
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
  *error = errno;
  return false;
}

// write() may accept fewer bytes than asked, so this continues from the count reached. On false,
// errno still holds the cause, which the caller reports.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void logShadowWriteFailed(std::string_view attemptId, const plat::Error& error) {
  TavrinLogLine(TavrinLogLevel::error, kComponent, "shadow_write_failed")
      .attempt(attemptId)
      .field("error", TavrinLogger::safeError(error))
      .write();
}

plat::Error posixError(int code) { return plat::Error(plat::kPOSIXErrorDomain, code, std::strerror(code)); }

// The suffix is appended as is, so it must bring its own leading space. With severityPrefix the
// text goes through TavrinLogger::log at the given severity; without it, through the plain level 2
// channel.
void writeEndLine(TavrinLogLevel severity, bool severityPrefix, std::string_view attemptId, std::string_view suffix,
                  std::chrono::system_clock::time_point start) {
  TavrinLogLine line(severity, kComponent, "remember_device_check_end");
  line.attempt(attemptId);
  std::string message = line.message();
  message.append(suffix);
  message += " durationMs=" + std::to_string(msSince(start));
  if (severityPrefix) {
    TavrinLogger::log(severity, message);
  } else {
    tavrin::log::messageAtLevel(2, message);
  }
}

}  // namespace

void TavrinMFARememberDeviceIPGuard::enforceIfNeeded(const TavrinMFAConfiguration& configuration,
                                                     const ResetPromptPersistentStorage& resetPromptStorage) {
  enforceIfNeeded(configuration, "", resetPromptStorage);
}

// Blocks the caller through the lookup and any wipe. The configuration tests come first so that a
// disabled or unconfigured setup causes no network traffic, and every path out writes an end line
// with the duration.
void TavrinMFARememberDeviceIPGuard::enforceIfNeeded(const TavrinMFAConfiguration& configuration,
                                                     std::string_view attemptId,
                                                     const ResetPromptPersistentStorage& resetPromptStorage) {
  const auto start = std::chrono::system_clock::now();
  const bool checkEnabled = configuration.rememberDeviceIPCheckEnabled();
  TavrinLogLine(TavrinLogLevel::debug, kComponent, "remember_device_check_start")
      .attempt(attemptId)
      .flag("enabled", checkEnabled)
      .write();

  if (!checkEnabled) {
    writeEndLine(TavrinLogLevel::debug, false, attemptId, " outcome=skipped reason=disabled", start);
    return;
  }
  if (!configuration.isEnabled() || !configuration.hasCredentials()) {
    writeEndLine(TavrinLogLevel::debug, false, attemptId, " outcome=skipped reason=disabled_or_unconfigured", start);
    return;
  }

  const auto current = fetchPublicIP(attemptId);
  // Without a current address there is nothing to compare, so neither the website data nor the
  // shadow is touched; a network outage alone never triggers a wipe.
  if (!current) {
    writeEndLine(TavrinLogLevel::warn, true, attemptId, " outcome=lookup_failed action=keep_existing_session", start);
    return;
  }

  // A missing, refused or malformed shadow arrives here as the same nullopt, so the policy cannot
  // tell these cases apart.
  const auto stored = readShadowPublicIP();
  switch (TavrinRememberDeviceIPPolicy::action(stored, *current)) {
    case TavrinRememberDeviceIPAction::keepExistingSession:
      writeEndLine(TavrinLogLevel::debug, false, attemptId,
                   " outcome=ip_unchanged action=keep_existing_session currentIPPresent=1", start);
      break;
    case TavrinRememberDeviceIPAction::storeShadow:
      // Returns no status: a failed write appears as its own shadow_write_failed line ahead of the
      // end line.
      writeShadowPublicIP(*current, attemptId);
      writeEndLine(TavrinLogLevel::info, true, attemptId,
                   " outcome=shadow_initialized action=store_shadow currentIPPresent=1", start);
      break;
    case TavrinRememberDeviceIPAction::clearStorage: {
      // The wipe must come before the write. Were the new address stored first and the wipe then
      // failed, the next check would find matching addresses and keep the old data. An empty
      // function counts as a failed wipe.
      const bool wiped = resetPromptStorage && resetPromptStorage("public IP changed", attemptId);
      if (wiped) {
        writeShadowPublicIP(*current, attemptId);
        writeEndLine(TavrinLogLevel::warn, true, attemptId,
                     " outcome=ip_changed action=clear_storage_and_store_shadow currentIPPresent=1", start);
      } else {
        // The old address stays, so the next check sees the change again and retries the wipe.
        writeEndLine(TavrinLogLevel::error, true, attemptId,
                     " outcome=ip_changed action=clear_storage_failed currentIPPresent=1", start);
      }
      break;
    }
  }
  logSensitiveIP(*current, attemptId);
}

std::optional<std::string> TavrinMFARememberDeviceIPGuard::fetchPublicIP(std::string_view attemptId) {
  return tavrin::remember_device::fetchPublicIP(TavrinPublicIPLookupPlan::lookupURLs(), attemptId,
                                                plat::http::defaultTransport());
}

// Returns nullopt on any failure and logs nothing. The file is opened relative to the checked
// directory, so swapping the path in between cannot redirect the read.
std::optional<std::string> TavrinMFARememberDeviceIPGuard::readShadowPublicIP() {
  UniqueFd dir(openShadowDirectory());
  if (!dir || checkShadowDirectory(dir.get()).reason != nullptr) return std::nullopt;
  // No link is followed and a FIFO or device cannot block the login.
  UniqueFd file(::openat(dir.get(), kShadowFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st {};
  // A second link could be a name someone else controls for the same bytes, as with the log file.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > kMaxShadowFileBytes)
    return std::nullopt;

  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // The limit is tested after each append, so the buffer never exceeds kMaxShadowFileBytes by
    // more than one 4096-byte chunk.
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<long>(bytes.size()) > kMaxShadowFileBytes) return std::nullopt;  // grew while read
  }

  const auto plist = plat::parsePlist(bytes);
  const auto* dict = plist ? plist->asDict() : nullptr;
  if (dict == nullptr || dict->empty()) return std::nullopt;
  const auto it = dict->find("publicIP");
  if (it == dict->end() || !it->second.isString()) return std::nullopt;
  return TavrinRememberDeviceIPPolicy::normalizedPublicIPv4(*it->second.asString());
}

// Writes a complete temporary file beside the target and renames it over the old one, so a reader
// finds either the old contents or the new, never a partial file. Up to the rename, a failure
// leaves the previous shadow in place.
void TavrinMFARememberDeviceIPGuard::writeShadowPublicIP(const std::string& publicIP, std::string_view attemptId) {
  const plat::PlistValue shadow(plat::PlistValue::Dict{{"publicIP", publicIP}, {"updatedAt", secondsSince1970()}});

  int error = 0;
  const std::string dirPath = plat::systemPath(kShadowDirectoryPath);
  if (!makeDirectories(dirPath, 0700, &error)) {
    logShadowWriteFailed(attemptId, posixError(error));
    return;
  }
  UniqueFd dir(openShadowDirectory());
  DirectoryVerdict verdict;
  if (!dir) {
    // Saved at once, because the lstat below may overwrite errno.
    const int openError = errno;
    struct stat st {};
    // The open has already failed; this just picks the reason to log. The link test precedes the
    // ENOTDIR test because opening a link with O_DIRECTORY and O_NOFOLLOW can also report ENOTDIR.
    if (::lstat(dirPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      verdict = {"symlink", ELOOP};
    } else if (openError == ENOTDIR) {
      verdict = {"not_directory", ENOTDIR};
    } else {
      logShadowWriteFailed(attemptId, posixError(openError));
      return;
    }
  } else {
    verdict = checkShadowDirectory(dir.get());
  }
  if (verdict.reason != nullptr) {
    TavrinLogLine(TavrinLogLevel::error, kComponent, "shadow_directory_unsafe")
        .attempt(attemptId)
        .field("reason", verdict.reason)
        .write();
    logShadowWriteFailed(attemptId, posixError(verdict.error));
    return;
  }
  // Through the descriptor, so it is the directory just checked that becomes private.
  if (::fchmod(dir.get(), 0700) != 0) {
    logShadowWriteFailed(attemptId, posixError(errno));
    return;
  }

  const std::string bytes = plat::toXmlPlist(shadow);
  // The random part gives concurrent writers separate files; the last rename wins.
  const std::string tempName = std::string(".") + kShadowFileName + "." + plat::makeUUIDString();
  // O_EXCL fails if the name already exists, even as a link, so the bytes can only go into a newly
  // created file.
  UniqueFd temp(::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp) {
    logShadowWriteFailed(attemptId, posixError(errno));
    return;
  }
  // The code is passed by value, so the cause survives whatever unlinkat does to errno.
  const auto fail = [&](int code) {
    ::unlinkat(dir.get(), tempName.c_str(), 0);
    logShadowWriteFailed(attemptId, posixError(code));
  };
  // 0600 before the name becomes visible, whatever the umask.
  if (::fchmod(temp.get(), 0600) != 0 || !writeAll(temp.get(), bytes) || ::fsync(temp.get()) != 0) {
    fail(errno);
    return;
  }
  // Closed by hand because some filesystems report write errors only here. release() comes first,
  // so the destructor does not close the number again.
  if (::close(temp.release()) != 0) {
    fail(errno);
    return;
  }
  // Both names are in the same directory, which keeps the rename atomic. A link sitting at the
  // target name is replaced, not followed.
  if (::renameat(dir.get(), tempName.c_str(), dir.get(), kShadowFileName) != 0) {
    fail(errno);
    return;
  }
}

// The address itself is logged just here, and only when sensitive logging is on; the end lines say
// no more than currentIPPresent=1.
void TavrinMFARememberDeviceIPGuard::logSensitiveIP(const std::string& publicIP, std::string_view attemptId) {
  if (!TavrinMFASensitiveDataLoggingEnabled()) return;
  TavrinLogLine line(TavrinLogLevel::trace, kComponent, "public_ip_detail");
  line.attempt(attemptId).field("publicIP", tavrin::log::sensitiveString(publicIP, ""));
  tavrin::log::messageAtLevel(3, line.message());
}

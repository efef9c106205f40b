/*
 * Stores the bootstrap payload in a file of its own and deletes it again, logging the outcome. The
 * write that takes only a payload chooses a fresh name and delegates to the other, which
 * serializes before it creates anything, so an encoding failure leaves nothing on disk.
 * createOwnerOnlyFile makes the system calls and reports errno values, which write turns into a
 * SetupError. The caller keeps the returned path and passes it to remove once the installer has
 * run.
 */
#include "BootstrapPayloadWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SetupError.h"
#include "SetupLog.h"
#include "tavrin/platform/SystemRoot.h"
#include "tavrin/platform/Uuid.h"

namespace {

const char* boolWord(bool b) { return b ? "true" : "false"; }

std::string errnoDescription(int err) { return std::strerror(err); }

}  // namespace

std::string BootstrapPayloadWriter::write(const BootstrapPayload& payload) const {
  std::string path = directory_;
  // "/tmp" and "/tmp/" lead to the same path, and an empty directory means the root.
  if (path.empty() || path.back() != '/') path += '/';
  path += "tavrinmfa-bootstrap-" + tavrin::platform::makeUUIDString() + ".plist";
  write(payload, path);
  return path;
}

void BootstrapPayloadWriter::write(const BootstrapPayload& payload, const std::string& path) const {
  DebugLog::log(DebugLogLevel::info, "writing bootstrap payload");
  // The line holds only the contract number and option values, not the URL or credentials. Unset
  // options appear as false, or as 1 for logLevel, so the log cannot tell them from explicit
  // values.
  SetupLog::info("writing bootstrap payload contract=" + std::to_string(payload.installerContractVersion) +
                 " cleanReinstall=" + boolWord(payload.cleanReinstall) +
                 " preserveExisting=" + boolWord(payload.preserveExisting.value_or(false)) +
                 " logLevel=" + std::to_string(payload.logLevel.value_or(1)) +
                 " debugTavrinRequests=" + boolWord(payload.debugTavrinRequests.value_or(false)) +
                 " enableSensitiveDataLogging=" + boolWord(payload.enableSensitiveDataLogging.value_or(false)));

  std::string bytes;
  try {
    bytes = payload.toXml();
  } catch (const std::exception& e) {
    SetupLog::error(std::string("bootstrap payload encode failed: ") + e.what());
    throw SetupError::payloadWriteFailed(std::string("Failed to encode bootstrap payload: ") + e.what());
  }

  if (int err = createOwnerOnlyFile(tavrin::platform::systemPath(path), bytes); err != 0) {
    SetupLog::error("bootstrap payload write failed: " + errnoDescription(err));
    throw SetupError::payloadWriteFailed("Failed to write bootstrap payload: " + errnoDescription(err));
  }

  DebugLog::log(DebugLogLevel::debug, [&] { return "bootstrap payload written: " + path; });
  SetupLog::info("bootstrap payload written path=" + path);
}

void BootstrapPayloadWriter::remove(const std::string& path) const {
  if (::unlink(tavrin::platform::systemPath(path).c_str()) == 0) {
    SetupLog::info("bootstrap payload removed path=" + path);
  } else if (errno == ENOENT) {
    SetupLog::info("bootstrap payload already removed by the installer package path=" + path);
  } else {
    // Saved first, because building the message and logging may overwrite errno.
    const int err = errno;
    SetupLog::warning("bootstrap payload could not be removed path=" + path + " error=" + errnoDescription(err));
  }
}

int BootstrapPayloadWriter::createOwnerOnlyFile(const std::string& realPath, std::string_view contents) {
  // O_EXCL also refuses a symbolic link at the path, so an existing entry is never written through.
  const int fd = ::open(realPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Zero means success to the caller, so a failed open must return something else even if errno is
  // 0.
  if (fd < 0) return errno != 0 ? errno : EIO;

  // Holds the first error; once it is set, the write loop is skipped and a later close error does
  // not replace it.
  int failure = 0;
  // The creation mode is filtered by the umask; set it through the descriptor so it is 0600 regardless.
  if (::fchmod(fd, 0600) != 0) failure = errno;

  std::size_t written = 0;
  // write may accept fewer bytes than offered: if 600 of 1000 go out, the next round offers the
  // remaining 400 from offset 600. An interrupted call repeats at the same offset.
  while (failure == 0 && written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
    } else if (n == 0) {
      // Without this, a call that makes no progress would keep the loop running forever.
      failure = EIO;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;

  // Reached only after this call created the file, so an entry that was there before is not
  // deleted.
  if (failure != 0) ::unlink(realPath.c_str());
  return failure;
}

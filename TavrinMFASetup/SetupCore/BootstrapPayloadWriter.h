#pragma once
// Writes the bootstrap payload to an owner-only file created exclusively under an unpredictable name, and
// removes it again. Paths here are macOS paths (mapped through the system root when the file is touched);
// log lines show them in that form.
#include <string>
#include <string_view>

#include "BootstrapPayload.h"

class BootstrapPayloadWriter {
 public:
  explicit BootstrapPayloadWriter(std::string directory = "/tmp") : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }

  // directory + "/tavrinmfa-bootstrap-<UUID>.plist"; returns that path. Throws SetupError payloadWriteFailed.
  std::string write(const BootstrapPayload& payload) const;
  // Throws SetupError payloadWriteFailed; a partly written file never stays behind, an existing entry
  // (file or link) is never touched.
  void write(const BootstrapPayload& payload, const std::string& path) const;
  // Never throws; a file the package already deleted is normal.
  void remove(const std::string& path) const;

 private:
  // Creates `realPath` exclusively with mode 0600 and writes all bytes; on a failure after the create the
  // file is unlinked. Returns 0 or the errno of the first failure.
  static int createOwnerOnlyFile(const std::string& realPath, std::string_view contents);

  std::string directory_;
};

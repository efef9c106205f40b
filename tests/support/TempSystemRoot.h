#pragma once
// A temporary system root for one test: created under the build's temporary directory, set as
// TAVRIN_SYSTEM_ROOT for the process while it lives, removed with everything in it afterwards.
#include <string>
#include <string_view>

#include "tavrin/platform/Plist.h"

namespace tavrin::test {

class TempSystemRoot {
 public:
  TempSystemRoot();
  ~TempSystemRoot();
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::string& root() const { return root_; }
  // The real path of a macOS path under this root (creates nothing).
  std::string path(std::string_view macPath) const;
  // Creates the parent directories of a macOS path.
  void makeParents(std::string_view macPath) const;
  // Writes a file (parents created) with the given bytes and mode.
  void writeFile(std::string_view macPath, std::string_view bytes, unsigned mode = 0644) const;
  // Writes a property list as XML (or binary when asked).
  void writePlist(std::string_view macPath, const platform::PlistValue& value, bool binary = false) const;
  // Reads a whole file; empty when missing.
  std::string readFile(std::string_view macPath) const;
  bool exists(std::string_view macPath) const;

 private:
  std::string root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Reads a whole file at a real path; empty when missing.
std::string readWholeFile(const std::string& realPath);

}  // namespace tavrin::test

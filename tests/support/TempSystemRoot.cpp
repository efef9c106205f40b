#include "TempSystemRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/platform/SystemRoot.h"

namespace fs = std::filesystem;

namespace tavrin::test {

TempSystemRoot::TempSystemRoot() {
  std::string base = fs::temp_directory_path().string() + "/tavrin-root-XXXXXX";
  std::string buf = base;
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf;
  if (const char* prev = std::getenv("TAVRIN_SYSTEM_ROOT")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  setenv("TAVRIN_SYSTEM_ROOT", root_.c_str(), 1);
}

TempSystemRoot::~TempSystemRoot() {
  if (hadPrevious_) setenv("TAVRIN_SYSTEM_ROOT", previous_.c_str(), 1);
  else unsetenv("TAVRIN_SYSTEM_ROOT");
  std::error_code ec;
  // Files made append-only or immutable by a test would block removal; the tests that do so clear it.
  fs::remove_all(root_, ec);
}

std::string TempSystemRoot::path(std::string_view macPath) const { return platform::systemPath(macPath); }

void TempSystemRoot::makeParents(std::string_view macPath) const {
  fs::create_directories(fs::path(path(macPath)).parent_path());
}

void TempSystemRoot::writeFile(std::string_view macPath, std::string_view bytes, unsigned mode) const {
  makeParents(macPath);
  std::string p = path(macPath);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + p);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void TempSystemRoot::writePlist(std::string_view macPath, const platform::PlistValue& value, bool binary) const {
  std::string xml = platform::toXmlPlist(value);
  if (!binary) {
    writeFile(macPath, xml);
    return;
  }
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node, &bin, &len);
  writeFile(macPath, std::string_view(bin, len));
  free(bin);
  plist_free(node);
}

std::string readWholeFile(const std::string& realPath) {
  std::ifstream in(realPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempSystemRoot::readFile(std::string_view macPath) const { return readWholeFile(path(macPath)); }

bool TempSystemRoot::exists(std::string_view macPath) const {
  struct stat st;
  return ::lstat(path(macPath).c_str(), &st) == 0;
}

}  // namespace tavrin::test

#include "SetupStandins.h"

#include <filesystem>
#include <stdexcept>

namespace tavrin::test {

namespace {
const char* builtBinary(SetupTool tool) {
  switch (tool) {
    case SetupTool::installer: return TAVRIN_STANDIN_INSTALLER;
    case SetupTool::security: return TAVRIN_STANDIN_SECURITY;
    case SetupTool::plutil: return TAVRIN_STANDIN_PLUTIL;
    case SetupTool::pkexec: return TAVRIN_STANDIN_PKEXEC;
  }
  // Reached just for a value outside the enumerators.
  throw std::logic_error("unknown tool");
}
}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view setupToolPath(SetupTool tool) {
  switch (tool) {
    case SetupTool::installer: return "/usr/sbin/installer";
    case SetupTool::security: return "/usr/bin/security";
    case SetupTool::plutil: return "/usr/bin/plutil";
    case SetupTool::pkexec: return "/usr/bin/pkexec";
  }
  throw std::logic_error("unknown tool");
}

std::string installSetupTool(const TempSystemRoot& root, SetupTool tool) {
  namespace fs = std::filesystem;
  const std::string macPath(setupToolPath(tool));
  // copy_file does not create missing directories.
  root.makeParents(macPath);
  const std::string real = root.path(macPath);
  // Overwriting lets a test install the same tool twice.
  fs::copy_file(builtBinary(tool), real, fs::copy_options::overwrite_existing);
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return real;
}

}  // namespace tavrin::test

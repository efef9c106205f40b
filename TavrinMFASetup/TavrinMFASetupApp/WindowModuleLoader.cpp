#include <acl/libacl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "TavrinMFASetup/SetupCore/SetupLog.h"
#include "WindowModule.h"

namespace {

std::string ownExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no NUL and does not report truncation, so a result that fills all 4096 bytes may
  // be cut short and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

int refuse(const std::string& reason) {
  const std::string message = "Cannot open the setup window: " + reason;
  SetupLog::error(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The named entries of an access list are writers too, behind a mode that looks safe (with such a list the
// mode's group bits are its mask, which bounds them).
std::string accessListWriterProblem(int fd) {
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) return errno == ENOTSUP ? std::string() : std::string("access list: ") + std::strerror(errno);
  bool readable = true;
  bool maskWrites = true;
  std::string namedWriter;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) {
      readable = false;
      break;
    }
    const bool writes = ::acl_get_perm(permset, ACL_WRITE) == 1;
    if (tag == ACL_MASK) maskWrites = writes;
    if (!writes || (tag != ACL_USER && tag != ACL_GROUP) || !namedWriter.empty()) continue;
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) {
      readable = false;
      break;
    }
    const unsigned id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
    ::acl_free(qualifier);
    if (tag == ACL_USER && id != 0 && id != ::geteuid()) namedWriter = "user " + std::to_string(id);
    if (tag == ACL_GROUP && id != 0) namedWriter = "group " + std::to_string(id);
  }
  ::acl_free(acl);
  if (!readable) return "access list unreadable";
  if (!maskWrites || namedWriter.empty()) return {};
  return "writable by " + namedWriter + " through its access list";
}

// Who could have changed what this program loads, possibly as root: only root or the running user may own
// it, and nobody else may write it (its group only when that is root's group), through its mode or its
// access list.
std::string writerProblem(int fd, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by neither root nor the running user";
  if (st.st_mode & S_IWOTH) return "writable by other users";
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return "writable by group " + std::to_string(st.st_gid);
  return accessListWriterProblem(fd);
}

// A folder on the way to the module, `name` opened below `parent` (Contents: its whole path, at AT_FDCWD)
// without following a link and checked on its descriptor; `path` names it in a refusal. Gives the
// descriptor, or -1 with `problem` set.
int openCheckedFolder(int parent, const std::string& name, const std::string& path, std::string& problem) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    problem = "folder " + path + ": " + std::strerror(errno);
  } else if (std::string why = writerProblem(fd, st); !why.empty()) {
    problem = "folder " + path + " is " + why;
  } else {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

namespace WindowModule {

int run() {
  const std::string program = ownExecutablePath();
  if (program.empty()) return refuse("the program's own path is unknown");
  const std::string contents = parentOf(parentOf(program));
  const std::string path = contents + "/" + relativePath;

  // Every step from Contents down is opened below the descriptor of the one before and checked on its own
  // descriptor, and the module is loaded through its descriptor, so what was checked is what is loaded.
  std::string problem;
  int folder = openCheckedFolder(AT_FDCWD, contents, contents, problem);
  std::size_t start = contents.size() + 1;  // of the next name in `path`
  for (std::size_t slash; folder >= 0 && (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    const int next = openCheckedFolder(folder, path.substr(start, slash - start), path.substr(0, slash), problem);
    ::close(folder);
    folder = next;
  }
  if (folder < 0) return refuse(path + ": " + problem);
  const int fd = ::openat(folder, path.c_str() + start, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int openError = errno;
  ::close(folder);
  if (fd < 0) return refuse(path + ": " + std::strerror(openError));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else {
    problem = writerProblem(fd, st);
  }
  if (!problem.empty()) {
    ::close(fd);
    return refuse(path + ": " + problem);
  }
  void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) return refuse(path + ": " + ::dlerror());
  auto entry = reinterpret_cast<int (*)()>(::dlsym(handle, TAVRIN_SETUP_WINDOW_ENTRY));
  if (!entry) return refuse(path + ": no entry point " TAVRIN_SETUP_WINDOW_ENTRY);
  // The module stays loaded until the process ends.
  return entry();
}

}  // namespace WindowModule

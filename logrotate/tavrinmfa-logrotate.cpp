// tavrinmfa-logrotate: prepares the plug-in's log file, rotates it and prunes its archives.
//
// Runs as root. Every name is opened relative to a verified directory descriptor without following links,
// and every failure prints one line on standard error and exits with status 1. An archive-named entry of
// another owner is not a failure: it gets a one-line warning and is passed over. The Linux access-control
// model (a named-user write entry plus the append-only attribute) is described in docs/logrotate.md.
#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ArchiveNames.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"

namespace {

namespace plat = tavrin::platform;
using namespace tavrin::logrotate;

constexpr const char* kLogDirectory = "/private/var/tmp";
constexpr const char* kActiveName = "TavrinMFA.log";
constexpr const char* kSupportDirectory = "/Library/Application Support/Tavrin";
constexpr const char* kLockName = ".TavrinMFA.logrotate.lock";
constexpr const char* kPreferencesPath = "/Library/Preferences/com.tavrin.macos.mfa.plist";

constexpr const char kUsage[] =
    "Usage: tavrinmfa-logrotate [--prepare | --rotate-if-needed | --force]\n"
    "\n"
    "Prepares and rotates /private/var/tmp/TavrinMFA.log. Rotation occurs\n"
    "daily or above 4 MiB. Normal-level archives are retained for 90\n"
    "days; Debug and Trace archives are retained for seven days. Run as root.\n";
static_assert(sizeof(kUsage) - 1 == 277);

constexpr long long kNormalRetention = 7776000;
constexpr long long kVerboseRetention = 604800;
constexpr off_t kRotateSize = 4194304;
constexpr long long kRotateAge = 86400;
constexpr off_t kMaxPreferencesSize = 1048576;

// The mode bits of the model. With the named-user entry in place the group class shows the ACL mask (rw-),
// so an active file reads back as 0660 while the owning group itself keeps r--.
constexpr mode_t kModelMode = 0640;
constexpr mode_t kActiveModeWithMask = 0660;

// What the named entry may do: write, which the append-only attribute narrows to appending.
constexpr acl_perm_t k_append_permissions[] = {ACL_WRITE};

struct production_model {
  uid_t owner_uid = 0;
  gid_t group_gid = 0;
  uid_t append_uid = 0;
  const char* log_directory = kLogDirectory;
  const char* support_directory = kSupportDirectory;
  const char* preferences_path = kPreferencesPath;
};

int g_temporary_directory_fd = -1;
bool g_temporary_cleanup_enabled = false;
char g_temporary_name[256] = "";

// Set between the exchange of the active log and the publication of its archive, so that a fatal exit in
// between puts the old log back instead of leaving it under a temporary name.
struct pending_rotation {
  bool active = false;
  int directory_fd = -1;
  int new_fd = -1;  // the fresh file, active after the exchange
  int old_fd = -1;  // the old log, under the temporary name after the exchange
  char temporary_name[256] = "";
};
pending_rotation g_pending_rotation;

// False once this run found that the filesystem or the process cannot set the append-only attribute; the
// model then degrades to the write entry alone (see docs/logrotate.md).
bool g_append_attribute_available = true;

[[noreturn]] void fatal_message(const char* message, const char* subject) {
  std::fprintf(stderr, "tavrinmfa-logrotate: %s: %s\n", message, subject);
  std::exit(1);
}

[[noreturn]] void fatal_errno(const char* action, const char* subject) {
  int saved = errno;
  std::fprintf(stderr, "tavrinmfa-logrotate: %s %s: %s\n", action, subject, std::strerror(saved));
  std::exit(1);
}

[[noreturn]] void fatal_errno_with(int error_number, const char* action, const char* subject) {
  errno = error_number;
  fatal_errno(action, subject);
}

bool append_attribute_unsupported(int error_number) {
  return error_number == ENOTTY || error_number == EOPNOTSUPP || error_number == EINVAL ||
         error_number == ENOSYS;
}

// Reads the append-only attribute; false when the filesystem has no such attribute.
bool append_only_is_set(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & FS_APPEND_FL) != 0;
}

// Sets or clears the append-only attribute. Returns false (errno set) only when it is set and cannot be
// cleared, or a real failure occurs; a missing facility degrades the model for the rest of the run.
bool set_append_only(int fd, bool on) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    if (append_attribute_unsupported(errno)) {
      if (on) g_append_attribute_available = false;
      return true;
    }
    return false;
  }
  bool is_on = (flags & FS_APPEND_FL) != 0;
  if (is_on == on) return true;
  int updated = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  if (::ioctl(fd, FS_IOC_SETFLAGS, &updated) == 0) return true;
  // Without CAP_LINUX_IMMUTABLE (some containers) the attribute cannot be set; that is a degradation,
  // but a set attribute that cannot be cleared blocks every later step and is a failure.
  if (on && (append_attribute_unsupported(errno) || errno == EPERM)) {
    g_append_attribute_available = false;
    return true;
  }
  return false;
}

void cleanup_temporary_file();

// Undoes an exchange whose archive was not published: the old log returns to the active name, and the
// fresh file stays under the temporary name with whatever a writer appended to it meanwhile. A writer may
// still hold it open, so neither removing it nor copying its lines over is safe (a later line would be lost,
// a copy cut short would be kept twice); the next run's scan publishes it when it holds data.
// Returns false when the exchange back failed; the old log then stays under the temporary name, which the
// next run's scan keeps as an archive.
bool restore_swapped_log(pending_rotation& p) {
  int saved = errno;
  set_append_only(p.new_fd, false);
  if (::renameat2(p.directory_fd, p.temporary_name, p.directory_fd, kActiveName, RENAME_EXCHANGE) != 0) {
    set_append_only(p.new_fd, true);
    p.active = false;
    errno = saved;
    return false;
  }
  p.active = false;
  set_append_only(p.old_fd, true);
  set_append_only(p.new_fd, true);
  errno = saved;
  return true;
}

void cleanup_temporary_file() {
  if (g_pending_rotation.active) restore_swapped_log(g_pending_rotation);
  if (g_temporary_cleanup_enabled && g_temporary_directory_fd >= 0 && g_temporary_name[0] != '\0') {
    // The attribute blocks removal; clear it through a descriptor of the very file first.
    int fd = ::openat(g_temporary_directory_fd, g_temporary_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      set_append_only(fd, false);
      ::close(fd);
    }
    ::unlinkat(g_temporary_directory_fd, g_temporary_name, 0);
  }
}

int open_verified_directory(const char* mac_path) {
  std::string real = plat::systemPath(mac_path);
  struct stat link_st {};
  if (::lstat(real.c_str(), &link_st) != 0) fatal_errno("lstat", mac_path);
  if (!S_ISDIR(link_st.st_mode)) fatal_message("directory path is not a real directory", mac_path);
  int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fatal_errno("open directory", mac_path);
  struct stat fd_st {};
  if (::fstat(fd, &fd_st) != 0) fatal_errno("fstat directory", mac_path);
  if (!S_ISDIR(fd_st.st_mode) || fd_st.st_dev != link_st.st_dev || fd_st.st_ino != link_st.st_ino) {
    fatal_message("directory changed during validation", mac_path);
  }
  return fd;
}

void validate_regular_stat(const struct stat& st, const char* name) {
  if (!S_ISREG(st.st_mode)) fatal_message("refusing non-regular file", name);
  if (st.st_nlink != 1) fatal_message("refusing file with unexpected hard links", name);
}

// What one statx of a descriptor tells: its stat and, where the filesystem reports it there, whether the
// file is append-only.
struct descriptor_stat {
  struct stat st {};
  int append_only = -1;  // 0 or 1 when known
};

bool stat_descriptor(int fd, descriptor_stat* out) {
  constexpr unsigned kWanted =
      STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_MTIME;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) != 0 || (sx.stx_mask & kWanted) != kWanted) {
    out->append_only = -1;
    return ::fstat(fd, &out->st) == 0;
  }
  out->st = {};
  out->st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->st.st_ino = static_cast<ino_t>(sx.stx_ino);
  out->st.st_mode = sx.stx_mode;
  out->st.st_nlink = sx.stx_nlink;
  out->st.st_uid = sx.stx_uid;
  out->st.st_gid = sx.stx_gid;
  out->st.st_size = static_cast<off_t>(sx.stx_size);
  out->st.st_mtim.tv_sec = static_cast<time_t>(sx.stx_mtime.tv_sec);
  out->st.st_mtim.tv_nsec = static_cast<long>(sx.stx_mtime.tv_nsec);
  out->append_only = (sx.stx_attributes_mask & STATX_ATTR_APPEND) == 0 ? -1
                     : (sx.stx_attributes & STATX_ATTR_APPEND) != 0 ? 1 : 0;
  return true;
}

// Opens a name whose lstat (link_st) passed validate_regular_stat and checks the descriptor against it.
// When the name is gone by the open, gives -1 if missing_ok.
int open_stated_regular(int directory_fd, const char* name, const struct stat& link_st, descriptor_stat* out,
                        bool missing_ok) {
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  int fd = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return -1;
    fatal_errno("open", name);
  }
  descriptor_stat fd_st;
  if (!stat_descriptor(fd, &fd_st)) fatal_errno("fstat", name);
  validate_regular_stat(fd_st.st, name);
  if (fd_st.st.st_dev != link_st.st_dev || fd_st.st.st_ino != link_st.st_ino) {
    fatal_message("file changed during validation", name);
  }
  if (out != nullptr) *out = fd_st;
  return fd;
}

int open_existing_regular(int directory_fd, const char* name, descriptor_stat* out) {
  struct stat link_st {};
  if (::fstatat(directory_fd, name, &link_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return -1;
    fatal_errno("lstat", name);
  }
  validate_regular_stat(link_st, name);
  return open_stated_regular(directory_fd, name, link_st, out, false);
}

// An access ACL with more than the three entries the mode bits stand for is kept in this attribute, so its
// absence is enough; a regular file cannot carry a default ACL.
bool has_only_mode_entries(int fd) {
  constexpr ssize_t kThreeEntries = 4 + 3 * 8;  // header and three entries of the stored form
  ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
  if (size < 0) return errno == ENODATA;
  return size <= kThreeEntries;
}

// known_append: the append-only attribute as the descriptor's statx gave it, or -1 to read it here.
bool acl_matches(int fd, const production_model& model, bool active, int known_append = -1) {
  if (!active) {
    // No entries beyond the three the mode bits stand for, and not append-only.
    return has_only_mode_entries(fd) && (known_append >= 0 ? known_append == 0 : !append_only_is_set(fd));
  }
  if (g_append_attribute_available) {
    int flags = 0;
    if (known_append >= 0) {
      if (known_append == 0) return false;
    } else if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      if ((flags & FS_APPEND_FL) == 0) return false;
    } else if (!append_attribute_unsupported(errno)) {
      return false;
    }
  }
  acl_t acl = ::acl_get_fd(fd);
  if (acl == nullptr) return false;
  bool ok = true;
  int seen_user_obj = 0, seen_user = 0, seen_group_obj = 0, seen_mask = 0, seen_other = 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ok && ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) {
      ok = false;
      break;
    }
    bool r = ::acl_get_perm(permset, ACL_READ) == 1;
    bool w = ::acl_get_perm(permset, ACL_WRITE) == 1;
    bool x = ::acl_get_perm(permset, ACL_EXECUTE) == 1;
    switch (tag) {
      case ACL_USER_OBJ: ++seen_user_obj; ok = r && w && !x; break;
      case ACL_GROUP_OBJ: ++seen_group_obj; ok = r && !w && !x; break;
      case ACL_OTHER: ++seen_other; ok = !r && !w && !x; break;
      case ACL_MASK: ++seen_mask; ok = r && w && !x; break;
      case ACL_USER: {
        ++seen_user;
        void* qualifier = ::acl_get_qualifier(entry);
        ok = qualifier != nullptr && *static_cast<uid_t*>(qualifier) == model.append_uid && !r && w && !x;
        if (qualifier != nullptr) ::acl_free(qualifier);
        break;
      }
      default: ok = false; break;
    }
  }
  ::acl_free(acl);
  return ok && seen_user_obj == 1 && seen_user == 1 && seen_group_obj == 1 && seen_mask == 1 &&
         seen_other == 1;
}

mode_t model_mode(bool active) { return active ? kActiveModeWithMask : kModelMode; }

// fd_st is the descriptor's own stat, taken when it was opened.
bool metadata_matches(int fd, const descriptor_stat& fd_st, const production_model& model, bool active) {
  const struct stat& st = fd_st.st;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == model.owner_uid &&
         (st.st_mode & 07777) == model_mode(active) && st.st_gid == model.group_gid &&
         acl_matches(fd, model, active, fd_st.append_only);
}

acl_t build_active_acl(const production_model& model) {
  const char* subject = kActiveName;
  acl_t acl = ::acl_init(5);
  if (acl == nullptr) fatal_errno("create ACL for", subject);
  auto fail = [&](const char* action) {
    int saved = errno;
    ::acl_free(acl);
    fatal_errno_with(saved, action, subject);
  };
  struct base_entry { acl_tag_t tag; bool read; bool write; };
  const base_entry base[] = {
      {ACL_USER_OBJ, true, true}, {ACL_GROUP_OBJ, true, false}, {ACL_MASK, true, true}, {ACL_OTHER, false, false}};
  for (const auto& b : base) {
    acl_entry_t entry;
    acl_permset_t permset;
    if (::acl_create_entry(&acl, &entry) != 0 || ::acl_set_tag_type(entry, b.tag) != 0 ||
        ::acl_get_permset(entry, &permset) != 0 || ::acl_clear_perms(permset) != 0) {
      fail("build ACL for");
    }
    if ((b.read && ::acl_add_perm(permset, ACL_READ) != 0) || (b.write && ::acl_add_perm(permset, ACL_WRITE) != 0)) {
      fail("add ACL permission for");
    }
    if (::acl_set_permset(entry, permset) != 0) fail("finalize ACL for");
  }
  acl_entry_t entry;
  acl_permset_t permset;
  uid_t qualifier = model.append_uid;
  if (::acl_create_entry(&acl, &entry) != 0 || ::acl_set_tag_type(entry, ACL_USER) != 0 ||
      ::acl_set_qualifier(entry, &qualifier) != 0 || ::acl_get_permset(entry, &permset) != 0 ||
      ::acl_clear_perms(permset) != 0) {
    fail("build ACL for");
  }
  for (acl_perm_t perm : k_append_permissions) {
    if (::acl_add_perm(permset, perm) != 0) fail("add ACL permission for");
  }
  if (::acl_set_permset(entry, permset) != 0) fail("finalize ACL for");
  if (::acl_valid(acl) != 0) {
    if (errno == 0) errno = EINVAL;
    fail("finalize ACL for");
  }
  return acl;
}

void apply_metadata(int fd, const production_model& model, bool active) {
  acl_t acl = nullptr;
  if (active) {
    acl = build_active_acl(model);
  } else {
    acl = ::acl_from_mode(kModelMode);
    if (acl == nullptr) fatal_errno("create empty ACL for", kActiveName);
  }
  const char* subject = active ? kActiveName : "archive";
  // Owner, mode and ACL cannot change while the file is append-only. The ACL goes first: a chmod to 0640
  // would narrow the mask to r-- and lock the agent out of a live log until the ACL is set again. The chmod
  // after it keeps the mask and clears set-user-id, set-group-id and sticky.
  bool ok = set_append_only(fd, false) && ::acl_set_fd(fd, acl) == 0 &&
            ::fchown(fd, model.owner_uid, model.group_gid) == 0 && ::fchmod(fd, model_mode(active)) == 0 &&
            (!active || set_append_only(fd, true));
  int saved = errno;
  ::acl_free(acl);
  if (!ok) fatal_errno_with(saved, "apply metadata to", subject);
}

void validate_metadata(int fd, const production_model& model, bool active, const char* name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fatal_errno("fstat", name);
  validate_regular_stat(st, name);
  if (st.st_uid != model.owner_uid || st.st_gid != model.group_gid || (st.st_mode & 07777) != model_mode(active)) {
    fatal_message("file metadata does not match the production model", name);
  }
  if (!acl_matches(fd, model, active)) {
    fatal_message(active ? "active file ACL does not match production policy" : "archive unexpectedly has an ACL",
                  name);
  }
}

int create_prepared_file(int directory_fd, const production_model& model, char (&name)[256]) {
  for (unsigned i = 0; i < 1000; ++i) {
    int n = std::snprintf(name, sizeof name, ".TavrinMFA.log.new.%ld.%u", static_cast<long>(::getpid()), i);
    if (n < 0 || n >= static_cast<int>(sizeof name)) fatal_message("temporary name is too long", kTemporaryPrefix);
    int fd = ::openat(directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fatal_errno("create", name);
    }
    g_temporary_directory_fd = directory_fd;
    std::memcpy(g_temporary_name, name, sizeof g_temporary_name);
    g_temporary_cleanup_enabled = true;
    apply_metadata(fd, model, true);
    validate_metadata(fd, model, true, name);
    if (::fsync(fd) != 0) fatal_errno("fsync", name);
    return fd;
  }
  fatal_message("cannot allocate a unique temporary file", kTemporaryPrefix);
}

// The rest of unlink_verified, on a checked descriptor of the name; closes it.
void unlink_opened(int directory_fd, const char* name, int fd, const descriptor_stat& st) {
  if (st.append_only != 0 && !set_append_only(fd, false)) fatal_errno("remove", name);
  ::close(fd);
  if (::unlinkat(directory_fd, name, 0) != 0) fatal_errno("remove", name);
}

// listed: the name's lstat, already checked by the caller, or null to take one here.
void unlink_verified(int directory_fd, const char* name, const struct stat* listed = nullptr) {
  descriptor_stat st;
  int fd = listed != nullptr ? open_stated_regular(directory_fd, name, *listed, &st, true)
                             : open_existing_regular(directory_fd, name, &st);
  if (fd < 0) return;
  unlink_opened(directory_fd, name, fd, st);
}

// The rest of secure_archive, on a checked descriptor of the name; closes it.
void secure_opened(const production_model& model, const char* name, int fd, const descriptor_stat& st) {
  // A match has checked all that validation would, on this descriptor.
  if (!metadata_matches(fd, st, model, false)) {
    apply_metadata(fd, model, false);
    validate_metadata(fd, model, false, name);
  }
  ::close(fd);
}

void secure_archive(int directory_fd, const production_model& model, const char* name,
                    const struct stat* listed = nullptr) {
  descriptor_stat st;
  int fd = listed != nullptr ? open_stated_regular(directory_fd, name, *listed, &st, true)
                             : open_existing_regular(directory_fd, name, &st);
  if (fd < 0) return;
  secure_opened(model, name, fd, st);
}

// --- run state --------------------------------------------------------------------------------------

struct run_state {
  bool force = false;
  bool rotate_if_needed = false;
  long long start_time = 0;
  int log_level = 1;
  long long retention = kNormalRetention;
  int lock_fd = -1;
  int directory_fd = -1;
  production_model model;
  off_t active_size = 0;
  bool has_birth_time = false;
  long long birth_time = 0;
};

long long retention_for_level(int level) { return level == 1 ? kNormalRetention : kVerboseRetention; }

// The run's clock; a test build may pin it to show age rules without waiting.
long long read_start_time() {
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  if (auto pinned = plat::testSeam("TAVRIN_TEST_LOGROTATE_START_TIME")) {
    // An optional sign and decimal digits only, in range. Not the platform's string helper: its object
    // brings the Unicode library, whose loading would cost every run more than a few hundred archives do.
    std::string_view text = *pinned;
    bool plus = !text.empty() && text.front() == '+';
    std::string_view rest = plus ? text.substr(1) : text;
    long long value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (!rest.empty() && !(plus && rest.front() == '-') && error == std::errc() && end == rest.data() + rest.size()) {
      return value;
    }
  }
#endif
  return static_cast<long long>(std::time(nullptr));
}

int read_log_level(const production_model& model) {
  std::string real = plat::systemPath(model.preferences_path);
  // O_NONBLOCK: a FIFO at the path must not hang the run before fstat rejects it.
  int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 1 ||
      st.st_size > kMaxPreferencesSize) {
    ::close(fd);
    return 1;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return 1;
    }
    have += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return 1;
  auto root = plat::parsePlist(bytes);
  if (!root || !root->isDict()) return 1;
  const auto& dict = *root->asDict();
  auto it = dict.find("logLevel");
  // Booleans are not numbers to the platform's property lists.
  if (it == dict.end() || it->second.isBool() || !it->second.isNumber()) return 1;
  const auto& storage = it->second.storage();
  long long value = 0;
  if (const auto* i = std::get_if<std::int64_t>(&storage)) {
    if (*i < INT32_MIN || *i > INT32_MAX) return 1;
    value = *i;
  } else if (const auto* d = std::get_if<double>(&storage)) {
    // A conversion to a 32-bit integer is lossy for fractions, NaN and values out of range.
    if (!(*d >= INT32_MIN && *d <= INT32_MAX) || static_cast<double>(static_cast<std::int32_t>(*d)) != *d) return 1;
    value = static_cast<std::int32_t>(*d);
  } else {
    return 1;
  }
  return (value >= 1 && value <= 3) ? static_cast<int>(value) : 1;
}

int take_lock(const production_model& model) {
  int support_fd = open_verified_directory(model.support_directory);
  int fd = ::openat(support_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) fatal_errno("open lock", kLockName);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fatal_errno("fstat lock", kLockName);
  validate_regular_stat(st, kLockName);
  if (st.st_uid != 0) fatal_message("lock has unexpected owner", kLockName);
  if (::fchown(fd, 0, model.group_gid) != 0 || ::fchmod(fd, 0600) != 0) fatal_errno("secure lock", kLockName);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) fatal_errno("lock", kLockName);
  }
  ::close(support_fd);
  return fd;
}

#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
// Test builds only: faults and races that no outside input can cause on demand (see docs/seams.md).
bool injected_fault(std::string_view which) {
  static const std::optional<std::string> faults = plat::testSeam("TAVRIN_TEST_LOGROTATE_FAULT");
  if (!faults) return false;
  std::string_view rest = *faults;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == which) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}
#endif

// Moves a file to a fresh levelled archive name of this run. Gives 0, or the rename's error number.
int publish_archive(int directory_fd, const run_state& run, const char* from, char (&archive)[256]) {
  char stamp[32];
  std::time_t start = static_cast<std::time_t>(run.start_time);
  struct tm utc {};
  if (::gmtime_r(&start, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    fatal_message("cannot format archive timestamp", kActiveName);
  }
  int error_number = EEXIST;
  for (unsigned i = 0; i < 1000; ++i) {
    int n = std::snprintf(archive, sizeof archive, "TavrinMFA.log.%s.L%d.%ld.%u", stamp, run.log_level,
                          static_cast<long>(::getpid()), i);
    if (n < 0 || n >= static_cast<int>(sizeof archive)) fatal_message("archive name is too long", kArchivePrefix);
    if (::renameat2(directory_fd, from, directory_fd, archive, RENAME_NOREPLACE) == 0) return 0;
    error_number = errno != 0 ? errno : EEXIST;
    if (error_number != EEXIST) break;
  }
  return error_number;
}

// True when no descriptor is open for writing on the file, proven by a read lease, which the kernel refuses
// while one is; the lease is held until the descriptor is closed. Where leases are not available (some
// filesystems, or leases switched off) it gives true, the check that was possible before.
bool unwritten_under_lease(int fd) {
  // A lease breaking signals its holder, and SIGIO would end the run.
  ::signal(SIGIO, SIG_IGN);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
  return errno != EAGAIN && errno != EBUSY;
}

// An archive-named entry that another account owns: the log directory is writable by everyone, so it is
// outside input. It is never adopted, published or read, and the run goes on as if it were not there. A
// leftover temporary of another owner cannot be this tool's, so its name is removed (root may, in the
// sticky directory); anything else is left as it is. Either way one warning names it.
void pass_over_foreign_entry(int directory_fd, const char* name, bool temporary) {
  if (!temporary) {
    std::fprintf(stderr, "tavrinmfa-logrotate: ignoring file of another owner: %s\n", name);
    return;
  }
  if (::unlinkat(directory_fd, name, 0) == 0) {
    std::fprintf(stderr, "tavrinmfa-logrotate: removed temporary file of another owner: %s\n", name);
  } else if (errno != ENOENT) {
    std::fprintf(stderr, "tavrinmfa-logrotate: cannot remove temporary file of another owner %s: %s\n", name,
                 std::strerror(errno));
  }
}

// A leftover temporary file that holds data is the old log of an interrupted rotation, or the fresh log of
// an undone one: keep it. An empty one goes only while nobody holds it open for writing, since a writer
// that opened the fresh log before the exchange back may still append.
void keep_or_remove_stale_temporary(run_state& run, const char* name) {
  struct stat listed {};
  if (::fstatat(run.directory_fd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fatal_errno("lstat", name);
  }
  // Only root can give a file to root, and in the sticky directory only root can replace root's name, so
  // the descriptor opened below is root's too.
  if (listed.st_uid != 0) {
    pass_over_foreign_entry(run.directory_fd, name, true);
    return;
  }
  validate_regular_stat(listed, name);
  descriptor_stat opened;
  int fd = open_stated_regular(run.directory_fd, name, listed, &opened, false);
  struct stat st = opened.st;
  if (st.st_size == 0) {
    if (!unwritten_under_lease(fd)) {
      ::close(fd);
      return;
    }
    // Under the lease the size can no longer grow; a writer may have appended and closed before it.
    if (::fstat(fd, &st) != 0) fatal_errno("fstat", name);
    if (st.st_size == 0) {
      if (!set_append_only(fd, false) || ::unlinkat(run.directory_fd, name, 0) != 0) fatal_errno("remove", name);
      ::close(fd);
      return;
    }
  }
  if (!set_append_only(fd, false)) fatal_errno("apply metadata to", "archive");
  ::close(fd);
  char archive[256];
  int error_number = publish_archive(run.directory_fd, run, name, archive);
  if (error_number != 0) fatal_errno_with(error_number, "publish rotated archive", kArchivePrefix);
  secure_archive(run.directory_fd, run.model, archive);
}

// An archive-named entry as the directory listed it.
struct listed_entry {
  size_t name_offset;  // into the scan's name buffer
  unsigned char type;  // d_type
  ino_t inode;
};

// Opens an archive the listing showed as a regular file and checks that the descriptor is that file, still
// regular with one link: the listing's type stands in for the lstat, and its inode shows the name was not
// replaced since. Gives -1 when any of it does not hold; the caller then takes the lstat path, whose
// messages and outcome are the same as before.
int open_listed_regular(int directory_fd, const char* name, const listed_entry& entry, descriptor_stat* out) {
  if (entry.type != DT_REG) return -1;
  // O_NONBLOCK: a FIFO swapped in after the listing must not hang the open.
  int fd = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (stat_descriptor(fd, out) && S_ISREG(out->st.st_mode) && out->st.st_nlink == 1 &&
      out->st.st_ino == entry.inode) {
    return fd;
  }
  ::close(fd);
  return -1;
}

void scan_archives(run_state& run) {
  int dup_fd = ::dup(run.directory_fd);
  if (dup_fd < 0) fatal_errno("dup directory descriptor for", kLogDirectory);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int saved = errno;
    ::close(dup_fd);
    fatal_errno_with(saved, "scan directory", kLogDirectory);
  }
  // Names are taken first, so files this scan renames are not seen a second time. Only names the scan
  // acts on are kept, in one buffer.
  std::string names;
  std::vector<listed_entry> entries;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, std::string_view(kArchivePrefix).size()) != kArchivePrefix &&
        name.substr(0, std::string_view(kTemporaryPrefix).size()) != kTemporaryPrefix) {
      continue;
    }
    entries.push_back({names.size(), entry->d_type, static_cast<ino_t>(entry->d_ino)});
    names.append(name);
    names.push_back('\0');
  }
  ::closedir(dir);

  for (const listed_entry& entry : entries) {
    const char* name = names.c_str() + entry.name_offset;
    int level = levelled_archive_level(name);
    if (level != 0 || is_legacy_archive(name)) {
      long long retention = level != 0 ? retention_for_level(level) : run.retention;
      descriptor_stat opened;
      int fd = open_listed_regular(run.directory_fd, name, entry, &opened);
      if (fd >= 0 && opened.st.st_uid != 0) {
        ::close(fd);  // nothing read
        pass_over_foreign_entry(run.directory_fd, name, false);
        continue;
      }
      if (fd >= 0) {
        long long age = run.start_time - static_cast<long long>(opened.st.st_mtim.tv_sec);
        if (age < 0 || age <= retention) {
          secure_opened(run.model, name, fd, opened);
        } else {
          unlink_opened(run.directory_fd, name, fd, opened);
        }
        continue;
      }
      struct stat st {};
      if (::fstatat(run.directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        fatal_errno("lstat archive", name);
      }
      if (st.st_uid != 0) {
        pass_over_foreign_entry(run.directory_fd, name, false);
        continue;
      }
      validate_regular_stat(st, name);
      long long age = run.start_time - static_cast<long long>(st.st_mtim.tv_sec);
      if (age < 0 || age <= retention) {
        secure_archive(run.directory_fd, run.model, name, &st);
      } else {
        unlink_verified(run.directory_fd, name, &st);
      }
    } else if (is_stale_temporary(name)) {
      keep_or_remove_stale_temporary(run, name);
    }
  }
}

// Size and birth time of the active log after its metadata was enforced.
void record_active_stat(run_state& run, int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_SIZE) != 0) {
    run.active_size = static_cast<off_t>(sx.stx_size);
    run.has_birth_time = (sx.stx_mask & STATX_BTIME) != 0;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fatal_errno("fstat", kActiveName);
    run.active_size = st.st_size;
    run.has_birth_time = false;
  }
  run.birth_time = run.has_birth_time ? static_cast<long long>(sx.stx_btime.tv_sec) : 0;
}

// Validation of a descriptor just opened with its stat: a match has checked all that validation would.
void validate_opened(int fd, const descriptor_stat& st, const production_model& model, bool active,
                     const char* name) {
  if (!metadata_matches(fd, st, model, active)) validate_metadata(fd, model, active, name);
}

void prepare_active_log(run_state& run) {
  const production_model& model = run.model;
  descriptor_stat st;
  int fd = open_existing_regular(run.directory_fd, kActiveName, &st);
  if (fd >= 0) {
    if (!metadata_matches(fd, st, model, true)) {
      apply_metadata(fd, model, true);
      validate_metadata(fd, model, true, kActiveName);
    }
    record_active_stat(run, fd);
    ::close(fd);
    return;
  }
  char name[256];
  int temporary_fd = create_prepared_file(run.directory_fd, model, name);
  // The attribute forbids renames; it goes back on right after.
  if (!set_append_only(temporary_fd, false)) fatal_errno("apply metadata to", kActiveName);
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  if (injected_fault("stop-before-install")) ::raise(SIGSTOP);
#endif
  if (::renameat2(run.directory_fd, name, run.directory_fd, kActiveName, RENAME_NOREPLACE) == 0) {
    g_temporary_cleanup_enabled = false;
    if (!set_append_only(temporary_fd, true)) fatal_errno("apply metadata to", kActiveName);
    ::close(temporary_fd);
    fd = open_existing_regular(run.directory_fd, kActiveName, &st);
    if (fd < 0) fatal_message("new active file disappeared", kActiveName);
    validate_opened(fd, st, model, true, kActiveName);
    record_active_stat(run, fd);
    ::close(fd);
    return;
  }
  int rename_error = errno;
  ::close(temporary_fd);
  if (rename_error != EEXIST) fatal_errno_with(rename_error, "install new active file as", kActiveName);
  ::unlinkat(run.directory_fd, name, 0);
  g_temporary_cleanup_enabled = false;
  fd = open_existing_regular(run.directory_fd, kActiveName, nullptr);
  if (fd < 0) fatal_message("active file disappeared after create race", kActiveName);
  apply_metadata(fd, model, true);
  validate_metadata(fd, model, true, kActiveName);
  record_active_stat(run, fd);
  ::close(fd);
}

bool rotation_needed(const run_state& run) {
  if (run.force) return true;
  if (!run.rotate_if_needed) return false;
  if (run.active_size > kRotateSize) return true;
  // Without a birth time only the size rule applies.
  return run.active_size > 0 && run.has_birth_time && run.start_time >= run.birth_time &&
         run.start_time - run.birth_time >= kRotateAge;
}

void rotate(run_state& run) {
  const production_model& model = run.model;
  const int d = run.directory_fd;
  char temporary[256];
  int new_fd = create_prepared_file(d, model, temporary);

  // Both names must be free of the append-only attribute for the exchange.
  int old_fd = open_existing_regular(d, kActiveName, nullptr);
  int swap_error = 0;
  if (old_fd < 0) swap_error = ENOENT;
  else if (!set_append_only(old_fd, false) || !set_append_only(new_fd, false)) swap_error = errno;
  else if (::renameat2(d, temporary, d, kActiveName, RENAME_EXCHANGE) != 0) swap_error = errno;
  if (swap_error != 0) {
    if (old_fd >= 0) {
      set_append_only(old_fd, true);
      ::close(old_fd);
    }
    ::close(new_fd);
    cleanup_temporary_file();
    g_temporary_cleanup_enabled = false;
    fatal_errno_with(swap_error, "atomically swap active log", kActiveName);
  }
  g_temporary_cleanup_enabled = false;
  g_pending_rotation.active = true;
  g_pending_rotation.directory_fd = d;
  g_pending_rotation.new_fd = new_fd;
  g_pending_rotation.old_fd = old_fd;
  std::memcpy(g_pending_rotation.temporary_name, temporary, sizeof temporary);

  if (!set_append_only(new_fd, true)) fatal_errno("apply metadata to", kActiveName);
  validate_metadata(new_fd, model, true, kActiveName);
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  if (injected_fault("stop-after-exchange")) ::raise(SIGSTOP);
  if (injected_fault("exit-after-exchange")) fatal_message("injected fault after exchange", kActiveName);
#endif

  char archive[256];
#ifdef TAVRIN_SYSTEM_ROOT_ENABLED
  int publish_error = injected_fault("publish-fails") ? EIO : publish_archive(d, run, temporary, archive);
#else
  int publish_error = publish_archive(d, run, temporary, archive);
#endif
  if (publish_error != 0) {
    bool restored = restore_swapped_log(g_pending_rotation);
    ::close(new_fd);
    ::close(old_fd);
    if (!restored) fatal_message("active log is safe but old log recovery failed", temporary);
    fatal_errno_with(publish_error, "publish rotated archive", kArchivePrefix);
  }
  g_pending_rotation.active = false;
  ::close(new_fd);
  ::close(old_fd);

  secure_archive(d, model, archive);
  descriptor_stat st;
  int fd = open_existing_regular(d, kActiveName, &st);
  if (fd < 0) fatal_message("active log missing after rotation", kActiveName);
  validate_opened(fd, st, model, true, kActiveName);
  ::close(fd);
  ::fsync(d);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "tavrinmfa-logrotate";
  if (std::atexit(cleanup_temporary_file) != 0) fatal_message("cannot register temporary-file cleanup", program);

  run_state run;
  std::string_view argument = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (argc == 2 && (argument == "--help" || argument == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && argument == "--force") run.force = true;
  else if (argc == 2 && argument == "--rotate-if-needed") run.rotate_if_needed = true;
  else if (argc != 2 || argument != "--prepare") {
    std::fputs(kUsage, stderr);
    return 1;
  }

  if (::geteuid() != 0) fatal_message("must run as root", program);
  struct group* admin = ::getgrnam("admin");
  if (admin == nullptr) fatal_message("group not found", "admin");
  run.model.group_gid = admin->gr_gid;
  run.start_time = read_start_time();
  run.log_level = read_log_level(run.model);
  run.retention = retention_for_level(run.log_level);
  struct passwd* agent = ::getpwnam("_securityagent");
  if (agent == nullptr) fatal_message("user not found", "_securityagent");
  run.model.append_uid = agent->pw_uid;

  run.lock_fd = take_lock(run.model);
  run.directory_fd = open_verified_directory(run.model.log_directory);
  scan_archives(run);
  prepare_active_log(run);
  if (rotation_needed(run)) rotate(run);

  ::close(run.directory_fd);
  ::close(run.lock_fd);
  return 0;
}

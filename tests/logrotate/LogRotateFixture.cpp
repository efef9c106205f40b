/*
 * Runs the rotation tool as a child process against a temporary system root and lets tests lay out
 * and examine its log directory. SetUpTestSuite makes sure the admin group and the agent account
 * can be looked up, if need be through private mounts, and leaves the reason in gAccountsMissing
 * when that fails; SetUp then skips the test or builds the directories. A test prepares files,
 * calls run() for the exit status, output and process id, and compares the files with the expected
 * models. TearDown clears append-only attributes so that the root can be deleted.
 */
#include "LogRotateFixture.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavrin::test {

namespace {

// Reads until all write ends of the pipe are closed, so the caller must have closed its own first.
// An interrupted read is retried; any other error ends the text like end of file.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mounts a copy of an account file with one more line over the original, in this process's namespace only.
std::string bindCopyWithLine(const char* path, const std::string& line) {
  std::string bytes = readWholeFile(path);
  // Without this newline an unterminated last entry and the new line would run together into one
  // broken entry.
  if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
  bytes += line + "\n";
  std::string copy = fs::temp_directory_path().string() + "/tavrin-accounts-XXXXXX";
  const int fd = ::mkstemp(copy.data());
  if (fd < 0) return errnoText("mkstemp");
  // mkstemp creates the file with mode 0600, but processes that have dropped root must still be
  // able to read the account file it covers, hence 0644. A short write counts as failure, so a
  // cut-off copy is not mounted.
  bool written = ::fchmod(fd, 0644) == 0 &&
                 ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  std::string why;
  if (!written) why = errnoText(std::string("cannot write a copy of ") + path);
  else if (::mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) != 0) why = errnoText(std::string("bind ") + path);
  // The mount holds the copy; its name is not needed any more.
  ::unlink(copy.c_str());
  return why;
}

// Searches downwards from 999 to 100: with 999 and 998 taken it gives 997. 0 lies outside the
// range, so it can stand for nothing free.
template <typename Taken>
unsigned freeSystemId(Taken taken) {
  for (unsigned id = 999; id >= 100; --id) {
    if (!taken(id)) return id;
  }
  return 0;
}

// The model names the admin group and the _securityagent account. Where this machine lacks them, the tests
// see them anyway, without any change to the machine: this process moves into a mount namespace of its own
// (its children follow) in which copies of /etc/group and /etc/passwd that carry them cover the real files.
// Gives why that could not be done, or nothing.
std::string provideAccounts() {
  const bool haveGroup = ::getgrnam("admin") != nullptr;
  const bool haveAgent = ::getpwnam("_securityagent") != nullptr;
  // SetUpTestSuite runs once for each suite, so this is also the way out for later suites, which
  // find the accounts that the first one mounted.
  if (haveGroup && haveAgent) return "";
  if (::unshare(CLONE_NEWNS) != 0) return errnoText("cannot enter a private mount namespace");
  // Without this the mounts below would reach the host's namespace through shared propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("cannot make / private");
  if (!haveGroup) {
    const unsigned gid = freeSystemId([](unsigned id) { return ::getgrgid(id) != nullptr; });
    if (gid == 0) return "no free system group id";
    if (auto why = bindCopyWithLine("/etc/group", "admin:x:" + std::to_string(gid) + ":"); !why.empty()) return why;
  }
  if (!haveAgent) {
    const unsigned uid = freeSystemId([](unsigned id) { return ::getpwuid(id) != nullptr; });
    if (uid == 0) return "no free system user id";
    const std::string line = "_securityagent:x:" + std::to_string(uid) + ":65534::/nonexistent:/usr/sbin/nologin";
    if (auto why = bindCopyWithLine("/etc/passwd", line); !why.empty()) return why;
  }
  // The lookups go through the system's name service, so a mount that worked does not prove that
  // the new lines are seen.
  if (::getgrnam("admin") == nullptr || ::getpwnam("_securityagent") == nullptr) {
    return "the covered account files are not read (an account cache?)";
  }
  return "";
}

// Empty means no obstacle was found. It also stays empty without root, which SetUp therefore
// checks first.
std::string gAccountsMissing;

}  // namespace

// body runs in a copy of this process: what it writes to captured variables is lost to the parent,
// and its return value comes back as an exit status. The child leaves through _exit, so it neither
// returns into the test nor runs the parent's exit handlers.
pid_t spawnAsAgent(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The user id goes last, because after it the process may no longer change its groups. Status
    // 100 marks a failure here; a body that returned 100 could not be told from it.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(::getpwnam("_securityagent")->pw_uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  return pid;
}

int asAgent(const std::function<int()>& body) {
  pid_t pid = spawnAsAgent(body);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 200 stands for a child that was ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

void LogRotateFixture::SetUpTestSuite() {
  if (::geteuid() == 0) gAccountsMissing = provideAccounts();
}

void LogRotateFixture::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "the rotation tool's tests need root";
  if (!gAccountsMissing.empty()) {
    GTEST_SKIP() << "the rotation tool's tests need the admin group and the _securityagent account, which this "
                    "machine lacks, and they could not be provided in a private mount namespace: "
                 << gAccountsMissing;
  }
  ASSERT_NE(::getgrnam("admin"), nullptr);
  ASSERT_NE(::getpwnam("_securityagent"), nullptr);
  // Other accounts must reach the log directory, as they do on a real system.
  fs::permissions(root.root(), fs::perms(0755));
  fs::create_directories(root.path(kSupportDir));
  fs::create_directories(root.path(kLogDir));
  // Goes from the log directory up to the first level below the root: /private/var/tmp,
  // /private/var, /private. The modes are set explicitly because the umask may have narrowed them
  // at creation.
  for (fs::path p = root.path(kLogDir); p.string().size() > root.root().size(); p = p.parent_path()) {
    fs::permissions(p, fs::perms(0755));
  }
  // This has to follow the loop, which gave the same directory 0755. 01777 lets any account create
  // files, while the sticky bit keeps ordinary accounts from removing or renaming those of others.
  fs::permissions(root.path(kLogDir), fs::perms(01777));
}

void LogRotateFixture::TearDown() {
  // The append-only attribute would block removal of the root.
  std::error_code ec;
  // TearDown also runs after a skipped SetUp, when the log directory does not exist; the
  // error-code form then gives an empty loop instead of throwing.
  for (const auto& entry : fs::directory_iterator(root.path(kLogDir), ec)) {
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
    // from blocking. Tests leave both behind.
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL)) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
}

std::string LogRotateFixture::binary() { return TAVRIN_LOGROTATE_BINARY; }

// The child is held on goPipe until beforeExec has returned, so a test can create files named
// after the process id before the tool starts. With setpriv in front the id stays the same,
// because setpriv replaces itself with the tool.
RunResult LogRotateFixture::run(const std::vector<std::string>& args, const RunOptions& options) const {
  // Close-on-exec keeps the tool from inheriting these ends. The copies that dup2 makes as
  // descriptors 1 and 2 lack the flag and survive.
  int outPipe[2], errPipe[2], goPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(goPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvText;
  if (!options.asUser.empty()) {
    argvText = {"/usr/bin/setpriv", "--reuid=" + options.asUser, "--regid=nogroup", "--clear-groups"};
  }
  argvText.push_back(binary());
  argvText.insert(argvText.end(), args.begin(), args.end());
  // argv points into the strings of argvText, which must not grow or change from here on.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // Our own copy of the write end would keep the wait below from ever seeing end of file.
    ::close(goPipe[1]);
    // No byte is ever sent: read gives 0 once the parent closes its end, and that releases the
    // child.
    char go;
    while (::read(goPipe[0], &go, 1) < 0 && errno == EINTR) {
    }
    // Each variable is either set or removed, so a value in the test's own environment cannot
    // reach the tool.
    if (options.startTime) ::setenv("TAVRIN_TEST_LOGROTATE_START_TIME", std::to_string(*options.startTime).c_str(), 1);
    else ::unsetenv("TAVRIN_TEST_LOGROTATE_START_TIME");
    if (!options.fault.empty()) ::setenv("TAVRIN_TEST_LOGROTATE_FAULT", options.fault.c_str(), 1);
    else ::unsetenv("TAVRIN_TEST_LOGROTATE_FAULT");
    // Root regains every capability of the bounding set at exec, so the capability leaves that set.
    if (options.withoutAppendAttribute && ::prctl(PR_CAPBSET_READ, CAP_LINUX_IMMUTABLE) == 1 &&
        ::prctl(PR_CAPBSET_DROP, CAP_LINUX_IMMUTABLE) != 0) {
      ::_exit(kCannotDropCapability);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(goPipe[0]);
  if (options.beforeExec) options.beforeExec(pid);
  ::close(goPipe[1]);
  RunResult r;
  r.pid = pid;
  int status = 0;
  bool reaped = false;
  if (options.whileStopped) {
    // The tool writes nothing before it stops, so the pipes cannot fill meanwhile.
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
      options.whileStopped(pid);
      ::kill(pid, SIGCONT);
    } else {
      // The wait above has already collected the exit status, and a second waitpid would find no
      // child.
      reaped = true;
      ADD_FAILURE() << "the tool ended without stopping";
    }
  }
  // The output is read before the final wait, because a child blocked on a full pipe would never
  // exit.
  r.out = drain(outPipe[0]);
  r.err = drain(errPipe[0]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // As in a shell, death by a signal gives 128 plus its number, for example 137 for SIGKILL.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string LogRotateFixture::logPath(const std::string& name) const {
  return root.path(kLogDir) + "/" + name;
}

void LogRotateFixture::writeLog(const std::string& name, const std::string& bytes, mode_t mode) const {
  root.writeFile(std::string(kLogDir) + "/" + name, bytes, mode);
}

bool LogRotateFixture::logExists(const std::string& name) const {
  struct stat st {};
  // lstat looks at the name itself, so a link to nothing counts as present.
  return ::lstat(logPath(name).c_str(), &st) == 0;
}

void LogRotateFixture::setMtime(const std::string& name, long long seconds) const {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, logPath(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed for " + name);
  }
}

struct stat LogRotateFixture::statLog(const std::string& name) const {
  struct stat st {};
  if (::lstat(logPath(name).c_str(), &st) != 0) throw std::runtime_error("lstat failed for " + name);
  return st;
}

std::vector<std::string> LogRotateFixture::logDirNames() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root.path(kLogDir))) names.push_back(e.path().filename().string());
  // A directory is read in no fixed order; sorting lets tests compare whole lists. Dotted names
  // are included.
  std::sort(names.begin(), names.end());
  return names;
}

// A failure comes back as marked text, which then shows in the failed comparison. A file with
// plain mode bits gives the three entries those bits stand for.
std::string LogRotateFixture::aclText(const std::string& name) const {
  acl_t acl = ::acl_get_file(logPath(name).c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "<no acl>";
  char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
  std::string out = text ? text : "<unprintable>";
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

void LogRotateFixture::setAcl(const std::string& name, const std::string& text) const {
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) throw std::runtime_error("bad ACL text " + text);
  // Setting the list changes the mode too: the group bits take the value of the mask, so mask::rw-
  // with user::rw- and other::r-- gives 0664.
  int rc = ::acl_set_file(logPath(name).c_str(), ACL_TYPE_ACCESS, acl);
  ::acl_free(acl);
  if (rc != 0) throw std::runtime_error("acl_set_file failed for " + name);
}

// False also covers a file that cannot be opened and a filesystem without the attribute.
bool LogRotateFixture::appendOnly(const std::string& name) const {
  int fd = ::open(logPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool on = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
  ::close(fd);
  return on;
}

void LogRotateFixture::setAppendOnly(const std::string& name, bool on) const {
  int fd = ::open(logPath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed for " + name);
  int flags = 0;
  // The other flags are written back as they were. A refused ioctl is not reported, so a caller
  // that depends on the result must read it back with appendOnly.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

// Sets the flag on a real file in the log directory and reads it back. The flag is cleared again
// before the unlink, which would otherwise fail and leave the probe for logDirNames to list.
bool LogRotateFixture::appendAttributeWorks() const {
  const std::string probe = ".append-probe";
  writeLog(probe, "");
  setAppendOnly(probe, true);
  bool works = appendOnly(probe);
  setAppendOnly(probe, false);
  ::unlink(logPath(probe).c_str());
  return works;
}

void LogRotateFixture::expectActiveModel(const std::string& name) const {
  struct stat st = statLog(name);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  EXPECT_EQ(st.st_nlink, 1u) << name;
  EXPECT_EQ(st.st_uid, 0u) << name;
  EXPECT_EQ(st.st_gid, adminGid()) << name;
  // The group class shows the ACL mask; the owning group's own entry stays read-only.
  EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
  EXPECT_EQ(aclText(name), "user::rw-,user:_securityagent:-w-,group::r--,mask::rw-,other::---") << name;
  if (appendAttributeWorks()) {
    EXPECT_TRUE(appendOnly(name)) << name;
  }
}

void LogRotateFixture::expectArchiveModel(const std::string& name) const {
  struct stat st = statLog(name);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  EXPECT_EQ(st.st_uid, 0u) << name;
  EXPECT_EQ(st.st_gid, adminGid()) << name;
  // This list has no mask, so the group bits are the owning group's own entry, r--, unlike the
  // 0660 of the active log.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  EXPECT_EQ(aclText(name), "user::rw-,group::r--,other::---") << name;
  EXPECT_FALSE(appendOnly(name)) << name;
}

// SetUp has asserted that the admin group and the agent account exist, so this lookup and the next
// find an entry.
gid_t LogRotateFixture::adminGid() { return ::getgrnam("admin")->gr_gid; }
uid_t LogRotateFixture::agentUid() { return ::getpwnam("_securityagent")->pw_uid; }
uid_t LogRotateFixture::nobodyUid() { return ::getpwnam("nobody")->pw_uid; }

}  // namespace tavrin::test

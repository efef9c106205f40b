// The built program's mode decision, run with no display: the command line must work without one, and
// every other start reaches the window path (which then fails to open a display). The command line never
// loads a GUI library; the window's module is loaded only from the bundle, and only when no other user
// can have changed it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TavrinMFASetup/CLI/CLIRunner.h"
#include "TavrinMFASetup/SetupCore/InstallerContract.h"
#include "tests/support/TempSystemRoot.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the bundle's program in `root` with DISPLAY and WAYLAND_DISPLAY removed; stderr is discarded.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& root) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::freopen("/dev/null", "w", stderr) == nullptr) ::_exit(126);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("TAVRINMFASETUP_LOG_LEVEL");
    ::setenv("TAVRIN_SYSTEM_ROOT", root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TAVRIN_SETUP_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProgramRun run;
  char buf[4096];
  pollfd fd{out[0], POLLIN, 0};
  while (::poll(&fd, 1, 30000) > 0) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(SetupProgram, HelpRunsWithoutADisplayAndLogsTheCommandLineStart) {
  tavrin::test::TempSystemRoot root;
  root.makeParents(InstallerContract::setupLogPath());
  ProgramRun run = runProgram({"--help"}, root.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.substr(0, CLIRunner::helpText.size()), CLIRunner::helpText);
  EXPECT_NE(root.readFile(InstallerContract::setupLogPath()).find("INFO] process start mode=cli argumentCount=1\n"),
            std::string::npos);
}

TEST(SetupProgram, ModeDecision) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "process start mode=gui\n"},
      {{"install"}, "process start mode=gui\n"},
      {{"-x", "install"}, "process start mode=gui\n"},
      {{"-h"}, "process start mode=cli argumentCount=1\n"},
      {{"install", "--version"}, "process start mode=cli argumentCount=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    tavrin::test::TempSystemRoot root;
    root.makeParents(InstallerContract::setupLogPath());
    runProgram(c.args, root.root());
    const std::string log = root.readFile(InstallerContract::setupLogPath());
    EXPECT_NE(log.find("INFO] " + c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("process start", log.find("process start") + 1), std::string::npos) << "one start line";
  }
}

namespace {

namespace fs = std::filesystem;

struct TracedRun {
  int status = -1;
  std::string err;
  std::vector<std::string> loaded;  // every shared object the dynamic loader opened
};

// Runs `program` without a display, with the loader's file trace written under `dir`.
TracedRun runTraced(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  const std::string trace = dir + "/ld-trace";
  const std::string errFile = dir + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!::freopen("/dev/null", "w", stdout) || !::freopen(errFile.c_str(), "w", stderr)) ::_exit(126);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("TAVRINMFASETUP_LOG_LEVEL");
    ::setenv("TAVRIN_SYSTEM_ROOT", dir.c_str(), 1);
    ::setenv("LD_DEBUG", "files", 1);
    ::setenv("LD_DEBUG_OUTPUT", trace.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  TracedRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream errIn(errFile);
  run.err.assign(std::istreambuf_iterator<char>(errIn), {});
  // The trace goes to <trace>.<pid>; lines read "file=<name> [0];  needed by ..." or "... dynamically loaded by".
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with("ld-trace.")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("file=");
      if (at == std::string::npos) continue;
      run.loaded.push_back(line.substr(at + 5, line.find(' ', at) - at - 5));
    }
  }
  return run;
}

bool isGuiLibrary(const std::string& name) {
  const std::string base = fs::path(name).filename().string();
  for (const char* prefix : {"libgtk", "libgdk", "libwebkit", "libjavascriptcoregtk", "libatk", "libpango", "libcairo"})
    if (base.starts_with(prefix)) return true;
  return false;
}

std::vector<std::string> guiLibraries(const TracedRun& run) {
  std::vector<std::string> gui;
  for (const auto& name : run.loaded)
    if (isGuiLibrary(name)) gui.push_back(name);
  return gui;
}

// A copy of the built bundle (program, window module, Info.plist, resources) in a folder of its own.
std::string copyBundle(const std::string& into) {
  const fs::path source = fs::path(TAVRIN_SETUP_PROGRAM).parent_path().parent_path();
  const fs::path contents = fs::path(into) / "TavrinMFASetup.app/Contents";
  fs::create_directories(contents);
  fs::copy(source, contents, fs::copy_options::recursive);
  return (contents / "MacOS" / fs::path(TAVRIN_SETUP_PROGRAM).filename()).string();
}

}  // namespace

TEST(SetupProgram, TheCommandLineLoadsNoGuiLibraryAndTheWindowDoes) {
  struct Case {
    std::vector<std::string> args;
    bool window;
  };
  const Case cases[] = {
      {{"--help"}, false},
      {{"--version"}, false},
      {{"--bogus"}, false},
      {{"--api-url", "https://api.tavrin.example/", "--system-token", "t"}, false},
      {{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(window)") : c.args[0]);
    tavrin::test::TempSystemRoot root;
    root.makeParents(InstallerContract::setupLogPath());
    const TracedRun run = runTraced(TAVRIN_SETUP_PROGRAM, c.args, root.root());
    ASSERT_FALSE(run.loaded.empty()) << "no loader trace";
    if (c.window) {
      // The window path maps the GUI stack from the module (and then finds no display).
      EXPECT_FALSE(guiLibraries(run).empty());
    } else {
      EXPECT_EQ(guiLibraries(run), std::vector<std::string>{});
    }
  }
}

TEST(SetupProgram, TheWindowModuleIsRefusedUnlessItIsARegularFileNoOtherUserControls) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string reason;  // "" when the module is loaded
  };
  const Case cases[] = {
      {"as built", [](const fs::path&) {}, ""},
      {"writable by others", [](const fs::path& m) { fs::permissions(m, fs::perms::others_write, fs::perm_options::add); },
       "writable by other users"},
      {"missing", [](const fs::path& m) { fs::remove(m); }, "No such file or directory"},
      {"a link to the real one", [](const fs::path& m) {
         fs::rename(m, m.string() + ".real");
         fs::create_symlink(m.filename().string() + ".real", m);
       }, "Too many levels of symbolic links"},
      {"a directory", [](const fs::path& m) { fs::remove(m); fs::create_directory(m); }, "not a regular file"},
      {"owned by another user", [](const fs::path& m) {
         if (::geteuid() == 0 && ::chown(m.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
       }, ::geteuid() == 0 ? "owned by neither root nor the running user" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::test::TempSystemRoot root;
    root.makeParents(InstallerContract::setupLogPath());
    const std::string program = copyBundle(root.path("/bundle"));
    const fs::path module = fs::path(program).parent_path().parent_path() / "PlugIns/TavrinMFASetupWindow.so";
    c.change(module);
    const TracedRun run = runTraced(program, {}, root.root());
    EXPECT_EQ(run.status, 1);
    if (c.reason.empty()) {
      EXPECT_FALSE(guiLibraries(run).empty());
      EXPECT_EQ(run.err.find("Cannot open the setup window"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(guiLibraries(run), std::vector<std::string>{});
      EXPECT_EQ(run.err, "Cannot open the setup window: " + module.string() + ": " + c.reason + "\n");
      EXPECT_NE(root.readFile(InstallerContract::setupLogPath())
                    .find("ERROR] Cannot open the setup window: " + module.string() + ": " + c.reason + "\n"),
                std::string::npos);
    }
  }
}

// Whoever can write the module or a folder on its way can make root run their code. A module that leaves a
// marker when loaded stands in for the window, so each refusal is shown to run none of its code, and each
// acceptance to run it (its entry point gives 42).
TEST(SetupProgram, TheWindowModuleAndItsFoldersMustBeWritableByNobodyElse) {
  const bool asRoot = ::geteuid() == 0;
  // A group that is not root's: root can give any; another user has its own.
  const gid_t otherGroup = asRoot ? 65534 : ::getegid();
  if (otherGroup == 0) GTEST_SKIP() << "the running user's group is root's";
  const std::string groupReason = "writable by group " + std::to_string(otherGroup);
  auto groupWritable = [](gid_t gid) {
    return [gid](const fs::path& p) {
      if (::chown(p.c_str(), static_cast<uid_t>(-1), gid) != 0) ADD_FAILURE() << "chgrp " << p;
      fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
    };
  };
  auto othersWritable = [](const fs::path& p) { fs::permissions(p, fs::perms::others_write, fs::perm_options::add); };
  auto foreignOwner = [](const fs::path& p) {
    if (::chown(p.c_str(), 65534, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << p;
  };
  // An access list entry, with the mask recomputed so that it takes effect unless the entry says otherwise.
  auto accessEntry = [](std::string entry) {
    return [entry](const fs::path& p) {
      const std::string command = "setfacl -m '" + entry + "' '" + p.string() + "'";
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    };
  };
  constexpr const char* kForeign = "owned by neither root nor the running user";
  struct Case {
    const char* name;
    const char* below;  // what is changed, below the copy's Contents ("" is Contents itself)
    std::function<void(const fs::path&)> change;
    std::string reason;  // "" when the module is loaded; else the folder's or the module's own
    bool needsRoot;
  };
  const Case cases[] = {
      {"as built", "", [](const fs::path&) {}, "", false},
      {"module writable by its group", "PlugIns/TavrinMFASetupWindow.so", groupWritable(otherGroup), groupReason,
       false},
      {"module writable by group 0", "PlugIns/TavrinMFASetupWindow.so", groupWritable(0), "", true},
      {"module of another owner", "PlugIns/TavrinMFASetupWindow.so", foreignOwner, kForeign, true},
      {"module folder writable by its group", "PlugIns", groupWritable(otherGroup),
       "folder {Contents}/PlugIns is " + groupReason, false},
      {"module folder writable by group 0", "PlugIns", groupWritable(0), "", true},
      {"module folder writable by others", "PlugIns", othersWritable,
       "folder {Contents}/PlugIns is writable by other users", false},
      {"module folder of another owner", "PlugIns", foreignOwner,
       std::string("folder {Contents}/PlugIns is ") + kForeign, true},
      {"Contents writable by its group", "", groupWritable(otherGroup), "folder {Contents} is " + groupReason, false},
      {"Contents of another owner", "", foreignOwner, std::string("folder {Contents} is ") + kForeign, true},
      {"module writable by another user through its access list", "PlugIns/TavrinMFASetupWindow.so",
       accessEntry("u:65534:rw"), "writable by user 65534 through its access list", false},
      {"module folder writable by a group through its access list", "PlugIns", accessEntry("g:65534:rwx"),
       "folder {Contents}/PlugIns is writable by group 65534 through its access list", false},
      {"an access list entry the mask keeps from writing", "PlugIns/TavrinMFASetupWindow.so",
       accessEntry("u:65534:rw,m::r"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !asRoot) continue;  // only root can give a file away or to group 0
    tavrin::test::TempSystemRoot root;
    root.makeParents(InstallerContract::setupLogPath());
    const std::string program = copyBundle(root.path("/bundle"));
    const fs::path contents = fs::path(program).parent_path().parent_path();
    const fs::path module = contents / "PlugIns/TavrinMFASetupWindow.so";
    fs::copy_file(TAVRIN_MARKER_WINDOW_MODULE, module, fs::copy_options::overwrite_existing);
    fs::permissions(module, fs::perms(0755));
    c.change(std::string(c.below).empty() ? contents : contents / c.below);
    const std::string marker = root.path("/module-ran");
    ::setenv("WINDOW_MODULE_MARKER", marker.c_str(), 1);
    const TracedRun run = runTraced(program, {}, root.root());
    ::unsetenv("WINDOW_MODULE_MARKER");
    if (c.reason.empty()) {
      EXPECT_EQ(run.status, 42) << run.err;
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(run.err, "");
    } else {
      std::string reason = c.reason;
      if (const auto at = reason.find("{Contents}"); at != std::string::npos) {
        reason.replace(at, std::string("{Contents}").size(), contents.string());
      }
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(fs::exists(marker)) << "the module's code ran";
      EXPECT_EQ(run.err, "Cannot open the setup window: " + module.string() + ": " + reason + "\n");
      EXPECT_NE(root.readFile(InstallerContract::setupLogPath()).find("ERROR] Cannot open the setup window: " +
                                                                     module.string() + ": " + reason + "\n"),
                std::string::npos);
    }
  }
}

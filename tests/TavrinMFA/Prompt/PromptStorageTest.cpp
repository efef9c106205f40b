// The prompt's persistent website data store and its wipe.
#include "PromptTestHarness.h"

#include <atomic>
#include <sys/stat.h>

#include "TavrinMFA/Configuration/TavrinMFAConfiguration.h"
#include "TavrinMFA/RememberDevice/TavrinMFARememberDeviceIPGuard.h"
#include "tavrin/platform/Plist.h"
#include "tavrin/platform/SystemRoot.h"

namespace tavrin::test {
namespace {

namespace pp = prompt_pages;
namespace tp = tavrin::prompt;
using std::chrono::milliseconds;

class PromptStorage : public PromptEngineFixture {
 protected:
  // Loads a page in a fresh view and waits until it finished.
  void visit(const char* path) {
    auto view = show(pages_->url(path));
    ASSERT_TRUE(pumpUntil([&] { return view->contentState() == tp::kContentStateLoaded; })) << path;
    view->teardown();
    gtk_container_remove(GTK_CONTAINER(window_), view->widget());
  }

  // Runs the wipe on another thread while this (main) thread keeps the main loop turning.
  bool wipeFromAnotherThread() {
    std::atomic<int> result{-1};
    std::thread worker([&] { result = TavrinMFAResetPromptPersistentStorage("public IP changed", "ATTEMPT-7") ? 1 : 0; });
    const bool finished = pumpUntil([&] { return result.load() != -1; }, std::chrono::seconds(15));
    worker.join();
    EXPECT_TRUE(finished);
    return result.load() == 1;
  }
};

TEST_F(PromptStorage, RefusesOnTheMainThread) {
  EXPECT_FALSE(TavrinMFAResetPromptPersistentStorage("public IP changed", ""));
  EXPECT_FALSE(tp::resetPromptPersistentStorage("why", "ATTEMPT-1"));
  EXPECT_FALSE(TavrinMFAResetPromptPersistentStorage(nullptr, nullptr));
  const auto lines = logLines("event=storage_reset_end");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("attemptId=- outcome=refused_main_thread reason=public IP changed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("attemptId=ATTEMPT-1 outcome=refused_main_thread"), std::string::npos);
  EXPECT_TRUE(logLines("event=storage_reset_start").empty());
}

TEST_F(PromptStorage, CookiesPersistInTheStoreUntilWiped) {
  visit(pp::kSetCookie);
  visit(pp::kShowCookie);
  EXPECT_NE(pages_->lastCookieHeader().find("tavrin_device=remembered"), std::string::npos);

  // The store lives under the fixed identifier's directory, owner-only.
  const std::string store = tavrin::platform::systemPath(tp::promptDataStoreMacPath());
  EXPECT_NE(store.find(root_->root()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((store + "/Data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(pumpUntil([&] { return ::stat((store + "/Data/cookies.sqlite").c_str(), &st) == 0; }));

  EXPECT_TRUE(wipeFromAnotherThread());
  const auto end = logLines("event=storage_reset_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("attemptId=ATTEMPT-7 outcome=success reason=public IP changed durationMs="), std::string::npos)
      << end[0];
  EXPECT_EQ(logLines("event=storage_reset_start attemptId=ATTEMPT-7 reason=public IP changed").size(), 1u);

  visit(pp::kShowCookie);
  EXPECT_EQ(pages_->lastCookieHeader(), "");
}

TEST_F(PromptStorage, WipeThatNeverCompletesTimesOutAndTheGuardKeepsTheShadow) {
  // The main thread is busy elsewhere (here: it only waits for the worker), so the wipe queued on it never
  // runs; the reset gives up after its 10 s and the guard keeps the old address for the next attempt.
  using Guard = TavrinMFARememberDeviceIPGuard;
  using tavrin::platform::PlistValue;
  pages_->setPage("/ip", "198.51.100.1\n");
  ::setenv("TAVRIN_TEST_PUBLIC_IP_SERVICES", pages_->url("/ip").c_str(), 1);
  root_->writePlist("/Library/Preferences/com.tavrin.macos.mfa.plist",
                    PlistValue(PlistValue::Dict{{"systemToken", "token-1"}, {"secretKey", "secret-key-1"}}));
  const std::string shadow = root_->path(Guard::kShadowFilePath);
  ASSERT_EQ(g_mkdir_with_parents(root_->path(Guard::kShadowDirectoryPath).c_str(), 0700), 0);
  root_->writePlist(Guard::kShadowFilePath, PlistValue(PlistValue::Dict{{"publicIP", "203.0.113.7"}, {"updatedAt", 1.5}}));
  ::chmod(shadow.c_str(), 0600);
  const std::string before = root_->readFile(Guard::kShadowFilePath);

  const auto started = std::chrono::steady_clock::now();
  std::thread worker([] {
    TavrinMFAConfiguration configuration("https://api.example.test");
    Guard::enforceIfNeeded(configuration, "ATTEMPT-9", tavrin::prompt::resetPromptPersistentStorage);
  });
  worker.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const auto end = logLines("event=storage_reset_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("level=1"), std::string::npos) << end[0];
  EXPECT_NE(end[0].find("attemptId=ATTEMPT-9 outcome=timeout reason=public IP changed durationMs="), std::string::npos)
      << end[0];
  const auto guard = logLines("event=remember_device_check_end");
  ASSERT_EQ(guard.size(), 1u);
  EXPECT_NE(guard[0].find("outcome=ip_changed action=clear_storage_failed"), std::string::npos) << guard[0];
  EXPECT_EQ(root_->readFile(Guard::kShadowFilePath), before);
  // The wipe the main thread runs late changes nothing for the attempt that gave up on it.
  pumpFor(milliseconds(200));
  EXPECT_EQ(logLines("event=storage_reset_end").size(), 1u);
  ::unsetenv("TAVRIN_TEST_PUBLIC_IP_SERVICES");
}

TEST_F(PromptStorage, RedirectedStoreDirectoryKeepsNothingOnDisk) {
  // Another account got to the shared temporary tree first and pointed the store's folder elsewhere.
  const std::string top = tavrin::platform::systemPath("/private/var/tmp/TavrinMFA");
  const std::string elsewhere = root_->root() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(g_mkdir_with_parents(top.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (top + "/WebData").c_str()), 0);

  visit(pp::kSetCookie);
  visit(pp::kShowCookie);
  // The page still works for this process, but nothing reached the other account's folder.
  EXPECT_NE(pages_->lastCookieHeader().find("tavrin_device=remembered"), std::string::npos);
  EXPECT_EQ(logLines("event=data_store_unsafe").size(), 1u);
  struct stat st {};
  EXPECT_NE(::stat((elsewhere + "/" + tp::kPromptDataStoreIdentifier + "/Data/cookies.sqlite").c_str(), &st), 0);
  EXPECT_TRUE(wipeFromAnotherThread());
}

}  // namespace
}  // namespace tavrin::test

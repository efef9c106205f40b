// The prompt's persistent website data store and its wipe.
#include "PromptTestHarness.h"

#include <atomic>
#include <sys/stat.h>

#include "tavrin/platform/SystemRoot.h"

namespace tavrin::test {
namespace {

namespace pp = prompt_pages;
namespace tp = tavrin::prompt;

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

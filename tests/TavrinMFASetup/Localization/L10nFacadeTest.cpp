// The process-wide facade. Each test runs in its own process, so each sees its own first load.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "TavrinMFASetup/Localization/L10n.h"

namespace {

// Has to run before the first use of L10n in the process, because that first use loads the
// catalogs and fixes the language. The last argument of 1 overwrites values inherited from the
// environment.
void useShippedCatalogs(const char* language) {
  ::setenv("TAVRIN_TEST_SETUP_RESOURCES", TAVRIN_SETUP_RESOURCES_DIR, 1);
  ::setenv("TAVRINMFASETUP_UI_LANGUAGE", language, 1);
}

}  // namespace

TEST(SetupL10nFacade, LoadsOnceAndEnglishTextIgnoresTheInterfaceLanguage) {
  useShippedCatalogs("de");
  EXPECT_EQ(L10n::localeIdentifier(), "de");
  EXPECT_EQ(std::string(L10n::locale().getLanguage()), "de");
  EXPECT_EQ(L10n::text(L10nKey::commonCancel), "Abbrechen");
  EXPECT_EQ(L10n::englishText(L10nKey::commonCancel), "Cancel");
  // The form that takes a key and arguments must give the same text as one that takes a ready-made
  // LocalizedMessage.
  EXPECT_EQ(L10n::text(L10nKey::applicationCheckHTTPStatus, {{"status", "503"}}),
            L10n::text(LocalizedMessage(L10nKey::applicationCheckHTTPStatus, {{"status", "503"}})));
  EXPECT_EQ(L10n::content(L10nKey::welcomeHelp).format, LocalizationTextFormat::markdown);

  // Later changes of the environment have no effect on the running process.
  ::setenv("TAVRINMFASETUP_UI_LANGUAGE", "en", 1);
  EXPECT_EQ(L10n::localeIdentifier(), "de");
  EXPECT_EQ(L10n::text(L10nKey::commonCancel), "Abbrechen");
}

TEST(SetupL10nFacade, FirstUseFromManyThreadsLoadsOneLocalizer) {
  useShippedCatalogs("en");
  // Each thread writes its own slot and the vector is not resized while they run, so no lock is
  // needed; the slots are read after the joins.
  std::vector<const Localizer*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      seen[i] = &L10n::shared();
      (void)L10n::text(L10nKey::commonOK);
    });
  for (auto& t : threads) t.join();
  // Equal addresses show that all threads got the same instance, even when several of them arrived
  // during the first load.
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(L10n::text(L10nKey::commonOK), "OK");
}

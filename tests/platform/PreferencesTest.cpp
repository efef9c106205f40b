#include "tavrin/platform/Preferences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "PlistPrinter.h"
#include "tests/support/TempSystemRoot.h"

using namespace tavrin::platform;
using tavrin::test::TempSystemRoot;

namespace {

constexpr const char* kDomain = "com.tavrin.test";

class PlatformPreferences : public ::testing::Test {
 protected:
  void writeManaged(const PlistValue::Dict& d) { root.writePlist(prefs::managedPreferencesPath(kDomain), d); }
  void writeDomain(const PlistValue::Dict& d, bool binary = false) {
    root.writePlist(prefs::preferencesPath(kDomain), d, binary);
  }
  // gtest builds a new fixture object for each test, and tests rely on that:
  // MissingOrBrokenFilesMeanNoValue, for one, expects no value before it has written anything.
  TempSystemRoot root;
};

TEST_F(PlatformPreferences, PathsUseTheMacLayout) {
  EXPECT_EQ(prefs::managedPreferencesPath(kDomain), "/Library/Managed Preferences/com.tavrin.test.plist");
  EXPECT_EQ(prefs::preferencesPath(kDomain), "/Library/Preferences/com.tavrin.test.plist");
  // The layout functions return paths without the root; root.path() puts the temporary directory
  // in front, which the tests need when they touch a file directly.
  EXPECT_EQ(root.path(prefs::preferencesPath(kDomain)), root.root() + "/Library/Preferences/com.tavrin.test.plist");
}

TEST_F(PlatformPreferences, ManagedValueWinsAndIsForced) {
  writeManaged({{"both", PlistValue("managed")}, {"onlyManaged", PlistValue(1)}});
  writeDomain({{"both", PlistValue("local")}, {"onlyLocal", PlistValue(true)}}, /*binary=*/true);

  struct Case {
    const char* key;
    std::optional<PlistValue> app;
    std::optional<PlistValue> anyUser;
    bool forced;
  };
  // "both" sits in the two files with different values, so it shows the order: the app lookup
  // gives "managed", while the any-user lookup skips the managed file and gives "local".
  const Case cases[] = {
      {"both", PlistValue("managed"), PlistValue("local"), true},
      {"onlyManaged", PlistValue(1), std::nullopt, true},
      {"onlyLocal", PlistValue(true), PlistValue(true), false},
      {"absent", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(prefs::copyAppValue(c.key, kDomain), c.app);
    EXPECT_EQ(prefs::copyAnyUserAnyHostValue(c.key, kDomain), c.anyUser);
    EXPECT_EQ(prefs::appValueIsForced(c.key, kDomain), c.forced);
  }
}

TEST_F(PlatformPreferences, MissingOrBrokenFilesMeanNoValue) {
  EXPECT_FALSE(prefs::copyAppValue("k", kDomain));
  // An unreadable managed file must not hide the domain file: the lookup falls through to "local",
  // and the key is not forced although a managed file exists.
  root.writeFile(prefs::managedPreferencesPath(kDomain), "<<broken");
  writeDomain({{"k", PlistValue("local")}});
  EXPECT_EQ(prefs::copyAppValue("k", kDomain), PlistValue("local"));
  EXPECT_FALSE(prefs::appValueIsForced("k", kDomain));

  // A top level that is not a dictionary holds no keys.
  root.writePlist(prefs::preferencesPath(kDomain), PlistValue(PlistValue::Array{PlistValue("k")}));
  EXPECT_FALSE(prefs::copyAppValue("k", kDomain));
  EXPECT_FALSE(prefs::dictionaryWithContentsOfFile(prefs::preferencesPath(kDomain)));
}

TEST_F(PlatformPreferences, EveryCallSeesTheCurrentFile) {
  // Same size, rewritten at once: a cache keyed on coarse timestamps alone would serve the old value.
  writeDomain({{"k", PlistValue("aaaa")}});
  EXPECT_EQ(prefs::copyAppValue("k", kDomain), PlistValue("aaaa"));
  writeDomain({{"k", PlistValue("bbbb")}});
  EXPECT_EQ(prefs::copyAppValue("k", kDomain), PlistValue("bbbb"));
  writeManaged({{"k", PlistValue("forced")}});
  EXPECT_EQ(prefs::copyAppValue("k", kDomain), PlistValue("forced"));
  // Deleting the managed file must uncover the domain value again, so neither a found value nor
  // its source may outlive the file.
  std::filesystem::remove(root.path(prefs::managedPreferencesPath(kDomain)));
  EXPECT_EQ(prefs::copyAppValue("k", kDomain), PlistValue("bbbb"));
  std::filesystem::remove(root.path(prefs::preferencesPath(kDomain)));
  EXPECT_FALSE(prefs::copyAppValue("k", kDomain));
}

TEST_F(PlatformPreferences, DictionaryWithContentsOfFile) {
  root.writePlist("/Library/Application Support/x.plist", PlistValue::Dict{{"a", PlistValue(2)}});
  auto d = prefs::dictionaryWithContentsOfFile("/Library/Application Support/x.plist");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("a"), PlistValue(2));
  EXPECT_FALSE(prefs::dictionaryWithContentsOfFile("/Library/Application Support/none.plist"));
}

TEST_F(PlatformPreferences, ConcurrentReadersAgree) {
  writeDomain({{"k", PlistValue("v")}});
  // The threads only count mismatches, over 4 x 200 = 800 lookups, and the single check runs after
  // the joins, when the total is final.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (prefs::copyAppValue("k", kDomain) != std::optional<PlistValue>(PlistValue("v"))) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// The one-look chain gives what the three calls in turn give, whichever file holds the key.
TEST_F(PlatformPreferences, FirstValueMatchesTheThreeSourcesInTurn) {
  writeManaged({{"both", PlistValue("managed")}});
  writeDomain({{"both", PlistValue("local")}, {"onlyLocal", PlistValue(2)}});
  // onlyLocal is here too, with 9 instead of 2, so a lookup that reached this file too early would
  // show itself.
  root.writePlist("/Library/Other/extra.plist", PlistValue(PlistValue::Dict{{"onlyExtra", PlistValue("x")},
                                                                           {"onlyLocal", PlistValue(9)}}));
  struct Case {
    const char* key;
    const char* file;
    std::optional<PlistValue> expected;
  };
  // Kept in a named string because the cases store its c_str() pointer, which must stay valid
  // through the loop.
  const std::string domainFile = prefs::preferencesPath(kDomain);
  const Case cases[] = {
      {"both", domainFile.c_str(), PlistValue("managed")},
      {"onlyLocal", domainFile.c_str(), PlistValue(2)},
      {"onlyLocal", "/Library/Other/extra.plist", PlistValue(2)},
      {"onlyExtra", "/Library/Other/extra.plist", PlistValue("x")},
      {"onlyExtra", domainFile.c_str(), std::nullopt},
      {"absent", "/Library/Other/missing.plist", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.file);
    std::optional<PlistValue> chained = prefs::copyAppValue(c.key, kDomain);
    if (!chained) chained = prefs::copyAnyUserAnyHostValue(c.key, kDomain);
    if (!chained) {
      // The count() test comes first because at() throws for a key the dictionary lacks.
      if (auto dict = prefs::dictionaryWithContentsOfFile(c.file); dict && dict->count(c.key)) chained = dict->at(c.key);
    }
    EXPECT_EQ(chained, c.expected);
    EXPECT_EQ(prefs::copyFirstValue(c.key, kDomain, c.file), c.expected);
  }
}

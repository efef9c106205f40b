// The host boundary: create function, interface table, status codes, value decoding, user-name lookup.
#include <functional>

#include "PluginTestSupport.h"
#include "TavrinMFA/Plugin/TavrinAuthorizationCallbacks.h"
#include "TavrinMFA/Plugin/TavrinAuthorizationPlugin.h"

namespace tavrin::test {
namespace {

using namespace std::string_literals;
using PluginEntry = PluginLogFixture;

// A non-null marker that is never dereferenced. Out-parameters start with it, so a later
// comparison with nullptr proves that the callee wrote the null; a variable that began as nullptr
// would pass even if the callee never touched it.
void* const kSentinel = reinterpret_cast<void*>(0x1);

// Each row breaks one precondition: three leave out a pointer argument and two clear an entry of
// an otherwise full table. All five must give the same status, so a table without SetResult or
// DidDeactivate is refused at creation and not at the first use of the entry.
TEST_F(PluginEntry, CreateChecksItsPointersAndCreatesNothingOnFailure) {
  struct Case {
    const char* name;
    std::function<void(AuthorizationCallbacks&)> edit;
    bool nullTable, nullOutPlugin, nullOutInterface;
  };
  const Case cases[] = {
      {"missing out interface", nullptr, false, false, true},
      {"missing out plug-in", nullptr, false, true, false},
      {"missing callback table", nullptr, true, false, false},
      {"empty SetResult", [](AuthorizationCallbacks& c) { c.SetResult = nullptr; }, false, false, false},
      {"empty DidDeactivate", [](AuthorizationCallbacks& c) { c.DidDeactivate = nullptr; }, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorizationCallbacks table = scriptedHostCallbacks();
    // The first three rows have no edit. Calling an empty std::function throws
    // std::bad_function_call, so the test has to come first.
    if (c.edit) c.edit(table);
    AuthorizationPluginRef plugin = kSentinel;
    const AuthorizationPluginInterface* iface = reinterpret_cast<const AuthorizationPluginInterface*>(kSentinel);
    EXPECT_EQ(AuthorizationPluginCreate(c.nullTable ? nullptr : &table, c.nullOutPlugin ? nullptr : &plugin,
                                        c.nullOutInterface ? nullptr : &iface),
              errAuthorizationInvalidPointer);
    // Whichever out-parameter was supplied must be cleared, even when the other one is the missing
    // argument. With "missing out interface", for example, plugin has to change from the sentinel
    // to null.
    if (!c.nullOutPlugin) {
      EXPECT_EQ(plugin, nullptr);
    }
    if (!c.nullOutInterface) {
      EXPECT_EQ(iface, nullptr);
    }
  }
  EXPECT_TRUE(rawLines().empty()) << "failed checks are not logged";
}

TEST_F(PluginEntry, CreateHandsBackTheDispatchTableAndLogsTheCallbackVersion) {
  AuthorizationCallbacks table = scriptedHostCallbacks();
  // The 7 comes back as callbackVersion=7 in the expected log line, which shows that the version
  // is read from the host's table. Creation succeeds with it.
  table.version = 7;
  AuthorizationPluginRef plugin = nullptr;
  const AuthorizationPluginInterface* iface = nullptr;
  ASSERT_EQ(AuthorizationPluginCreate(&table, &plugin, &iface), errAuthorizationSuccess);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(iface, &kTavrinAuthorizationDispatchTable);
  EXPECT_EQ(iface->version, 0u);
  // The opaque plug-in reference is really a callback store, and it keeps the address of the
  // host's table, not a copy. The table must therefore outlive the plug-in.
  EXPECT_EQ(static_cast<TavrinAuthorizationHostCallbackStore*>(plugin)->hostCallbacks, &table);
  EXPECT_EQ(iface->PluginDestroy(plugin), errAuthorizationSuccess);
  // Comparing the whole list fixes the order and also rules out extra lines. Destroy has to run
  // before this point because its own line is part of the list.
  EXPECT_EQ(messages(), (std::vector<std::string>{"TavrinMFA:AuthorizationPlugin event=create callbackVersion=7",
                                                  "TavrinMFA:AuthorizationPlugin event=destroy"}));
}

TEST_F(PluginEntry, OnlyTheTwoExactMechanismIdentifiersCreateASession) {
  AuthorizationCallbacks table = scriptedHostCallbacks();
  // A store on the stack is enough here, since allocation is called directly and not through a
  // plug-in that create handed out.
  TavrinAuthorizationHostCallbackStore store{&table};
  struct Case {
    const char* id;
    OSStatus expected;
  };
  // The bare name and the prefixed name are accepted; each other row is a near miss or has no
  // text. "authenticatex" would slip through a prefix comparison, the trailing blank through a
  // trimming one, and the case variants through a case-insensitive one.
  const Case cases[] = {
      {"authenticate", errAuthorizationSuccess},
      {"TavrinMFA:authenticate", errAuthorizationSuccess},
      {"Authenticate", errAuthorizationInvalidTag},
      {"TavrinMFA:Authenticate", errAuthorizationInvalidTag},
      {"authenticatex", errAuthorizationInvalidTag},
      {"TavrinMFA:authenticate ", errAuthorizationInvalidTag},
      {"tavrinmfa:authenticate", errAuthorizationInvalidTag},
      {"", errAuthorizationInvalidTag},
      {nullptr, errAuthorizationInvalidTag},
  };
  for (const auto& c : cases) {
    // The last row's id is null, so the trace gets readable text instead, while the call below
    // still receives the null itself.
    SCOPED_TRACE(c.id ? c.id : "(null)");
    AuthorizationMechanismRef mechanism = kSentinel;
    EXPECT_EQ(TavrinAllocateMFAAttempt(&store, fakeEngine(), c.id, &mechanism), c.expected);
    if (c.expected == errAuthorizationSuccess) {
      // A fatal assertion, because the next line would otherwise release a null mechanism and
      // report a second, misleading failure.
      ASSERT_NE(mechanism, nullptr);
      EXPECT_EQ(TavrinReleaseMFAAttempt(mechanism), errAuthorizationSuccess);
    } else {
      EXPECT_EQ(mechanism, nullptr);
    }
  }
  // Two of the nine rows are accepted, so two lines are expected in total; a refused identifier
  // must not log a creation.
  EXPECT_EQ(messagesWith("event=mechanism_create").size(), 2u);
}

TEST_F(PluginEntry, MechanismCreateAndTheMechanismEntriesCheckTheirReferences) {
  AuthorizationCallbacks table = scriptedHostCallbacks();
  TavrinAuthorizationHostCallbackStore store{&table};
  // A store that exists but has lost its table. It is reported as errAuthorizationInvalidRef,
  // whereas a null store pointer is errAuthorizationInvalidPointer.
  TavrinAuthorizationHostCallbackStore released{nullptr};
  AuthorizationMechanismRef mechanism = kSentinel;

  EXPECT_EQ(TavrinAllocateMFAAttempt(&store, fakeEngine(), "authenticate", nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(TavrinAllocateMFAAttempt(nullptr, fakeEngine(), "authenticate", &mechanism), errAuthorizationInvalidPointer);
  EXPECT_EQ(mechanism, nullptr);
  // The call before has already nulled the variable. Without this reset the next nullptr check
  // would hold whatever the callee did.
  mechanism = kSentinel;
  EXPECT_EQ(TavrinAllocateMFAAttempt(&store, nullptr, "authenticate", &mechanism), errAuthorizationInvalidPointer);
  EXPECT_EQ(mechanism, nullptr);
  // The pointer checks come before the identifier check.
  EXPECT_EQ(TavrinAllocateMFAAttempt(&store, nullptr, "bogus", &mechanism), errAuthorizationInvalidPointer);
  // Every pointer is present and the identifier is valid, so the status can come only from the
  // store's null hostCallbacks.
  EXPECT_EQ(TavrinAllocateMFAAttempt(&released, fakeEngine(), "authenticate", &mechanism), errAuthorizationInvalidRef);
  EXPECT_EQ(mechanism, nullptr);
  EXPECT_TRUE(seamCoordinators().empty()) << "nothing is created on a failed check";

  // The remaining entries are reached through the table, as a host would reach them. Each takes a
  // single reference and answers null with errAuthorizationInvalidRef, without logging anything.
  const auto& t = kTavrinAuthorizationDispatchTable;
  EXPECT_EQ(t.PluginDestroy(nullptr), errAuthorizationInvalidRef);
  EXPECT_EQ(t.MechanismInvoke(nullptr), errAuthorizationInvalidRef);
  EXPECT_EQ(t.MechanismDeactivate(nullptr), errAuthorizationInvalidRef);
  EXPECT_EQ(t.MechanismDestroy(nullptr), errAuthorizationInvalidRef);
  EXPECT_TRUE(rawLines().empty());
}

// Walks the host's whole sequence: create the plug-in, create the mechanism, invoke, receive the
// outcome, deactivate, then destroy the mechanism before the plug-in it was made from.
TEST_F(PluginEntry, TableDrivesOneAttemptFromInvokeToPublishedResult) {
  // The s suffix keeps the embedded NUL, so the host hands over six bytes. The coordinator must
  // still be given the five letters "alice".
  hostScript().contextBytes = bytes("alice\0"s);
  AuthorizationCallbacks table = scriptedHostCallbacks();
  AuthorizationPluginRef plugin = nullptr;
  const AuthorizationPluginInterface* iface = nullptr;
  ASSERT_EQ(AuthorizationPluginCreate(&table, &plugin, &iface), errAuthorizationSuccess);
  AuthorizationMechanismRef mechanism = nullptr;
  ASSERT_EQ(iface->MechanismCreate(plugin, fakeEngine(), "TavrinMFA:authenticate", &mechanism), errAuthorizationSuccess);
  ASSERT_EQ(seamCoordinators().size(), 1u);
  // Refers to the record, not to the coordinator. The seam's list shares ownership of the record,
  // so it stays readable even after the session has dropped its coordinator.
  CoordinatorRecord& coordinator = *seamCoordinators().back();

  EXPECT_EQ(iface->MechanismInvoke(mechanism), errAuthorizationSuccess);
  ASSERT_EQ(coordinator.starts.size(), 1u) << "invoked on the main thread, the coordinator starts inline";
  EXPECT_EQ(coordinator.starts[0].username, "alice");
  // The test plays the coordinator and reports the outcome itself. The result must reach SetResult
  // within this call, as nothing pumps a queue before the next check.
  coordinator.starts[0].completion(TavrinAuthenticationOutcome::allow, "verified");
  EXPECT_EQ(hostScript().results, std::vector<AuthorizationResult>{kAuthorizationResultAllow});

  EXPECT_EQ(iface->MechanismDeactivate(mechanism), errAuthorizationSuccess);
  EXPECT_EQ(hostScript().didDeactivateCalls, 1);
  EXPECT_EQ(iface->MechanismDestroy(mechanism), errAuthorizationSuccess);
  EXPECT_EQ(iface->PluginDestroy(plugin), errAuthorizationSuccess);
  // Deactivation and both destroy calls follow the published result, yet the attempt may be logged
  // as ended only once.
  EXPECT_EQ(messagesWith("event=auth_attempt_end").size(), 1u);
}

TEST_F(PluginEntry, ValueDecoding) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no record
    bool nullData;
    std::optional<std::string> expected;
  };
  // Trailing NULs go first, and if nothing is left there is no value. The rest must be strict
  // UTF-8, and white space around it is trimmed last. So "\0\0\0" gives no value, while " \t\n\0"
  // gives a value that is present but empty. A NUL between other characters is kept.
  const Case cases[] = {
      {"no record", std::nullopt, false, std::nullopt},
      {"no data pointer", "alice"s, true, std::nullopt},
      {"zero length", ""s, false, std::nullopt},
      {"two trailing NULs", "alice\0\0"s, false, "alice"},
      {"no terminator", "alice"s, false, "alice"},
      {"only NULs", "\0\0\0"s, false, std::nullopt},
      {"not UTF-8", "al\xff\xfe"s, false, std::nullopt},
      {"overlong encoding", "\xc0\xaf"s, false, std::nullopt},
      {"encoded surrogate", "\xed\xa0\x80"s, false, std::nullopt},
      {"truncated sequence", "jos\xc3"s, false, std::nullopt},
      {"blank and line feed around", " alice\n\0"s, false, "alice"},
      {"only white space", " \t\n\0"s, false, ""s},
      {"non-ASCII name", "jos\xc3\xa9\0"s, false, "jos\xc3\xa9"},
      {"inner NUL kept", "al\0ice"s, false, "al\0ice"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value below only points into this string, so it has to live until the decoder returns.
    // It is a copy because the cases are const and the record needs a writable pointer.
    std::string storage = c.bytes.value_or("");
    // In the "no data pointer" row the length stays 5 while data is null, so a decoder that looked
    // only at the length would read through null.
    AuthorizationValue value{storage.size(), c.nullData ? nullptr : storage.data()};
    EXPECT_EQ(TavrinAuthorizationCallbacks::stringFromAuthorizationValue(c.bytes ? &value : nullptr), c.expected);
  }
}

TEST_F(PluginEntry, UsernameLookupPrefersTheContextAndLogsHowItWasFound) {
  struct Case {
    const char* name;
    std::function<void(HostScript&, AuthorizationCallbacks&)> setup;
    std::string attemptIdentifier;
    std::optional<std::string> expected;
    std::string fields;  // the log line after "attemptId=<id> "
    // How often the host's GetHintValue must be called. Zero shows that the hint was not even
    // asked for, which the returned name alone could not prove.
    size_t hintCalls;
  };
  // In the log fields, Callback tells whether the table has the entry, Attempted whether it was
  // called, and Status what it returned. A lookup that was not attempted shows -60004, as the hint
  // does in the first row.
  const Case cases[] = {
      {"context has the name",
       [](HostScript& s, AuthorizationCallbacks&) {
         s.contextBytes = bytes("alice\0"s);
         s.hintBytes = bytes("bob\0"s);
       },
       "A1", "alice",
       "contextCallback=1 contextAttempted=1 contextStatus=0 hintCallback=1 hintAttempted=0 hintStatus=-60004 "
       "source=context usernamePresent=1",
       0},
      {"empty context falls back to the hint",
       [](HostScript& s, AuthorizationCallbacks&) {
         // Blanks decode to an empty string, not to a missing one, and the lookup must treat both
         // as no name.
         s.contextBytes = bytes("  \0"s);
         s.hintBytes = bytes("bob"s);
       },
       "A2", "bob",
       "contextCallback=1 contextAttempted=1 contextStatus=0 hintCallback=1 hintAttempted=1 hintStatus=0 "
       "source=hint usernamePresent=1",
       1},
      {"neither has a name",
       [](HostScript& s, AuthorizationCallbacks&) {
         s.contextBytes = bytes("\0"s);
         s.hintStatus = -60008;
       },
       "A3", std::nullopt,
       "contextCallback=1 contextAttempted=1 contextStatus=0 hintCallback=1 hintAttempted=1 hintStatus=-60008 "
       "source=none usernamePresent=0",
       1},
      {"context fails and there is no hint entry",
       [](HostScript& s, AuthorizationCallbacks& t) {
         // The bytes are there but the status is a failure, so "ignored" must not be taken as the
         // name.
         s.contextStatus = -60011;
         s.contextBytes = bytes("ignored\0"s);
         t.GetHintValue = nullptr;
       },
       "A4", std::nullopt,
       "contextCallback=1 contextAttempted=1 contextStatus=-60011 hintCallback=0 hintAttempted=0 hintStatus=-60004 "
       "source=none usernamePresent=0",
       0},
      {"no context entry, hint has the name",
       [](HostScript& s, AuthorizationCallbacks& t) {
         t.GetContextValue = nullptr;
         s.hintBytes = bytes("carol\0"s);
       },
       "", "carol",
       "contextCallback=0 contextAttempted=0 contextStatus=-60004 hintCallback=1 hintAttempted=1 hintStatus=0 "
       "source=hint usernamePresent=1",
       1},
      {"hint value undecodable",
       [](HostScript& s, AuthorizationCallbacks&) {
         // A successful status does not prove a name: the hint call returns 0, but the byte 0xff
         // can't occur in UTF-8, so the source is still none.
         s.contextStatus = -60008;
         s.hintBytes = bytes("\xff"s);
       },
       "A6", std::nullopt,
       "contextCallback=1 contextAttempted=1 contextStatus=-60008 hintCallback=1 hintAttempted=1 hintStatus=0 "
       "source=none usernamePresent=0",
       1},
  };
  // Counts across all cases, because resetting the script does not empty the log. Each lookup must
  // add exactly one line.
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded keys and scripted answers of the previous case; otherwise hintKeys would
    // add up and the hintCalls comparison would fail.
    resetHostScript();
    AuthorizationCallbacks table = scriptedHostCallbacks();
    c.setup(hostScript(), table);
    TavrinAuthorizationCallbacks callbacks(fakeEngine(), &table);
    EXPECT_EQ(callbacks.authenticatedUsernameForAttemptIdentifier(c.attemptIdentifier), c.expected);
    EXPECT_EQ(hostScript().hintKeys.size(), c.hintCalls);
    for (const auto& k : hostScript().contextKeys) EXPECT_EQ(k, "username");
    for (const auto& k : hostScript().hintKeys) EXPECT_EQ(k, "username");
    EXPECT_FALSE(hostScript().contextFlagsPointerGiven);
    auto all = messages();
    ASSERT_EQ(all.size(), ++lines);
    // An empty attempt identifier is logged as "-", which keeps the field from being blank.
    EXPECT_EQ(all.back(), "TavrinMFA:AuthorizationCallbacks event=username_lookup attemptId=" +
                              (c.attemptIdentifier.empty() ? "-"s : c.attemptIdentifier) + " " + c.fields);
  }
}

TEST_F(PluginEntry, PublishAndAcknowledgeGuardTheirPointersAndPassStatusesThrough) {
  AuthorizationCallbacks table = scriptedHostCallbacks();
  AuthorizationCallbacks empty = scriptedHostCallbacks();
  empty.SetResult = nullptr;
  empty.DidDeactivate = nullptr;
  struct Case {
    const char* name;
    AuthorizationEngineRef engine;
    const AuthorizationCallbacks* table;
    OSStatus expected;
  };
  // Failing host statuses, so that a status passed through can be told from a success made up by
  // the wrapper.
  hostScript().setResultStatus = -60008;
  hostScript().didDeactivateStatus = -60008;
  const Case cases[] = {
      {"no engine", nullptr, &table, errAuthorizationInvalidPointer},
      {"no table", fakeEngine(), nullptr, errAuthorizationInvalidPointer},
      {"empty entries", fakeEngine(), &empty, errAuthorizationInvalidPointer},
      {"host status handed back", fakeEngine(), &table, -60008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TavrinAuthorizationCallbacks callbacks(c.engine, c.table);
    EXPECT_EQ(callbacks.publishAuthorizationResult(kAuthorizationResultDeny), c.expected);
    EXPECT_EQ(callbacks.acknowledgeDeactivation(), c.expected);
  }
  // The script is not reset between rows, so these totals cover all four. Only the last row may
  // reach the host; the guards stop the other three before any entry is called.
  EXPECT_EQ(hostScript().results, std::vector<AuthorizationResult>{kAuthorizationResultDeny});
  EXPECT_EQ(hostScript().didDeactivateCalls, 1);
}

}  // namespace
}  // namespace tavrin::test

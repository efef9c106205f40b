// The client's diagnostic forms: Accept-Language, redacted copies, bounded text, body description, summary.
#include <gtest/gtest.h>

#include "TavrinMFA/TavrinAPI/TavrinMFAClient.h"

using tavrin::platform::Json;

// Only the first non-blank entry counts, trimmed and with underscores turned into hyphens. Its
// base language follows at q=0.9, and the en-US and en fallbacks are added unless that base is
// exactly "en". So "EN-us" still gets them, because the comparison minds case. Empty pieces are
// skipped when the base is cut out: "-fr" yields "fr", while "--" has no base at all and falls
// back to "en".
TEST(ApiDiagnostics, AcceptLanguageFromPreferredLanguages) {
  struct Case {
    std::vector<std::string> languages;
    const char* expected;
  } cases[] = {
      {{"pl_PL", "en-GB"}, "pl-PL,pl;q=0.9,en-US;q=0.8,en;q=0.7"},
      {{"en-GB"}, "en-GB,en;q=0.9"},
      {{}, "en-US,en;q=0.9"},
      {{"  ", "\n"}, "en-US,en;q=0.9"},
      {{" \t", " de_AT \n"}, "de-AT,de;q=0.9,en-US;q=0.8,en;q=0.7"},
      {{"zh-Hans-CN"}, "zh-Hans-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7"},
      {{"EN-us"}, "EN-us,EN;q=0.9,en-US;q=0.8,en;q=0.7"},
      {{"-fr"}, "-fr,fr;q=0.9,en-US;q=0.8,en;q=0.7"},
      {{"--"}, "--,en;q=0.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinMFAClient::systemAcceptLanguageHeader(c.languages), c.expected) << c.expected;
  }
}

// LANGUAGE is split at colons and comes first, then one locale from LC_ALL, LC_MESSAGES or LANG,
// the earliest that is set. The encoding and modifier are cut off, so "sv_SE@euro" becomes
// "sv_SE". C and POSIX name no language and are dropped, but they still take their place in the
// order: LC_ALL=C.UTF-8 hides sv_SE and leaves an empty list.
TEST(ApiDiagnostics, PreferredLanguagesComeFromTheLocaleEnvironment) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "pl_PL.UTF-8", {"pl_PL"}},
      {"de_DE:fr", nullptr, nullptr, "pl_PL.UTF-8", {"de_DE", "fr", "pl_PL"}},
      {nullptr, "C.UTF-8", "sv_SE", "pl_PL", {}},  // LC_ALL wins and is C
      {nullptr, nullptr, "sv_SE@euro", "pl_PL", {"sv_SE"}},
      {"POSIX:", nullptr, nullptr, "C", {}},
  };
  for (const auto& c : cases) {
    // A null value has to unset the variable, since setenv needs a real string and the previous
    // row's value would otherwise carry over into this one.
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(TavrinMFAClient::preferredLanguages(), c.expected) << (c.lang ? c.lang : "");
  }
  // The last row leaves LANG=C and LANGUAGE=POSIX: behind, so all four variables are put into a
  // known state before the overload without arguments reads them. It must give the same header as
  // passing "pl_PL" by hand.
  setenv("LANG", "pl_PL.UTF-8", 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(TavrinMFAClient::systemAcceptLanguageHeader(), "pl-PL,pl;q=0.9,en-US;q=0.8,en;q=0.7");
}

// Numbers are measured by their printed text, so -2.5 has length 4, and true counts as one
// character. The first string is 6 bytes and 4 code points but 3 visible characters, because the
// combining accent belongs to its "e". Object keys come out sorted whatever their insertion order.
TEST(ApiDiagnostics, RedactedScalarDescriptionNamesKindAndSize) {
  struct Case {
    Json value;
    const char* expected;
  } cases[] = {
      {"e\xCC\x81t\xC3\xA9", "<redacted len=3>"},  // graphemes, not bytes or code points
      {12345, "<redacted len=5>"},
      {-2.5, "<redacted len=4>"},
      {true, "<redacted len=1>"},
      {nullptr, "<redacted null>"},
      {Json{{"b", 1}, {"a", 2}}, "<redacted dict keys=a,b>"},
      {Json::object(), "<redacted dict keys=<none>>"},
      {Json::array({1, 2, 3}), "<redacted array count=3>"},
  };
  for (const auto& c : cases) EXPECT_EQ(TavrinMFAClient::redactedScalarDescription(c.value), c.expected) << c.expected;
}

TEST(ApiDiagnostics, DebugCopyShowsOnlySafeScalarsWithoutTheFlag) {
  // The status, code and exception keys are spelled in mixed ways on purpose: safe keys are
  // recognised regardless of case, and an underscore form such as status_code also counts.
  Json body = Json::parse(R"({"systemToken":"tok","username":"alice","callbackUrl":"http://x/cb",
    "params":{"appVer":"1.0.0-poc","os":"macOS-login-plugin","hostName":"h"},
    "Status":"OK","status_code":401,"CODE":null,"exception":{"x":1},"list":["a"]})");
  Json off = TavrinMFAClient::debugJSONObject(body, false);
  EXPECT_EQ(off["systemToken"], "<redacted len=3>");
  EXPECT_EQ(off["username"], "<redacted len=5>");
  EXPECT_EQ(off["callbackUrl"], "<redacted len=11>");
  // Without the flag a nested object shrinks to its sorted key names, so even the harmless appVer
  // value inside it is not shown.
  EXPECT_EQ(off["params"], "<redacted dict keys=appVer,hostName,os>");
  EXPECT_EQ(off["Status"], "OK");
  // A safe scalar keeps its JSON type: 401 stays a number and the null below stays null, neither
  // turned into text.
  EXPECT_EQ(off["status_code"], 401);
  EXPECT_TRUE(off["CODE"].is_null());
  EXPECT_EQ(off["exception"], "<redacted dict keys=x>");  // safe key, but nested values never show
  EXPECT_EQ(off["list"], "<redacted array count=1>");

  // A top-level array is copied element by element, unlike an array under a key, which becomes a
  // count. Its elements have no key that could mark them safe, so each one is redacted.
  EXPECT_EQ(TavrinMFAClient::debugJSONObject(Json::array({"a", 1}), false),
            Json::array({"<redacted len=1>", "<redacted len=1>"}));
  EXPECT_EQ(TavrinMFAClient::debugJSONObject("plain", false), "<redacted len=5>");
}

TEST(ApiDiagnostics, DebugCopyWithTheFlagHidesOnlySecretKeys) {
  // Three spellings of the secret key sit at three depths, the last inside an array, so the copy
  // must descend through objects and arrays and ignore case, hyphens and underscores when it
  // compares keys.
  Json value = Json::parse(R"({"secret_key":"s3cr3t","token":"t","nested":{"Secret-Key":"x","a":[{"secretKey":7}]}})");
  Json on = TavrinMFAClient::debugJSONObject(value, true);
  EXPECT_EQ(on["secret_key"], "<redacted len=6>");
  EXPECT_EQ(on["token"], "t");
  EXPECT_EQ(on["nested"]["Secret-Key"], "<redacted len=1>");
  EXPECT_EQ(on["nested"]["a"][0]["secretKey"], "<redacted len=1>");
  // The secret stays hidden without the flag too.
  EXPECT_EQ(TavrinMFAClient::debugJSONObject(value, false)["secret_key"], "<redacted len=6>");
}

TEST(ApiDiagnostics, BoundedTextCutsOnACharacterBoundary) {
  // The cap is 16384 bytes, and text of exactly that size passes unchanged with no marker.
  const std::string small(16384, 'a');
  EXPECT_EQ(TavrinMFAClient::boundedDiagnosticString(small), small);

  const std::string big(20000, 'a');
  EXPECT_EQ(TavrinMFAClient::boundedDiagnosticString(big), std::string(16384, 'a') + "<truncated originalBytes=20000>");

  // A two-byte character straddling the cap is dropped whole.
  const std::string straddling = std::string(16383, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character fills bytes 16384 and 16385, so the cap falls inside it and only 16383
  // bytes are kept. The marker gives the full input size, 16383 + 2 + 4 = 16389.
  EXPECT_EQ(TavrinMFAClient::boundedDiagnosticString(straddling),
            std::string(16383, 'a') + "<truncated originalBytes=" + std::to_string(straddling.size()) + ">");
}

// With the flag, readable text that is not JSON is shown as it is, but bytes that are not valid
// UTF-8 stay hidden either way. JSON objects are written with sorted keys and escaped slashes, so
// "x/y" prints as "x\/y".
TEST(ApiDiagnostics, BodyDescriptionByKindOfBytes) {
  struct Case {
    std::string bytes;
    bool allowSensitive;
    const char* expected;
  } cases[] = {
      {"", false, "<empty-response bytes=0>"},
      {"", true, "<empty-response bytes=0>"},
      {R"({"status":"OK","b":"x","a":1})", false, R"({"a":"<redacted len=1>","b":"<redacted len=1>","status":"OK"})"},
      {R"({"status":"OK","b":"x/y"})", true, R"({"b":"x\/y","status":"OK"})"},
      {"<html>Bad Gateway</html>", false, "<redacted-non-json utf8=1 bytes=24>"},
      {"<html>Bad Gateway</html>", true, "<html>Bad Gateway</html>"},
      {"\xFF\xFE\x01", false, "<redacted-non-json utf8=0 bytes=3>"},
      {"\xFF\xFE\x01", true, "<redacted-non-json utf8=0 bytes=3>"},
      {"\"bare\"", false, "<redacted-non-json utf8=1 bytes=6>"},  // top-level scalars are not JSON here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinMFAClient::debugBodyDescription(c.bytes, c.allowSensitive), c.expected) << c.bytes;
  }
}

// A null pointer means the member is absent and prints <missing>, while a pointer to a JSON null
// prints <null>. Strings depend on the key and the flag, numbers show even under "message", and
// containers give only their shape. A secret key stays redacted even with the flag.
TEST(ApiDiagnostics, SafeFieldDescriptionByKeyAndValue) {
  const Json str = "abc", num = 42, null = nullptr, dict = Json{{"z", 1}, {"y", 2}}, arr = Json::array({1, 2});
  struct Case {
    const char* key;
    const Json* value;
    bool allowSensitive;
    const char* expected;
  } cases[] = {
      {"status", nullptr, false, "<missing>"},
      {"status", &null, false, "<null>"},
      {"status", &str, false, "\"abc\""},
      {"Exception", &str, false, "\"abc\""},
      {"message", &str, false, "<redacted len=3>"},
      {"message", &str, true, "\"abc\""},
      {"SECRET_KEY", &str, true, "<redacted len=3>"},
      {"message", &num, false, "42"},
      {"result", &dict, false, "<dict keys=y,z>"},
      {"result", &arr, false, "<array count=2>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinMFAClient::safeFieldDescription(c.key, c.value, c.allowSensitive), c.expected) << c.key;
  }
}

// Key lists are sorted, while the fields after them follow a fixed order that does not depend on
// the response. A result that is not an object prints its value in resultType, as with 5, and has
// no resultKeys. Unknown members such as "other" appear by name only, and absent optional fields
// leave no trace.
TEST(ApiDiagnostics, ResponseSummaryListsKnownMembersInOrder) {
  struct Case {
    const char* response;
    const char* expected;
  } cases[] = {
      {R"({"status":"OK","result":{"webURI":"https://p/x"}})",
       R"(topKeys=result,status status="OK" resultType=dict resultKeys=webURI result.webURI=<redacted len=11>)"},
      {R"({"status":"ERROR","result":5})", R"(topKeys=result,status status="ERROR" resultType=5)"},
      {R"({"status":7})", "topKeys=status status=7 resultType=<missing>"},
      {"{}", "topKeys=<none> status=<missing> resultType=<missing>"},
      {R"({"result":{"code":3,"exception":"E","errorMessage":"m","other":1},"code":"c","message":"mm","statusCode":500})",
       R"(topKeys=code,message,result,statusCode status=<missing> resultType=dict resultKeys=code,errorMessage,exception,other )"
       R"(result.errorMessage=<redacted len=1> result.exception="E" result.code=3 message=<redacted len=2> statusCode=500 code="c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavrinMFAClient::responseSummary(Json::parse(c.response)), c.expected) << c.response;
  }
}

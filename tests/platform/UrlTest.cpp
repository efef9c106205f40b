/*
 * Pins down URL parsing, component access, reference resolution, query splitting and
 * percent-decoding with tables of inputs and exact results. Parsing comes first: it yields an
 * empty optional for bad text, and the accessors and resolving() work on the parsed value. The
 * original spelling is kept for absoluteString(), while accessors such as user() and path() return
 * decoded text. Throughout, a part that is absent is kept apart from one that is present but
 * empty.
 */
#include "tavrin/platform/Url.h"

#include <gtest/gtest.h>

using namespace tavrin::platform;

namespace {

TEST(PlatformUrl, ParseAcceptsAndRejects) {
  const char* valid[] = {"https://h/", "http://127.0.0.1:8080/cb?x=1#f", "mailto:a@b", "relative/path", "?q", "#f",
                         "http://[::1]:9/", "http://h/%41", "HTTPS://API.EXAMPLE/"};
  for (const char* t : valid) {
    auto u = Url::parse(t);
    ASSERT_TRUE(u) << t;
    EXPECT_EQ(u->absoluteString(), t);  // kept exactly as given
  }
  // Nothing is repaired on the way in: a space, a raw non-ASCII byte or a second # fails the whole
  // parse, and a % must be followed by two hex digits, so both %zz and %4 are refused.
  const char* invalid[] = {"", "http://h/a b", " http://h/", "http://h/%zz", "http://h/%4", "http://[::1/",
                           "http://h:80x/", "http://h/\xC3\xA9", "http://h/<x>", "ht tp://h/", "http://h/\"q\"",
                           "https://h/#a#b", "http://[fe80::1%25en0]/"};  // RFC 3986 has no zone identifiers
  for (const char* t : invalid) EXPECT_FALSE(Url::parse(t)) << t;
}

TEST(PlatformUrl, Components) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme, host;
    std::optional<int> port;
    std::optional<std::string> user, password;
    std::string path, encodedPath;
    std::optional<std::string> query, fragment;
  };
  // The first row shows which parts are normalised: the scheme becomes lowercase, the host keeps
  // its case, and the path is decoded to "/a b/" beside its encoded form. An IPv6 host loses its
  // brackets. An empty port, or one too large for an int such as 99999999999, reads as no port
  // without failing the parse. In "a/b:c" the colon follows a slash, so it starts no scheme.
  const Case cases[] = {
      {"HTTP://Example.COM:8080/a%20b/?x=1#top", "http", "Example.COM", 8080, std::nullopt, std::nullopt, "/a b/",
       "/a%20b/", "x=1", "top"},
      {"https://u%40x:p%3Aw@h/", "https", "h", std::nullopt, "u@x", "p:w", "/", "/", std::nullopt, std::nullopt},
      {"https://u@h", "https", "h", std::nullopt, "u", std::nullopt, "", "", std::nullopt, std::nullopt},
      {"http://[::1]:443/p", "http", "::1", 443, std::nullopt, std::nullopt, "/p", "/p",
       std::nullopt, std::nullopt},
      {"http://h:/p", "http", "h", std::nullopt, std::nullopt, std::nullopt, "/p", "/p", std::nullopt, std::nullopt},
      {"http://h:99999999999/", "http", "h", std::nullopt, std::nullopt, std::nullopt, "/", "/", std::nullopt,
       std::nullopt},
      {"https://h/?", "https", "h", std::nullopt, std::nullopt, std::nullopt, "/", "/", "", std::nullopt},
      {"https://h/#", "https", "h", std::nullopt, std::nullopt, std::nullopt, "/", "/", std::nullopt, ""},
      {"https://h/a?b/?#c?d/", "https", "h", std::nullopt, std::nullopt, std::nullopt, "/a", "/a", "b/?", "c?d/"},
      {"file:///tmp/x", "file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/x", "/tmp/x",
       std::nullopt, std::nullopt},
      {"http:/no-host", "http", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/no-host", "/no-host",
       std::nullopt, std::nullopt},
      {"a/b:c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a/b:c", "a/b:c", std::nullopt,
       std::nullopt},
      {"//h/p", std::nullopt, "h", std::nullopt, std::nullopt, std::nullopt, "/p", "/p", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->user(), c.user);
    EXPECT_EQ(u->password(), c.password);
    EXPECT_EQ(u->path(), c.path);
    EXPECT_EQ(u->percentEncodedPath(), c.encodedPath);
    EXPECT_EQ(u->query(), c.query);
    EXPECT_EQ(u->fragment(), c.fragment);
  }
}

TEST(PlatformUrl, ResolvingFollowsRfc3986) {
  // A relative path replaces what follows the last slash of /b/c/d;p, so "g" gives /b/c/g and
  // "../g" gives /b/g. Extra ".." steps stop at the root: "../../../g" gives /g. The base query
  // survives only when the reference has neither path nor query, as with "#s" and "".
  const auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  // The normal and abnormal examples of RFC 3986 section 5.4.
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},           {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},    {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/g"},       {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"https://x/y", "https://x/y"},
  };
  for (const auto& [ref, expected] : cases) {
    SCOPED_TRACE(ref);
    auto r = base->resolving(ref);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->absoluteString(), expected);
  }
  // An API base without a trailing slash still gets one before the relative path.
  auto api = Url::parse("https://api.tavrin.example")->resolving("api/transaction/init");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->absoluteString(), "https://api.tavrin.example/api/transaction/init");
  EXPECT_EQ(api->host(), "api.tavrin.example");
  // Bad references and relative bases give nothing.
  EXPECT_FALSE(base->resolving("a b"));
  // "relative/" parses, but it has no scheme, so there is nothing absolute to resolve against.
  EXPECT_FALSE(Url::parse("relative/")->resolving("g"));
}

TEST(PlatformUrl, QueryItems) {
  using Items = std::vector<QueryItem>;
  // The query is split at each &, then each piece at its first =, so "a=b=c" is the name a with
  // the value "b=c". Decoding happens per name and value, and + stays a plus sign rather than
  // turning into a space. Empty pieces are kept: "?&" gives two items with empty names and no
  // value. No ? at all gives nullopt, but a bare ? gives an empty list.
  const std::pair<const char*, std::optional<Items>> cases[] = {
      {"http://h/", std::nullopt},
      {"http://h/?", Items{}},
      {"http://h/?a=1&b=2", Items{{"a", "1"}, {"b", "2"}}},
      {"http://h/?a", Items{{"a", std::nullopt}}},
      {"http://h/?a=", Items{{"a", ""}}},
      {"http://h/?a=b=c", Items{{"a", "b=c"}}},
      {"http://h/?x=a+b%20c%2B", Items{{"x", "a+b c+"}}},
      {"http://h/?n%61me=%E2%82%AC", Items{{"name", "\xE2\x82\xAC"}}},
      {"http://h/?a&&b", Items{{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
      {"http://h/?&", Items{{"", std::nullopt}, {"", std::nullopt}}},
      {"http://h/?=v", Items{{"", "v"}}},
      {"http://h/?t=1&t=2#frag", Items{{"t", "1"}, {"t", "2"}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto u = Url::parse(text);
    ASSERT_TRUE(u);
    // Comparing the whole list also fixes its order and keeps duplicates: t=1&t=2 must come back
    // as two items.
    EXPECT_EQ(u->queryItems(), expected);
  }
}

TEST(PlatformUrl, PercentDecode) {
  EXPECT_EQ(percentDecode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percentDecode("%"), "%");
  EXPECT_EQ(percentDecode("%4"), "%4");
  // Decoding never fails, unlike parsing: a malformed escape is copied as it stands and scanning
  // goes on, so %zz survives while the %41 after it still becomes A.
  EXPECT_EQ(percentDecode("%zz%41"), "%zzA");
  EXPECT_EQ(percentDecode("100%"), "100%");
  // The expected value is built with an explicit length, since a "\0" literal would convert to an
  // empty string.
  EXPECT_EQ(percentDecode("%00"), std::string(1, '\0'));
}

}  // namespace

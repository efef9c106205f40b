// What goes into a line: the gate, the line format, secret redaction, sequence numbers, escaping, the
// length bound. Every case goes through the real file.
#include <cstdio>
#include <ctime>
#include <regex>

#include <sys/stat.h>

#include "LogWriterFixture.h"

namespace tavrin::test {
namespace {

const std::string kMarker = kTavrinMFAPrivacyMarker;
std::string pid() { return std::to_string(::getpid()); }

using LogWriterLine = LogWriterFixture;

TEST_F(LogWriterLine, Gate) {
  enum Call { Log, AtLevel, Always, Message, MessageAtLevel, MessageAlways };
  // current is the TAVRINMFA_LOG_LEVEL value, level the argument of the two AtLevel calls (the
  // others ignore it), and lineLevel the level the line must show, unused when written is false.
  struct Case { const char* current; Call call; long level; bool written; long lineLevel; };
  // A level passes when it is not above the current one: with "2", level 2 is written and 3 is
  // not. Log counts as level 3 and Message as level 1, while the Always calls pass even at "1" and
  // are labelled level 3. Negative levels are kept as given, not clamped.
  const Case cases[] = {
      {"1", AtLevel, 0, true, 0},          {"1", AtLevel, -3, true, -3},
      {"1", AtLevel, 1, true, 1},          {"1", AtLevel, 2, false, 0},
      {"2", AtLevel, 2, true, 2},          {"2", AtLevel, 3, false, 0},
      {"3", AtLevel, 4, false, 0},         {"3", AtLevel, 3, true, 3},
      {"2", Log, 0, false, 0},             {"3", Log, 0, true, 3},
      {"1", Always, 0, true, 3},           {"1", Message, 0, true, 1},
      {"1", MessageAtLevel, 2, false, 0},  {"3", MessageAtLevel, 3, true, 3},
      {"1", MessageAlways, 0, true, 3},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++));
    std::remove(logPath().c_str());
    // The variable changes between calls in one process, so a level cached at the first call ("1")
    // would wrongly drop the later case that logs level 2 at "2".
    setEnv("TAVRINMFA_LOG_LEVEL", c.current);
    switch (c.call) {
      case Log: TavrinMFALog("%s", "m"); break;
      case AtLevel: TavrinMFALogAtLevel(c.level, "%s", "m"); break;
      case Always: TavrinMFALogAlways("%s", "m"); break;
      case Message: TavrinMFALogMessage("m"); break;
      case MessageAtLevel: TavrinMFALogMessageAtLevel(c.level, "m"); break;
      case MessageAlways: TavrinMFALogMessageAlways("m"); break;
    }
    if (!c.written) {
      EXPECT_EQ(logText(), "");
      continue;
    }
    std::string rest = withoutTimestamp(onlyLine());
    // rfind with position 0 tests for a prefix, and the trailing blank keeps level=3 from matching
    // level=30.
    EXPECT_EQ(rest.rfind("schema=2 level=" + std::to_string(c.lineLevel) + " ", 0), 0u) << rest;
  }
}

TEST_F(LogWriterLine, Format) {
  struct Case { long level; std::string message; std::string expected; };
  const std::string p = pid();
  // Level 1 maps to info, 2 to debug, and 0, 3 and -4 to trace; a severity in the message itself
  // suppresses the header's field. seq appears only with an attemptId. The component is the text
  // after the first TavrinMFA: up to a blank, or unknown when that is empty or absent. A privacy
  // marker is removed from the text and turns privacy to sensitive. Percent signs pass through,
  // and the stray byte FF becomes U+FFFD.
  const Case cases[] = {
      {1, "TavrinMFA:AuthorizationMechanism event=auth_attempt_start attemptId=F1",
       "schema=2 level=1 severity=info privacy=public component=AuthorizationMechanism pid=" + p +
           " seq=1 TavrinMFA:AuthorizationMechanism event=auth_attempt_start attemptId=F1"},
      {2, "TavrinMFA:Svc event=x", "schema=2 level=2 severity=debug privacy=public component=Svc pid=" + p + " TavrinMFA:Svc event=x"},
      {0, "plain", "schema=2 level=0 severity=trace privacy=public component=unknown pid=" + p + " plain"},
      {-4, "plain", "schema=2 level=-4 severity=trace privacy=public component=unknown pid=" + p + " plain"},
      {3, "plain", "schema=2 level=3 severity=trace privacy=public component=unknown pid=" + p + " plain"},
      {1, "severity=warn TavrinMFA:Config event=y attemptId=F2",
       "schema=2 level=1 privacy=public component=Config pid=" + p + " seq=1 severity=warn TavrinMFA:Config event=y attemptId=F2"},
      {1, "TavrinMFA: event=z", "schema=2 level=1 severity=info privacy=public component=unknown pid=" + p + " TavrinMFA: event=z"},
      {1, "x TavrinMFA:First TavrinMFA:Second", "schema=2 level=1 severity=info privacy=public component=First pid=" + p + " x TavrinMFA:First TavrinMFA:Second"},
      // The component is read after escaping, so an escaped tab does not end it.
      {1, "TavrinMFA:Comp\tnext more", "schema=2 level=1 severity=info privacy=public component=Comp\\tnext pid=" + p + " TavrinMFA:Comp\\tnext more"},
      {1, "user=" + kMarker + "alice mail=" + kMarker + "a@b",
       "schema=2 level=1 severity=info privacy=sensitive component=unknown pid=" + p + " user=alice mail=a@b"},
      {1, "100% done %s %d", "schema=2 level=1 severity=info privacy=public component=unknown pid=" + p + " 100% done %s %d"},
      {1, "bad\xFFutf8", "schema=2 level=1 severity=info privacy=public component=unknown pid=" + p + " bad\xEF\xBF\xBDutf8"},
  };
  setEnv("TAVRINMFA_LOG_LEVEL", "3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::remove(logPath().c_str());
    TavrinMFALogMessageAtLevel(c.level, c.message.c_str());
    EXPECT_EQ(withoutTimestamp(onlyLine()), c.expected);
  }
}

TEST_F(LogWriterLine, TimestampIsUtcWithMilliseconds) {
  // With New York as the local zone, a stamp made from local time would be four or five hours off
  // and match none of the seconds tried below.
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::time_t before = std::time(nullptr);
  TavrinMFALogMessage("tick");
  std::time_t after = std::time(nullptr);
  std::string line = onlyLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{3}Z schema=2 )"))) << line;
  // The stamp must name one of the seconds the call spanned, read in UTC.
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    matched = matched || m[1] == buf;
  }
  EXPECT_TRUE(matched) << line;
}

TEST_F(LogWriterLine, SecretKeyForms) {
  struct Case { const char* key; std::string message; std::string expected; };
  const std::string R = "<forbidden:redacted>";
  // The key k/ey x is found raw, percent-encoded with upper or lower case hex digits, and with the
  // slash escaped as in JSON, but not in capitals. Two adjacent keys give two replacements, not
  // one. In the last case the quote and the backslash of the key are both preceded by a JSON
  // backslash.
  const Case cases[] = {
      {"k/ey x", "raw=k/ey x pct=k%2Fey%20x low=k%2fey%20x json=k\\/ey x upper=K/EY X",
       "raw=" + R + " pct=" + R + " low=" + R + " json=" + R + " upper=K/EY X"},
      // Letters and digits only: one form, matched case-sensitively.
      {"Abc123", "a=Abc123 b=abc123 c=%41bc123 d=Abc123Abc123", "a=" + R + " b=abc123 c=%41bc123 d=" + R + R},
      // The privacy marker goes first, so it cannot split the key.
      {"Abc123", "a=Abc" + kMarker + "123", "a=" + R},
      {"q\"uo\\te", "j=q\\\"uo\\\\te", "j=" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::remove(logPath().c_str());
    TavrinMFARegisterForbiddenSecretKey(c.key);
    TavrinMFALogMessage(c.message.c_str());
    EXPECT_EQ(messageOf(onlyLine()), c.expected);
  }
}

TEST_F(LogWriterLine, SecretKeyCleared) {
  for (const char* clear : {static_cast<const char*>(nullptr), ""}) {
    std::remove(logPath().c_str());
    TavrinMFARegisterForbiddenSecretKey("s3cret");
    TavrinMFARegisterForbiddenSecretKey(clear);
    TavrinMFALogMessage("key=s3cret");
    EXPECT_EQ(messageOf(onlyLine()), "key=s3cret");
  }
}

TEST_F(LogWriterLine, AttemptSequences) {
  struct Step { std::string message; std::string expected; };
  // The steps share counters, so their order matters. SA runs 1, 2, 3, then a second
  // auth_attempt_start sets it back to 1 and its next line is 2. A tab ends the identifier SB.
  // When a line names two attempts the first counts, so SB goes from 2 to 3 only at its next own
  // line. An identifier of "-" or an empty one gets no number, and SC starts at 1 without a start
  // event.
  const Step steps[] = {
      {"TavrinMFA:M event=auth_attempt_start attemptId=SA", "seq=1 TavrinMFA:M event=auth_attempt_start attemptId=SA"},
      {"TavrinMFA:M event=auth_attempt_start attemptId=SB", "seq=1 TavrinMFA:M event=auth_attempt_start attemptId=SB"},
      {"TavrinMFA:M event=a attemptId=SA", "seq=2 TavrinMFA:M event=a attemptId=SA"},
      {"TavrinMFA:M event=b attemptId=-", "TavrinMFA:M event=b attemptId=-"},
      {"TavrinMFA:M event=c attemptId= x", "TavrinMFA:M event=c attemptId= x"},
      {"TavrinMFA:M event=d", "TavrinMFA:M event=d"},
      {"TavrinMFA:M event=e attemptId=SB\tmore", "seq=2 TavrinMFA:M event=e attemptId=SB\\tmore"},
      {"TavrinMFA:M event=f attemptId=SA attemptId=SB", "seq=3 TavrinMFA:M event=f attemptId=SA attemptId=SB"},
      {"TavrinMFA:M event=auth_attempt_start attemptId=SA", "seq=1 TavrinMFA:M event=auth_attempt_start attemptId=SA"},
      {"TavrinMFA:M event=g attemptId=SA", "seq=2 TavrinMFA:M event=g attemptId=SA"},
      {"severity=info TavrinMFA:S event=h attemptId=SB", "seq=3 severity=info TavrinMFA:S event=h attemptId=SB"},
      {"TavrinMFA:M event=i attemptId=SC", "seq=1 TavrinMFA:M event=i attemptId=SC"},
  };
  for (const Step& s : steps) TavrinMFALogMessage(s.message.c_str());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), std::size(steps));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(messageOf(lines[i]), steps[i].expected) << i;
}

TEST_F(LogWriterLine, SequenceMapEvictsOneEntryWhenFull) {
  // The map is updated before the file is opened, so a directory at the path fills it quickly.
  ASSERT_EQ(::mkdir(logPath().c_str(), 0700), 0);
  for (std::size_t i = 0; i < kTavrinMFAMaxAttemptSequences; ++i)
    TavrinMFALogMessage(("event=x attemptId=fill-" + std::to_string(i)).c_str());
  ASSERT_EQ(log::detail::attemptSequenceCount(), kTavrinMFAMaxAttemptSequences);

  TavrinMFALogMessage("event=x attemptId=fill-7");  // a known identifier makes no room
  EXPECT_EQ(log::detail::attemptSequenceCount(), kTavrinMFAMaxAttemptSequences);
  // fill-7 got 1 in the loop, so 2 shows that its counter went on instead of being created again.
  EXPECT_EQ(log::detail::attemptSequence("fill-7"), 2u);

  TavrinMFALogMessage("event=x attemptId=newcomer");
  EXPECT_EQ(log::detail::attemptSequenceCount(), kTavrinMFAMaxAttemptSequences);
  EXPECT_EQ(log::detail::attemptSequence("newcomer"), 1u);
  // Which entry gives way is left open: the test looks up the fill identifiers and asks just that
  // exactly one is missing.
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < kTavrinMFAMaxAttemptSequences; ++i) {
    std::string id = "fill-" + std::to_string(i);
    if (!log::detail::attemptSequence(id)) removed.push_back(id);
  }
  ASSERT_EQ(removed.size(), 1u);

  // The directory blocked writing so far; with it gone the next line creates the log file. The
  // evicted counter is lost, so that attempt begins at 1 again although it was numbered before.
  ASSERT_EQ(::rmdir(logPath().c_str()), 0);
  TavrinMFALogMessage(("event=y attemptId=" + removed[0]).c_str());
  EXPECT_EQ(messageOf(onlyLine()), "seq=1 event=y attemptId=" + removed[0]);
}

TEST_F(LogWriterLine, Escaping) {
  struct Case { const char* message; const char* expected; };
  // Backslash, line feed, carriage return and tab are escaped; vertical tab and form feed stay
  // raw. Doubling the backslash keeps a real line feed (\n in the file) apart from a typed
  // backslash and n (\\n in the file).
  const Case cases[] = {
      {"a\\b", "a\\\\b"},
      {"l1\nl2", "l1\\nl2"},
      {"cr\r lf\n tab\t", "cr\\r lf\\n tab\\t"},
      {"literal \\n stays distinct", "literal \\\\n stays distinct"},
      {"\r\n", "\\r\\n"},
      {"vt\v ff\f", "vt\v ff\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::remove(logPath().c_str());
    TavrinMFALogMessage(c.message);
    EXPECT_EQ(messageOf(onlyLine()), c.expected);
  }
}

TEST_F(LogWriterLine, LengthBound) {
  const std::size_t kMax = kTavrinMFAMaxMessageUnits;
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case { const char* name; std::string message; std::string expected; };
  // The bound is 32768 UTF-16 units, applied after escaping. 20000 line feeds become 40000 units,
  // of which 16384 whole \n pairs stay. A two-byte é is one unit, so 32768 of them stay. The emoji
  // needs two units when 32767 are taken; half a surrogate pair is not valid text, so it is
  // dropped whole. originalChars gives the escaped length before the cut, and the suffix comes on
  // top of the bound.
  const Case cases[] = {
      {"at the bound", std::string(kMax, 'x'), std::string(kMax, 'x')},
      {"one over", std::string(kMax + 1, 'x'), std::string(kMax, 'x') + " <truncated originalChars=32769>"},
      {"counted after escaping", std::string(20000, '\n'), repeat("\\n", kMax / 2) + " <truncated originalChars=40000>"},
      {"counted in UTF-16 units, not bytes", repeat("\xC3\xA9", 40000), repeat("\xC3\xA9", kMax) + " <truncated originalChars=40000>"},
      {"cut inside a surrogate pair", std::string(kMax - 1, 'x') + emoji, std::string(kMax - 1, 'x') + " <truncated originalChars=32769>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(logPath().c_str());
    TavrinMFALogMessage(c.message.c_str());
    EXPECT_EQ(messageOf(onlyLine()), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::test

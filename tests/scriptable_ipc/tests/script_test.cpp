/*
 * Checks the script parser, the request patterns its rules use and the format of the event log
 * lines. One long script covers the accepted forms; a table of bad lines covers the errors, each
 * with its line number and part of its message. Patterns and log lines are tested directly,
 * without a script.
 */
#include "script.h"

#include <gtest/gtest.h>

#include <string>

#include "event_log.h"

namespace scriptable {
namespace {

TEST(ScriptTest, ParsesEveryKindOfLine) {
  // Beyond the keywords, the lines vary in form: a CRLF line end, a comment after a rule, a quoted
  // path with a space, and upper-case hex digits.
  const char* text =
      "# answers for the tools\n"
      "ticks 1 1000\r\n"
      "timeout 20000\n"
      "log \"out dir/log.txt\"\n"
      "answer NetMgr 26 0 param hex:0000000000000000 hex:0C000000 \"SYS1\\0\" param hex:\n"
      "answer SvcMgr 0x102 5 after 20 id +1   # refused\n"
      "silent SvcMgr 0x101\n"
      "refuse * *\n"
      "inject SvcDownBatch authorization 7 from TCP::sys1::SvcMgr id 42 after 5 when NetMgr 26\n"
      "inject SvcDownBatch 9 0\n";
  Script script;
  ScriptError error;
  ASSERT_TRUE(ParseScript(text, script, error)) << error.line << ": " << error.message;

  EXPECT_EQ(script.ticks.periodMilliseconds, 1u);
  EXPECT_EQ(script.ticks.reportedMilliseconds, 1000u);
  EXPECT_EQ(script.timeout, 20000u);
  EXPECT_EQ(script.logPath, "out dir/log.txt");
  // Answer, silent and refuse lines share one list in script order; injections are kept apart.
  ASSERT_EQ(script.rules.size(), 4u);

  const Rule& netMgr = script.rules[0];
  EXPECT_EQ(netMgr.action, Rule::Action::Answer);
  ASSERT_EQ(netMgr.params.size(), 2u);
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0, 'S', 'Y', 'S', '1', 0};
  EXPECT_EQ(netMgr.params[0], expected);
  // A bare 'hex:' still makes a parameter, with no bytes.
  EXPECT_TRUE(netMgr.params[1].empty());

  const Rule& svcMgr = script.rules[1];
  EXPECT_EQ(svcMgr.returnCode, 5u);
  EXPECT_EQ(svcMgr.delayMilliseconds, 20u);
  // The rule says 'id +1', so the highest id goes round to 0 in 32 bits.
  EXPECT_EQ(svcMgr.id.Apply(0xFFFFFFFF), 0u) << "relative ids wrap";
  EXPECT_EQ(script.rules[2].action, Rule::Action::Silent);
  EXPECT_EQ(script.rules[3].action, Rule::Action::Refuse);

  // The closing 'refuse * *' fits these requests too, so the earlier rule has to win. Match
  // returns a pointer to an element of script.rules, hence the comparison of addresses.
  EXPECT_EQ(script.Match("TCP::sys1::SvcMgr", 0x102), &script.rules[1]);
  EXPECT_EQ(script.Match("TCP::sys1::SvcMgr", 0x101), &script.rules[2]);
  EXPECT_EQ(script.Match("Other", 1), &script.rules[3]);

  ASSERT_EQ(script.injections.size(), 2u);
  const Injection& authorization = script.injections[0];
  // 'authorization' stands for type 2, while a number such as the 9 below is taken as it is.
  EXPECT_EQ(authorization.type, 2);
  EXPECT_EQ(authorization.code, 7u);
  EXPECT_EQ(authorization.source, "TCP::sys1::SvcMgr");
  EXPECT_EQ(authorization.messageId, 42u);
  EXPECT_EQ(authorization.delayMilliseconds, 5u);
  ASSERT_TRUE(authorization.when);
  EXPECT_TRUE(authorization.when->Matches("NetMgr", 26));
  EXPECT_EQ(script.injections[1].type, 9);
  // Without 'when' there is no trigger pattern.
  EXPECT_FALSE(script.injections[1].when);
}

TEST(ScriptTest, RejectsMalformedLinesWithTheirNumberAndReason) {
  struct Case {
    const char* line;
    const char* reason;
  };
  // The reasons are fragments looked for inside the message, so wording around them may change.
  // 4294967296 is one above the largest 32-bit value, and a 'when' needs a code as well as a node.
  const Case cases[] = {
      {"tick 1 2", "unknown keyword 'tick'"},
      {"ticks 1", "missing reported milliseconds"},
      {"ticks 1 2 3", "unexpected '3'"},
      {"timeout -1", "time-out '-1' is not a number"},
      {"timeout 4294967296", "is not a number up to 4294967295"},
      {"answer SvcMgr 0x102", "missing return code"},
      {"answer SvcMgr 0x10g 0", "code '0x10g' is not a number"},
      {"answer SvcMgr 1 0 param", "'param' needs bytes"},
      {"answer SvcMgr 1 0 param hex:abc", "odd digit count"},
      {"answer SvcMgr 1 0 param hex:zz", "non-hex digit"},
      {"answer SvcMgr 1 0 param \"open", "not closed"},
      {"answer SvcMgr 1 0 param \"a\\q\"", "unknown escape \\q"},
      {"answer SvcMgr 1 0 param \"a\\x4\"", "\\x needs two hex digits"},
      {"answer SvcMgr 1 0 param \"a\"b", "followed by a space"},
      {"answer SvcMgr 1 0 id x", "message id 'x'"},
      {"answer SvcMgr 1 0 later 5", "unknown option 'later'"},
      {"silent SvcMgr 1 extra", "unexpected 'extra'"},
      {"inject SvcDownBatch letter 1", "message type 'letter'"},
      {"inject SvcDownBatch request", "missing code"},
      {"inject SvcDownBatch request 1 when NetMgr", "missing code"},
  };
  for (const auto& c : cases) {
    Script script;
    // A marker to show that a failed parse leaves the caller's script as it was, although the
    // first line is valid.
    script.logPath = "unchanged";
    ScriptError error;
    // The blank second line has to be counted for the bad line to be number 3.
    const std::string text = std::string("ticks 1 1\n\n") + c.line + "\nticks 2 2\n";
    EXPECT_FALSE(ParseScript(text, script, error)) << c.line;
    EXPECT_EQ(error.line, 3u) << c.line;
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << c.line << " -> " << error.message;
    EXPECT_EQ(script.logPath, "unchanged") << c.line;
  }
}

TEST(ScriptTest, PatternsMatchTheLastComponentTheWholeNameOrAnything) {
  struct Case {
    const char* node;
    std::optional<uint32_t> code;
    const char* destination;
    uint32_t requestCode;
    bool matches;
  };
  // A missing code accepts any code. Components are compared whole, so SvcMgrX fails, and sys1
  // fails because it is neither the last component nor the full name.
  const Case cases[] = {
      {"SvcMgr", 0x102, "TCP::sys1::SvcMgr", 0x102, true},
      {"SvcMgr", 0x102, "TCP::sys1::SvcMgr", 0x101, false},
      {"SvcMgr", std::nullopt, "TCP::sys1::SvcMgr", 0x101, true},
      {"SvcMgr", std::nullopt, "TCP::sys1::SvcMgrX", 1, false},
      {"sys1", std::nullopt, "TCP::sys1::SvcMgr", 1, false},
      {"TCP::sys1::SvcMgr", std::nullopt, "TCP::sys1::SvcMgr", 1, true},
      {"TCP::sys2::SvcMgr", std::nullopt, "TCP::sys1::SvcMgr", 1, false},
      {"*", 26, "NetMgr", 26, true},
  };
  for (const auto& c : cases) {
    const RequestPattern pattern{c.node, c.code};
    EXPECT_EQ(pattern.Matches(c.destination, c.requestCode), c.matches)
        << c.node << " / " << c.destination;
  }
}

// The flag selects 'enqueue2', which also prints the value; for plain 'enqueue' the value is left
// out. An empty message becomes '-', so the field is never blank.
TEST(EventLogTest, LinesHoldEveryByteAsHex) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
  EXPECT_EQ(EnqueueLine(false, 0, bytes), "enqueue 01ab00ff");
  EXPECT_EQ(EnqueueLine(true, 1, bytes), "enqueue2 1 01ab00ff");
  EXPECT_EQ(EnqueueLine(false, 0, {}), "enqueue -");
  EXPECT_EQ(TimeoutLine("TCP::sys1::SvcMgr", 10000), "timeout TCP::sys1::SvcMgr 10000");
}

}  // namespace
}  // namespace scriptable

// Names onto subjects: the escaping must be injective and reversible, and
// destination names must split the way the tools write them.
#include "subjects.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace wtlipc_nats {
namespace {

using namespace std::string_literals;

// Awkward names: each must get a token of its own that NATS reads as one
// plain token.
const std::vector<std::string> kAwkwardNames = {
    ""s,       "_"s, "_5F"s,       "5F"s,   "a.b"s,      "a_2Eb"s,    "a"s,    "A"s,
    "*"s,      ">"s, "a b"s,       "a\tb"s, "\xe4\xf6"s, "\xff"s,     "\x00"s, "\x00\x00"s,
    "SvcMgr"s, "-"s, "TCP::sys1"s, "a..b"s, "__"s,       "Svc Mgr "s, "\x7f"s, "a>b*c"s};

// Two properties are checked together: the set catches two names sharing a token, and the round
// trip through UnescapeToken shows that nothing of a name is lost, NUL bytes included.
TEST(EscapeTokenTest, AwkwardNamesGetDistinctPlainTokens) {
  std::set<std::string> tokens;
  for (const std::string& name : kAwkwardNames) {
    const std::string token = EscapeToken(name);
    // insert() yields false when an earlier name already gave this token. Escaping the underscore
    // itself keeps "a.b", which becomes _a_2Eb, apart from the literal name "a_2Eb".
    EXPECT_TRUE(tokens.insert(token).second) << "shared token " << token;
    EXPECT_EQ(token.find_first_of(".*> \t\r\n"), std::string::npos) << token;
    // The cast matters where char is signed: a byte such as 0xe4 would be negative there and fail
    // the comparison for the wrong reason.
    for (const char c : token) EXPECT_GT(static_cast<unsigned char>(c), 0x20) << token;
    // back() needs a non-empty token, which the leading underscore gives even for the empty name.
    // Names ending in 0x7f, 0xf6 or 0xff show here that such bytes are escaped.
    EXPECT_LT(static_cast<unsigned char>(token.back()), 0x7f) << token;
    EXPECT_EQ(UnescapeToken(token), name) << token;
  }
}

TEST(EscapeTokenTest, PlainNamesStayReadable) {
  EXPECT_EQ(EscapeToken("SvcMgr"), "_SvcMgr");
  EXPECT_EQ(EscapeToken(""), "_");
  // The first underscore is the fixed lead. After it, an underscore starts two upper-case hex
  // digits: the dot is 0x2E and the underscore 0x5F.
  EXPECT_EQ(EscapeToken("a.b_c"), "_a_2Eb_5Fc");
}

TEST(EscapeTokenTest, UnescapeRefusesWhatEscapeNeverMakes) {
  // In turn: no lead twice, a bare dot, a cut-off escape, digits that are not hex, an escaped "A"
  // that needs no escaping, and lower-case hex. Accepting the last two would let two tokens read
  // as one name.
  for (const char* token : {"", "SvcMgr", "_a.b", "_a_2", "_a_zz", "_a_41", "_a_2e"}) {
    EXPECT_FALSE(UnescapeToken(token).has_value()) << token;
  }
}

struct DestinationCase {
  const char* name;
  bool valid;
  bool qualified;
  const char* type;
  const char* address;
  const char* node;
};

TEST(ParseDestinationTest, SplitsBareAndQualifiedNames) {
  // The first "::" ends the type and the last one starts the node, so an address may hold "::"
  // itself, as in fe80::1. With a single separator, or nothing between the two, the name is
  // refused. TCP addresses come back in lower case, X25 ones as written.
  const DestinationCase cases[] = {
      {"NetMgr", true, false, "", "", "NetMgr"},
      {"", true, false, "", "", ""},
      {"TCP::sys1::SvcMgr", true, true, "TCP", "sys1", "SvcMgr"},
      {"TCP::SYS1.Example.COM::SvcMgr", true, true, "TCP", "sys1.example.com", "SvcMgr"},
      {"X25::SYS1::SvcMgr", true, true, "X25", "SYS1", "SvcMgr"},
      {"TCP::fe80::1::SvcMgr", true, true, "TCP", "fe80::1", "SvcMgr"},
      {"TCP::sys1::", true, true, "TCP", "sys1", ""},
      {"TCP::sys1", false, false, "", "", ""},
      {"::sys1::SvcMgr", false, false, "", "", ""},
      {"TCP::::SvcMgr", false, false, "", "", ""},
      {"TCP:::SvcMgr", false, false, "", "", ""},
  };
  for (const DestinationCase& c : cases) {
    const std::optional<Destination> parsed = ParseDestination(c.name);
    // This must be an ASSERT, since the lines below dereference the result.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
    if (!c.valid) continue;
    EXPECT_EQ(parsed->qualified, c.qualified) << c.name;
    EXPECT_EQ(parsed->at.type, c.type) << c.name;
    EXPECT_EQ(parsed->at.address, c.address) << c.name;
    EXPECT_EQ(parsed->node, c.node) << c.name;
  }
}

TEST(SubjectSchemeTest, NamesMapToDistinctSubjects) {
  const SubjectScheme scheme("talven", "Sys.One");
  // The dot in the system name is escaped, so the name stays one token and cannot shift the node's
  // place in the subject.
  EXPECT_EQ(scheme.SystemSubject("NetMgr"), "talven.sys._Sys_2EOne._NetMgr");
  EXPECT_EQ(scheme.AddressSubject({"TCP", "sys1"}, "SvcMgr"), "talven.addr._TCP._sys1._SvcMgr");
  // Types, and host names, compare without regard to case, so they share a
  // subject; a loopback address is this system.
  const struct {
    const char* name;
    const char* sameAs;
  } same[] = {
      {"TCP::SYS1::SvcMgr", "TCP::sys1::SvcMgr"}, {"tcp::Sys1::SvcMgr", "TCP::sys1::SvcMgr"},
      {"x25::a::SvcMgr", "X25::a::SvcMgr"},       {"TCP::localhost::SvcMgr", "SvcMgr"},
      {"tcp::LocalHost.::SvcMgr", "SvcMgr"},      {"TCP::127.0.0.1::SvcMgr", "SvcMgr"},
      {"TCP::127.255.3.4::SvcMgr", "SvcMgr"},     {"TCP::::1::SvcMgr", "SvcMgr"},
      {"TCP::[::1]::SvcMgr", "SvcMgr"},           {"TCP::fe80::1::SvcMgr", "TCP::FE80::1::SvcMgr"},
  };
  for (const auto& s : same) {
    // The optionals are dereferenced unchecked, so a name added to this table must be one that
    // ParseDestination accepts.
    EXPECT_EQ(scheme.SubjectFor(*ParseDestination(s.name)),
              scheme.SubjectFor(*ParseDestination(s.sameAs)))
        << s.name;
  }
  // Everything else is kept apart, also from this system.
  std::set<std::string> subjects;
  for (const char* name :
       {"TCP::sys1::SvcMgr", "TCP::sys1::svcmgr", "X25::SYS1::SvcMgr", "X25::sys1::SvcMgr",
        "SvcMgr", "TCP::sys1.::SvcMgr", "TCP::sys1::SvcMgr ", "X25::localhost::SvcMgr",
        "TCP::128.0.0.1::SvcMgr", "TCP::127.0.0.256::SvcMgr", "TCP::127.0.0::SvcMgr",
        "TCP::localhost.example::SvcMgr", "TCP::::2::SvcMgr", "TCP::fe80::1::SvcMgr"}) {
    EXPECT_TRUE(subjects.insert(scheme.SubjectFor(*ParseDestination(name))).second) << name;
  }
}

// A refused subject is reported by the name it stands for: each name comes
// back from its subject, and nothing else reads as a name.
TEST(SubjectSchemeTest, DestinationOfReadsANodeSubjectBack) {
  // The prefix has a dot of its own, so it spans two tokens and the kind of subject cannot be
  // found by a fixed token position.
  const SubjectScheme scheme("talven.a", "Sys.One");
  for (const char* name :
       {"TCP::sys1::SvcMgr", "TCP::fe80::1::Svc.Mgr", "X25::a b::_", "SvcMgr", "Net.Mgr"}) {
    // The names are already in normalized form, because a subject keeps no trace of the original
    // case: TCP::SYS1 would come back as TCP::sys1.
    EXPECT_EQ(scheme.DestinationOf(scheme.SubjectFor(*ParseDestination(name))), name) << name;
  }
  // Each subject breaks one thing, such as the system, the prefix, the number of tokens or the
  // underscore that leads a token.
  for (const char* subject :
       {"talven.a.sys._Other._SvcMgr", "talven.b.sys._Sys_2EOne._SvcMgr", "talven.a.sys._Sys_2EOne",
        "talven.a.addr._TCP._sys1", "talven.a.addr._TCP._sys1._SvcMgr.x", "talven.a.addr.TCP._a._b",
        "talven.a.inbox.x", "talven.a", ""}) {
    EXPECT_EQ(scheme.DestinationOf(subject), std::nullopt) << subject;
  }
}

TEST(DestinationKeyTest, NormalizesTheAddressOnly) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {{"tcp::Web-01::SvcMgr", "TCP::web-01::SvcMgr"},
               {"TCP::[FE80::7]::SvcMgr", "TCP::fe80::7::SvcMgr"},
               {"x25::AbC::Node", "X25::AbC::Node"},
               {"NetMgr", "NetMgr"},
               {"TCP::x", "TCP::x"}};
  // The last case, TCP::x, does not parse as a destination and comes back unchanged instead of
  // failing.
  for (const auto& c : cases) EXPECT_EQ(DestinationKey(c.name), c.key) << c.name;
}

}  // namespace
}  // namespace wtlipc_nats

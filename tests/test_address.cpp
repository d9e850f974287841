// Addresses in one form: canonical text, networks, the per-address key of
// limits and the throttle, allow lists with IPv6 prefixes, the choice of the
// IPv6 address for links, the per-address transfer limit by /64, and the
// reachability state made of what is known.

#include <gtest/gtest.h>

#include "core/Address.h"
#include "core/BruteGuard.h"
#include "core/Config.h"
#include "core/Security.h"
#include "core/Stats.h"
#include "net/LocalAddresses.h"
#include "net/Reachability.h"

using namespace qv;

// Each text goes through both functions: ParseIpAddress decides whether it is an address, and
// CanonicalAddress must agree by rewriting it or by handing it back untouched.
TEST(Address, CanonicalTable) {
  struct TCase {
    const char* Text;
    const char* Canonical;  // nullptr: not an address, comes back unchanged
  };
  // An IPv4-mapped address turns into plain IPv4 even when written in hex: in ::FFFF:7f00:1 the
  // groups 7f00 and 0001 are the bytes 127, 0, 0 and 1. A zone such as %eth0 and bare brackets are
  // dropped, but an empty zone or a port after the brackets makes the text no address.
  const TCase cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:7f00:1", "127.0.0.1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"fe80::1%eth0", "fe80::1"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"2001:db8:0:0:0:0:2:0", "2001:db8::2:0"},
      {"192.168.001.010", "192.168.1.10"},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"2001:db8::1::2", nullptr},
      {"2001:db8::g", nullptr},
      {"fe80::1%", nullptr},
      {"[2001:db8::1]:443", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto parsed = ParseIpAddress(c.Text);
    EXPECT_EQ(parsed.has_value(), c.Canonical != nullptr);
    // For refused texts the expected value is the input itself, so callers can pass host names
    // such as "localhost" through without losing them.
    EXPECT_EQ(CanonicalAddress(c.Text), c.Canonical ? c.Canonical : c.Text);
  }
}

// Covers the parsing of single networks and of lists, the key under which limits count an address,
// and the loopback test. They have to agree on the canonical form, or one peer written in two ways
// would be treated as two.
TEST(Address, NetworksAndLimitKeys) {
  struct TCase {
    const char* Network;
    const char* Address;
    bool Inside;
  };
  // A /48 fixes the first three groups: 2001:db8:0:ffff::1 still has 0 as its third group and is
  // inside, 2001:db8:1::1 is not. The families stay apart even at prefix length 0, and an entry
  // without a prefix matches that single address.
  const TCase cases[] = {
      {"2001:db8::/48", "2001:db8:0:ffff::1", true},
      {"2001:db8::/48", "2001:db8:1::1", false},
      {"2001:db8:5::9/48", "2001:DB8:5::1", true},  // host bits of the entry do not matter
      {"10.0.0.0/8", "::ffff:10.9.8.7", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::a00:1", false},  // not the mapped form
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Network) + " " + c.Address);
    const auto net = ParseIpNetwork(c.Network);
    // Stops the test here on a network that fails to parse, because the next line dereferences it.
    // The addresses in the table must parse too, as they are dereferenced unchecked.
    ASSERT_TRUE(net);
    EXPECT_EQ(net->Contains(*ParseIpAddress(c.Address)), c.Inside);
  }
  // The prefix length has to be plain digits within the size of the family, 32 or 128. A sign, a
  // space, an empty length or trailing letters refuse the whole entry.
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/-1", "10.0.0.0/ 8", "10.0.0.0/",
                          "10.0.0/8", "example.org", "2001:db8::/4x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIpNetwork(bad));
  }
  std::string bad;
  // One bad entry fails the whole list and is reported through the second argument. The blank
  // entry before it is skipped, so the name that comes back is "proxy.lan" and not a space.
  EXPECT_FALSE(ParseNetworkList({"127.0.0.1", " ", "proxy.lan"}, &bad));
  EXPECT_EQ(bad, "proxy.lan");
  const auto list = ParseNetworkList({" 127.0.0.1 ", "", "2001:db8::/32"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Text(), "2001:db8::/32");

  // One household, one key: its whole /64; IPv4 by the address itself.
  EXPECT_EQ(AddressLimitKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(AddressLimitKey("2001:DB8:1:2:bbbb:cccc:dddd:eeee"), "2001:db8:1:2::/64");
  // The fourth group is the last one inside a /64, so 2 and 3 there are separate keys, while
  // differences after it are ignored.
  EXPECT_NE(AddressLimitKey("2001:db8:1:3::1"), AddressLimitKey("2001:db8:1:2::1"));
  EXPECT_EQ(AddressLimitKey("::ffff:203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(AddressLimitKey("203.0.113.5"), "203.0.113.5");

  for (const char* local : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "[::1]"})
    EXPECT_TRUE(IsLoopbackAddress(local)) << local;
  for (const char* other : {"127.0.0.2", "::2", "10.0.0.1", "localhost", ""})
    EXPECT_FALSE(IsLoopbackAddress(other)) << other;
}

// Checks AddressAllowed with a single entry per list, so each row shows the effect of that one
// entry on the peer's address.
TEST(Address, AllowListsWithIPv6) {
  struct TCase {
    std::vector<std::string> List;
    std::string Address;
    bool Allowed;
  };
  // Prefix lengths are more lenient here than in ParseIpNetwork: /200 on an IPv6 entry acts as
  // /128 and admits just 2001:db8::1, where the parser refuses /129 outright. A mapped IPv4 peer
  // is matched against IPv4 entries, and a prefix of 0 still does not cross into the other family.
  const TCase cases[] = {
      {{"2001:db8::/48"}, "2001:db8:0:1::5", true},
      {{"2001:db8::/48"}, "2001:db9::5", false},
      {{"2001:DB8::/48"}, "2001:db8::5", true},
      {{"2001:db8::1"}, "2001:0DB8:0::1", true},  // written differently, the same address
      {{"2001:db8::1"}, "2001:db8::2", false},
      {{"2001:db8::1/200"}, "2001:db8::1", true},  // beyond the size counts as the size
      {{"2001:db8::1/200"}, "2001:db8::2", false},
      {{"192.168.1.0/24"}, "::ffff:192.168.1.9", true},  // a v4 peer on a dual-stack socket
      {{"192.168.1.7"}, "::ffff:192.168.1.7", true},
      {{"192.168.1.0/24"}, "2001:db8::1", false},
      {{"2001:db8::/32"}, "192.168.1.1", false},
      {{"10.0.0.0/0"}, "2001:db8::1", false},  // the whole family, IPv4 only
      {{"::/0"}, "2001:db8::1", true},
      {{"2001:db8:*"}, "2001:DB8:0::1", true},  // the wildcard sees the canonical form too
  };
  for (const TCase& c : cases) {
    std::string list;
    for (const auto& e : c.List) list += "[" + e + "]";
    SCOPED_TRACE(list + " " + c.Address);
    EXPECT_EQ(AddressAllowed(c.Address, c.List), c.Allowed);
  }
}

// Connections stay open through the loop, so the order of the rows matters: a row is refused
// because an earlier row already holds the slot of the same key.
TEST(Address, PerAddressLimitsCountAnIPv6SlashSixtyFour) {
  TStats stats("");
  struct TCase {
    const char* Peer;
    bool Admitted;
  };
  // One transfer per address: the second of a /64 waits, another /64 does not.
  const TCase cases[] = {
      {"2001:db8:1:2::10", true}, {"2001:db8:1:2:ffff::1", false}, {"2001:db8:1:3::10", true},
      {"203.0.113.5", true},      {"::ffff:203.0.113.5", false},   {"203.0.113.6", true},
  };
  std::vector<std::int64_t> ids;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Peer);
    // The last argument is the limit of one transfer per address. An id of 0 means refused, and
    // only real ids are kept for EndConnection.
    const std::int64_t id = stats.BeginConnection(c.Peer, "r", "t", 10, 1);
    EXPECT_EQ(id != 0, c.Admitted);
    if (id) ids.push_back(id);
  }
  // The address ending in ::99 never connected, yet it reads the count of its /64. The value is 1
  // and not 2, so the refused attempt was not counted.
  EXPECT_EQ(stats.PerIPCount("2001:db8:1:2::99"), 1);
  for (const std::int64_t id : ids) stats.EndConnection(id, true);
  EXPECT_EQ(stats.PerIPCount("2001:db8:1:2::10"), 0);
  // The peer refused in the loop gets in now, which shows that ending a transfer frees the slot
  // for the whole /64.
  EXPECT_NE(stats.BeginConnection("2001:db8:1:2:ffff::1", "r", "t", 10, 1), 0);
}

TEST(Address, IPv6ForLinksPrefersAStableAddress) {
  struct TCase {
    const char* Name;
    std::vector<TLocalIPv6> List;
    const char* Chosen;
  };
  // The flags after the address are, in order, temporary, deprecated and tentative. A deprecated
  // stable address loses even to a temporary one, and a tentative address is not used at all, so
  // the answer is empty. Loopback, link-local (fe80::) and unique local (fc00::, fd00::) addresses
  // never qualify.
  const TCase cases[] = {
      {"nothing global", {{"::1"}, {"fe80::1"}, {"fd00:1::5"}, {"fc00::1"}}, ""},
      {"stable before temporary", {{"2001:db8::aaaa", true}, {"2001:db8::5"}}, "2001:db8::5"},
      {"temporary when alone", {{"fe80::1"}, {"2001:db8::aaaa", true}}, "2001:db8::aaaa"},
      {"current before deprecated", {{"2001:db8::1", false, true}, {"2001:db8::2", true}}, "2001:db8::2"},
      {"not while tentative", {{"2001:db8::1", false, false, true}}, ""},
      {"first of equals, canonical", {{"2001:DB8:0::7"}, {"2001:db8::8"}}, "2001:db8::7"},
      {"not IPv4 or multicast", {{"203.0.113.5"}, {"ff02::1"}, {"::ffff:203.0.113.5"}}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ChooseGlobalIPv6(c.List), c.Chosen);
  }
  // The system's own list reads without error whatever it holds.
  for (const TLocalIPv6& a : LocalIPv6List()) EXPECT_TRUE(ParseIpAddress(a.Address)) << a.Address;
}

// Fixes how the facts are weighed: what the router reports, what an outside service saw, whether
// IPv6 exists, and whether the questions were asked at all.
TEST(Address, ReachabilityFromWhatIsKnown) {
  struct TCase {
    const char* Name;
    TReachFacts Facts;
    TReachState State;
  };
  const TCase cases[] = {
      {"public, mapped, seen so", {"203.0.113.5", "203.0.113.5", ""}, TReachState::rsReachable},
      {"public, services silent", {"203.0.113.5", "", "2001:db8::5"}, TReachState::rsReachable},
      {"carrier's shared space", {"100.64.1.2", "203.0.113.9", "2001:db8::5"}, TReachState::rsCarrierNatIPv6},
      {"carrier's shared space, no IPv6", {"100.127.255.1", "", ""}, TReachState::rsCarrierNatNoIPv6},
      {"next to it is public", {"100.128.0.1", "100.128.0.1", ""}, TReachState::rsReachable},
      {"private behind another router", {"192.168.0.10", "203.0.113.9", ""}, TReachState::rsCarrierNatNoIPv6},
      {"public but not what the outside sees",
       {"198.51.100.2", "203.0.113.9", "2001:db8::5"},
       TReachState::rsCarrierNatIPv6},
      {"no router", {"", "203.0.113.9", "2001:db8::5"}, TReachState::rsNoRouterIPv6},
      {"no router, no IPv6", {"", "", ""}, TReachState::rsNoRouterNoIPv6},
      {"router keeps its address to itself",
       {.ServiceExternal = "203.0.113.9", .RouterFound = true},
       TReachState::rsCarrierNatNoIPv6},
      {"older router without an address",
       {.RouterExternal = "0.0.0.0", .GlobalIPv6 = "2001:db8::5", .RouterFound = true},
       TReachState::rsCarrierNatIPv6},
      {"the outside sees this computer's own address",
       {.ServiceExternal = "203.0.113.9", .ServiceIsLocal = true},
       TReachState::rsReachable},
      {"UPnP off", {.ServiceExternal = "203.0.113.9", .RouterAsked = false}, TReachState::rsNoRouterNoIPv6},
      {"nothing may be asked",
       {.GlobalIPv6 = "2001:db8::5", .RouterAsked = false, .ServicesAsked = false},
       TReachState::rsUnknown},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Comparing the keys makes a mismatch print two readable names.
    EXPECT_EQ(ReachStateKey(ClassifyReachability(c.Facts)), std::string(ReachStateKey(c.State)));
  }
}

// What the owner is told: the state's text and what to do, in the asked
// language, with the address and the port filled in; UPnP switched off is
// not a router that failed to answer; nothing known, nothing said.
TEST(Address, ReachabilityReportTellsWhatToDo) {
  // The hints are expected to contain 8443, so the port settings are fixed here and do not depend
  // on what the configuration held before.
  Config().Update([](TSettings& s) {
    s.Port = 8443;
    s.PublicPort = 0;
    s.PublicHTTPS = false;
  });
  struct TCase {
    const char* Name;
    TReachFacts Facts;
    const char* Ru;  // the text's start
    const char* En;
    const char* InHint;  // in both hints
  };
  const TCase cases[] = {
      {"reachable",
       {"203.0.113.5", "203.0.113.5", ""},
       "Компьютер доступен из интернета по IPv4, внешний адрес 203.0.113.5.",
       "This computer is reachable from the internet over IPv4 at 203.0.113.5.",
       "8443"},
      {"own public address",
       {.RouterExternal = "100.64.1.2", .ServiceExternal = "203.0.113.7", .ServiceIsLocal = true},
       "Компьютер доступен из интернета по IPv4, внешний адрес 203.0.113.7.",
       "This computer is reachable from the internet over IPv4 at 203.0.113.7.",
       "8443"},
      {"carrier's NAT, IPv6",
       {"100.64.1.2", "203.0.113.9", "2001:db8::5"},
       "Провайдер не даёт входящие подключения по IPv4 (CGNAT); ссылка IPv6 работает",
       "The provider lets no incoming IPv4 connections through (CGNAT); the IPv6 link works",
       "IPv6"},
      {"carrier's NAT",
       {"100.64.1.2", "203.0.113.9", ""},
       "Провайдер не даёт входящие подключения по IPv4 (CGNAT); нужен VPN/туннель.",
       "The provider lets no incoming IPv4 connections through (CGNAT); a VPN/tunnel is needed.",
       "VPN"},
      {"no router, IPv6",
       {"", "203.0.113.9", "2001:db8::5"},
       "Роутер не отвечает на UPnP",
       "The router does not answer UPnP",
       "8443"},
      {"no router",
       {"", "", ""},
       "Роутер не отвечает на UPnP, а адреса IPv6",
       "The router does not answer UPnP and",
       "8443"},
      {"UPnP off, IPv6",
       {.ServiceExternal = "203.0.113.9", .GlobalIPv6 = "2001:db8::5", .RouterAsked = false},
       "UPnP выключен: порт",
       "UPnP is off: the IPv4 port",
       "8443"},
      {"UPnP off", {.RouterAsked = false}, "UPnP выключен, а адреса IPv6", "UPnP is off and", "8443"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TReachReport ru = ReachabilityReport(c.Facts, "ru");
    const TReachReport en = ReachabilityReport(c.Facts, "en");
    EXPECT_EQ(ru.State, ClassifyReachability(c.Facts));
    // rfind with position 0 tests for a prefix: it can match at the start alone, so 0 is the one
    // good result.
    EXPECT_EQ(ru.Text.rfind(c.Ru, 0), 0u) << ru.Text;
    EXPECT_EQ(en.Text.rfind(c.En, 0), 0u) << en.Text;
    for (const TReachReport* report : {&ru, &en}) {
      EXPECT_NE(report->Hint.find(c.InHint), std::string::npos) << report->Hint;
      // A brace left in the hint would be a placeholder that nobody filled in.
      EXPECT_EQ(report->Hint.find('{'), std::string::npos) << report->Hint;
      EXPECT_NE(report->Hint, report->Text);
    }
  }
  // Having an IPv6 address is not enough to say anything when neither the router nor the services
  // may be asked. Both texts stay empty instead of guessing.
  const TReachReport silent =
      ReachabilityReport({.GlobalIPv6 = "2001:db8::5", .RouterAsked = false, .ServicesAsked = false}, "ru");
  EXPECT_EQ(silent.State, TReachState::rsUnknown);
  EXPECT_EQ(silent.Text, "");
  EXPECT_EQ(silent.Hint, "");
}

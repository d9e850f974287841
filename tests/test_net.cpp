// Address detection against scripted address services on 127.0.0.1 and the
// links built from the addresses. The router is replaced by a probe here; the
// real router query is covered by test_upnp against miniupnpd.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/MainThread.h"
#include "net/Net.h"
#include "net/Reachability.h"
#include "tests/support/DataDir.h"
#include "tests/support/FakeHttp.h"

using namespace qv;
using qv::test::TFakeHttp;
using json = nlohmann::json;

namespace {

// Initialised before main starts the tests, so the call is made before any of them touches
// Config().
const auto* const kDataDir = qv::test::UseDataDirEnvironment();

// A list of pairs that each begin with a string becomes a JSON object, here one scripted response
// for the fake server.
json Answer(const std::string& ABody, int AStatus = 200, const std::string& AReason = "OK") {
  return {{"status", AStatus}, {"reason", AReason}, {"body", ABody}};
}

// Config() is shared by the tests, so each starts by putting the address settings into a known
// state. An empty ADetectedHost means there is no earlier address to restore.
void ResetSettings(const std::vector<std::string>& AServices, const std::string& ADetectedHost = "") {
  Config().Update([&](TSettings& s) {
    s.Port = 8443;
    s.UseTLS = false;
    s.PublicHost = "";
    s.PublicPort = 0;
    s.PublicHTTPS = false;
    s.AutoDetectPublic = true;
    s.UseUPnP = true;  // the router is asked only when the owner allows UPnP
    s.DetectedHost = ADetectedHost;
    s.AddressServices = AServices;
  });
}

// Probes with a router that answers ARouter, a fixed LAN address and a clock
// the test moves.
struct TFakeWorld {
  // Assigned from a string it is a router that reported that address; {true, ""} is one that was
  // found but gave none, and {} means no router.
  TRouterAnswer Router;
  std::string Lan = "192.168.1.7";
  std::string IPv6;
  // Atomic because RefreshAsync works in the background while the test reads from its own thread.
  std::atomic<int> RouterCalls = 0;
  std::atomic<int> LanCalls = 0;
  TDateTime Clock = 46000.5;

  // The lambdas read the fields through this at the moment of the call, so a test can change the
  // router, the LAN address or the clock under a living resolver. The object therefore has to be
  // alive whenever a resolver uses the probes.
  TAddressProbes Probes() {
    return {[this] {
              ++RouterCalls;
              return Router;
            },
            [this] {
              ++LanCalls;
              return Lan;
            },
            [this] { return Clock; }, [this] { return IPv6; }};
  }
  // The clock counts in days, so 30 minutes add 30 / 1440, about 0.0208. A negative value sets it
  // back.
  void Advance(double AMinutes) { Clock += AMinutes / (24 * 60); }
};

// Joins a scripted HTTP server with the fake probes. A test names its services, adjusts settings,
// builds a resolver on FWorld and then compares the returned address with what the server and the
// probes were asked.
class AddressDetection : public ::testing::Test {
 protected:
  // Keeps the order of the paths, which is the order of asking. It also resets the other address
  // settings, so a test's own Config().Update has to come after it.
  void UseServices(const std::vector<std::string>& APaths) {
    std::vector<std::string> urls;
    for (const auto& path : APaths) urls.push_back(FFake.Url(path));
    ResetSettings(urls);
  }

  TFakeHttp FFake{{
      {"/private", Answer("192.168.1.5")},
      {"/v6", Answer("2001:db8::1")},
      {"/garbage", Answer("<html>your address</html>")},
      {"/public", Answer("203.0.113.9\r\n")},
      {"/other", Answer("198.51.100.20")},
      {"/busy", Answer("", 503, "Service Unavailable")},
      {"/moved", {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/public"}}}}},
      {"/hang", {{"status", 200}, {"body", "198.51.100.30"}, {"delay", 8}}},
  }};
  TFakeWorld FWorld;
};

}  // namespace

TEST(AddressPatterns, IPv4AndPrivateRanges) {
  struct TCase {
    const char* Text;
    bool IPv4;
    bool Private;
  };
  // Outer whitespace is tolerated, but a line break inside is not, and neither are leading zeros.
  // The private flag covers loopback and link-local addresses too. The 172 rows sit on both sides
  // of the block 172.16 to 172.31.
  const TCase cases[] = {
      {"8.8.8.8", true, false},
      {" 203.0.113.9\r\n", true, false},
      {"255.255.255.255", true, false},
      {"0.0.0.0", true, false},
      {"256.1.1.1", false, false},
      {"01.2.3.4", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2.3.4\n5", false, false},
      {"2001:db8::1", false, false},
      {"", false, false},
      {"10.0.0.1", true, true},
      {"192.168.1.5", true, true},
      {"127.0.0.1", true, true},
      {"169.254.3.4", true, true},
      {"172.15.0.1", true, false},
      {"172.16.0.1", true, true},
      {"172.31.255.1", true, true},
      {"172.32.0.1", true, false},
      {"192.169.0.1", true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IsIPv4Address(c.Text), c.IPv4);
    EXPECT_EQ(IsPrivateIPv4(c.Text), c.Private);
  }
}

TEST(Links, FormatBaseUrlAndKindNames) {
  // No host gives no URL, not one with a gap in it.
  EXPECT_EQ(FormatBaseUrl("", 8443, "http"), "");
  EXPECT_EQ(FormatBaseUrl("host", 80, "http"), "http://host");
  EXPECT_EQ(FormatBaseUrl("host", 443, "https"), "https://host");
  // A port is left out only when it is the default of the same scheme, so 443 stays with http and
  // 80 with https.
  EXPECT_EQ(FormatBaseUrl("host", 443, "http"), "http://host:443");
  EXPECT_EQ(FormatBaseUrl("host", 80, "https"), "https://host:80");
  EXPECT_EQ(FormatBaseUrl("1.2.3.4", 8443, "https"), "https://1.2.3.4:8443");

  EXPECT_EQ(LinkKindName(0), "Автоматически");
  EXPECT_EQ(LinkKindName(1), "Внешняя (интернет)");
  EXPECT_EQ(LinkKindName(2), "Локальная сеть");
  EXPECT_EQ(LinkKindName(3), "Этот компьютер");
  EXPECT_EQ(LinkKindName(4), "Ссылка IPv6");
  // A kind outside the list counts as automatic.
  EXPECT_EQ(LinkKindName(-1), "Автоматически");
}

TEST_F(AddressDetection, PublicHostNeedsNoNetwork) {
  UseServices({"/public"});
  Config().Update([](TSettings& s) { s.PublicHost = "  files.example.org "; });
  TAddressResolver resolver(FWorld.Probes());
  // Even a forced call returns the host the owner typed, trimmed, before any probe or service is
  // tried.
  EXPECT_EQ(resolver.ExternalAddress(true), "files.example.org");
  EXPECT_EQ(FWorld.RouterCalls, 0);
  EXPECT_TRUE(FFake.Requests().empty());
  EXPECT_EQ(Config().Get().DetectedHost, "");
}

TEST_F(AddressDetection, SkipsPrivateAndForeignAnswersInServiceOrder) {
  UseServices({"/private", "/v6", "/garbage", "/public", "/other"});
  TAddressResolver resolver(FWorld.Probes());
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.9");
  // The first usable answer ends the round: /other is not in the log. The private, IPv6 and HTML
  // answers were each received and passed over.
  EXPECT_EQ(FFake.Paths(), (std::vector<std::string>{"/private", "/v6", "/garbage", "/public"}));
  for (const json& request : FFake.Requests()) {
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["body"], "");
    EXPECT_EQ(TFakeHttp::Header(request, "User-Agent"), "Quenvale");
  }
  // An answer that is merely unusable is not recorded as an error.
  EXPECT_EQ(resolver.LastError(), "");
  EXPECT_EQ(FWorld.RouterCalls, 1);

  // The new address is kept in the settings and in config.json.
  EXPECT_EQ(Config().Get().DetectedHost, "203.0.113.9");
  // The test does not call Save itself, so the value on disk shows that the detection wrote it.
  const ordered_json saved = ParseDataFileText(ReadFileBytes(Config().FileName()));
  EXPECT_EQ(saved.value("detectedHost", ""), "203.0.113.9");
}

TEST_F(AddressDetection, RedirectIsFollowed) {
  UseServices({"/moved"});
  TAddressResolver resolver(FWorld.Probes());
  EXPECT_EQ(resolver.ExternalAddress(true), "203.0.113.9");
  EXPECT_EQ(FFake.Paths(), (std::vector<std::string>{"/moved", "/public"}));
}

TEST_F(AddressDetection, RouterAnswerComesFirstWhenPublic) {
  UseServices({"/public"});
  FWorld.Router = " 198.51.100.77\n";
  TAddressResolver resolver(FWorld.Probes());
  EXPECT_EQ(resolver.ExternalAddress(true), "198.51.100.77");
  // The services are asked beside it: only the difference shows the carrier's NAT.
  EXPECT_EQ(FFake.Paths(), (std::vector<std::string>{"/public"}));
  EXPECT_EQ(Config().Get().DetectedHost, "198.51.100.77");

  for (const char* rejected : {"10.0.0.138", "100.64.1.2", "0.0.0.0x", "", "fe80::1"}) {
    SCOPED_TRACE(rejected);
    FWorld.Router = rejected;
    // The log is emptied so that the count below covers this round alone.
    FFake.ClearLog();
    EXPECT_EQ(resolver.ExternalAddress(true), "203.0.113.9");
    EXPECT_EQ(FFake.Paths().size(), 1u);
  }
}

// Each answer is kept on its own for the reachability report, which reads
// them without asking anyone again.
TEST_F(AddressDetection, EveryAnswerIsKeptForTheReachabilityReport) {
  // Router, Service and IPv6 are the inputs and the two flags say what may be asked. External is
  // the address handed out, Facts the separate answers kept, and State the key the classification
  // must reach.
  struct TCase {
    const char* Name;
    TRouterAnswer Router;
    const char* Service;
    const char* IPv6;
    bool UPnP;
    bool AutoDetect;
    const char* External;
    // The three answers as kept.
    TReachFacts Facts;
    const char* State;
  };
  const TCase cases[] = {
      {"router and services agree",
       "203.0.113.9",
       "/public",
       "",
       true,
       true,
       "203.0.113.9",
       {"203.0.113.9", "203.0.113.9", ""},
       "reachable"},
      {"router hides its address behind the carrier",
       {true, ""},
       "/public",
       "2001:db8::5",
       true,
       true,
       "203.0.113.9",
       {"", "203.0.113.9", "2001:db8::5"},
       "cgnat-ipv6"},
      {"router in the carrier's space",
       "100.64.1.2",
       "/other",
       "",
       true,
       true,
       "198.51.100.20",
       {"100.64.1.2", "198.51.100.20", ""},
       "cgnat"},
      {"router public, services disagree",
       "198.51.100.77",
       "/public",
       "",
       true,
       true,
       "198.51.100.77",
       {"198.51.100.77", "203.0.113.9", ""},
       "cgnat"},
      {"router public, services silent",
       "198.51.100.77",
       "/busy",
       "",
       true,
       true,
       "198.51.100.77",
       {"198.51.100.77", "", ""},
       "reachable"},
      {"no router",
       {},
       "/public",
       "2001:db8::5",
       true,
       true,
       "203.0.113.9",
       {"", "203.0.113.9", "2001:db8::5"},
       "no-upnp-ipv6"},
      {"UPnP off",
       "198.51.100.77",
       "/public",
       "",
       false,
       true,
       "203.0.113.9",
       {"", "203.0.113.9", ""},
       "no-upnp"},
      {"nothing may be asked",
       "198.51.100.77",
       "/public",
       "2001:db8::5",
       false,
       false,
       "",
       {"", "", "2001:db8::5"},
       "unknown"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UseServices({c.Service});
    // Follows UseServices, which would switch both flags back on.
    Config().Update([&](TSettings& s) {
      s.UseUPnP = c.UPnP;
      s.AutoDetectPublic = c.AutoDetect;
    });
    FWorld.Router = c.Router;
    FWorld.IPv6 = c.IPv6;
    FWorld.RouterCalls = 0;
    // A new resolver for each case, so no cached address or facts carry over from the one before.
    TAddressResolver resolver(FWorld.Probes());
    EXPECT_FALSE(resolver.ReachFacts()) << "nothing is known before a detection";
    EXPECT_EQ(resolver.ExternalAddress(true), c.External);
    EXPECT_EQ(FWorld.RouterCalls, c.UPnP ? 1 : 0);
    // The router's address stands; a service failing beside it is no error.
    EXPECT_EQ(resolver.LastError(), "");
    const std::optional<TReachFacts> facts = resolver.ReachFacts();
    // Fatal, because the pointer is dereferenced from here on.
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->RouterExternal, c.Facts.RouterExternal);
    EXPECT_EQ(facts->ServiceExternal, c.Facts.ServiceExternal);
    EXPECT_EQ(facts->GlobalIPv6, c.Facts.GlobalIPv6);
    // With UPnP off the router is not asked, so it counts as not found even though the fake one
    // has an address ready.
    EXPECT_EQ(facts->RouterFound, c.Router.Found && c.UPnP);
    EXPECT_EQ(facts->RouterAsked, c.UPnP);
    EXPECT_EQ(facts->ServicesAsked, c.AutoDetect);
    EXPECT_FALSE(facts->ServiceIsLocal);
    EXPECT_STREQ(ReachStateKey(ClassifyReachability(*facts)), c.State);

    // A cached answer asks nobody and keeps the facts.
    FFake.ClearLog();
    EXPECT_EQ(resolver.ExternalAddress(false), c.External);
    EXPECT_TRUE(FFake.Requests().empty());
    EXPECT_STREQ(ReachStateKey(ClassifyReachability(*resolver.ReachFacts())), c.State);
  }
}

TEST_F(AddressDetection, FailuresKeepTheRestoredAddressAndReportTheLastError) {
  // Nothing listens on this port, so the connection is refused and no request reaches the fake
  // server's log.
  const std::string refused = "http://127.0.0.1:" + std::to_string(qv::test::ClosedLoopbackPort()) + "/ip";
  ResetSettings({FFake.Url("/public"), FFake.Url("/busy"), refused}, "198.51.100.1");
  TAddressResolver resolver(FWorld.Probes());
  // Restored from the settings and fresh: no detection at all.
  EXPECT_EQ(resolver.ExternalAddress(false), "198.51.100.1");
  EXPECT_TRUE(FFake.Requests().empty());

  ResetSettings({FFake.Url("/busy"), refused}, "198.51.100.1");
  // Forced, so the fresh restored address does not prevent the round; when both services fail, the
  // old address is returned and not an empty one.
  EXPECT_EQ(resolver.ExternalAddress(true), "198.51.100.1");
  EXPECT_EQ(FFake.Paths(), (std::vector<std::string>{"/busy"}));
  EXPECT_NE(resolver.LastError(), "");
  EXPECT_NE(resolver.LastError(), "503 Service Unavailable");  // the refused one came last

  ResetSettings({FFake.Url("/busy")}, "198.51.100.1");
  EXPECT_EQ(resolver.ExternalAddress(true), "198.51.100.1");
  // An HTTP failure is reported as status code and reason phrase.
  EXPECT_EQ(resolver.LastError(), "503 Service Unavailable");

  // A detection clears the previous error.
  ResetSettings({FFake.Url("/public")}, "198.51.100.1");
  EXPECT_EQ(resolver.ExternalAddress(true), "203.0.113.9");
  EXPECT_EQ(resolver.LastError(), "");
}

TEST_F(AddressDetection, AutoDetectOffAsksOnlyTheRouter) {
  UseServices({"/public"});
  Config().Update([](TSettings& s) { s.AutoDetectPublic = false; });
  TAddressResolver resolver(FWorld.Probes());
  EXPECT_EQ(resolver.ExternalAddress(true), "");
  // AutoDetectPublic governs the outside services alone. The fake router has no address by
  // default, hence the empty result.
  EXPECT_EQ(FWorld.RouterCalls, 1);
  EXPECT_TRUE(FFake.Requests().empty());
}

// The router hears nothing from a server whose owner switched UPnP off, and
// nobody outside is asked while config.json could not be read, until the
// settings are saved again.
TEST_F(AddressDetection, OnlyWhatTheSettingsAllowIsAsked) {
  UseServices({"/public"});
  Config().Update([](TSettings& s) { s.UseUPnP = false; });
  TAddressResolver resolver(FWorld.Probes());
  EXPECT_EQ(resolver.ExternalAddress(true), "203.0.113.9");
  EXPECT_EQ(FWorld.RouterCalls, 0);
  EXPECT_EQ(FFake.Requests().size(), 1u);

  // UPnP is switched on again so that the zero router calls below come from the unreadable file
  // and not from this setting. The stored address is cleared because a new resolver would
  // otherwise restore it.
  Config().Update([](TSettings& s) {
    s.UseUPnP = true;
    s.DetectedHost = "";
  });
  Config().Save();
  const std::string file = Config().FileName();
  ReplaceDataFile(file, file + ".ext", "{ not json");
  // The reload fails on the broken JSON and leaves the settings in memory as they were; the
  // service list is still there for the last detection.
  Config().ReloadIfChanged();
  ASSERT_TRUE(Config().FileUnreadable());
  TAddressResolver blind(FWorld.Probes());
  FFake.ClearLog();
  EXPECT_EQ(blind.ExternalAddress(true), "");
  EXPECT_EQ(FWorld.RouterCalls, 0);
  EXPECT_TRUE(FFake.Requests().empty());

  // Writing the settings out makes the file readable again and lifts the block.
  Config().Save();
  EXPECT_FALSE(Config().FileUnreadable());
  EXPECT_EQ(blind.ExternalAddress(true), "203.0.113.9");
  EXPECT_EQ(FWorld.RouterCalls, 1);
  EXPECT_EQ(FFake.Requests().size(), 1u);
}

TEST_F(AddressDetection, SilentServiceTimesOutAndTheNextIsAsked) {
  UseServices({"/hang", "/public"});
  TAddressResolver resolver(FWorld.Probes());
  // A steady clock, so a change of the system time during the wait cannot distort the measurement.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.ExternalAddress(true), "203.0.113.9");
  const auto waited = std::chrono::steady_clock::now() - started;
  // Given up after the 4-second read timeout, long before the 8-second answer.
  EXPECT_GE(waited, std::chrono::milliseconds(3500));
  EXPECT_LT(waited, std::chrono::milliseconds(7500));
  // The timeout is still reported although the next service answered, unlike a service that fails
  // beside a usable router address.
  EXPECT_EQ(resolver.LastError(), "Read timed out");
}

TEST_F(AddressDetection, CacheIsFreshForThirtyMinutes) {
  UseServices({"/public"});
  TAddressResolver resolver(FWorld.Probes());
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.9");
  EXPECT_EQ(resolver.LanAddress(false), "192.168.1.7");

  // Still inside the 30 minutes: the changed LAN address must not show yet, and the request and
  // probe counts stay at one.
  FWorld.Advance(29.9);
  FWorld.Lan = "192.168.1.8";
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.9");
  EXPECT_EQ(resolver.LanAddress(false), "192.168.1.7");
  EXPECT_EQ(FFake.Requests().size(), 1u);
  EXPECT_EQ(FWorld.LanCalls, 1);

  // 29.9 + 0.2 is 30.1 minutes, just past the limit, so both addresses are looked up again without
  // being forced.
  FWorld.Advance(0.2);
  EXPECT_EQ(resolver.LanAddress(false), "192.168.1.8");
  FFake.SetRoutes({{"/public", Answer("203.0.113.10")}});
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.10");
  EXPECT_EQ(FFake.Requests().size(), 2u);

  // Forced detection ignores the cache; a LAN probe that finds nothing keeps the old address.
  FWorld.Lan = "";
  EXPECT_EQ(resolver.LanAddress(true), "192.168.1.8");
  EXPECT_EQ(resolver.ExternalAddress(true), "203.0.113.10");
  EXPECT_EQ(FFake.Requests().size(), 3u);

  // A clock set back does not make an old stamp fresh forever.
  FWorld.Advance(-60);
  // The stamp now lies an hour in the future. It counts as stale, so a fourth request goes out.
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.10");
  EXPECT_EQ(FFake.Requests().size(), 4u);
}

TEST_F(AddressDetection, FailedDetectionIsNotRepeatedAtOnce) {
  UseServices({"/busy"});
  TAddressResolver resolver(FWorld.Probes());
  // A round without any usable answer, and with nothing to restore, gives an empty string.
  EXPECT_EQ(resolver.ExternalAddress(false), "");
  EXPECT_EQ(FWorld.RouterCalls, 1);
  // Pages that ask for links again right away do not wait for another round.
  FWorld.Advance(4.9);
  EXPECT_EQ(resolver.ExternalAddress(false), "");
  EXPECT_EQ(FWorld.RouterCalls, 1);
  EXPECT_EQ(FFake.Requests().size(), 1u);
  // A forced refresh always asks; so does anyone after the pause.
  EXPECT_EQ(resolver.ExternalAddress(true), "");
  EXPECT_EQ(FWorld.RouterCalls, 2);
  // 5.1 minutes is past the pause even when it is counted from the forced attempt, so this
  // unforced call detects again.
  FWorld.Advance(5.1);
  FFake.SetRoutes({{"/busy", Answer("203.0.113.9")}});
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.9");
  EXPECT_EQ(FWorld.RouterCalls, 3);
}

TEST_F(AddressDetection, RefreshAsyncReportsOnTheMainThread) {
  UseServices({"/public"});
  TAddressResolver resolver(FWorld.Probes());
  std::string external, lan;
  std::thread::id calledOn;
  int calls = 0;
  // The handler writes to locals by reference without a lock. That works because it runs inside
  // RunMainThreadQueue, on this same thread.
  resolver.RefreshAsync([&](const std::string& AExternal, const std::string& ALan) {
    external = AExternal;
    lan = ALan;
    calledOn = std::this_thread::get_id();
    ++calls;
  });
  // The handler waits in the queue until it is pumped, so the loop has to do that itself. It gives
  // up after 500 rounds of 20 ms, about ten seconds.
  for (int i = 0; i < 500 && calls == 0; ++i) {
    RunMainThreadQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(calledOn, std::this_thread::get_id());
  EXPECT_EQ(external, "203.0.113.9");
  EXPECT_EQ(lan, "192.168.1.7");

  // Without a handler the detection still runs and fills the cache.
  FFake.SetRoutes({{"/public", Answer("203.0.113.11")}});
  resolver.RefreshAsync(nullptr);
  // The first refresh made one request, so a second one in the log shows that the background round
  // has reached the service.
  for (int i = 0; i < 500 && FFake.Requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The request is logged before the resolver has stored the answer, so the cache is polled until
  // the new address appears. Unforced calls read the still fresh old address and start no round of
  // their own.
  for (int i = 0; i < 500 && resolver.ExternalAddress(false) != "203.0.113.11"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(resolver.ExternalAddress(false), "203.0.113.11");
  // The return value counts what was run: with no handler, nothing may have been queued.
  EXPECT_EQ(RunMainThreadQueue(), 0u);
}

// The global resolver's cache only grows, so the link kinds are walked in one
// order: nothing known, then a LAN address, then an external one.
TEST(Links, EveryKindFromWhatIsKnown) {
  ResetSettings({});
  TFakeWorld world;
  world.Lan = "";
  // The link functions use the global resolver and take none as a parameter, so the fake probes
  // are installed there.
  AddressResolver().SetProbes(world.Probes());

  EXPECT_EQ(ShareLinkUrl("tok", 0), "http://localhost:8443/s/tok");
  // An external link has no substitute: with no address known it is empty, while the automatic and
  // LAN kinds fall back to localhost.
  EXPECT_EQ(ShareLinkUrl("tok", 1), "");
  EXPECT_EQ(ShareLinkUrl("tok", 2), "http://localhost:8443/s/tok");
  EXPECT_EQ(ShareLinkUrl("tok", 3), "http://localhost:8443/s/tok");
  EXPECT_EQ(DirectShareUrl("tok"), "http://localhost:8443/s/tok");

  // The clock has not moved since the empty probe, yet the links below show the new address, so
  // finding nothing is not cached as an answer.
  world.Lan = "192.168.1.7";
  Config().Update([](TSettings& s) { s.UseTLS = true; });
  EXPECT_EQ(LocalScheme(), "https");
  EXPECT_EQ(ShareLinkUrl("tok", 0), "https://192.168.1.7:8443/s/tok");
  // An unknown kind is treated like 0, automatic.
  EXPECT_EQ(ShareLinkUrl("tok", 7), "https://192.168.1.7:8443/s/tok");
  EXPECT_EQ(LinkBaseUrl(3), "https://localhost:8443");
  EXPECT_EQ(DirectBaseUrl(), "https://192.168.1.7:8443");

  // External kinds use the public scheme and port.
  world.Router = "198.51.100.5";
  Config().Update([](TSettings& s) {
    s.UseTLS = false;
    s.PublicHTTPS = true;
  });
  // Detection is forced so that the new router address enters the cache before the links are
  // built.
  EXPECT_EQ(AddressResolver().ExternalAddress(true), "198.51.100.5");
  // PublicPort is 0, so the scheme's default port applies and is left out of the URL.
  EXPECT_EQ(ShareLinkUrl("tok", 1), "https://198.51.100.5/s/tok");
  EXPECT_EQ(ShareLinkUrl("tok", 0), "https://198.51.100.5/s/tok");
  // LAN links keep the server's own scheme and port; the public HTTPS setting does not reach them.
  EXPECT_EQ(ShareLinkUrl("tok", 2), "http://192.168.1.7:8443/s/tok");
  // A direct link joins the external host with the local scheme and port, bypassing the public
  // ones.
  EXPECT_EQ(DirectShareUrl("tok"), "http://198.51.100.5:8443/s/tok");

  // A public host typed with scheme, port and path.
  Config().Update([](TSettings& s) {
    s.DetectedHost = "";
    s.PublicHost = "HTTPS://files.example.org:9443/share/";
    s.PublicHTTPS = false;
    s.Port = 9000;
  });
  // Only the host is taken from the typed text; http and 9000 are the server's own.
  EXPECT_EQ(DirectBaseUrl(), "http://files.example.org:9000");
  // The typed scheme wins over PublicHTTPS = false from the same update, and the path /share/ is
  // dropped.
  EXPECT_EQ(LinkBaseUrl(1), "https://files.example.org:9443");
  // The settings hold the separated parts, no longer the text as typed.
  EXPECT_EQ(Config().Get().PublicHost, "files.example.org");
  EXPECT_EQ(Config().Get().PublicPort, 9443);
}

TEST(ReachabilitySettings, DefaultsLoadAndSave) {
  qv::test::TSandbox box;
  const std::string file = box.Path("config.json").string();
  {
    // Each block has its own TServerConfig, so what the next one sees can only come from the file.
    TServerConfig config(file);
    config.Load();  // first run writes the defaults
    const ordered_json doc = ParseDataFileText(ReadFileBytes(file));
    ASSERT_TRUE(doc.contains("addressServices"));
    EXPECT_EQ(doc["addressServices"].size(), 3u);
    for (const auto& url : doc["addressServices"]) EXPECT_EQ(url.get<std::string>().rfind("http://", 0), 0u);
    // After the long-standing members, whose order stays.
    auto last = --doc.end();
    // ordered_json keeps the members in file order, so stepping back from the end gives the last
    // member and then the one before it.
    EXPECT_EQ(last.key(), "defaultPortalUrl");
    EXPECT_EQ((--last).key(), "addressServices");
    EXPECT_EQ(doc["defaultPortalUrl"], "https://portal.quenvale.net");
  }
  box.Write("config.json",
            R"({"port": 9000, "addressServices": ["http://127.0.0.1:1/a", "http://127.0.0.1:1/b"],
                               "defaultPortalUrl": "https://portal.example.org/"})");
  {
    TServerConfig config(file);
    config.Load();
    EXPECT_EQ(config.Get().AddressServices,
              (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}));
    EXPECT_EQ(config.Get().DefaultPortalUrl, "https://portal.example.org/");
    config.Update([](TSettings& s) { s.AddressServices = {}; });
    config.Save();
    const ordered_json doc = ParseDataFileText(ReadFileBytes(file));
    // An emptied list is written as [] and not left out, which keeps it distinct from a file that
    // lacks the member.
    EXPECT_EQ(doc["addressServices"], json::array());
    EXPECT_EQ(doc["port"], 9000);
  }
  // A string in place of the list, and a list with a number in it. Both have to make Load throw;
  // neither may be replaced by the defaults in silence.
  for (const char* wrong :
       {R"({"addressServices": "http://x"})", R"({"addressServices": ["http://x", 5]})"}) {
    SCOPED_TRACE(wrong);
    box.Write("config.json", wrong);
    TServerConfig config(file);
    EXPECT_THROW(config.Load(), EDataFileError);
  }
}

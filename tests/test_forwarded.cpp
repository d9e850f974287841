// Behind the owner's reverse proxy: the forwarded client, scheme and host are
// believed from trusted peers only; the throttle, allow lists and the log see
// the visitor, never the proxy, and links use the outside scheme and host.
// Spoofed headers from anyone else change nothing.

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "core/Config.h"
#include "core/Stats.h"
#include "server/http/Forwarded.h"
#include "tests/support/AdminFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"

using namespace qv;
using namespace qv::test;

namespace {

// Two loopback sources let one machine play two different peers. Tests that set TrustedProxies
// list the first address and never the second, so the same header sent from both shows that the
// peer's address alone decides whether it is believed.
constexpr const char* kProxy = "127.0.0.2";
constexpr const char* kStranger = "127.0.0.3";
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Changes the client passed in and returns that same object, not a copy; the calls below ignore
// the result and rely on the change.
THttpClient& From(THttpClient& AClient, const char* ASource) {
  AClient.SetSourceAddress(ASource);
  return AClient;
}

}  // namespace

TEST(Forwarded, ResolveTable) {
  // Covers the entry forms the rows need: a bare address, an IPv4 prefix and an IPv6 prefix. The
  // dereference relies on all three parsing.
  const auto trusted = *ParseNetworkList({"127.0.0.1", "10.0.0.0/8", "2001:db8:ffff::/48"});
  struct TCase {
    const char* Name;
    const char* Peer;
    // A list of pairs rather than a map, because one row repeats a header name and the order of
    // its two lines decides the result.
    std::vector<std::pair<const char*, const char*>> Headers;
    const char* Client;
    // Empty here, as in Host, means no value was accepted: none was sent, the peer is not trusted,
    // or the value was refused.
    const char* Proto;
    const char* Host;
  };
  const TCase cases[] = {
      {"untrusted peer: all ignored",
       "203.0.113.1",
       {{"X-Forwarded-For", "198.51.100.7"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "a.example"}},
       "203.0.113.1",
       "",
       ""},
      {"trusted peer", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7", "", ""},
      {"mapped trusted peer",
       "::ffff:127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7",
       "",
       ""},
      {"a spoofed hop left of the real one",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1, 198.51.100.7"}},
       "198.51.100.7",
       "",
       ""},
      {"a chain of trusted proxies",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7, 10.0.0.5"}},
       "198.51.100.7",
       "",
       ""},
      {"every hop trusted", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.6, 10.0.0.5"}}, "10.0.0.6", "", ""},
      {"garbage left of the client",
       "127.0.0.1",
       {{"X-Forwarded-For", "<script>, 198.51.100.7"}},
       "198.51.100.7",
       "",
       ""},
      {"a hop that is no address stops the walk",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7, unknown"}},
       "127.0.0.1",
       "",
       ""},
      {"two header lines",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7",
       "",
       ""},
      {"IPv6 with port", "127.0.0.1", {{"X-Forwarded-For", "[2001:DB8::7]:5555"}}, "2001:db8::7", "", ""},
      {"IPv4 with port", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7:4711"}}, "198.51.100.7", "", ""},
      {"trusted by prefix", "2001:db8:ffff::2", {{"X-Forwarded-For", "2001:db8::9"}}, "2001:db8::9", "", ""},
      {"Forwarded alone",
       "127.0.0.1",
       {{"Forwarded", "for=\"[2001:db8::9]:80\";proto=https;host=files.example.org"}},
       "2001:db8::9",
       "https",
       "files.example.org"},
      {"Forwarded chain",
       "127.0.0.1",
       {{"Forwarded", "for=1.1.1.1, for=198.51.100.7"}},
       "198.51.100.7",
       "",
       ""},
      {"X-Forwarded-For before Forwarded",
       "127.0.0.1",
       {{"Forwarded", "for=1.1.1.1"}, {"X-Forwarded-For", "198.51.100.7"}},
       "198.51.100.7",
       "",
       ""},
      {"scheme and host",
       "127.0.0.1",
       {{"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-Host", "files.example.org:8443"}},
       "127.0.0.1",
       "https",
       "files.example.org:8443"},
      {"no such scheme, no such host",
       "127.0.0.1",
       {{"X-Forwarded-Proto", "ftp"}, {"X-Forwarded-Host", "evil.example/\"><script>"}},
       "127.0.0.1",
       "",
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    boost::beast::http::fields headers;
    // insert() keeps an earlier field of the same name, where set() would replace it and leave the
    // two-line row with a single line.
    for (const auto& [name, value] : c.Headers) headers.insert(name, value);
    const TForwardedView view = ResolveForwarded(CanonicalAddress(c.Peer), headers, trusted);
    EXPECT_EQ(view.Client, c.Client);
    EXPECT_EQ(view.Proto, c.Proto);
    EXPECT_EQ(view.Host, c.Host);
  }
  // Nothing trusted: nothing believed, not even from loopback.
  boost::beast::http::fields headers;
  headers.insert("X-Forwarded-For", "198.51.100.7");
  EXPECT_EQ(ResolveForwarded("127.0.0.1", headers, {}).Client, "127.0.0.1");
}

// Eight wrong passwords from one visitor get 403 and the ninth attempt gets 429. The rows check
// whom those failures are charged to: the forwarded address, its /64 for IPv6, or the peer itself
// when its header is not believed.
TEST(Forwarded, TheThrottleBlocksTheVisitorNotTheProxy) {
  TAdminFixture fx([](TSettings& s) { s.TrustedProxies = {kProxy}; });
  THttpClient proxy(fx.BaseUrl()), stranger(fx.BaseUrl());
  From(proxy, kProxy);
  From(stranger, kStranger);
  // The password is always wrong, so 403 means the attempt was still examined and 429 means the
  // visitor is blocked.
  const auto login = [&](THttpClient& AClient, const std::string& AForwarded) {
    return TAdminFixture::Login(AClient, kAdminUser, "wrong", {"X-Forwarded-For: " + AForwarded}).Status;
  };
  struct TCase {
    const char* Name;
    THttpClient* Client;
    std::vector<std::string> Guesses;  // eight failures, then one more
    std::string Next;                  // an address still let in afterwards ("" for none)
  };
  // All rows share one server, so blocks from earlier rows stay in force; the rows do not disturb
  // each other because each is charged to a different address. The household's nine addresses
  // agree in their first four groups, 2001:db8:1:2, which is the /64, while 2001:db8:1:3::1 lies
  // in the next one. The stranger's nine headers all count as 127.0.0.3.
  const TCase cases[] = {
      {"one visitor behind the proxy", &proxy, std::vector<std::string>(9, "203.0.113.7"), "203.0.113.8"},
      {"one IPv6 household, a new address each time",
       &proxy,
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3", "2001:db8:1:2::4", "2001:db8:1:2::5",
        "2001:db8:1:2::6", "2001:db8:1:2::7", "2001:db8:1:2::8", "2001:db8:1:2:ffff::9"},
       "2001:db8:1:3::1"},
      {"a stranger spoofing a new address each time",
       &stranger,
       {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5", "198.51.100.6",
        "198.51.100.7", "198.51.100.8", "198.51.100.9"},
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Stops one short of the end: with nine guesses, i runs from 0 to 7, leaving the last for the
    // 429 check below.
    for (std::size_t i = 0; i + 1 < c.Guesses.size(); ++i)
      EXPECT_EQ(login(*c.Client, c.Guesses[i]), 403) << i;
    EXPECT_EQ(login(*c.Client, c.Guesses.back()), 429);
    if (!c.Next.empty()) {
      EXPECT_EQ(login(*c.Client, c.Next), 403);
    }
  }
  // The proxy itself was never blocked, and a right password through it works.
  EXPECT_EQ(TAdminFixture::Login(proxy, kAdminUser, kAdminPassword, {"X-Forwarded-For: 203.0.113.50"}).Status,
            200);
  EXPECT_TRUE(fx.HasLogLine("Неудачный вход в панель с 203.0.113.7"));
  EXPECT_TRUE(fx.HasLogLine("Вход в панель управления с 203.0.113.50"));
  EXPECT_TRUE(
      fx.HasLogLine("Слишком много неудачных попыток входа (8): admin|203.0.113.7 заблокирован на 300 с"));
  // The IPv6 block is logged by its /64, though no single guess named that network; the stranger's
  // block below carries its real address, not a header value.
  EXPECT_TRUE(fx.HasLogLine(
      "Слишком много неудачных попыток входа (8): admin|2001:db8:1:2::/64 заблокирован на 300 с"));
  EXPECT_TRUE(
      fx.HasLogLine("Слишком много неудачных попыток входа (8): admin|127.0.0.3 заблокирован на 300 с"));
}

TEST(Forwarded, AllowListsSeeTheForwardedVisitor) {
  TAdminFixture fx([](TSettings& s) { s.TrustedProxies = {kProxy}; });
  // The group needs no password, so the two networks alone decide who gets in.
  const std::string group =
      AddTestGroup("Дальние", true, "", {TGroupRight::grBrowse, TGroupRight::grDownload},
                   {"2001:db8:5::/48", "198.51.100.0/24"});
  const std::string token = AddTestShare(fx.Sandbox().Write("f.txt", "x"), {group});
  struct TCase {
    const char* Source;
    const char* Forwarded;
    long Status;
  };
  const TCase cases[] = {
      {kProxy, "2001:db8:5::9", 200}, {kProxy, "2001:db8:6::9", 403},    {kProxy, "198.51.100.4", 200},
      {kProxy, "203.0.113.4", 403},   {kStranger, "2001:db8:5::9", 403}, {kStranger, "198.51.100.4", 403},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + c.Forwarded);
    const THttpResult r =
        GetFromAddress(c.Source, fx.Port(), "/f/" + token, {std::string("X-Forwarded-For: ") + c.Forwarded});
    EXPECT_EQ(r.Status, c.Status);
  }
}

TEST(Forwarded, TransfersAreCountedPerVisitorAndIPv6Household) {
  // One transfer per visitor, and slow enough to hold that place: 2 MB at 64 KB/s takes about 32
  // seconds, during which the rows below run.
  TAdminFixture fx([](TSettings& s) {
    s.TrustedProxies = {kProxy};
    s.MaxConnectionsPerIP = 1;
    s.SpeedLimitPerConnKBps = 64;
  });
  fx.Sandbox().Write("files/big.bin", std::string(2 * 1024 * 1024, 'x'));
  fx.Sandbox().Write("files/small.txt", "small");
  const std::string group = AddTestGroup("Все", true, "", {TGroupRight::grBrowse, TGroupRight::grDownload});
  const std::string token = AddTestShare(fx.Sandbox().Path("files"), {group});

  // A throttled download through the proxy, left hanging after the headers.
  TRawClient slow(fx.Port(), kProxy);
  ASSERT_TRUE(slow.Send("GET /f/" + token +
                        "/big.bin HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 2001:db8:7:1::1\r\n\r\n"));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(slow.ReadUntil("\r\n\r\n", std::chrono::seconds(5)).rfind("HTTP/1.1 200", 0), 0u);
  // Asks about ::99, an address that sent nothing. A count of 1 shows that transfers are grouped
  // by /64, while the snapshot below still holds the visitor's full address. The wait also ensures
  // the place is taken before the rows run.
  ASSERT_TRUE(WaitFor([] { return Stats().PerIPCount("2001:db8:7:1::99") == 1; }, std::chrono::seconds(5)));
  const auto live = Stats().Snapshot();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.front().PeerIP, "2001:db8:7:1::1");  // the monitor sees the visitor

  struct TCase {
    const char* Source;
    const char* Forwarded;  // nullptr: no header
    long Status;
  };
  // Only the first row shares the /64 of the hanging download. Each 200 row is answered before the
  // next starts, so those requests never compete for a place.
  const TCase cases[] = {
      {kProxy, "2001:db8:7:1:ffff::2", 429},                          // the same household
      {kProxy, "2001:db8:7:2::1", 200},                               // the next /64
      {kProxy, "203.0.113.1", 200},          {kProxy, nullptr, 200},  // the proxy itself
      {kStranger, "2001:db8:7:1::1", 200},                            // a spoofed header counts the stranger
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " " + (c.Forwarded ? c.Forwarded : "-"));
    std::vector<std::string> headers;
    // Without the header the proxy is counted under its own address; the check also avoids
    // building a string from a null pointer.
    if (c.Forwarded) headers.push_back(std::string("X-Forwarded-For: ") + c.Forwarded);
    EXPECT_EQ(GetFromAddress(c.Source, fx.Port(), "/f/" + token + "/small.txt", headers).Status, c.Status);
  }
}

TEST(Forwarded, LinksUseTheOutsideSchemeAndHost) {
  TAdminFixture fx([](TSettings& s) { s.TrustedProxies = {kProxy, "2001:db8:ffff::/48"}; });
  const std::string group = AddTestGroup("Все", true, "", {TGroupRight::grBrowse, TGroupRight::grDownload});
  const std::string token = AddTestShare(fx.Sandbox().Write("f.txt", "x"), {group});
  // The head is empty, so the og:url tag looked for below cannot come from this template.
  fx.Sandbox().Write("web/share.html", "<html><head></head><body></body></html>");
  // Both sources send these same headers, so a difference in the links can come only from the
  // peer's address.
  const std::vector<std::string> outside = {"X-Forwarded-For: 203.0.113.9", "X-Forwarded-Proto: https",
                                            "X-Forwarded-Host: files.example.org"};
  const std::string outsideLink = "https://files.example.org/s/" + token;
  const std::string ownLink = "http://127.0.0.1:" + std::to_string(fx.Port()) + "/s/" + token;

  struct TCase {
    const char* Source;
    std::string Link;
  };
  const TCase cases[] = {{kProxy, outsideLink}, {kStranger, ownLink}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Source);
    // The share page's preview tags.
    const THttpResult page = GetFromAddress(c.Source, fx.Port(), "/s/" + token, outside);
    EXPECT_NE(page.Body.find("og:url\" content=\"" + c.Link + "\""), std::string::npos) << page.Body;
    // The panel's share list.
    THttpClient admin(fx.BaseUrl());
    // Set before the login, so that the login and the requests after it reach the server from the
    // same peer.
    From(admin, c.Source);
    ASSERT_EQ(TAdminFixture::Login(admin, kAdminUser, kAdminPassword, outside).Status, 200);
    const ordered_json list = JsonOf(admin.Get("/admin/api/shares", outside));
    ASSERT_TRUE(list.contains("shares")) << list.dump();
    std::string url;
    for (const auto& s : list["shares"])
      if (s["token"] == token) url = s["url"].get<std::string>();
    if (std::string(c.Source) == kProxy)
      EXPECT_EQ(url, outsideLink);
    else
      EXPECT_EQ(url.find("files.example.org"), std::string::npos) << url;
    // The QR code of the link.
    const THttpResult qr = admin.Get("/api/qr?t=" + token, outside);
    // The link is read from a response header, which spares the test from decoding the image.
    if (std::string(c.Source) == kProxy) {
      EXPECT_EQ(qr.Header("X-Link"), outsideLink);
    }
  }
}

// Posts lists through the panel, then compares the live configuration and the settings API with
// what should be stored.
TEST(Forwarded, TheSettingIsValidatedAndSaved) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  struct TCase {
    ordered_json Value;
    long Status;
    std::vector<std::string> Saved;
  };
  // The order of rows matters: a refused list changes nothing, so both 400 rows expect the three
  // entries saved by the row before them. One bad entry refuses the whole list, as with
  // "proxy.lan" beside a valid address; /33 exceeds the 32 bits of IPv4. Text is split at commas
  // and line breaks, and an empty array clears the setting.
  const TCase cases[] = {
      {ordered_json::array({"127.0.0.1", "2001:db8::/48"}), 200, {"127.0.0.1", "2001:db8::/48"}},
      {"10.0.0.1, fd00::/8\n::1", 200, {"10.0.0.1", "fd00::/8", "::1"}},
      {ordered_json::array({"127.0.0.1", "proxy.lan"}), 400, {"10.0.0.1", "fd00::/8", "::1"}},
      {ordered_json::array({"10.0.0.0/33"}), 400, {"10.0.0.1", "fd00::/8", "::1"}},
      {ordered_json::array(), 200, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value.dump());
    const THttpResult r = admin->Post("/admin/api/settings", JsonBody({{"trustedProxies", c.Value}}), kJson);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (c.Status == 400) {
      EXPECT_EQ(JsonOf(r)["field"], "trustedProxies");
    }
    EXPECT_EQ(Config().Get().TrustedProxies, c.Saved);
    const ordered_json got = JsonOf(admin->Get("/admin/api/settings"));
    EXPECT_EQ(got["trustedProxies"].get<std::vector<std::string>>(), c.Saved);
  }
  // Kept in config.json across a load.
  admin->Post("/admin/api/settings", JsonBody({{"trustedProxies", ordered_json::array({"192.0.2.1"})}}),
              kJson);
  // A second object reading the same file proves the value reached the disk; asking Config() again
  // would show only the copy in memory.
  TServerConfig reread(Config().FileName());
  reread.Load();
  EXPECT_EQ(reread.Get().TrustedProxies, std::vector<std::string>{"192.0.2.1"});
}

// The administration API for groups, settings and the server's state over
// real HTTP: groups, settings and their effect, addresses, the live monitor,
// statistics and the restart asked for by the panel.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/Config.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "net/Net.h"
#include "server/http/Throttle.h"
#include "tests/support/AdminFixture.h"
#include "tests/support/FakeHttp.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Sent with nearly every body that carries JSON; a few requests with an empty body leave it out on
// purpose or because the route needs none.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// A wrong status is recorded with EXPECT, so the test goes on and still gets the parsed body. The
// default of 200 also fits refusals: a taken login or an unknown group id answers 200 with "ok"
// false, and the caller has to compare the body to notice.
ordered_json Post(THttpClient& AClient, const std::string& APath, const ordered_json& ABody,
                  long AStatus = 200) {
  const THttpResult r = AClient.Post(APath, JsonBody(ABody), kJson);
  EXPECT_EQ(r.Status, AStatus) << APath << " " << r.Body;
  return JsonOf(r);
}

// Accepts nothing but 200. Tests that look at another status, at the raw text or at request
// headers call the client directly.
ordered_json Get(THttpClient& AClient, const std::string& APath) {
  const THttpResult r = AClient.Get(APath);
  EXPECT_EQ(r.Status, 200) << APath << " " << r.Body;
  return JsonOf(r);
}

// Returns a null value when no item has the id. Subscripting that null in a test yields another
// null, so a missing group shows as a failed comparison; tests for absence ask is_null().
ordered_json FindById(const ordered_json& AList, const std::string& AId) {
  for (const auto& item : AList)
    if (item.value("id", "") == AId) return item;
  return nullptr;
}

// rfind with start position 0 can match only at the very beginning, so this counts lines that
// begin with the prefix, not lines that contain it. The comparison adds 1 or 0 to the sum.
int CountLines(const TAdminFixture& AFx, const std::string& APrefix) {
  int n = 0;
  for (const std::string& line : AFx.LogLines()) n += line.rfind(APrefix, 0) == 0;
  return n;
}

// Both are compared with whole answers, so an additional member such as "passwordFile" makes the
// comparison fail even if "ok" is right.
const ordered_json kOk{{"ok", true}};
const ordered_json kNotOk{{"ok", false}};

// ---------------------------------------------------------------- groups

TEST(AdminGroups, CreateListChangeAndDelete) {
  // Three groups are made: one with just a name, one with a password and narrower rights, one with
  // nothing at all. The later steps build on each other, so their order matters: "open" must own
  // the login "family" before "closed" asks for it.
  TAdminFixture fx;
  auto admin = fx.LoginClient();

  const std::string open = Post(*admin, "/admin/api/group", {{"name", "Семья"}}).value("id", "");
  // value() gives an empty string when the answer has no id, so this also stops the test before
  // the id is built into the paths below.
  ASSERT_EQ(open.size(), 10u);
  const ordered_json made =
      Post(*admin, "/admin/api/group", {{"name", "Коллеги"}, {"password", "p1"}, {"rights", "b"}});
  EXPECT_EQ(KeysOf(made), (std::vector<std::string>{"ok", "id"}));
  const std::string closed = made.value("id", "");
  // An empty JSON object is a valid request and gets the default name checked below; an empty body
  // is refused with 400 near the end of this test.
  const std::string unnamed = Post(*admin, "/admin/api/group", ordered_json::object()).value("id", "");

  ordered_json list = Get(*admin, "/admin/api/groups");
  EXPECT_EQ(KeysOf(list), (std::vector<std::string>{"ok", "groups"}));
  ordered_json g = FindById(list["groups"], open);
  // KeysOf is compared with a vector, so the members must come in this order as well as be
  // complete.
  EXPECT_EQ(KeysOf(g), (std::vector<std::string>{"id", "name", "public", "hasPassword", "rights", "login",
                                                 "level", "ips"}));
  // Shows the defaults for a group created from a name alone: no password makes it public, rights
  // are "bd" and the level is 1.
  EXPECT_EQ(g, ordered_json({{"id", open},
                             {"name", "Семья"},
                             {"public", true},
                             {"hasPassword", false},
                             {"rights", "bd"},
                             {"login", ""},
                             {"level", 1},
                             {"ips", ordered_json::array()}}));
  // The password turned "public" off. Further down, clearing it turns the flag on again, so the
  // flag follows the password and is not set by the request.
  g = FindById(list["groups"], closed);
  EXPECT_EQ(g["public"], false);
  EXPECT_EQ(g["hasPassword"], true);
  EXPECT_EQ(g["rights"], "b");
  EXPECT_EQ(FindById(list["groups"], unnamed)["name"], "Группа");
  EXPECT_FALSE(FindById(list["groups"], "public").is_null());
  // The search runs over the whole serialized list, so the password would be found under whatever
  // member it appeared.
  EXPECT_EQ(list.dump().find("p1"), std::string::npos);

  // A change replaces name, rights, addresses, login and level.
  EXPECT_EQ(Post(*admin, "/admin/api/group/" + open,
                 {{"name", "Семья и друзья"},
                  {"rights", "du"},
                  {"ips", {"192.168.1.0/24", "10.0.0.5"}},
                  {"login", "family"},
                  {"level", 2}}),
            kOk);
  // The list is fetched anew after each change, because the answer to a save holds no group data.
  g = FindById(Get(*admin, "/admin/api/groups")["groups"], open);
  EXPECT_EQ(g["name"], "Семья и друзья");
  EXPECT_EQ(g["rights"], "du");
  EXPECT_EQ(g["ips"], ordered_json({"192.168.1.0/24", "10.0.0.5"}));
  EXPECT_EQ(g["login"], "family");
  EXPECT_EQ(g["level"], 2);

  // A login another group uses (ASCII case ignored) changes nothing at all.
  const ordered_json clash =
      Post(*admin, "/admin/api/group/" + closed,
           {{"name", "Другие"}, {"login", " FAMILY "}, {"rights", "bdu"}, {"clearPassword", true}});
  EXPECT_EQ(clash, ordered_json({{"ok", false},
                                 {"error", "Такой логин уже занят другой группой."},
                                 {"code", "login_taken"}}));
  // Each value read here is one the refused request tried to replace: the name, the rights and,
  // through clearPassword, the password.
  g = FindById(Get(*admin, "/admin/api/groups")["groups"], closed);
  EXPECT_EQ(g["name"], "Коллеги");
  EXPECT_EQ(g["rights"], "b");
  EXPECT_EQ(g["hasPassword"], true);

  // An empty password keeps the password; clearPassword removes it.
  EXPECT_EQ(Post(*admin, "/admin/api/group/" + closed, {{"name", "Коллеги"}, {"rights", "b"}}), kOk);
  EXPECT_EQ(FindById(Get(*admin, "/admin/api/groups")["groups"], closed)["hasPassword"], true);
  // Rights and level are left out on purpose. A group save fills missing members with defaults,
  // unlike a settings save, which keeps the stored values.
  EXPECT_EQ(Post(*admin, "/admin/api/group/" + closed, {{"name", "Коллеги"}, {"clearPassword", true}}), kOk);
  g = FindById(Get(*admin, "/admin/api/groups")["groups"], closed);
  EXPECT_EQ(g["hasPassword"], false);
  EXPECT_EQ(g["public"], true);
  EXPECT_EQ(g["rights"], "bd");  // missing rights mean browse and download
  EXPECT_EQ(g["level"], 1);      // missing level means guest

  // An unknown id is a refusal with status 200, which Post checks, and not a 404.
  EXPECT_EQ(Post(*admin, "/admin/api/group/unknown-id", {{"name", "x"}}), kNotOk);
  // The id is a valid one, so the 400 comes from the empty body alone.
  const THttpResult noBody = admin->Post("/admin/api/group/" + open, "");
  EXPECT_EQ(noBody.Status, 400);
  EXPECT_EQ(JsonOf(noBody)["error"], "Пустой запрос");
  EXPECT_EQ(admin->Post("/admin/api/group", "").Status, 400);
  // Only the plural path lists groups; reading the singular one is an unknown method.
  EXPECT_EQ(JsonOf(admin->Get("/admin/api/group"))["error"], "Неизвестный метод");

  // The built-in group is listed like the others but cannot be deleted.
  EXPECT_EQ(JsonOf(admin->Request("DELETE", "/admin/api/group/public")), kNotOk);
  EXPECT_EQ(JsonOf(admin->Request("DELETE", "/admin/api/group/" + open)), kOk);
  // Deleting the same id twice is not idempotent in its answer: the second call finds nothing and
  // reports false.
  EXPECT_EQ(JsonOf(admin->Request("DELETE", "/admin/api/group/" + open)), kNotOk);
  EXPECT_TRUE(FindById(Get(*admin, "/admin/api/groups")["groups"], open).is_null());
}

// ---------------------------------------------------------------- settings

const std::vector<std::string> kSettingKeys = {"port",
                                               "bind",
                                               "publicHost",
                                               "publicPort",
                                               "publicHttps",
                                               "speedLimitKBps",
                                               "speedLimitPerConnKBps",
                                               "maxConnections",
                                               "maxConnPerIP",
                                               "pageSize",
                                               "sessionTTL",
                                               "tls",
                                               "certFile",
                                               "keyFile",
                                               "upnp",
                                               "autoDetectPublic",
                                               "portalUrl",
                                               "portalToken",
                                               "portalCert",
                                               "serverTitle",
                                               "certSerial",
                                               "adminLocalOnly",
                                               "followSymlinks",
                                               "hideUnknownTypes",
                                               "uiLanguage",
                                               "enableUpload",
                                               "uploadMaxMB",
                                               "trustedProxies",
                                               "uploadExpiryHours",
                                               "guestFixMinutes"};

// The fixture callback puts in recognizable values, so that the test can tell a setting that was
// read from a default, and can search the answer for the token.
TEST(AdminSettings, ReadShowsTheSettingsWithoutSecrets) {
  TAdminFixture fx([](TSettings& s) {
    s.ServerTitle = "Домашний сервер";
    s.PortalToken = "portal-secret-123";
    s.MaxConnectionsPerIP = 7;
  });
  auto admin = fx.LoginClient();
  const THttpResult r = admin->Get("/admin/api/settings");
  ASSERT_EQ(r.Status, 200);
  const ordered_json s = JsonOf(r);
  EXPECT_EQ(KeysOf(s), kSettingKeys);  // no "ok", no password
  // Port and bind address are those the fixture's server listens on, so they are compared with the
  // fixture and not with fixed defaults.
  EXPECT_EQ(s["port"], fx.Port());
  EXPECT_EQ(s["bind"], "127.0.0.1");
  EXPECT_EQ(s["maxConnPerIP"], 7);
  EXPECT_EQ(s["serverTitle"], "Домашний сервер");
  EXPECT_EQ(s["certSerial"], "");
  EXPECT_EQ(s["tls"], false);
  // The panel gets this fixed mask in place of the token. The next test sends it back and expects
  // the stored token to survive.
  EXPECT_EQ(s["portalToken"], "********");
  // The hash and salt are taken from the live configuration and looked for in the raw body, so
  // they would be caught under any member name.
  const TSettings live = Config().Get();
  for (const std::string& secret : {std::string("portal-secret-123"), live.AdminHash, live.AdminSalt})
    EXPECT_EQ(r.Body.find(secret), std::string::npos) << secret;

  // POST is a save, every other method a read.
  EXPECT_EQ(KeysOf(JsonOf(admin->Request("PUT", "/admin/api/settings", "{\"port\":1}", kJson))),
            kSettingKeys);
  // The PUT carried port 1 in a well-formed body; the unchanged port proves that the body was
  // ignored and not merely that the answer looked like a read.
  EXPECT_EQ(Config().Get().Port, fx.Port());
}

TEST(AdminSettings, SaveTakesEffectAsDescribed) {
  TAdminFixture fx([](TSettings& s) { s.PortalToken = "portal-secret-123"; });
  auto admin = fx.LoginClient();
  // Starting from a full read sends every member back, the masked token included, just as a save
  // from the panel would.
  ordered_json body = Get(*admin, "/admin/api/settings");  // what the panel sends back
  body.erase("certSerial");
  // A complete URL in publicHost is split up and wins over the separate members. Port 1 and HTTPS
  // false are sent as contradictions; the checks below expect host files.example.net, port 8443
  // and HTTPS true.
  body["publicHost"] = "https://files.example.net:8443";
  body["publicPort"] = 1;
  body["publicHttps"] = false;
  body["speedLimitKBps"] = 100;
  body["speedLimitPerConnKBps"] = 20;
  body["maxConnPerIP"] = 3;
  body["sessionTTL"] = 30;
  body["serverTitle"] = "Новое имя";
  body["upnp"] = true;
  // The neighbouring port is only stored. Nothing binds it, because this test never restarts the
  // server, so it need not be free.
  body["port"] = fx.Port() + 1;
  body["adminPassword"] = "";
  EXPECT_EQ(Post(*admin, "/admin/api/settings", body), kOk);

  // A snapshot of the settings; it has to be taken again after the next save.
  TSettings s = Config().Get();
  EXPECT_EQ(s.PublicHost, "files.example.net");
  EXPECT_EQ(s.PublicPort, 8443);
  EXPECT_TRUE(s.PublicHTTPS);
  EXPECT_EQ(s.SpeedLimitPerConnKBps, 20);
  EXPECT_EQ(s.MaxConnectionsPerIP, 3);
  EXPECT_EQ(s.SessionTTLMinutes, 30);
  EXPECT_EQ(s.ServerTitle, "Новое имя");
  EXPECT_TRUE(s.UseUPnP);
  EXPECT_EQ(s.PortalToken, "portal-secret-123");  // the mask came back: kept
  // The global limit applies at once; the new port waits for the next start.
  EXPECT_EQ(GlobalBucket().Rate(), 100 * 1024);
  // From here on the configured port and the bound port differ by one, until a restart would bring
  // them together.
  EXPECT_EQ(fx.Server().BoundPort(), fx.Port());
  EXPECT_TRUE(fx.HasLogLine("Настройки обновлены из панели управления"));
  // Saved to config.json, not only held in memory.
  TServerConfig onDisk(Config().FileName());
  onDisk.Load();
  EXPECT_EQ(onDisk.Get().Port, fx.Port() + 1);
  EXPECT_EQ(onDisk.Get().SpeedLimitKBps, 100);
  EXPECT_EQ(onDisk.Get().PublicHost, "files.example.net");
  // An empty admin password kept the old one.
  EXPECT_TRUE(Config().CheckAdminPassword(kAdminUser, kAdminPassword));

  // Missing and null members keep their values; a new token and password are taken.
  EXPECT_EQ(Post(*admin, "/admin/api/settings",
                 {{"speedLimitKBps", 0},
                  {"serverTitle", nullptr},
                  {"portalToken", "new-token"},
                  {"adminPassword", "Новый 2"}}),
            (ordered_json{{"ok", true}, {"passwordFile", "removed"}}));
  s = Config().Get();
  EXPECT_EQ(GlobalBucket().Rate(), 0);
  EXPECT_EQ(s.ServerTitle, "Новое имя");
  EXPECT_EQ(s.SessionTTLMinutes, 30);
  EXPECT_EQ(s.PortalToken, "new-token");
  EXPECT_FALSE(Config().CheckAdminPassword(kAdminUser, kAdminPassword));
  // The same change seen through a real login: the new password opens a session and the old one is
  // answered with 403.
  EXPECT_EQ(TAdminFixture::Login(*fx.Client(), kAdminUser, "Новый 2").Status, 200);
  EXPECT_EQ(TAdminFixture::Login(*fx.Client(), kAdminUser, kAdminPassword).Status, 403);
}

// The first start's password file misleads once the owner set his own
// password: it goes, and the answer tells the panel so.
TEST(AdminSettings, NewPasswordRemovesTheFirstPasswordFile) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // The path is derived from the configuration file's folder, because the server looks for the
  // password file beside config.json.
  const std::filesystem::path file =
      std::filesystem::path(Config().FileName()).parent_path() / "admin-password.txt";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the next request is sent.
  std::ofstream(file) << "Логин:  admin\r\nПароль: first\r\n";
  // Other settings alone leave it be.
  EXPECT_EQ(Post(*admin, "/admin/api/settings", {{"serverTitle", "Без пароля"}}), kOk);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The answer tells two cases apart: "removed" when a file was there to delete, and "none" for
  // the third password, when it had already gone.
  EXPECT_EQ(Post(*admin, "/admin/api/settings", {{"adminPassword", "Второй пароль"}}),
            (ordered_json{{"ok", true}, {"passwordFile", "removed"}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Post(*admin, "/admin/api/settings", {{"adminPassword", "Третий пароль"}}),
            (ordered_json{{"ok", true}, {"passwordFile", "none"}}));
  EXPECT_TRUE(Config().CheckAdminPassword(kAdminUser, "Третий пароль"));
}

TEST(AdminSettings, BadSavesChangeNothing) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // Title and port are compared with this snapshot after every refused save.
  const TSettings before = Config().Get();
  const THttpResult empty = admin->Post("/admin/api/settings", "", kJson);
  EXPECT_EQ(empty.Status, 400);
  EXPECT_EQ(JsonOf(empty),
            ordered_json({{"ok", false}, {"error", "Пустой запрос"}, {"code", "empty_request"}}));
  struct TCase {
    const char* Name;
    ordered_json Body;
  };
  // In three of the cases a valid title stands before the member with the wrong type. A save that
  // applied members one by one would already have changed the title when it met the bad one, and
  // the check in the loop would show it.
  const TCase cases[] = {
      {"text for a boolean", {{"serverTitle", "x"}, {"tls", "yes"}}},
      {"text for a number", {{"serverTitle", "x"}, {"port", "8080"}}},
      {"number for a text", {{"serverTitle", 5}}},
      {"number for the password", {{"serverTitle", "x"}, {"adminPassword", 12345}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(admin->Post("/admin/api/settings", JsonBody(c.Body), kJson).Status, 400);
    EXPECT_EQ(Config().Get().ServerTitle, before.ServerTitle);
    EXPECT_EQ(Config().Get().Port, before.Port);
  }
  // Covers the last case: a number for the password neither sets a new one nor clears the old one.
  EXPECT_TRUE(Config().CheckAdminPassword(kAdminUser, kAdminPassword));
}

// ---------------------------------------------------------------- addresses

TEST(AdminAddresses, ReportsTheResolverAndRefreshesOnAsk) {
  // The steps share one resolver and one set of settings, each adding to what the last one left,
  // so they cannot be reordered freely.
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const std::string port = std::to_string(fx.Port());
  ordered_json a = Get(*admin, "/admin/api/addresses");
  EXPECT_EQ(KeysOf(a), (std::vector<std::string>{"ok", "external", "lan", "base", "baseDirect", "ipv6",
                                                 "baseIPv6", "error", "reach"}));
  EXPECT_EQ(a["external"], "");
  EXPECT_EQ(a["lan"], kLanAddress);
  // With no external address known, the general link falls back to the LAN address and equals the
  // direct one.
  EXPECT_EQ(a["base"], std::string("http://") + kLanAddress + ":" + port);
  EXPECT_EQ(a["baseDirect"], std::string("http://") + kLanAddress + ":" + port);
  EXPECT_EQ(a["error"], "");
  // Bound to 127.0.0.1: no IPv6 link, whatever the machine has.
  EXPECT_EQ(a["ipv6"], "");
  EXPECT_EQ(a["baseIPv6"], "");

  // The cache answers until the panel asks for a new detection.
  TAddressProbes probes;
  probes.Router = [] { return std::string(); };
  probes.Lan = [] { return std::string("10.20.30.40"); };
  AddressResolver().SetProbes(probes);
  // The probes were replaced just before, yet the old address is still expected; only the refresh
  // path below runs them.
  EXPECT_EQ(Get(*admin, "/admin/api/addresses")["lan"], kLanAddress);
  a = Get(*admin, "/admin/api/addresses/x/refresh");
  EXPECT_EQ(a["lan"], "10.20.30.40");
  // Neither the router nor the services may be asked: nothing is claimed.
  EXPECT_EQ(a["reach"], (ordered_json{{"state", "unknown"}, {"text", ""}, {"hint", ""}}));

  // A failing address service shows in "error", not as a failed answer.
  fx.Srv().UpdateSettings([](TSettings& s) {
    s.AutoDetectPublic = true;
    // The service address is on the loopback interface, so the failure needs no outside network.
    s.AddressServices = {"http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/ip"};
  });
  a = Get(*admin, "/admin/api/addresses/x/refresh");
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["external"], "");
  EXPECT_NE(a["error"], "");
  // Detection is allowed now but UPnP is still off, which moves the state from "unknown" to
  // "no-upnp".
  EXPECT_EQ(a["reach"]["state"], "no-upnp");
  EXPECT_EQ(a["reach"]["text"].get<std::string>().rfind("UPnP выключен", 0), 0u) << a["reach"];

  // A router in the carrier's space, with IPv6 beside it: told in the
  // visitor's language; the next answer from the cache tells the same.
  probes.Router = [] { return std::string("100.64.1.2"); };
  probes.IPv6 = [] { return std::string("2001:db8::5"); };
  AddressResolver().SetProbes(probes);
  // The router's answer counts only with UPnP on, so this has to come before the refresh.
  fx.Srv().UpdateSettings([](TSettings& s) { s.UseUPnP = true; });
  a = Get(*admin, "/admin/api/addresses/x/refresh");
  EXPECT_EQ(a["reach"]["state"], "cgnat-ipv6");
  EXPECT_EQ(
      a["reach"]["text"],
      "Провайдер не даёт входящие подключения по IPv4 (CGNAT); ссылка IPv6 работает без проброса портов.");
  EXPECT_NE(a["reach"]["hint"], "");
  // No refresh in the path, so the answer comes from the cache. The state stays the same while the
  // text changes language, so the wording is chosen for each request.
  const THttpResult english = admin->Get("/admin/api/addresses", {"Accept-Language: en"});
  ASSERT_EQ(english.Status, 200);
  const ordered_json reach = JsonOf(english)["reach"];
  EXPECT_EQ(reach["state"], "cgnat-ipv6");
  EXPECT_EQ(
      reach["text"],
      "The provider lets no incoming IPv4 connections through (CGNAT); the IPv6 link works without port "
      "forwarding.");

  // A public host is the external address without any detection.
  fx.Srv().UpdateSettings([](TSettings& s) { s.PublicHost = "files.example.net"; });
  a = Get(*admin, "/admin/api/addresses/x/refresh");
  EXPECT_EQ(a["external"], "files.example.net");
  // The host from the settings is combined with the listener's port, since no public port was set
  // here.
  EXPECT_EQ(a["base"], "http://files.example.net:" + port);
}

// ---------------------------------------------------------------- monitor and stats

TEST(AdminMonitor, LiveTransfersAndCounters) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // The transfer is entered straight into the statistics, without a real download, so that its
  // size and progress are exact: 250 of 1000 bytes.
  const std::int64_t id = Stats().BeginConnection("10.0.0.9", "Отпуск.mp4", "tokMonitor", 1000, 0);
  ASSERT_NE(id, 0);
  Stats().AddBytes(id, 250);

  const ordered_json m = Get(*admin, "/admin/api/monitor");
  EXPECT_EQ(KeysOf(m), (std::vector<std::string>{"ok", "active", "speed", "totalRequests", "rejected",
                                                 "uptime", "conns"}));
  // The count is compared with the list and with a lower bound, not with exactly one, so another
  // live connection does not break the test.
  EXPECT_EQ(m["active"], m["conns"].size());
  EXPECT_GE(m["active"].get<int>(), 1);
  EXPECT_TRUE(m["speed"].is_number());
  // Holds because the uptime is shown in whole minutes and the test gets here within the first
  // one.
  EXPECT_EQ(m["uptime"], "0 ч 0 мин");
  // Stays null unless a row matches, which the assertion after the loop relies on; on failure it
  // prints the whole answer.
  ordered_json conn;
  for (const auto& c : m["conns"])
    if (c["ip"] == "10.0.0.9") conn = c;
  ASSERT_FALSE(conn.is_null()) << m.dump();
  EXPECT_EQ(KeysOf(conn),
            (std::vector<std::string>{"ip", "res", "token", "share", "group", "sent", "total", "speed",
                                      "started", "startedUtc", "upload", "idle", "stalled"}));
  EXPECT_EQ(conn["res"], "Отпуск.mp4");
  EXPECT_EQ(conn["sent"], 250);
  EXPECT_EQ(conn["total"], 1000);
  EXPECT_TRUE(
      std::regex_match(conn["started"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // Requests to the panel count too, so the total must have grown by the time of a second read.
  const std::int64_t requests = m["totalRequests"];
  EXPECT_GT(Get(*admin, "/admin/api/monitor")["totalRequests"].get<std::int64_t>(), requests);

  // The flag marks the transfer as completed. It is counted as one download below although only
  // 250 of 1000 bytes were sent, so the flag decides and not the byte count.
  Stats().EndConnection(id, true);
  const ordered_json st = Get(*admin, "/admin/api/stats");
  EXPECT_EQ(KeysOf(st), (std::vector<std::string>{"ok", "totalBytes", "totalDownloads", "totalUploads",
                                                  "uploadBytes", "shares", "groups", "files"}));
  // The totals are compared with the live objects in the same process, so the test does not need
  // to know how many shares or groups the fixture starts with.
  EXPECT_EQ(st["shares"], Storage().ShareCount());
  EXPECT_EQ(st["groups"], Storage().GroupList().size());
  EXPECT_EQ(st["totalDownloads"], Stats().TotalDownloads());
  EXPECT_EQ(st["totalBytes"], Stats().TotalBytes());
  ordered_json row;
  // The token belongs to no share here, so the row is titled with the name of the file; the next
  // test covers a token that has one.
  for (const auto& f : st["files"])
    if (f["title"] == "Отпуск.mp4") row = f;
  ASSERT_FALSE(row.is_null()) << st.dump();
  EXPECT_EQ(KeysOf(row),
            (std::vector<std::string>{"token", "title", "downloads", "bytes", "last", "lastUtc"}));
  EXPECT_EQ(row["downloads"], 1);
  EXPECT_EQ(row["bytes"], 250);
  EXPECT_NE(row["last"], "");
}

// The monitor names the share and its groups; a statistics row is titled
// with its share, not with the file fetched last.
TEST(AdminMonitor, TransfersAndRowsNameTheirShare) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const std::string family = qv::test::AddTestGroup("Семья", false, "", {TGroupRight::grBrowse});
  fx.Sandbox().Write("photos/IMG_0001.jpg", "jpeg");
  // The share is put into two groups, so that the monitor has to join their names. The expected
  // text below keeps this order, with a comma between.
  const std::string token = qv::test::AddTestShare(fx.Sandbox().Path("photos"), {family, kPublicGroupId});
  ASSERT_TRUE(Storage().SetShareInfo(token, "Отпуск 2026", ""));
  const std::int64_t first = Stats().BeginConnection("10.0.0.7", "IMG_0001.jpg", token, 1000, 0);
  Stats().AddBytes(first, 100);
  ordered_json conn;
  const ordered_json m = Get(*admin, "/admin/api/monitor");
  for (const auto& c : m["conns"])
    if (c["ip"] == "10.0.0.7") conn = c;
  ASSERT_FALSE(conn.is_null()) << m.dump();
  EXPECT_EQ(conn["share"], "Отпуск 2026");
  EXPECT_EQ(conn["group"], "Семья, " + Storage().GetGroup(kPublicGroupId)->FName);
  EXPECT_EQ(conn["res"], "IMG_0001.jpg");
  EXPECT_EQ(conn["stalled"], false);
  Stats().EndConnection(first, true);
  // Another file under the same token. Both transfers must fall into one row: 2 downloads and 100
  // + 500 = 600 bytes, under the share's title and not that of either file.
  const std::int64_t second = Stats().BeginConnection("10.0.0.7", "IMG_0002.jpg", token, 500, 0);
  Stats().AddBytes(second, 500);
  Stats().EndConnection(second, true);

  ordered_json row;
  const ordered_json st = Get(*admin, "/admin/api/stats");
  for (const auto& f : st["files"])
    if (f["token"] == token) row = f;
  ASSERT_FALSE(row.is_null()) << st.dump() << " " << token;
  EXPECT_EQ(row["title"], "Отпуск 2026");
  EXPECT_EQ(row["downloads"], 2);
  EXPECT_EQ(row["bytes"], 600);
  EXPECT_TRUE(
      std::regex_match(row["lastUtc"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // A share deleted since keeps the last title it was seen under.
  ASSERT_TRUE(Storage().DeleteShare(token));
  const ordered_json after = Get(*admin, "/admin/api/stats");
  for (const auto& f : after["files"])
    if (f["token"] == token) {
      // With the share gone its own title can no longer be looked up, so the row shows the name
      // passed with the latest transfer.
      EXPECT_EQ(f["title"], "IMG_0002.jpg");
    }
}

// ---------------------------------------------------------------- restart

TEST(AdminRestart, AnswersFirstThenRestartsOnce) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // The baseline for the counts below: one line for the first start and one more for each
  // successful start after it.
  ASSERT_EQ(CountLines(fx, "Сервер запущен на "), 1);

  // The restart takes no parameters, so an empty body is accepted here, unlike in the group and
  // settings calls.
  const THttpResult r = admin->Post("/admin/api/restart", "");
  ASSERT_EQ(r.Status, 200) << r.Error;
  EXPECT_EQ(JsonOf(r), kOk);
  // Works because the restart is delayed by 400 ms; the checks up to the second request have to
  // run within that time.
  EXPECT_TRUE(fx.Server().Running());  // the answer came while the listener was still up
  EXPECT_EQ(CountLines(fx, "Сервер остановлен"), 0);
  // A second ask while one is pending is served by the same restart.
  EXPECT_EQ(JsonOf(admin->Post("/admin/api/restart", "")), kOk);

  // Running() cannot be waited for, since it is true before the restart as well; the second start
  // line is the sign that it is over.
  ASSERT_TRUE(WaitFor([&] { return CountLines(fx, "Сервер запущен на ") == 2; }, 5s));
  // Longer than the restart delay, so a second restart queued by the repeated request would show
  // up in the exact counts that follow.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(CountLines(fx, "Сервер остановлен"), 1);
  EXPECT_EQ(CountLines(fx, "Сервер запущен на "), 2);
  EXPECT_TRUE(fx.Server().Running());
  // Back on the same port, and the session survived the restart.
  EXPECT_EQ(fx.Server().BoundPort(), fx.Port());
  EXPECT_EQ(admin->Get("/admin/api/shares").Status, 200);

  // Once done, the panel may restart again.
  EXPECT_EQ(JsonOf(admin->Post("/admin/api/restart", "")), kOk);
  // The third start proves that the pending state was cleared when the first restart finished;
  // otherwise this request would be absorbed without effect.
  EXPECT_TRUE(WaitFor([&] { return CountLines(fx, "Сервер запущен на ") == 3; }, 5s));
}

// A port another program holds passes the save (nothing tells it apart from a
// free one) and fails the restart: the server comes back on the settings it
// last started with, puts them back in config.json and says so.
TEST(AdminRestart, AFailedRestartComesBackOnTheLastGoodSettings) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // Holds a real port for the whole failure part of the test. The address is zeroed, so port 0 is
  // bound and the system picks a free one, which getsockname then reports.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  // An in and out parameter: getsockname reads the buffer's size from it and writes back the
  // length used.
  socklen_t size = sizeof addr;
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  // The port is stored in network byte order and has to be converted before it goes into JSON and
  // the expected messages.
  const int taken = ntohs(addr.sin_port);

  EXPECT_EQ(Post(*admin, "/admin/api/settings", {{"port", taken}, {"serverTitle", "После сбоя"}}), kOk);
  EXPECT_EQ(JsonOf(admin->Post("/admin/api/restart", "")), kOk);
  // This part of the sentence is common to the log line and the panel's notice, so one string
  // checks both.
  const std::string backOn =
      "и работает с последними рабочими: адрес 127.0.0.1, порт " + std::to_string(fx.Port());
  auto noticeLogged = [&] {
    for (const std::string& line : fx.LogLines())
      if (line.find(backOn) != std::string::npos) return true;
    return false;
  };
  // Only this line shows that the server has returned; the checks of port and configuration below
  // would race with the restart without it.
  ASSERT_TRUE(WaitFor(noticeLogged, 5s));
  EXPECT_TRUE(fx.HasLogLine(
      "Ошибка запуска: Порт " + std::to_string(taken) +
      " уже занят (адрес 127.0.0.1): скорее всего, уже работает другая копия Quenvale или этот "
      "порт заняла другая программа. Закройте её или выберите другой порт в настройках («Порт»)."));
  EXPECT_TRUE(fx.Server().Running());
  EXPECT_EQ(fx.Server().BoundPort(), fx.Port());
  // Only what the listener takes went back; the rest of the save stays.
  EXPECT_EQ(Config().Get().Port, fx.Port());
  EXPECT_EQ(Config().Get().ServerTitle, "После сбоя");
  TServerConfig onDisk(Config().FileName());
  onDisk.Load();
  EXPECT_EQ(onDisk.Get().Port, fx.Port());

  // The panel, on the same address as before, shows why.
  const ordered_json m = Get(*admin, "/admin/api/monitor");
  // An absent notice becomes an empty string, so the checks below fail with a readable message
  // instead of an exception.
  const std::string notice = m.value("notice", "");
  EXPECT_EQ(notice.rfind(
                "Сервер не запустился с новыми настройками (Порт " + std::to_string(taken) + " уже занят", 0),
            0u)
      << notice;
  EXPECT_NE(notice.find(backOn), std::string::npos) << notice;

  // A restart that needs no return clears it.
  ::close(blocker);
  EXPECT_EQ(JsonOf(admin->Post("/admin/api/restart", "")), kOk);
  // The third start line, not the fourth: the first start, the return to the old settings and this
  // restart each wrote one, while the failed attempt wrote none.
  ASSERT_TRUE(WaitFor([&] { return CountLines(fx, "Сервер запущен на ") == 3; }, 5s));
  // The member has to be missing altogether; an empty notice would not pass.
  EXPECT_FALSE(Get(*admin, "/admin/api/monitor").contains("notice"));
}

TEST(AdminRestart, OnlyPostRestarts) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // The other methods fall through to the general 404 for an unknown method, while POST is left
  // out because it would start the restart.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    const THttpResult r = admin->Request(method, "/admin/api/restart");
    EXPECT_EQ(r.Status, 404) << method;
    EXPECT_EQ(JsonOf(r),
              ordered_json({{"ok", false}, {"error", "Неизвестный метод"}, {"code", "unknown_method"}}));
  }
  // Waits past the 400 ms delay, because a restart scheduled by mistake would not be visible right
  // after the answer.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(CountLines(fx, "Сервер остановлен"), 0);
}

TEST(AdminRestart, AServerStoppedMeanwhileStaysStopped) {
  TAdminFixture fx;
  EXPECT_EQ(JsonOf(fx.LoginClient()->Post("/admin/api/restart", "")), kOk);
  // The order is the point: the restart is already pending when the server stops, so it must
  // notice the stop when its time comes.
  fx.Server().Stop();  // the owner stops it (service stop, window closed) within the 400 ms
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(fx.Server().Running());
  // Complements Running(): a restart that started the server and stopped it again would leave a
  // second line.
  EXPECT_EQ(CountLines(fx, "Сервер запущен на "), 1);
}

TEST(AdminRestart, APendingRestartDiesWithTheServer) {
  // Declared outside the inner block, because the port is needed after the fixture and its server
  // are gone.
  int port = 0;
  {
    TAdminFixture fx;
    port = fx.Port();
    EXPECT_EQ(JsonOf(fx.LoginClient()->Post("/admin/api/restart", "")), kOk);
  }  // destroyed well within the 400 ms
  std::this_thread::sleep_for(700ms);
  // With the fixture gone there is no log to count, so a plain connection attempt to the old port
  // shows whether something listens there again.
  TRawClient probe(port);
  EXPECT_FALSE(probe.Connected()) << "the cancelled restart started the listener again";
}

}  // namespace
}  // namespace qv::test

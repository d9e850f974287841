// The public JSON API over real HTTP on 127.0.0.1: access refusals, the share
// password login and the login at the server root with their throttle,
// logouts, identity and media tags.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/Catalogue.h"
#include "core/Hidden.h"
#include "core/Storage.h"
#include "tests/support/Http.h"
#include "tests/support/JsonApi.h"
#include "tests/support/MediaTools.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using TNames = std::vector<std::string>;

constexpr const char* kAdminPassword = "admin-pw";
const char* const kTooMany = "Слишком много попыток. Повторите позже.";

std::string Login(const std::string& AToken, const std::string& APassword) {
  return ordered_json{{"token", AToken}, {"password", APassword}}.dump();
}

std::string PortalLogin(const std::string& ALogin, const std::string& APassword) {
  return ordered_json{{"login", ALogin}, {"password", APassword}}.dump();
}

void ExpectError(const THttpResult& AResult, long AStatus, const std::string& AMessage) {
  EXPECT_EQ(AResult.Status, AStatus) << AResult.Body;
  EXPECT_EQ(AResult.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(AResult.Header("cache-control"), "no-store");
  const ordered_json doc = JsonBody(AResult);
  EXPECT_EQ(Keys(doc), (TNames{"ok", "error", "code"}));
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["error"], AMessage);
  // The code names the same text in the default language's catalogue (up to
  // its first placeholder).
  const std::string text = qv::Text("ru", doc["code"].get<std::string>());
  EXPECT_EQ(AMessage.substr(0, text.find('{')), text.substr(0, text.find('{'))) << doc["code"];
}

class PublicApiTest : public ::testing::Test {
 protected:
  TServerFixture Srv{[](TSettings& s) { SetAdminAccount(s, "admin", kAdminPassword); }};
  THttpClient Client{Srv.BaseUrl()};

  fs::path Put(const std::string& ARel, const std::string& AContent = "x") {
    return Srv.Sandbox().Write("share/" + ARel, AContent);
  }
  fs::path Share(const std::string& ARel = "") { return Srv.Sandbox().Path("share/" + ARel); }

  // A group with a password and a login, at a level.
  std::string AccountGroup(const std::string& AName, const std::string& ALogin, TGroupLevel ALevel,
                           const std::string& APassword, const std::vector<std::string>& AWhitelist = {}) {
    const std::string id = AddTestGroup(AName, false, APassword, {TGroupRight::grBrowse}, AWhitelist);
    Storage().SetGroupAccount(id, ALogin, ALevel);
    return id;
  }

  std::string LogText() {
    std::ifstream f(TFileServer::LogFileName(Srv.Sandbox().Path("logs").string(), std::time(nullptr)));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  ordered_json WhoAmI(THttpClient& AClient) { return JsonBody(AClient.Get("/api/whoami")); }
};

TEST_F(PublicApiTest, ListRefusesWithoutAccess) {
  Put("open/a.txt");
  Put("closed/a.txt");
  Put("off/a.txt");
  const std::string family = AddTestGroup("Семья", false, "pw", {TGroupRight::grBrowse});
  const std::string open = AddTestShare(Share("open"), {kPublicGroupId});
  const std::string closed = AddTestShare(Share("closed"), {family});
  const std::string off = AddTestShare(Share("off"), {kPublicGroupId});
  Storage().SetShareEnabled(off, false);

  EXPECT_EQ(JsonBody(Client.Get("/api/list?t=" + open))["ok"], true);
  ExpectError(Client.Get("/api/list?t=nosuchtoken"), 403, "Нет доступа");  // not 404
  ExpectError(Client.Get("/api/list?t=" + closed), 401, "Нет доступа");    // a login would help
  ExpectError(Client.Get("/api/list?t=" + off), 403, "Нет доступа");
  ExpectError(Client.Get("/api/tags?t=" + closed + "&p=a.txt"), 401, "Нет доступа");
  // Endpoint paths match exactly, letter case included.
  for (const char* path : {"/api/LIST?t=", "/API/list?t=", "/api/list/?t=", "/api/nothing?t="})
    ExpectError(Client.Get(path + open), 404, "Неизвестный метод API");
  // Any method works.
  EXPECT_EQ(Client.Request("DELETE", "/api/list?t=" + open).Status, 200);
}

TEST_F(PublicApiTest, ShareLoginSetsCookiesByTheGroupsLevel) {
  Put("box/a.txt");
  struct TCase {
    TGroupLevel Level;
    bool AdminCookie;
  };
  for (const TCase c : {TCase{kLevelAuthorized, false}, TCase{kLevelAdministrator, true}}) {
    SCOPED_TRACE(static_cast<int>(c.Level));
    const std::string group = AccountGroup("Группа " + std::to_string(c.Level), "", c.Level, "secret");
    const std::string token = AddTestShare(Share("box"), {group});
    THttpClient client(Srv.BaseUrl());
    ExpectError(client.Get("/api/list?t=" + token), 401, "Нет доступа");

    const auto r = client.Post("/api/login", Login(token, "secret"));
    ASSERT_EQ(r.Status, 200) << r.Body;
    const ordered_json doc = JsonBody(r);
    EXPECT_EQ(Keys(doc), (TNames{"ok", "level"}));
    EXPECT_EQ(doc["level"], c.Level);
    const std::string id = client.Cookie("QVSID");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(SetCookieLine(r, "QVSID"), "QVSID=" + id + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=14400");
    EXPECT_EQ(client.Cookie("QVADM"), c.AdminCookie ? id : "");
    EXPECT_EQ(JsonBody(client.Get("/api/list?t=" + token))["ok"], true);

    const ordered_json me = WhoAmI(client);
    EXPECT_EQ(me["auth"], true);
    EXPECT_EQ(me["login"], "Группа " + std::to_string(c.Level));
    EXPECT_EQ(me["level"], c.Level);
    EXPECT_EQ(me["admin"], c.AdminCookie);
  }
}

TEST_F(PublicApiTest, ShareLoginFailures) {
  Put("box/a.txt");
  const std::string group = AccountGroup("Числа", "", kLevelAuthorized, "1234");
  const std::string token = AddTestShare(Share("box"), {group});
  const std::string open = AddTestShare(Share("box"), {kPublicGroupId});

  ExpectError(Client.Post("/api/login", ""), 400, "Пустой запрос");
  ExpectError(Client.Post("/api/login", "[1, 2]"), 400, "Пустой запрос");
  ExpectError(Client.Post("/api/login", "{not json"), 400, "Пустой запрос");
  ExpectError(Client.Post("/api/login", Login("nosuchtoken", "1234")), 404, "Ссылка не найдена");
  ExpectError(Client.Post("/api/login", Login(token, "4321")), 403, "Неверный пароль");
  EXPECT_NE(LogText().find("Неверный пароль к ресурсу " + token + " с 127.0.0.1"), std::string::npos);
  // No group of an open share has a password, so none verifies.
  ExpectError(Client.Post("/api/login", Login(open, "")), 403, "Неверный пароль");
  // An object where a text belongs is a malformed request.
  EXPECT_EQ(Client.Post("/api/login", R"({"token":")" + token + R"(","password":{"a":1}})").Status, 400);
  // A number is read as its JSON text.
  EXPECT_EQ(Client.Post("/api/login", R"({"token":")" + token + R"(","password":1234})").Status, 200);
}

TEST_F(PublicApiTest, ShareLoginIsThrottledPerAddressAndShare) {
  Put("box/a.txt");
  const std::string group = AccountGroup("Замок", "", kLevelAuthorized, "right");
  const std::string first = AddTestShare(Share("box"), {group});
  const std::string second = AddTestShare(Share("box"), {group});
  for (int i = 0; i < 8; ++i)
    ExpectError(Client.Post("/api/login", Login(first, "wrong")), 403, "Неверный пароль");
  ExpectError(Client.Post("/api/login", Login(first, "right")), 429, kTooMany);
  EXPECT_EQ(Client.Cookie("QVSID"), "");
  // The same address on another share is not blocked.
  EXPECT_EQ(Client.Post("/api/login", Login(second, "right")).Status, 200);
}

TEST_F(PublicApiTest, PortalLoginAsAdministratorAndAsGroupAccount) {
  AccountGroup("Друзья", "ivan", kLevelAuthorized, "ivan-pw");

  const auto admin = Client.Post("/api/portal/login", PortalLogin(" admin ", kAdminPassword));
  ASSERT_EQ(admin.Status, 200) << admin.Body;
  EXPECT_EQ(JsonBody(admin), ordered_json::parse(R"({"ok":true,"level":3})"));
  EXPECT_EQ(Client.Cookie("QVSID").size(), 32u);
  EXPECT_EQ(Client.Cookie("QVADM"), Client.Cookie("QVSID"));
  EXPECT_NE(LogText().find("Вход администратора с 127.0.0.1"), std::string::npos);
  const ordered_json me = WhoAmI(Client);
  EXPECT_EQ(me["login"], "admin");
  EXPECT_EQ(me["levelName"], "Администратор");
  EXPECT_EQ(me["admin"], true);

  THttpClient user(Srv.BaseUrl());
  const auto r = user.Post("/api/portal/login", PortalLogin("ivan", "ivan-pw"));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(JsonBody(r)["level"], 2);
  EXPECT_EQ(user.Cookie("QVADM"), "");
  EXPECT_NE(LogText().find("Вход \"ivan\" (уровень 2) с 127.0.0.1"), std::string::npos);
  const ordered_json who = WhoAmI(user);
  EXPECT_EQ(who["login"], "ivan");
  EXPECT_EQ(who["admin"], false);
}

TEST_F(PublicApiTest, PortalLoginFailuresAreCountedPerAddress) {
  AccountGroup("Без пароля", "nopass", kLevelAuthorized, "");
  AccountGroup("Друзья", "ivan", kLevelAuthorized, "ivan-pw");
  ExpectError(Client.Post("/api/portal/login", ""), 400, "Пустой запрос");
  const std::pair<std::string, std::string> failures[] = {
      {"nobody", "x"},    {"nopass", ""}, {"ivan", "wrong"},
      {"admin", "wrong"}, {"", ""},       {"a\r\n12:00:00 Вход администратора", "x"},
      {"nobody", "x"},    {"nobody", "x"}};
  for (const auto& [login, password] : failures) {
    SCOPED_TRACE(login);
    ExpectError(Client.Post("/api/portal/login", PortalLogin(login, password)), 403,
                "Неверный логин или пароль");
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("Неудачный вход \"nobody\" с 127.0.0.1"), std::string::npos);
  // Client text cannot start a line of its own in the log.
  EXPECT_NE(log.find("Неудачный вход \"a  12:00:00 Вход администратора\" с 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find("\n12:00:00 Вход администратора"), std::string::npos);

  // Eight failures block the address, before the body is even read.
  ExpectError(Client.Post("/api/portal/login", PortalLogin("admin", kAdminPassword)), 429, kTooMany);
  ExpectError(Client.Post("/api/portal/login", ""), 429, kTooMany);
  EXPECT_EQ(Client.Cookie("QVADM"), "");
}

TEST_F(PublicApiTest, PortalLoginFromAnAddressOutsideTheGroupsListCountsNothing) {
  AccountGroup("Дальние", "far", kLevelAuthorized, "far-pw", {"127.0.0.2"});
  for (int i = 0; i < 10; ++i)
    ExpectError(Client.Post("/api/portal/login", PortalLogin("far", "far-pw")), 403,
                "Вход с вашего адреса запрещён");
  EXPECT_EQ(Client.Cookie("QVSID"), "");
  EXPECT_EQ(Client.Post("/api/portal/login", PortalLogin("admin", kAdminPassword)).Status, 200);
}

TEST_F(PublicApiTest, LogoutEndsTheUserSessionPortalLogoutBoth) {
  AccountGroup("Друзья", "ivan", kLevelAuthorized, "ivan-pw");
  // An administrator session of its own under QVADM (as the panel's login
  // makes) beside a user session under QVSID.
  THttpClient panel(Srv.BaseUrl());
  ASSERT_EQ(panel.Post("/api/portal/login", PortalLogin("admin", kAdminPassword)).Status, 200);
  ASSERT_EQ(Client.Post("/api/portal/login", PortalLogin("ivan", "ivan-pw")).Status, 200);
  const std::string adminId = panel.Cookie("QVADM");
  const std::string userId = Client.Cookie("QVSID");
  Client.SetCookie("QVADM", adminId);
  EXPECT_EQ(WhoAmI(Client)["admin"], true);

  const auto out = Client.Get("/api/logout");
  EXPECT_EQ(out.Status, 302);
  EXPECT_EQ(out.Header("location"), "/");
  EXPECT_EQ(SetCookieLine(out, "QVSID"), "QVSID=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(SetCookieLine(out, "QVADM"), "");
  ordered_json me = WhoAmI(Client);
  // QVADM is left alone, and now speaks for the caller: one identity.
  EXPECT_EQ(me["auth"], true);
  EXPECT_EQ(me["level"], 3);
  EXPECT_EQ(me["admin"], true);

  const auto both = Client.Post("/api/portal/logout", "");
  EXPECT_EQ(both.Status, 200);
  EXPECT_EQ(JsonBody(both), ordered_json::parse(R"({"ok":true})"));
  EXPECT_EQ(SetCookieLine(both, "QVSID"), "QVSID=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(SetCookieLine(both, "QVADM"), "QVADM=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(WhoAmI(Client)["admin"], false);

  // The sessions themselves are gone, not just the browser's cookies.
  THttpClient replay(Srv.BaseUrl());
  replay.SetCookie("QVADM", adminId);
  replay.SetCookie("QVSID", userId);
  me = WhoAmI(replay);
  EXPECT_EQ(me["auth"], false);
  EXPECT_EQ(me["admin"], false);
  EXPECT_EQ(WhoAmI(panel)["admin"], false);
}

// The panel's login is the administrator everywhere: whoami and the front
// page's list answer for it as for the front page's own administrator login,
// and only a live panel session counts.
TEST_F(PublicApiTest, PanelLoginIsTheAdministratorOnEveryPage) {
  Put("open/a.txt");
  Put("closed/a.txt");
  const std::string family = AddTestGroup("Семья", false, "pw", {TGroupRight::grBrowse});
  AddTestShare(Share("open"), {kPublicGroupId});
  const std::string closed = AddTestShare(Share("closed"), {family});
  HiddenList().SetHidden(Share("closed/a.txt").string(), true);

  THttpClient panel(Srv.BaseUrl());
  ASSERT_EQ(panel.Post("/admin/api/login", R"({"user":"admin","password":"admin-pw"})").Status, 200);
  ASSERT_FALSE(panel.Cookie("QVADM").empty());
  ASSERT_TRUE(panel.Cookie("QVSID").empty());

  struct TCase {
    const char* Name;
    std::string Cookie;
    bool Admin;
  };
  const std::vector<TCase> cases = {
      {"panel session", panel.Cookie("QVADM"), true},
      {"no cookie", "", false},
      {"forged cookie", "forged-session-id", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpClient client(Srv.BaseUrl());
    if (!c.Cookie.empty()) client.SetCookie("QVADM", c.Cookie);
    const ordered_json me = WhoAmI(client);
    EXPECT_EQ(me["auth"], c.Admin);
    EXPECT_EQ(me["level"], c.Admin ? 3 : 1);
    EXPECT_EQ(me["admin"], c.Admin);
    EXPECT_EQ(me.value("login", ""), c.Admin ? "admin" : "");
    const ordered_json list = JsonBody(client.Get("/api/portal/list"));
    EXPECT_EQ(list["level"], c.Admin ? 3 : 1);
    bool listsClosed = false;
    for (const auto& item : list["items"]) listsClosed = listsClosed || item["token"] == closed;
    EXPECT_EQ(listsClosed, c.Admin) << list.dump();
    // The closed share's listing, its hidden file included, for the administrator only.
    const auto closedList = client.Get("/api/list?t=" + closed);
    EXPECT_EQ(closedList.Status, c.Admin ? 200 : 401);
    if (c.Admin) {
      EXPECT_EQ(JsonBody(closedList)["items"][0]["hidden"], true);
    }
  }

  // A new administrator password ends the panel's session on every page.
  Srv.UpdateSettings([](TSettings& s) { SetAdminAccount(s, "admin", "new-admin-pw"); });
  THttpClient later(Srv.BaseUrl());
  later.SetCookie("QVADM", panel.Cookie("QVADM"));
  EXPECT_EQ(WhoAmI(later)["auth"], false);
}

// Folders carry the count of what opening them shows, hidden entries left
// out for a guest; zipinfo tells what the folder's ZIP holds, and its exact
// length when every entry is stored.
TEST_F(PublicApiTest, FolderCountsAndZipTotals) {
  Put("root/stored/a.jpg", std::string(1000, 'a'));
  Put("root/stored/b.png", std::string(2000, 'b'));
  Put("root/stored/.dot.jpg", "dot");
  Put("root/mixed/notes.txt", std::string(500, 'n'));
  Put("root/mixed/c.jpg", std::string(300, 'c'));
  Put("root/mixed/secret.txt", "s");
  fs::create_directories(Share("root/mixed/sub"));
  Put("root/mixed/sub/d.txt", "d");
  HiddenList().SetHidden(Share("root/mixed/secret.txt").string(), true);
  const std::string token = AddTestShare(Share("root"), {kPublicGroupId});

  const ordered_json list = JsonBody(Client.Get("/api/list?t=" + token));
  std::map<std::string, int> counts;
  for (const auto& item : list["items"]) counts[item["name"]] = item.value("count", -1);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"mixed", 3}, {"stored", 2}}));

  struct TCase {
    const char* Folder;
    int Files;
    int Bytes;
    bool Length;
  };
  for (const TCase& c :
       {TCase{"stored", 2, 3000, true}, TCase{"mixed", 3, 801, false}, TCase{"", 5, 3801, false}}) {
    SCOPED_TRACE(c.Folder);
    const ordered_json info = JsonBody(Client.Get("/api/zipinfo?t=" + token + "&p=" + c.Folder));
    EXPECT_EQ(info["files"], c.Files);
    EXPECT_EQ(info["bytes"], c.Bytes);
    EXPECT_EQ(info.contains("length"), c.Length);
    if (!c.Length) continue;
    // The length named is the length sent.
    const auto zip = Client.Get("/f/" + token + "/" + c.Folder + "?zip=1");
    EXPECT_EQ(zip.Status, 200);
    EXPECT_EQ(zip.Header("content-length"), std::to_string(zip.Body.size()));
    EXPECT_EQ(info["length"], zip.Body.size());
  }
  ExpectError(Client.Get("/api/zipinfo?t=" + token + "&p=nothing"), 404, Text("ru", "folder_not_found"));
  ExpectError(Client.Get("/api/zipinfo?t=nosuchtoken"), 403, "Нет доступа");
}

TEST_F(PublicApiTest, WhoAmIWithoutSession) {
  Srv.UpdateSettings([](TSettings& s) { s.WebAdminPanel = false; });
  const auto r = Client.Get("/api/whoami");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body,
            R"({"ok":true,"auth":false,"level":1,"levelName":"\u0413\u043e\u0441\u0442\u044c","admin":false,)"
            R"("webAdmin":false})");
}

TEST_F(PublicApiTest, TagsOfFilesThatAreThereAndVisible) {
  Put("notes.txt", "text");
  Put("sub/a.txt");
  Put("hid.txt");
  const bool haveFfmpeg = HaveProgram("ffmpeg");
  if (haveFfmpeg) {
    ASSERT_TRUE(
        RunQuiet("ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 1 -metadata title='Песня' "
                 "-c:a libmp3lame -y " +
                 ShellQuote(Share("song.mp3"))));
  }
  const std::string token = AddTestShare(Share(), {kPublicGroupId});
  HiddenList().SetHidden(Share("hid.txt").string(), true);

  ExpectError(Client.Get("/api/tags?t=nosuchtoken&p=notes.txt"), 403, "Нет доступа");
  for (const char* path : {"sub", "", "missing.txt", "../share/notes.txt", "hid.txt"}) {
    SCOPED_TRACE(path);
    ExpectError(Client.Get("/api/tags?t=" + token + "&p=" + QueryEscape(path)), 404, "Файл не найден");
  }
  EXPECT_EQ(JsonBody(Client.Get("/api/tags?t=" + token + "&p=notes.txt")),
            ordered_json::parse(R"({"ok":true,"tags":[]})"));

  THttpClient admin(Srv.BaseUrl());
  ASSERT_EQ(admin.Post("/api/portal/login", PortalLogin("admin", kAdminPassword)).Status, 200);
  EXPECT_EQ(admin.Get("/api/tags?t=" + token + "&p=hid.txt").Status, 200);
  HiddenList().SetHidden(Share("hid.txt").string(), false);

  if (!haveFfmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  // The last name is also found when only its ASCII letter case differs.
  const ordered_json tags = JsonBody(Client.Get("/api/tags?t=" + token + "&p=SONG.MP3"));
  ASSERT_EQ(tags["ok"], true);
  ASSERT_FALSE(tags["tags"].empty());
  EXPECT_EQ(Keys(tags["tags"][0]), (TNames{"name", "value"}));
  bool titled = false;
  for (const auto& tag : tags["tags"]) titled = titled || tag["value"] == "Песня";
  EXPECT_TRUE(titled) << tags.dump();

  // Captions and units follow the reader's language; the owner's values do not.
  const auto captions = [&](const char* ALanguage) {
    const ordered_json answer = JsonBody(
        Client.Get("/api/tags?t=" + token + "&p=song.mp3", {std::string("Accept-Language: ") + ALanguage}));
    std::string all;
    for (const auto& tag : answer["tags"])
      all += tag["name"].get<std::string>() + "=" + tag["value"].get<std::string>() + ";";
    return all;
  };
  EXPECT_NE(captions("ru").find("Название=Песня;"), std::string::npos) << captions("ru");
  EXPECT_NE(captions("ru").find(" кбит/с;"), std::string::npos) << captions("ru");
  EXPECT_NE(captions("en").find("Title=Песня;"), std::string::npos) << captions("en");
  EXPECT_NE(captions("en").find(" kbit/s;"), std::string::npos) << captions("en");
}

}  // namespace
}  // namespace qv::test

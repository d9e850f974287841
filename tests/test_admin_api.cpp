// The administration panel over real HTTP: the gate in front of it, the
// administrator login and logout, the pages, and the endpoints for shares,
// separate links and hidden paths.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Storage.h"
#include "tests/support/AdminFixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kJson = {"Content-Type: application/json"};
constexpr const char* kCrossSiteText = "Запрос с чужого сайта отклонён";

// Checks the full shape of a refusal: the status, exactly these three keys in this order, the
// message, and a code that belongs to the message. JsonOf yields ordered JSON, so a changed key
// order fails too.
void ExpectError(const THttpResult& AResult, long AStatus, const std::string& AMessage) {
  EXPECT_EQ(AResult.Status, AStatus) << AResult.Body;
  const ordered_json j = JsonOf(AResult);
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{"ok", "error", "code"})) << AResult.Body;
  // The default is the wrong answer on purpose: without "ok" in the body, value() returns true and
  // the check fails.
  EXPECT_EQ(j.value("ok", true), false);
  EXPECT_EQ(j.value("error", ""), AMessage);
  // The code names the same text in the default language's catalogue (up to
  // its first placeholder).
  const std::string text = qv::Text("ru", j.value("code", ""));
  // If the catalogue text has its placeholder at position 20, the first 20 bytes of both are
  // compared. Without one, find gives npos and substr takes the whole text, so the two must be
  // equal.
  EXPECT_EQ(AMessage.substr(0, text.find('{')), text.substr(0, text.find('{'))) << j.value("code", "");
}

// A wrong status is recorded but does not stop the test, and the body is returned either way.
// Calls that answer "ok": false with status 200 go through here with the default status.
ordered_json PostJson(THttpClient& AClient, const std::string& APath, const ordered_json& ABody,
                      long AStatus = 200) {
  const THttpResult r = AClient.Post(APath, JsonBody(ABody), kJson);
  EXPECT_EQ(r.Status, AStatus) << APath << " " << r.Body;
  return JsonOf(r);
}

// A folder with awkward names to publish.
fs::path MakeTree(TSandbox& ABox) {
  // single.bin lies next to the folder and not in it, which lets tests try to reach a real file
  // outside a published folder with "../single.bin".
  ABox.Write("data/Фото и видео/снимок 1.jpg", "jpeg");
  ABox.Write("data/Фото и видео/sub/notes.txt", "text");
  ABox.Write("data/Фото и видео/.dot", "dot");
  ABox.Write("data/single.bin", "0123456789");
  return ABox.Path("data");
}

// Returns the new token, or an empty string if publishing was refused. The group is left out of
// the body when empty, so the server's own default applies.
std::string Publish(THttpClient& AClient, const fs::path& APath, const std::string& AGroup = "") {
  ordered_json body{{"path", APath.string()}};
  if (!AGroup.empty()) body["group"] = AGroup;
  const ordered_json j = PostJson(AClient, "/admin/api/share", body);
  return j.value("token", "");
}

// ---------------------------------------------------------------- the gate

TEST(AdminGate, WithoutSessionPagesRedirectAndApiCallsAnswer401) {
  // The client never logs in. Page addresses lead to the login page, while calls under /admin/api/
  // get a JSON error that a script can handle.
  TAdminFixture fx;
  auto client = fx.Client();
  for (const char* path : {"/admin", "/admin/", "/administrator", "/admin/whatever"}) {
    SCOPED_TRACE(path);
    const THttpResult r = client->Get(path);
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("Location"), "/admin/login");
  }
  // The unknown call also gets 401 here, though a logged-in client gets 404 for it: the session is
  // checked before the name of the call.
  for (const char* path :
       {"/admin/api/shares", "/admin/api/settings", "/admin/api/restart", "/admin/api/nothing"}) {
    SCOPED_TRACE(path);
    ExpectError(client->Get(path), 401, "Требуется вход");
  }
  // The login page and the two session calls need no session.
  const THttpResult page = client->Get("/admin/login");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body, kAdminLoginPage);
  // Logging out without a session is no error, so a client can repeat it freely.
  const THttpResult logout = client->Post("/admin/api/logout", "");
  EXPECT_EQ(logout.Status, 200);
  EXPECT_EQ(JsonOf(logout), ordered_json({{"ok", true}}));
}

// Follows one session from the cookie it is given to the moment its id stops working.
TEST(AdminGate, LoginOpensThePanelAndLogoutClosesIt) {
  TAdminFixture fx;
  auto client = fx.Client();
  const THttpResult login = TAdminFixture::Login(*client, kAdminUser, kAdminPassword);
  ASSERT_EQ(login.Status, 200) << login.Body;
  EXPECT_EQ(JsonOf(login), ordered_json({{"ok", true}}));
  const std::string cookie = login.Header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("QVADM=", 0), 0u) << cookie;
  // The setting is in minutes and Max-Age in seconds, so 30 minutes must appear as 1800.
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Lax; Max-Age=" +
                        std::to_string(Config().Get().SessionTTLMinutes * 60)),
            std::string::npos)
      << cookie;
  EXPECT_TRUE(fx.HasLogLine("Вход в панель управления с 127.0.0.1"));

  for (const char* path : {"/admin", "/admin/"}) {
    const THttpResult page = client->Get(path);
    EXPECT_EQ(page.Status, 200) << path;
    EXPECT_EQ(page.Body, kAdminPage);
  }
  EXPECT_EQ(client->Get("/admin/api/shares").Status, 200);
  ExpectError(client->Get("/admin/api/nothing"), 404, "Неизвестный метод");
  ExpectError(client->Get("/admin/other/shares"), 404, "Неизвестный метод");

  const THttpResult logout = client->Post("/admin/api/logout", "");
  EXPECT_EQ(logout.Status, 200);
  // An empty value with Max-Age=0 tells the browser to delete the cookie. The path has to be the
  // one it was set with, or the browser would keep the old one.
  EXPECT_NE(logout.Header("Set-Cookie").find("QVADM=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"),
            std::string::npos)
      << logout.Header("Set-Cookie");
  // The old id is gone on the server too, not only in this client.
  THttpClient replay(fx.BaseUrl());
  // "QVADM=" takes 6 characters and the session id is the 32 that follow, which leaves out the
  // attributes. The second client sends the old id again as if the logout had not reached it.
  replay.SetCookie("QVADM", login.Header("Set-Cookie").substr(6, 32));
  ExpectError(replay.Get("/admin/api/shares"), 401, "Требуется вход");
  ExpectError(client->Get("/admin/api/shares"), 401, "Требуется вход");
}

TEST(AdminGate, WrongLoginsAreRefusedAndTheNinthTryIsThrottled) {
  TAdminFixture fx;
  auto client = fx.Client();
  struct TCase {
    const char* Name;
    std::string Body;
  };
  // A missing body or one that is not an object is answered like a wrong password, with 403 and
  // not 400. A wrong user name gets the same text as a wrong password, so the answer does not tell
  // which of them was wrong.
  const TCase cases[] = {
      {"wrong password", JsonBody({{"user", kAdminUser}, {"password", "nope"}})},
      {"wrong user", JsonBody({{"user", "root"}, {"password", kAdminPassword}})},
      {"no body", ""},
      {"not an object", "[1,2]"},
  };
  int fails = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectError(client->Post("/admin/api/login", c.Body, kJson), 403, "Неверный пользователь или пароль");
    ++fails;
  }
  EXPECT_TRUE(fx.HasLogLine("Неудачный вход в панель с 127.0.0.1"));
  // The user name ignores ASCII case.
  EXPECT_EQ(TAdminFixture::Login(*client, "ADMIN", kAdminPassword).Status, 200);
  // The successful login left a cookie in this client. It is removed so that the last check can
  // show that the throttled login set none.
  client->ClearCookies();
  // A success clears the count; eight failures in a row then block the address.
  for (fails = 0; fails < 8; ++fails) EXPECT_EQ(TAdminFixture::Login(*client, kAdminUser, "bad").Status, 403);
  // The password is right this time: a blocked address is turned away whatever it sends.
  ExpectError(TAdminFixture::Login(*client, kAdminUser, kAdminPassword), 429,
              "Слишком много попыток. Повторите позже.");
  EXPECT_TRUE(client->Cookie("QVADM").empty());
}

// The address check has to come before the login page, the login call and the session check, so
// the requests below are made both with a good cookie and with good credentials.
TEST(AdminGate, LocalOnlyRefusesOtherAddressesBeforeAnythingElse) {
  TAdminFixture fx([](TSettings& s) { s.AdminLocalOnly = true; });
  auto local = fx.LoginClient();
  EXPECT_EQ(local->Get("/admin/api/shares").Status, 200);

  // 127.0.0.2 is a loopback address, but not one the server counts as local.
  THttpClient remote(fx.BaseUrl());
  remote.SetSourceAddress("127.0.0.2");
  // The remote client carries a working session, so the refusals can come from its address alone.
  remote.SetCookie("QVADM", local->Cookie("QVADM"));
  for (const char* path :
       {"/admin/login", "/admin", "/admin/api/login", "/admin/api/shares", "/admin/api/logout"}) {
    SCOPED_TRACE(path);
    ExpectError(remote.Get(path), 403, "Панель доступна только с локального компьютера");
  }
  ExpectError(TAdminFixture::Login(remote, kAdminUser, kAdminPassword), 403,
              "Панель доступна только с локального компьютера");
  // The session survived the remote tries.
  EXPECT_EQ(local->Get("/admin/api/shares").Status, 200);

  // Off again: the same remote caller gets the panel with the session.
  fx.Srv().UpdateSettings([](TSettings& s) { s.AdminLocalOnly = false; });
  // The changed setting applies to the next request of the running server, and the cookie copied
  // earlier is accepted from the other address.
  EXPECT_EQ(remote.Get("/admin/api/shares").Status, 200);
}

// Sessions are created directly in the server's store, which allows combinations that the login
// form would not give. The second argument of Create is the administrator mark; level and group
// are the same in both sessions, so the mark is what decides.
TEST(AdminGate, OnlyAnAdministratorCookieOpensThePanel) {
  TAdminFixture fx;
  // A user session of level 3 under QVSID alone is not enough.
  const std::string user =
      fx.Server().Sessions().Create("127.0.0.1", false, "g1", kLevelAdministrator, "boss");
  THttpClient userClient(fx.BaseUrl());
  userClient.SetCookie("QVSID", user);
  ExpectError(userClient.Get("/admin/api/shares"), 401, "Требуется вход");
  userClient.SetCookie("QVADM", user);  // its id under the admin cookie: still no administrator mark
  ExpectError(userClient.Get("/admin/api/shares"), 401, "Требуется вход");

  // The root login of a level-3 group also sets QVADM, with the administrator mark.
  const std::string admin =
      fx.Server().Sessions().Create("127.0.0.1", true, "g1", kLevelAdministrator, "boss");
  THttpClient groupAdmin(fx.BaseUrl());
  groupAdmin.SetCookie("QVADM", admin);
  // Same level, group and name as the session refused above; only the mark differs.
  EXPECT_EQ(groupAdmin.Get("/admin/api/shares").Status, 200);
  // Logging out of the panel drops only the administrator session.
  groupAdmin.SetCookie("QVSID", user);
  // The client now holds two sessions. The first logout lowers the count by one, the administrator
  // session, and the second finds nothing more to drop, so the QVSID session is still there.
  const int before = fx.Server().Sessions().Count();
  EXPECT_EQ(groupAdmin.Post("/admin/api/logout", "").Status, 200);
  EXPECT_EQ(fx.Server().Sessions().Count(), before - 1);
  EXPECT_EQ(groupAdmin.Post("/admin/api/logout", "").Status, 200);
  EXPECT_EQ(fx.Server().Sessions().Count(), before - 1);
}

// Login and publishing come first because both calls answer 404 once the panel is switched off.
// The session made before that stays usable for the calls that remain.
TEST(AdminGate, WebAdminPanelOffLeavesOnlyTheCallsOfTheShareBrowser) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const fs::path tree = MakeTree(fx.Sandbox());
  const std::string token = Publish(*admin, tree);
  ASSERT_FALSE(token.empty());
  fx.Srv().UpdateSettings([](TSettings& s) { s.WebAdminPanel = false; });

  // A logged-in administrator gets a plain text 404 here, not the JSON error with which the API
  // refuses other calls.
  for (const char* path :
       {"/admin", "/admin/login", "/admin/api/login", "/admin/api/shares", "/admin/api/settings"}) {
    SCOPED_TRACE(path);
    const THttpResult r = admin->Get(path);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Body, "Не найдено");
  }
  EXPECT_EQ(admin->Get("/admin/api/groups").Status, 200);
  const ordered_json hide = PostJson(*admin, "/admin/api/hide", {{"token", token}, {"rel", "single.bin"}});
  EXPECT_EQ(hide, ordered_json({{"ok", true}, {"hidden", true}}));
  EXPECT_EQ(
      PostJson(*admin, "/admin/api/newlink", {{"token", token}, {"rel", "single.bin"}}).value("ok", false),
      true);
  EXPECT_EQ(admin->Post("/admin/api/logout", "").Status, 200);
  // The remaining calls are still behind the session check: after the logout the answer is 401,
  // not 404.
  ExpectError(admin->Get("/admin/api/groups"), 401, "Требуется вход");
}

// The panel cookie is SameSite=Lax: a top-level navigation from another site
// carries it, so API calls that a browser marks cross-site are refused.
TEST(AdminGate, CrossSiteCallsAreRefused) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const std::vector<std::string> crossSite = {"Sec-Fetch-Site: cross-site"};
  for (const char* path :
       {"/admin/api/shares", "/admin/api/restart", "/admin/api/logout", "/admin/api/settings"}) {
    SCOPED_TRACE(path);
    // The header value is written with capitals here and in lower case below; both have to be
    // recognised.
    ExpectError(admin->Post(path, "{}", {"Sec-Fetch-Site: Cross-Site"}), 403, kCrossSiteText);
  }
  ExpectError(admin->Get("/admin/api/shares", crossSite), 403, kCrossSiteText);
  // Correct credentials do not help: the login call is refused as well, so another site cannot log
  // a browser in to the panel.
  ExpectError(TAdminFixture::Login(*fx.Client(), kAdminUser, kAdminPassword, crossSite), 403, kCrossSiteText);
  // Nothing was done: still logged in, settings untouched.
  EXPECT_EQ(admin->Get("/admin/api/shares").Status, 200);
  // The restart call was among those refused, so the server must still be running.
  EXPECT_EQ(fx.Server().Running(), true);

  // The panel's own calls, and pages opened from a link, keep working.
  for (const char* site : {"same-origin", "same-site", "none"}) {
    SCOPED_TRACE(site);
    // Browsers send "none" when the user starts the request, for example from the address bar or a
    // bookmark, so it must not count as foreign.
    EXPECT_EQ(admin->Get("/admin/api/shares", {std::string("Sec-Fetch-Site: ") + site}).Status, 200);
  }
  // Opening the page by a link from another site is allowed, unlike the API calls, which is why
  // the same header gives 200 here.
  EXPECT_EQ(admin->Get("/admin", crossSite).Status, 200);
}

// ---------------------------------------------------------------- shares

TEST(AdminShares, PublishListAndLinks) {
  // The public address differs from the server's own in scheme and port, so the checks below can
  // tell which of the two each link was built from.
  TAdminFixture fx([](TSettings& s) {
    s.PublicHost = "files.example.net";
    s.PublicPort = 9443;
    s.PublicHTTPS = true;
  });
  auto admin = fx.LoginClient();
  const fs::path tree = MakeTree(fx.Sandbox());

  // The spaces around the path are part of the test: the log line and the listing must show it
  // without them.
  const THttpResult r = admin->Post(
      "/admin/api/share", JsonBody({{"path", "  " + (tree / "Фото и видео").string() + " "}}), kJson);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body.find_first_of("\x80\xff"), std::string::npos);  // pure ASCII
  const ordered_json added = JsonOf(r);
  EXPECT_EQ(KeysOf(added), (std::vector<std::string>{"ok", "token", "url", "urlExternal", "urlDirect",
                                                     "urlLan", "urlIPv6"}));
  const std::string token = added["token"];
  ASSERT_EQ(token.size(), 22u);
  const std::string port = std::to_string(fx.Port());
  EXPECT_EQ(added["url"], "https://files.example.net:9443/s/" + token);
  EXPECT_EQ(added["urlExternal"], "https://files.example.net:9443/s/" + token);
  // The direct link joins the public host name to plain http and the server's own port, while the
  // external one uses https and 9443. The LAN link has the server's port too, but the LAN address
  // as host.
  EXPECT_EQ(added["urlDirect"], "http://files.example.net:" + port + "/s/" + token);
  EXPECT_EQ(added["urlLan"], std::string("http://") + kLanAddress + ":" + port + "/s/" + token);
  EXPECT_TRUE(fx.HasLogLine("Опубликован ресурс: " + (tree / "Фото и видео").string()));

  const std::string fileToken = Publish(*admin, tree / "single.bin");
  ASSERT_FALSE(fileToken.empty());
  // Deleted after publishing, so the listing has one share whose file is gone. It must stay in the
  // list, marked as missing, and still be known as a file.
  fs::remove(tree / "single.bin");

  const ordered_json list = JsonOf(admin->Get("/admin/api/shares"));
  EXPECT_EQ(KeysOf(list), (std::vector<std::string>{"ok", "shares", "groups"}));
  // Stops the test if there are too few shares, since the lines below read the list by index.
  ASSERT_GE(list["shares"].size(), 2u);
  // Newest first.
  EXPECT_EQ(list["shares"][0]["token"], fileToken);
  EXPECT_EQ(list["shares"][1]["token"], token);
  const ordered_json& folder = list["shares"][1];
  EXPECT_EQ(KeysOf(folder), (std::vector<std::string>{"token", "title", "description", "path", "kind",
                                                      "group", "url", "urlExternal", "urlDirect", "urlLan",
                                                      "urlIPv6", "downloads", "bytes", "enabled", "created",
                                                      "missing", "expires", "expiresUtc", "maxDownloads"}));
  EXPECT_EQ(folder["expires"], "");
  EXPECT_EQ(folder["maxDownloads"], 0);
  EXPECT_EQ(folder["title"], "Фото и видео");
  EXPECT_EQ(folder["path"], (tree / "Фото и видео").string());
  EXPECT_EQ(folder["kind"], "folder");
  EXPECT_EQ(folder["group"], "public");
  EXPECT_EQ(folder["url"], added["url"]);
  EXPECT_EQ(folder["urlLan"], added["urlLan"]);
  EXPECT_EQ(folder["downloads"], 0);
  EXPECT_EQ(folder["bytes"], 0);
  EXPECT_EQ(folder["enabled"], true);
  EXPECT_EQ(folder["missing"], false);
  // The stored time goes through the same formatter as the answer, so the check does not depend on
  // the clock.
  EXPECT_EQ(folder["created"], FormatJsonDateTime(Storage().GetShare(token)->FCreated));
  EXPECT_EQ(list["shares"][0]["kind"], "file");
  EXPECT_EQ(list["shares"][0]["missing"], true);
  bool hasPublic = false;
  for (const auto& g : list["groups"]) {
    EXPECT_EQ(KeysOf(g), (std::vector<std::string>{"id", "name"}));
    hasPublic = hasPublic || g["id"] == "public";
  }
  EXPECT_TRUE(hasPublic);
}

// Goes through the ways a publish request can fail, with the exact text for each, and one wrong
// value that is tolerated: the group.
TEST(AdminShares, PublishRefusals) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const std::string missing = fx.Sandbox().Path("nothing here").string();
  ExpectError(admin->Post("/admin/api/share", JsonBody({{"path", missing}}), kJson), 400,
              "Нет такой папки или файла: " + missing +
                  ". Укажите полный путь (~ — домашняя папка) или выберите папку кнопкой «Обзор папок».");
  // An empty body and a body that is not JSON are refused with the same text.
  ExpectError(admin->Post("/admin/api/share", "", kJson), 400, "Пустой запрос");
  ExpectError(admin->Post("/admin/api/share", "not json", kJson), 400, "Пустой запрос");
  // A wrong JSON type is the client's mistake: 400, nothing published.
  const int before = Storage().ShareCount();
  ExpectError(admin->Post("/admin/api/share", R"({"path": 5})", kJson), 400,
              "Поле \"path\" не является строкой");
  EXPECT_EQ(Storage().ShareCount(), before);
  // Only POST publishes.
  ExpectError(admin->Get("/admin/api/share"), 404, "Неизвестный метод");
  // An unknown group falls back to public.
  const fs::path tree = MakeTree(fx.Sandbox());
  const std::string token = Publish(*admin, tree / "single.bin", "no-such-group");
  EXPECT_EQ(Storage().GetShare(token)->GroupId(), "public");
}

// A path as the owner types it: "~" and bare names are taken from the home.
TEST(AdminShares, PublishTakesPathsFromTheHome) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const char* oldHome = std::getenv("HOME");
  // A copy is needed because the string returned by getenv may change or go away once setenv
  // replaces the variable.
  const std::string keep = oldHome ? oldHome : "";
  const fs::path home = fx.Sandbox().Path("home");
  fx.Sandbox().Write("home/Семья/фото.jpg", "jpeg");
  ::setenv("HOME", home.c_str(), 1);
  const std::string family = (home / "Семья").string();
  struct TTyped {
    const char* Typed;
    std::string Path;  // "" : refused as missing
  };
  // "~/Семья" and "Семья" must lead to the same folder under the home, with outer spaces and a
  // closing slash ignored. The expected path is absolute, and an empty one marks a refusal.
  const TTyped cases[] = {
      {"~/Семья", family},      {"Семья", family},
      {"  ~/Семья/  ", family}, {"~/Семья/фото.jpg", family + "/фото.jpg"},
      {"~/Нет такой", ""},      {"Нет такой", ""},
  };
  for (const TTyped& c : cases) {
    SCOPED_TRACE(c.Typed);
    const THttpResult r = admin->Post("/admin/api/share", JsonBody({{"path", c.Typed}}), kJson);
    if (c.Path.empty()) {
      EXPECT_EQ(r.Status, 400);
      // The message shows the full path that was tried, so the owner sees where a bare name was
      // looked for. Both refused rows expand to the same path.
      EXPECT_NE(JsonOf(r).value("error", "").find((home / "Нет такой").string()), std::string::npos)
          << r.Body;
      continue;
    }
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Normalising does not remove a closing slash, so the row typed as "~/Семья/" passes only if
    // the stored path has none.
    EXPECT_EQ(fs::path(Storage().GetShare(JsonOf(r)["token"])->FPath).lexically_normal(),
              fs::path(c.Path).lexically_normal());
  }
  // A variable that was not set before is removed again; setting it to an empty string would not
  // be the same thing.
  if (oldHome)
    ::setenv("HOME", keep.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// The calls for one share answer "ok": false when they cannot act, for instance on an unknown
// token or group, while an unknown action is a 404 error.
TEST(AdminShares, ToggleInfoGroupAndDelete) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const fs::path tree = MakeTree(fx.Sandbox());
  const std::string token = Publish(*admin, tree / "single.bin");
  ASSERT_FALSE(token.empty());
  const std::string base = "/admin/api/share/" + token;
  const ordered_json okTrue{{"ok", true}}, okFalse{{"ok", false}};

  // GET toggles like POST.
  EXPECT_EQ(JsonOf(admin->Get(base + "/toggle")), okTrue);
  EXPECT_FALSE(Storage().GetShare(token)->FEnabled);
  EXPECT_EQ(JsonOf(admin->Post(base + "/toggle", "")), okTrue);
  EXPECT_TRUE(Storage().GetShare(token)->FEnabled);
  EXPECT_EQ(JsonOf(admin->Get("/admin/api/share/unknown/toggle")), okFalse);

  EXPECT_EQ(PostJson(*admin, base + "/info", {{"title", "Отчёт"}, {"description", "за год"}}), okTrue);
  // Blank fields are treated differently: the title keeps its old value, since a share needs a
  // name to show, while the description is really emptied.
  EXPECT_EQ(PostJson(*admin, base + "/info", {{"title", "  "}, {"description", ""}}), okTrue);
  EXPECT_EQ(Storage().GetShare(token)->FTitle, "Отчёт");  // a blank title leaves it
  EXPECT_EQ(Storage().GetShare(token)->FDescription, "");
  EXPECT_EQ(JsonOf(admin->Post(base + "/info", "")), okFalse);

  const std::string group = Storage().AddGroup("Друзья", true, "", {TGroupRight::grBrowse}).FId;
  EXPECT_EQ(PostJson(*admin, base + "/group", {{"group", group}}), okTrue);
  // The call replaces the list of groups and does not add to it. The unknown group after it is
  // answered with status 200 and "ok": false.
  EXPECT_EQ(Storage().GetShare(token)->FGroups, std::vector<std::string>{group});
  EXPECT_EQ(PostJson(*admin, base + "/group", {{"group", "no-such-group"}}), okFalse);
  EXPECT_EQ(JsonOf(admin->Post(base + "/group", "")), okFalse);

  ExpectError(admin->Get(base + "/rename"), 404, "Неизвестный метод");
  ExpectError(admin->Get(base), 404, "Неизвестный метод");
  // DELETE wins over the action; the file on disk stays.
  EXPECT_EQ(JsonOf(admin->Request("DELETE", base + "/toggle")), okTrue);
  EXPECT_FALSE(Storage().GetShare(token));
  EXPECT_TRUE(fs::exists(tree / "single.bin"));
  EXPECT_EQ(JsonOf(admin->Request("DELETE", base)), okFalse);
}

// A new link is a share of its own, made from an existing share's token and a path relative to it,
// with its own title and groups.
TEST(AdminShares, NewLinkPublishesAPathInsideAShare) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const fs::path tree = MakeTree(fx.Sandbox());
  const std::string folder = Publish(*admin, tree / "Фото и видео");
  const std::string file = Publish(*admin, tree / "single.bin");
  const std::string g1 = Storage().AddGroup("Один", true, "", {TGroupRight::grBrowse}).FId;
  const std::string g2 = Storage().AddGroup("Два", true, "", {TGroupRight::grDownload}).FId;

  // Unknown groups and repeats are dropped and the order of first appearance is kept: g2, x, g1,
  // g2 becomes g2, g1.
  ordered_json j = PostJson(
      *admin, "/admin/api/newlink",
      {{"token", folder}, {"rel", "sub/notes.txt"}, {"title", "Заметки"}, {"groups", {g2, "x", g1, g2}}});
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{"ok", "token", "url", "urlExternal", "urlDirect", "urlLan",
                                                 "urlIPv6"}));
  auto made = Storage().GetShare(j.value("token", ""));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->FPath, (tree / "Фото и видео" / "sub" / "notes.txt").string());
  EXPECT_EQ(made->FTitle, "Заметки");
  EXPECT_EQ(made->FGroups, (std::vector<std::string>{g2, g1}));
  EXPECT_TRUE(fx.HasLogLine("Создана ссылка на " + made->FPath));

  // Only unknown groups: public. A file share's path is its file.
  j = PostJson(*admin, "/admin/api/newlink", {{"token", file}, {"rel", "whatever"}, {"groups", {"nope"}}});
  made = Storage().GetShare(j.value("token", ""));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->FPath, (tree / "single.bin").string());
  EXPECT_EQ(made->FGroups, std::vector<std::string>{"public"});
  EXPECT_EQ(made->FTitle, "single.bin");

  // The case of ASCII letters in the last name is forgiven, as in the share links.
  j = PostJson(*admin, "/admin/api/newlink", {{"token", folder}, {"rel", "sub/Notes.TXT"}});
  EXPECT_EQ(j.value("ok", false), true);

  // "../single.bin" is a real file next to the published folder, so it is refused for lying
  // outside the share and not for being absent. The answer is the same as for a missing file or an
  // unknown token, which gives away nothing about what exists elsewhere on the disk.
  for (const auto& [tok, rel] :
       std::vector<std::pair<std::string, std::string>>{{folder, "missing.txt"},
                                                        {folder, "../single.bin"},
                                                        {folder, "../../../../etc/passwd"},
                                                        {"unknown", ""}}) {
    SCOPED_TRACE(rel);
    ExpectError(admin->Post("/admin/api/newlink", JsonBody({{"token", tok}, {"rel", rel}}), kJson), 404,
                "Файл не найден");
  }
  ExpectError(admin->Post("/admin/api/newlink", ""), 400, "Пустой запрос");
  ExpectError(admin->Get("/admin/api/newlink"), 404, "Неизвестный метод");
}

// Hiding is recorded by the full path on disk, which is why HiddenList is asked with that path and
// not with the token and "rel".
TEST(AdminShares, HideAndShowAPath) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const fs::path tree = MakeTree(fx.Sandbox());
  const std::string folder = Publish(*admin, tree / "Фото и видео");
  const std::string path = (tree / "Фото и видео" / "снимок 1.jpg").string();

  // "hidden" is left out, which means true. To show the path again the caller has to send false
  // explicitly, as the next call does.
  EXPECT_EQ(PostJson(*admin, "/admin/api/hide", {{"token", folder}, {"rel", "снимок 1.jpg"}}),
            ordered_json({{"ok", true}, {"hidden", true}}));
  EXPECT_TRUE(HiddenList().IsHidden(path));
  EXPECT_TRUE(fx.HasLogLine("Скрыт: " + path));
  EXPECT_EQ(
      PostJson(*admin, "/admin/api/hide", {{"token", folder}, {"rel", "снимок 1.jpg"}, {"hidden", false}}),
      ordered_json({{"ok", true}, {"hidden", false}}));
  EXPECT_FALSE(HiddenList().IsHidden(path));
  EXPECT_TRUE(fx.HasLogLine("Показан: " + path));

  // A path that does not exist in the share and an unknown token get the same 404, so nothing can
  // be put on the list before it exists.
  ExpectError(admin->Post("/admin/api/hide", JsonBody({{"token", folder}, {"rel", "nope.jpg"}}), kJson), 404,
              "Ресурс не найден");
  ExpectError(admin->Post("/admin/api/hide", JsonBody({{"token", "unknown"}, {"rel", ""}}), kJson), 404,
              "Ресурс не найден");
  ExpectError(admin->Post("/admin/api/hide", ""), 400, "Пустой запрос");
  // "yes" is a string and not a boolean. It must be refused and not read as true, and the check
  // after it makes sure that the folder was not hidden.
  EXPECT_EQ(
      admin->Post("/admin/api/hide", JsonBody({{"token", folder}, {"rel", "sub"}, {"hidden", "yes"}}), kJson)
          .Status,
      400);
  EXPECT_FALSE(HiddenList().IsHidden((tree / "Фото и видео" / "sub").string()));
}

}  // namespace
}  // namespace qv::test

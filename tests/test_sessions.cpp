// Sessions, cookies and the share verdict, over real HTTP.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "server/Server.h"
#include "server/access/Access.h"
#include "tests/support/Http.h"
#include "tests/support/MediaTools.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"

using namespace qv;
using qv::test::THttpClient;
using qv::test::THttpResult;
using qv::test::TServerFixture;
namespace fs = std::filesystem;

namespace {

// Rights for every group below whose visitors should reach both the share page and its files; the
// upload-only group is the counterexample.
constexpr TGroupRights kBrowseDownload{TGroupRight::grBrowse, TGroupRight::grDownload};

// What the server decided about one request, recorded by the test probe.
struct TProbeResult {
  // User means something only when UserSession is true. Reason stays empty when Access is true,
  // and the refusal test compares the two on that basis.
  bool UserSession = false, AdminSession = false;
  TSession User;
  bool AdminRequest = false, AdminAuthorized = false;
  bool Access = false;
  std::string Reason;
};

// Each test starts its own server with StartServer and then reads two things the server's
// callbacks leave behind: log lines in FLog and the last probe verdict in FProbe. One mutex,
// FLogLock, guards both.
class SessionsTest : public ::testing::Test {
 protected:
  // The server logs while it stops, into FLog.
  void TearDown() override { FSrv.reset(); }

  // Builds the fixture without starting it, so the pages, the log hook and the probe are in place
  // before Start. Sessions are restored during the start, and tests look for those log lines as
  // soon as this returns. ASetup adjusts the settings the server starts with.
  void StartServer(std::function<void(TSettings&)> ASetup = {}) {
    FSrv = std::make_unique<TServerFixture>(std::move(ASetup), false);
    FSrv->Sandbox().Write("web/share.html", "<p>share page</p>");
    FSrv->Sandbox().Write("web/login.html", "<p>login page</p>");
    FSrv->Server().SetOnLog([this](const std::string& ALine) {
      std::lock_guard lock(FLogLock);
      FLog.push_back(ALine);
    });
    // Installed before Start, so the first request a test sends is already probed.
    FSrv->Server().FTestProbe = [this](TRequestContext& ACtx) { Probe(ACtx); };
    ASSERT_TRUE(FSrv->Start()) << FSrv->Server().LastError();
  }

  // Runs inside the server with the real request context, so the session and access functions see
  // the cookies, headers and peer address that came over the connection.
  void Probe(TRequestContext& ACtx) {
    // Requests for other paths leave FProbe alone, so LastProbe keeps the verdict of the latest
    // /probe request.
    if (ACtx.Path != "/probe") return;
    TFileServer& s = FSrv->Server();
    TProbeResult r;
    TSession admin;
    r.UserSession = s.Sessions().Find(ACtx, kUserCookie, r.User);
    r.AdminSession = s.Sessions().Find(ACtx, kAdminCookie, admin);
    r.AdminRequest = IsAdminRequest(s.Sessions(), ACtx);
    r.AdminAuthorized = IsAdminAuthorized(s.Sessions(), ACtx);
    // The share is named by a header, which lets one probe path serve every token. Without the
    // header the check gets no share at all; tests that ask this way read just the session and
    // administrator fields.
    const std::string token = ACtx.Header("X-Token");
    r.Access = CheckShareAccess(s.Sessions(), ACtx, token.empty() ? std::nullopt : Storage().GetShare(token),
                                r.Reason);
    // The three lifetimes cover each form of Max-Age: 60 is written as 60, 0 is written as 0, and
    // -1 leaves the attribute out.
    if (ACtx.HasParam("cookies")) {
      TSessionStore::SetCookie(ACtx, "QVSID", "abc", 60);
      TSessionStore::SetCookie(ACtx, "QVADM", "", 0);
      TSessionStore::SetCookie(ACtx, "X", "y", -1);
    }
    // The lock is taken once the verdict is complete. The log hook takes the same non-recursive
    // mutex, so calling into the server while holding it could deadlock as soon as the server
    // logged a line.
    std::lock_guard lock(FLogLock);
    FProbe = r;
  }

  TProbeResult LastProbe() {
    std::lock_guard lock(FLogLock);
    return FProbe;
  }

  // The probe's verdict for a share, asked with the client's cookies.
  TProbeResult AskProbe(THttpClient& AClient, const std::string& AToken = "") {
    // The response itself is ignored. Get returns after the request has been handled, so FProbe
    // then holds this request's verdict; if the request never reached the server, the previous
    // verdict would be returned.
    AClient.Get("/probe",
                AToken.empty() ? std::vector<std::string>{} : std::vector<std::string>{"X-Token: " + AToken});
    return LastProbe();
  }

  // Matches the start of a line, so a caller may leave out a variable tail such as a count or an
  // error text.
  bool Logged(const std::string& APrefix) {
    std::lock_guard lock(FLogLock);
    for (const auto& l : FLog)
      if (l.rfind(APrefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(FLogLock);
    return FLog;
  }

  // Members are destroyed in reverse order, so without the reset in TearDown the log and its mutex
  // would be gone before the server that still writes to them.
  std::unique_ptr<TServerFixture> FSrv;
  std::mutex FLogLock;
  std::vector<std::string> FLog;
  TProbeResult FProbe;
};

// DataDir() is static, so the path is known before a server exists and a test can prepare or
// remove the file first.
std::string SessionsFile() {
  return (fs::path(TServerFixture::DataDir()) / "sessions.json").string();
}

// Call it while no server is running: the text is read at the next start, and a running store
// writes this same file itself.
void WriteSessions(const std::string& AText) {
  ReplaceDataFile(SessionsFile(), SessionsFile() + ".tmp", AText, true);
}

// The refusal page: its title, the reason as its first paragraph (the share
// page reads it from there), and the way back to the front page.
bool IsRefusalPage(const std::string& ABody, const std::string& AMessage) {
  // The first "<p>" after the heading must also be the first in the whole body. With the heading
  // at 100 and a paragraph at 130 both searches give 130; an extra paragraph at 50 would give 130
  // and 50 and fail. A body with no paragraph passes this comparison but fails the message check.
  const std::size_t title = ABody.find("<h2>Ссылка недоступна</h2>");
  return title != std::string::npos && ABody.find("<p>", title) == ABody.find("<p>") &&
         ABody.find("<p>" + AMessage + "</p>") != std::string::npos &&
         ABody.find("<a class=\"btn primary\" href=\"/\">На главную</a>") != std::string::npos &&
         ABody.find("/_ui/assets/style.css") != std::string::npos;
}

}  // namespace

// Each case gets a fresh share and is judged twice: by the probe, which gives the exact reason,
// and by the page and file requests, which show what a visitor receives for it.
TEST_F(SessionsTest, EveryRefusalReasonInItsOrderAndItsAnswer) {
  StartServer();
  qv::test::TSandbox files;
  files.Write("share/a.txt", "content of a");
  const fs::path folder = files.Path("share");

  const std::string open = qv::test::AddTestGroup("Открытая", true, "", kBrowseDownload);
  const std::string family = qv::test::AddTestGroup("Семья", false, "secret", kBrowseDownload);
  // Admits one address that the test client does not have, so this group always refuses with "ip".
  const std::string far = qv::test::AddTestGroup("Дальние", true, "", kBrowseDownload, {"10.1.2.3"});
  const std::string upload = qv::test::AddTestGroup("Загрузка", true, "", {TGroupRight::grUpload});

  struct TCase {
    const char* Name;
    std::vector<std::string> Groups;
    std::function<void(const std::string&)> Change;
    std::string Reason;
  };
  // The group cases fix how several groups combine. One group that would accept a login makes the
  // answer "auth", wherever it stands in the list. Otherwise the first group's refusal is
  // reported: upload then far gives "rights", far then upload gives "ip".
  const std::vector<TCase> cases = {
      {"public group", {open}, {}, ""},
      {"password group", {family}, {}, "auth"},
      {"address refused, then a login", {far, family}, {}, "auth"},
      {"login wins over a later refusal", {family, upload}, {}, "auth"},
      {"upload only, then address refused", {upload, far}, {}, "rights"},
      {"address refused, then upload only", {far, upload}, {}, "ip"},
      {"address refused", {far}, {}, "ip"},
      {"deleted groups only",
       {},
       [](const std::string& T) {
         // These ids match no group. They are forced onto the share after it was created with a
         // real one.
         qv::test::ForceShareGroups(T, {"gone1", "gone2"});
       },
       "nogroup"},
      {"a deleted group is skipped",
       {},
       [&](const std::string& T) {
         qv::test::ForceShareGroups(T, {"gone", open});
       },
       ""},
      {"disabled", {open}, [](const std::string& T) { Storage().SetShareEnabled(T, false); }, "disabled"},
      {"expired and exhausted",
       {open},
       [](const std::string& T) {
         // Both limits are broken at once: times are counted in days, so the expiry lies one day
         // back, and the single allowed download is used up. The expected answer shows that expiry
         // is checked first.
         Storage().SetShareLimits(T, Now() - 1, 1);
         Storage().RegisterDownload(T, 1);
       },
       "expired"},
      {"exhausted",
       {open},
       [](const std::string& T) {
         // An expiry of 0 means no expiry, which leaves the used-up download limit as the sole
         // reason to refuse.
         Storage().SetShareLimits(T, 0, 1);
         Storage().RegisterDownload(T, 1);
       },
       "exhausted"},
  };
  THttpClient client(FSrv->BaseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cases without groups start with the open one, and their Change then replaces it.
    const std::string token = qv::test::AddTestShare(folder, c.Groups.empty() ? std::vector{open} : c.Groups);
    if (c.Change) c.Change(token);
    const TProbeResult verdict = AskProbe(client, token);
    EXPECT_EQ(verdict.Access, c.Reason.empty());
    EXPECT_EQ(verdict.Reason, c.Reason);

    // Read after the probe request, so the difference covers the page and file requests alone: 2
    // when both are refused, 0 when they are served or answered with a login.
    const std::int64_t rejectedBefore = Stats().Rejected();
    const THttpResult page = client.Get("/s/" + token);
    const THttpResult file = client.Get("/f/" + token + "/a.txt");
    if (c.Reason.empty()) {
      EXPECT_EQ(page.Status, 200);
      EXPECT_EQ(page.Body, "<p>share page</p>");
      EXPECT_EQ(file.Status, 200);
      EXPECT_EQ(file.Body, "content of a");
    } else if (c.Reason == "auth") {
      // A missing login is not a refusal: the page request gets the login page with status 200,
      // while the file request gets 401 and JSON with a code.
      EXPECT_EQ(page.Status, 200);
      EXPECT_EQ(page.Body, "<p>login page</p>");
      EXPECT_EQ(file.Status, 401);
      EXPECT_EQ(
          file.Body,
          R"({"ok":false,"error":"\u0422\u0440\u0435\u0431\u0443\u0435\u0442\u0441\u044f )"
          R"(\u0430\u0432\u0442\u043e\u0440\u0438\u0437\u0430\u0446\u0438\u044f","code":"auth_required"})");
    } else {
      // "rights", "disabled" and "nogroup" share the last message, so the visitor cannot tell them
      // apart; only the probe's Reason does.
      const std::string message = c.Reason == "ip" ? "Доступ с вашего адреса запрещён."
                                  : c.Reason == "expired" ? "Срок действия ссылки истёк."
                                  : c.Reason == "exhausted" ? "Лимит скачиваний исчерпан."
                                                            : "Ссылка не найдена или отключена владельцем.";
      for (const THttpResult* r : {&page, &file}) {
        EXPECT_EQ(r->Status, 403);
        EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(IsRefusalPage(r->Body, message)) << r->Body;
      }
    }
    const bool refused = !c.Reason.empty() && c.Reason != "auth";
    EXPECT_EQ(Stats().Rejected() - rejectedBefore, refused ? 2 : 0);
  }

  // Tokens that match no share answer 404 instead of 403, with the same page and message as a
  // disabled share. The upper-case /S/ shows that the route prefix ignores case.
  for (const std::string path : {"/s/", "/s/nosuchtoken", "/f/nosuchtoken/a.txt", "/S/nosuchtoken"}) {
    SCOPED_TRACE(path);
    const THttpResult r = client.Get(path);
    EXPECT_EQ(r.Status, 404);
    EXPECT_TRUE(IsRefusalPage(r.Body, "Ссылка не найдена или отключена владельцем.")) << r.Body;
  }
  EXPECT_EQ(AskProbe(client, "nosuchtoken").Reason, "notfound");
}

// Two shares with the same group, one of them disabled, separate the two kinds of access: group
// membership opens the first, while the second opens to administrators alone.
TEST_F(SessionsTest, SessionsOpenTheirGroupAndAdministratorsReachEverything) {
  StartServer();
  qv::test::TSandbox files;
  files.Write("share/a.txt", "content of a");
  const std::string family = qv::test::AddTestGroup("Семья", false, "secret", kBrowseDownload);
  const std::string friends = qv::test::AddTestGroup("Друзья", false, "other", kBrowseDownload);
  const std::string token = qv::test::AddTestShare(files.Path("share"), {family});
  const std::string disabled = qv::test::AddTestShare(files.Path("share"), {family});
  Storage().SetShareEnabled(disabled, false);

  TFileServer& server = FSrv->Server();
  const std::string member = server.Sessions().Create("127.0.0.1", false, family, kLevelAuthorized, "Семья");
  const std::string outsider =
      server.Sessions().Create("127.0.0.1", false, friends, kLevelAuthorized, "Друзья");
  // An ordinary session with administrator level, in a group the share does not list; whatever it
  // opens comes from the level. The next session is the reverse: the administrator flag with guest
  // level and no group.
  const std::string userAdmin =
      server.Sessions().Create("127.0.0.1", false, friends, kLevelAdministrator, "Друзья");
  const std::string admin = server.Sessions().Create("127.0.0.1", true, "", kLevelGuest, "admin");

  struct TCase {
    const char* Name;
    std::string Cookie, Value;
    bool Share, Disabled, AdminRequest, AdminAuthorized;
  };
  // AdminRequest is true for the flag or the level, under either cookie that finds the session.
  // AdminAuthorized also needs the session to arrive in QVADM, so the same administrator id sent
  // as QVSID opens shares but is not authorized. An ordinary session sent as QVADM gives nothing,
  // not even its own group.
  const TCase cases[] = {
      {"no session", "", "", false, false, false, false},
      {"member of the group", "QVSID", member, true, false, false, false},
      {"member of another group", "QVSID", outsider, false, false, false, false},
      {"unknown id", "QVSID", "x" + member, false, false, false, false},
      {"user of level 3", "QVSID", userAdmin, true, true, true, false},
      {"administrator", "QVADM", admin, true, true, true, true},
      {"administrator's id as a user cookie", "QVSID", admin, true, true, true, false},
      {"user session under the admin cookie", "QVADM", member, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new client for each case, so no cookie carries over from the one before.
    THttpClient client(FSrv->BaseUrl());
    if (!c.Cookie.empty()) client.SetCookie(c.Cookie, c.Value);
    EXPECT_EQ(client.Get("/f/" + token + "/a.txt").Status, c.Share ? 200 : 401);
    // The disabled state is checked before the login, so even a visitor without a session gets 403
    // here, not 401.
    EXPECT_EQ(client.Get("/f/" + disabled + "/a.txt").Status, c.Disabled ? 200 : 403);
    const TProbeResult r = AskProbe(client);
    EXPECT_EQ(r.AdminRequest, c.AdminRequest);
    EXPECT_EQ(r.AdminAuthorized, c.AdminAuthorized);
  }

  // Only the administrator cookie from a local address passes when AdminLocalOnly is set.
  FSrv->UpdateSettings([](TSettings& s) { s.AdminLocalOnly = true; });
  THttpResult r = qv::test::GetFromAddress("127.0.0.2", FSrv->Port(), "/probe", {"Cookie: QVADM=" + admin});
  // Without this check a failed connection would leave an older verdict in FProbe for the next
  // lines to read.
  ASSERT_EQ(r.Error, "");
  EXPECT_TRUE(LastProbe().AdminSession);
  EXPECT_TRUE(LastProbe().AdminRequest);
  EXPECT_FALSE(LastProbe().AdminAuthorized);
  qv::test::GetFromAddress("127.0.0.1", FSrv->Port(), "/probe", {"Cookie: QVADM=" + admin});
  EXPECT_TRUE(LastProbe().AdminAuthorized);
  // The setting applies to the running server: the address just turned down passes on the next
  // request, with no restart.
  FSrv->UpdateSettings([](TSettings& s) { s.AdminLocalOnly = false; });
  qv::test::GetFromAddress("127.0.0.2", FSrv->Port(), "/probe", {"Cookie: QVADM=" + admin});
  EXPECT_TRUE(LastProbe().AdminAuthorized);
}

TEST_F(SessionsTest, DroppedSessionsEndAndTheFileFollows) {
  StartServer();
  TFileServer& server = FSrv->Server();
  const std::string id = server.Sessions().Create("127.0.0.1", false, "g1", kLevelAuthorized, "Семья");
  THttpClient client(FSrv->BaseUrl());
  client.SetCookie("QVSID", id);
  TProbeResult r = AskProbe(client);
  ASSERT_TRUE(r.UserSession);
  // Group ids are stored between bars, so the single id "g1" becomes "|g1|".
  EXPECT_EQ(r.User.Groups, "|g1|");
  EXPECT_EQ(r.User.Login, "Семья");
  EXPECT_EQ(r.User.PeerIP, "127.0.0.1");
  EXPECT_EQ(r.User.Level, kLevelAuthorized);
  // Written by the store's writer, a moment after the login.
  EXPECT_TRUE(qv::test::WaitFor(
      [&] { return qv::test::TSandbox::ReadAll(SessionsFile()).find(id) != std::string::npos; }));

  // Drop needs a request context, so the logout is done from inside a request. Probe ignores
  // /logout, and the next AskProbe records the state after it.
  FSrv->Server().FTestProbe = [&](TRequestContext& ACtx) {
    if (ACtx.Path == "/logout") server.Sessions().Drop(ACtx, kUserCookie);
    Probe(ACtx);
  };
  client.Get("/logout");
  EXPECT_FALSE(AskProbe(client).UserSession);
  EXPECT_TRUE(qv::test::WaitFor(
      [&] { return qv::test::TSandbox::ReadAll(SessionsFile()).find(id) == std::string::npos; }));
}

// Logins are written coalesced, yet one answered just before a clean stop is
// on disk; and a flood of logins cannot grow the table without end.
TEST_F(SessionsTest, ACleanStopKeepsTheLastLoginAndTheTableIsCapped) {
  // The data directory is shared between tests, so sessions left by an earlier one would otherwise
  // be loaded at the start.
  fs::remove(SessionsFile());
  StartServer();
  TFileServer& server = FSrv->Server();
  // Goes 50 past the limit through the store itself, with no HTTP involved. The count must then
  // equal the limit exactly.
  for (std::size_t i = 0; i < TSessionStore::kMaxSessions + 50; ++i)
    server.Sessions().Create("127.0.0.1", false, "g1", kLevelAuthorized, "m");
  EXPECT_EQ(server.Sessions().Count(), static_cast<int>(TSessionStore::kMaxSessions));
  // Created while the table is full: it must be let in at the cost of another entry, not turned
  // away.
  const std::string last = server.Sessions().Create("127.0.0.1", false, "g1", kLevelAuthorized, "last");
  // There is no wait for the file after this, so whatever is still pending must be written before
  // Stop returns.
  server.Stop();
  const std::string text = qv::test::TSandbox::ReadAll(SessionsFile());
  EXPECT_NE(text.find(last), std::string::npos);
  EXPECT_EQ(ParseDataFileText(text)["sessions"].size(), TSessionStore::kMaxSessions);
}

TEST_F(SessionsTest, CookieAttributes) {
  StartServer();
  THttpClient client(FSrv->BaseUrl());
  // Compared as a whole list, so the order of the cookies and of their attributes counts as well
  // as the values.
  const std::vector<std::string> plain = {"QVSID=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=60",
                                          "QVADM=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0",
                                          "X=y; Path=/; HttpOnly; SameSite=Lax"};
  auto secure = plain;
  for (auto& s : secure) s += "; Secure";
  EXPECT_EQ(client.Get("/probe?cookies=1").HeaderValues("Set-Cookie"), plain);
  // The odd spacing and capitals are deliberate: the header value must be trimmed and compared
  // without regard to case.
  EXPECT_EQ(client.Get("/probe?cookies=1", {"X-Forwarded-Proto:  HTTPS "}).HeaderValues("Set-Cookie"),
            secure);
  EXPECT_EQ(client.Get("/probe?cookies=1", {"X-Forwarded-Proto: http"}).HeaderValues("Set-Cookie"), plain);
  // Assigning a new fixture would build it before destroying the old one, so the first server is
  // taken down explicitly.
  FSrv.reset();

  qv::test::TSandbox certs;
  // A self-signed pair made on the spot. The -nodes option leaves the key without a passphrase, so
  // the server can load it unattended.
  ASSERT_TRUE(qv::test::RunQuiet(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
      qv::test::ShellQuote(certs.Path("k.pem")) + " -out " + qv::test::ShellQuote(certs.Path("c.pem"))));
  StartServer([&](TSettings& s) {
    s.UseTLS = true;
    s.CertFile = certs.Path("c.pem").string();
    s.KeyFile = certs.Path("k.pem").string();
  });
  THttpClient tls(FSrv->BaseUrl());
  tls.SetInsecure(true);
  // No forwarding header is sent this time: TLS on the connection itself is enough to add Secure.
  EXPECT_EQ(tls.Get("/probe?cookies=1").HeaderValues("Set-Cookie"), secure);
}

TEST_F(SessionsTest, SessionsSurviveARestartInACompactPrivateFile) {
  fs::remove(SessionsFile());
  StartServer([](TSettings& s) { s.SessionTTLMinutes = 30; });
  TFileServer& server = FSrv->Server();
  const std::string id = server.Sessions().Create("127.0.0.1", false, "g1", kLevelAuthorized, "Семья");
  const std::string admin = server.Sessions().Create("127.0.0.1", true, "", kLevelGuest, "admin");
  // Save writes the file before returning, so the checks below need no waiting.
  server.Sessions().Save();

  struct stat st {};
  ASSERT_EQ(::stat(SessionsFile().c_str(), &st), 0);
  // The mask keeps the permission bits alone: read and write for the owner, nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = qv::test::TSandbox::ReadAll(SessionsFile());
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // Starts after the three bytes of the byte order mark. Allowing only printable ASCII rules out
  // line breaks and tabs, which makes the file compact, and forces names to be escaped as the next
  // check expects.
  for (size_t i = 3; i < text.size(); ++i) ASSERT_TRUE(text[i] >= 0x20 && text[i] < 0x7F) << "byte " << i;
  EXPECT_NE(text.find(R"("login":"\u0421\u0435\u043c\u044c\u044f")"), std::string::npos) << text;
  const ordered_json doc = ParseDataFileText(text);
  ASSERT_EQ(doc["sessions"].size(), 2u);
  // An administrator session also carries the fingerprint of the password it was made with.
  for (const auto& element : doc["sessions"]) {
    // ordered_json keeps the keys as they stand in the file, so this checks their order as well as
    // their presence.
    std::vector<std::string> keys;
    for (auto it = element.begin(); it != element.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = {"id", "groups", "admin", "level", "login", "ip", "expires"};
    if (element["admin"] == true) expected.push_back("adminStamp");
    EXPECT_EQ(keys, expected);
  }
  const double expires = doc["sessions"][0]["expires"];
  // Times are in days: 30 minutes are 30/1440, about 0.0208, and the tolerance of 2/86400 is two
  // seconds.
  EXPECT_NEAR(expires, Now() + 30.0 / 1440.0, 2.0 / 86400.0);

  ASSERT_TRUE(server.Restart());
  THttpClient client(FSrv->BaseUrl());
  client.SetCookie("QVSID", id);
  client.SetCookie("QVADM", admin);
  const TProbeResult r = AskProbe(client);
  EXPECT_TRUE(r.UserSession);
  EXPECT_EQ(r.User.Groups, "|g1|");
  EXPECT_TRUE(r.AdminAuthorized);
  EXPECT_TRUE(Logged("Восстановлено сессий: "));
}

TEST_F(SessionsTest, LoadingKeepsWhatIsValidAndDefaultsTheRest) {
  // One hour either side of now, in days.
  const double later = Now() + 1.0 / 24, earlier = Now() - 1.0 / 24;
  ordered_json list = ordered_json::array();
  // Three of these six elements load. Level 7 is out of range and falls back to guest, and null
  // for admin or login counts as absent. The lookups below confirm "seven" and "two", and show
  // that a session without an expiry is as unusable as an expired one.
  list.push_back({{"id", "seven"}, {"groups", "|g|"}, {"level", 7}, {"expires", later}});
  list.push_back({{"id", "two"}, {"level", 2}, {"admin", nullptr}, {"login", nullptr}, {"expires", later}});
  list.push_back({{"id", "noexpiry"}, {"level", 2}});
  list.push_back({{"id", "old"}, {"expires", earlier}});
  list.push_back({{"id", ""}, {"expires", later}});
  list.push_back({{"id", "admin"}, {"admin", true}, {"level", 3}, {"expires", later}});
  WriteSessions(std::string(kUtf8Bom) + AsciiJson(ordered_json{{"sessions", list}}));
  StartServer();
  EXPECT_TRUE(Logged("Восстановлено сессий: 3"));
  EXPECT_EQ(FSrv->Server().Sessions().Count(), 3);

  THttpClient client(FSrv->BaseUrl());
  client.SetCookie("QVSID", "seven");
  TProbeResult r = AskProbe(client);
  ASSERT_TRUE(r.UserSession);
  EXPECT_EQ(r.User.Level, kLevelGuest);
  EXPECT_EQ(r.User.Groups, "|g|");
  client.SetCookie("QVSID", "two");
  EXPECT_EQ(AskProbe(client).User.Level, kLevelAuthorized);
  for (const char* gone : {"noexpiry", "old"}) {
    client.SetCookie("QVSID", gone);
    EXPECT_FALSE(AskProbe(client).UserSession) << gone;
  }
  FSrv.reset();

  // A broken element stops the loading; what came before it stays.
  struct TCase {
    std::string Text;
    int Loaded;
    bool LogsFailure;
  };
  const std::string good = R"({"id":"good","expires":)" + std::to_string(later) + "}";
  // The expiry of 1e9 days lies far in the future, so those elements are lost to the broken data,
  // not to their age. A wrong type inside valid JSON is logged, while cut-off text or a missing
  // "sessions" key simply gives an empty table.
  const TCase cases[] = {
      {R"({"sessions":[)" + good + R"(,17,{"id":"after","expires":1e9}]})", 1, true},
      {R"({"sessions":[)" + good + R"(,{"id":5,"expires":1e9}]})", 1, true},
      {R"([1,2])", 0, true},
      {R"({"sessions":[)", 0, false},
      {R"({"other":[]})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // No lock is needed: the previous server is already gone, so nothing else touches the log.
    FLog.clear();
    WriteSessions(c.Text);
    StartServer();
    EXPECT_EQ(FSrv->Server().Sessions().Count(), c.Loaded);
    EXPECT_EQ(Logged("Не удалось прочитать сессии: "), c.LogsFailure);
    // The success line is absent even where one session was kept, because the failure ends the
    // loading before it is logged.
    EXPECT_FALSE(Logged("Восстановлено сессий"));
    FSrv.reset();
  }
}

TEST_F(SessionsTest, UseExtendsASessionAndIdleOnesExpire) {
  // Two seconds are about 0.000023 days. to_string keeps six decimals, and one millionth of a day
  // is under 0.09 seconds, so the rounding hardly moves the expiry.
  const double soon = Now() + 2.0 / 86400;
  WriteSessions(R"({"sessions":[{"id":"used","expires":)" + std::to_string(soon) +
                R"(},{"id":"idle","expires":)" + std::to_string(soon) + "}]}");
  StartServer();
  THttpClient client(FSrv->BaseUrl());
  client.SetCookie("QVSID", "used");
  // This lookup is the use that extends the session, so it has to happen within the two seconds.
  ASSERT_TRUE(AskProbe(client).UserSession);
  // Goes past the original expiry of both sessions; only the one looked up above has been given a
  // later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_TRUE(AskProbe(client).UserSession);
  client.SetCookie("QVSID", "idle");
  EXPECT_FALSE(AskProbe(client).UserSession);
  EXPECT_EQ(FSrv->Server().Sessions().Count(), 1);
}

TEST_F(SessionsTest, PathsInsideSharesFallBackToAsciiCase) {
  StartServer();
  qv::test::TSandbox files;
  // Needs a file system that tells case apart: "Share" and "share" must exist side by side as two
  // folders.
  files.Write("Share/photo.jpg", "jpeg bytes");
  files.Write("Share/sub/Notes.TXT", "notes");
  files.Write("Share/Фото.txt", "cyrillic");
  files.Write("share/other.txt", "a sibling folder differing in case");
  files.Write("single.txt", "the shared file");
  const std::string folder = qv::test::AddTestShare(files.Path("Share"), {kPublicGroupId});
  const std::string file = qv::test::AddTestShare(files.Path("single.txt"), {kPublicGroupId});
  THttpClient client(FSrv->BaseUrl());
  struct TCase {
    std::string Path;
    int Status;
    std::string Body;
  };
  // An exact name is not required for the last part of the path, but its folders must match. A
  // share of a single file ignores whatever follows the token and serves that file.
  const TCase cases[] = {
      {"/f/" + folder + "/Photo.JPG", 200, "jpeg bytes"},
      {"/f/" + folder + "/sub/notes.txt", 200, "notes"},
      {"/f/" + folder + "/SUB/notes.txt", 404, ""},                 // only the last name falls back
      {"/f/" + folder + "/%D1%84%D0%BE%D1%82%D0%BE.txt", 404, ""},  // "фото.txt": not ASCII
      {"/f/" + file, 200, "the shared file"},
      {"/f/" + file + "/anything/else.bin", 200, "the shared file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const THttpResult r = client.Get(c.Path);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Status == 200) {
      EXPECT_EQ(r.Body, c.Body);
    }
  }
  // The share root's case variants are other folders here, never the share.
  fs::rename(files.Path("Share"), files.Path("Moved"));
  // other.txt exists in the lower-case sibling alone, so a 200 here would mean the lookup had
  // strayed out of the share.
  EXPECT_EQ(client.Get("/f/" + folder + "/other.txt").Status, 404);
}

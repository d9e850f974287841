// What a share offers beyond its listing, over real HTTP: the link-preview
// tags of its page, the QR code of its link, the expiry and download limit
// set in the panel, and the time a blocked login still has to wait.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/Storage.h"
#include "net/Net.h"
#include "server/share/ShareExtras.h"
#include "tests/support/AdminFixture.h"
#include "tests/support/ShareTools.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Sent with each settings POST below; the bodies are JSON text, and the refused ones are refused
// for what they hold, not for a missing type.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

// Googletest builds a new fixture object for each test, so a test starts with its own server,
// sandbox and shares. That is why the tests can rely on the first entry of the share list being
// their own.
class ShareExtrasTest : public ::testing::Test {
 protected:
  TAdminFixture Fx;
  // Fills the sandbox with two files and minimal pages, then shares the folder with the public
  // group and returns its token. Call it before the first request, because it also writes the two
  // pages the answers are built from. The word "login" in the body of login.html is what tells
  // that page apart from the share page.
  std::string Folder() {
    Fx.Sandbox().Write("share/photo.jpg", "jpeg");
    Fx.Sandbox().Write("share/notes.txt", "text");
    Fx.Sandbox().Write("web/share.html",
                       "<!doctype html><html><head><title>x</title></head><body></body></html>");
    Fx.Sandbox().Write("web/login.html", "<html><head></head><body>login</body></html>");
    return AddTestShare(Fx.Sandbox().Path("share"), {kPublicGroupId});
  }
};

TEST(RussianPlural, PicksTheFormByTheLastDigits) {
  // The last two digits go before the last one: 11, 12, 14 and 111 take the third form although
  // they end in 1, 2 or 4, while 21 and 1001 are back to the first.
  const std::pair<long long, const char*> cases[] = {
      {0, "файлов"},  {1, "файл"},    {2, "файла"}, {4, "файла"},  {5, "файлов"},   {11, "файлов"},
      {12, "файлов"}, {14, "файлов"}, {21, "файл"}, {22, "файла"}, {111, "файлов"}, {1001, "файл"},
  };
  for (const auto& [n, word] : cases) EXPECT_EQ(RussianPlural(n, "файл", "файла", "файлов"), word) << n;
}

TEST_F(ShareExtrasTest, OpenGraphTagsOnlyForAShareTheCallerMaySee) {
  const std::string token = Folder();
  // The title holds an angle bracket pair, an ampersand and quotes, so one comparison checks the
  // escaping of each character that matters inside an attribute.
  Storage().SetShareInfo(token, "Отпуск <2024> & \"море\"", "");
  auto client = Fx.Client();
  const THttpResult open = client->Get("/s/" + token, {"Host: files.example.net:8080"});
  ASSERT_EQ(open.Status, 200) << open.Body;
  EXPECT_NE(
      open.Body.find("<meta property=\"og:title\" content=\"Отпуск &lt;2024&gt; &amp; &quot;море&quot;\">"),
      std::string::npos)
      << open.Body;
  EXPECT_NE(open.Body.find("og:description\" content=\""), std::string::npos) << open.Body;
  // The image address must repeat the Host with its port. Only the part up to the token is
  // compared, so the test does not depend on which picture is chosen.
  EXPECT_NE(open.Body.find("og:image\" content=\"http://files.example.net:8080/t/" + token + "/"),
            std::string::npos)
      << open.Body;
  // A Host that could leave the attribute gives no absolute links at all.
  const THttpResult odd = client->Get("/s/" + token, {"Host: evil\"><script>"});
  EXPECT_EQ(odd.Body.find("og:image"), std::string::npos);
  // This looks through the whole page, so the Host may not appear unescaped anywhere, not just in
  // the preview tags.
  EXPECT_EQ(odd.Body.find("<script>"), std::string::npos);

  // The visitor has no access to this group, so the second share of the same folder is closed to
  // the client that could open the first.
  const std::string group = AddTestGroup("Семья", false, "secret", {TGroupRight::grBrowse});
  const std::string locked = AddTestShare(Fx.Sandbox().Path("share"), {group});
  const THttpResult refused = client->Get("/s/" + locked);
  EXPECT_EQ(refused.Status, 200);
  EXPECT_NE(refused.Body.find("login"), std::string::npos);
  // The login page comes with status 200, so only the body shows the refusal; any preview tag here
  // would give away the title of a closed share.
  EXPECT_EQ(refused.Body.find("og:"), std::string::npos);
}

TEST_F(ShareExtrasTest, QrCodeOfTheLinkForWhoMaySeeTheShare) {
  const std::string token = Folder();
  auto client = Fx.Client();
  const THttpResult r = client->Get("/api/qr?t=" + token + "&kind=direct");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
  // A search backwards from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(r.Body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  // A visitor always gets the automatic link, whatever kind is asked for.
  EXPECT_EQ(r.Header("X-Link"),
            std::string("http://") + kLanAddress + ":" + std::to_string(Fx.Port()) + "/s/" + token);

  auto admin = Fx.LoginClient();
  // The same request as above, now with an administrator's session, is answered with the kind of
  // link it asked for.
  EXPECT_EQ(admin->Get("/api/qr?t=" + token + "&kind=direct").Header("X-Link"), DirectShareUrl(token));

  const std::string group = AddTestGroup("Семья", false, "secret", {TGroupRight::grBrowse});
  const std::string locked = AddTestShare(Fx.Sandbox().Path("share"), {group});
  // A share that exists but is closed to the caller gives 401, an unknown token 403, and the
  // administrator gets the code of the closed share as well.
  EXPECT_EQ(client->Get("/api/qr?t=" + locked).Status, 401);
  EXPECT_EQ(client->Get("/api/qr?t=nosuchtoken").Status, 403);
  EXPECT_EQ(admin->Get("/api/qr?t=" + locked).Status, 200);
}

TEST_F(ShareExtrasTest, LinkLimitsAreStoredShownAndEnforced) {
  const std::string token = Folder();
  auto admin = Fx.LoginClient();
  const std::string url = "/admin/api/share/" + token + "/limits";
  // The time is sent without seconds; the list below gives it back completed to 23:59:00.
  THttpResult r = admin->Post(url, R"({"expires":"2099-12-31T23:59","maxDownloads":1})", kJson);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, R"({"ok":true})");
  const ordered_json list = JsonOf(admin->Get("/admin/api/shares"));
  EXPECT_EQ(list["shares"][0]["expires"], "2099-12-31T23:59:00");
  EXPECT_EQ(list["shares"][0]["maxDownloads"], 1);

  // A wrong date order, a day that February does not have and an hour past 23: each must be
  // refused as a whole, not rounded to a nearby moment.
  for (const char* bad : {R"({"expires":"31.12.2099"})", R"({"expires":"2099-02-30T10:00"})",
                          R"({"expires":"2099-12-31T25:00"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(admin->Post(url, bad, kJson).Status, 400);
  }
  EXPECT_EQ(admin->Post(url, "", kJson).Status, 400);
  // An unknown token is reported in the body, while a caller without a login gets status 401 even
  // though "{}" is valid JSON.
  EXPECT_EQ(admin->Post("/admin/api/share/nosuchtoken/limits", "{}", kJson).Body, R"({"ok":false})");
  EXPECT_EQ(Fx.Client()->Post(url, "{}", kJson).Status, 401);

  auto visitor = Fx.Client();
  // This uses up the single download allowed at the top, which the refused posts in between must
  // have left in place.
  EXPECT_EQ(visitor->Get("/f/" + token + "/notes.txt").Status, 200);
  // Another visitor (another session) finds the limit used up.
  auto other = Fx.Client();
  other->SetCookie(kUserCookie, "another-visitor");
  const THttpResult beyond = other->Get("/f/" + token + "/notes.txt");
  EXPECT_EQ(beyond.Status, 403);
  EXPECT_NE(beyond.Body.find("Лимит скачиваний исчерпан."), std::string::npos) << beyond.Body;

  // No limits again: the share opens.
  ASSERT_EQ(admin->Post(url, R"({"expires":"","maxDownloads":0})", kJson).Status, 200);
  // An empty expires and a zero maxDownloads are the values that switch the limits off.
  EXPECT_EQ(visitor->Get("/f/" + token + "/notes.txt").Status, 200);
  // A moment in the past is accepted when it is set; it takes effect when the page is opened.
  ASSERT_EQ(admin->Post(url, R"({"expires":"2001-01-01T00:00:00"})", kJson).Status, 200);
  EXPECT_NE(visitor->Get("/s/" + token).Body.find("Срок действия ссылки истёк."), std::string::npos);
}

// A browser in another time zone sends the moment with its zone; the server
// keeps it as its own local time and gives it back in UTC too.
TEST_F(ShareExtrasTest, LinkExpiryWithAZoneIsTheSameMoment) {
  const char* oldZone = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer hold the old text after setenv; later
  // oldZone only tells whether TZ was set at all.
  const std::string keep = oldZone ? oldZone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string token = Folder();
  auto admin = Fx.LoginClient();
  const std::string url = "/admin/api/share/" + token + "/limits";
  struct TZoneCase {
    const char* Sent;
    const char* Local;  // "" : refused
  };
  // The offset is subtracted to reach UTC: 23:30+10:00 is 13:30, 02:00+10:00 on 1 January is 16:00
  // the day before, and 10:00-03:30 is 13:30. A time without a zone is taken as local. Trailing
  // text, an offset without its colon and an offset of 25 hours are refused.
  const TZoneCase cases[] = {
      {"2099-12-31T13:30:00Z", "2099-12-31T13:30:00"},
      {"2099-12-31T13:30:00.000Z", "2099-12-31T13:30:00"},
      {"2099-12-31T23:30+10:00", "2099-12-31T13:30:00"},
      {"2100-01-01T02:00:00+10:00", "2099-12-31T16:00:00"},
      {"2099-12-31T10:00:00-03:30", "2099-12-31T13:30:00"},
      {"2099-12-31T13:30", "2099-12-31T13:30:00"},
      {"2099-12-31T13:30:00Zx", ""},
      {"2099-12-31T13:30+1000", ""},
      {"2099-12-31T13:30:00+25:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sent);
    const THttpResult r = admin->Post(url, ordered_json{{"expires", c.Sent}}.dump(), kJson);
    if (!*c.Local) {
      EXPECT_EQ(r.Status, 400);
      continue;
    }
    ASSERT_EQ(r.Status, 200) << r.Body;
    const ordered_json share = JsonOf(admin->Get("/admin/api/shares"))["shares"][0];
    EXPECT_EQ(share["expires"], c.Local);
    // With TZ set to UTC the local time and the UTC time are the same digits, so they differ only
    // by the final Z.
    EXPECT_EQ(share["expiresUtc"], std::string(c.Local) + "Z");
  }
  // A variable that was not set is removed again, not left empty, and tzset makes the C library
  // read the restored zone.
  if (oldZone)
    ::setenv("TZ", keep.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(ShareExtrasTest, BlockedLoginSaysHowLongItLasts) {
  auto client = Fx.Client();
  THttpResult r;
  // Only the answer to the ninth wrong password is kept, by which time the block must be on.
  for (int i = 0; i < 9; ++i) r = TAdminFixture::Login(*client, kAdminUser, "wrong");
  EXPECT_EQ(r.Status, 429);
  const int left = std::stoi(r.Header("Retry-After"));
  // The header counts down from 300 seconds, so a margin of ten covers the time the test itself
  // takes.
  EXPECT_GT(left, 290);
  EXPECT_LE(left, 300);
}

}  // namespace
}  // namespace qv::test

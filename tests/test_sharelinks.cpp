// Direct links over real HTTP: folder redirects, text previews, hidden paths,
// refused paths and their log lines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/Hidden.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "server/Server.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
using namespace std::chrono_literals;
using qv::test::THttpClient;
using qv::test::THttpResult;
using qv::test::TServerFixture;
namespace fs = std::filesystem;

namespace {

const std::string kNotFoundJson =
    R"({"ok":false,"error":"\u0424\u0430\u0439\u043b \u043d\u0435 \u043d\u0430\u0439\u0434\u0435\u043d",)"
    R"("code":"file_not_found"})";

// Each test runs its own server over a sandbox with one public share. The server's log lines are
// collected in FLog, so a test can check both what the client was told and what was recorded.
class ShareLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<TServerFixture>();
    FSrv->Server().SetOnLog([this](const std::string& ALine) {
      // The callback adds lines while the test thread may be reading them through Logged, so both
      // sides take FLogLock.
      std::lock_guard lock(FLogLock);
      FLog.push_back(ALine);
    });
    // The root has Cyrillic letters and a space, so the log lines and file access are checked with
    // a name that needs care.
    FRoot = FSrv->Sandbox().Path("Общая папка");
    FSrv->Sandbox().Write("Общая папка/sub/a.txt", "a");
    FSrv->Sandbox().Write("Общая папка/my folder/Фото/b.txt", "b");
    FToken = qv::test::AddTestShare(FRoot, {kPublicGroupId});
  }
  // Members are destroyed in reverse order, which would remove FLog and its lock before the server
  // whose callback uses them. Resetting the server first avoids that.
  void TearDown() override { FSrv.reset(); }

  // The whole line must be equal; a line that only contains the text does not count.
  bool Logged(const std::string& ALine) {
    std::lock_guard lock(FLogLock);
    for (const auto& l : FLog)
      if (l == ALine) return true;
    return false;
  }
  // The raw answer to a request line sent as it is (no client-side clean-up of "..").
  std::string RawGet(const std::string& ATarget) {
    qv::test::TRawClient raw(FSrv->Port());
    // "Connection: close" makes the server end the connection after its answer, so ReadAll can
    // return at the end of it without waiting out the five seconds.
    raw.Send("GET " + ATarget + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return raw.ReadAll(5s);
  }

  std::unique_ptr<TServerFixture> FSrv;
  fs::path FRoot;
  std::string FToken;
  std::mutex FLogLock;
  std::vector<std::string> FLog;
};

}  // namespace

TEST_F(ShareLinksTest, FoldersRedirectToTheSharePage) {
  THttpClient client(FSrv->BaseUrl());
  // Leading, trailing and doubled slashes vanish from p, the share's root gives an empty p, and
  // /F/ works like /f/. In the last case the space and the Cyrillic letters are percent-encoded in
  // the answer, while the slash between folders stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/f/" + FToken + "/sub/", "/s/" + FToken + "?p=sub"},
      {"/f/" + FToken + "/sub", "/s/" + FToken + "?p=sub"},
      {"/f/" + FToken, "/s/" + FToken + "?p="},
      {"/F/" + FToken + "//sub//", "/s/" + FToken + "?p=sub"},
      {"/f/" + FToken + "/my%20folder/%D0%A4%D0%BE%D1%82%D0%BE",
       "/s/" + FToken + "?p=my%20folder/%D0%A4%D0%BE%D1%82%D0%BE"},
  };
  for (const auto& [path, location] : cases) {
    SCOPED_TRACE(path);
    const THttpResult r = client.Get(path);
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("Location"), location);
  }
}

TEST_F(ShareLinksTest, TextPreviewDecodesAndNamesTheEncoding) {
  // The same sentence in two single-byte encodings, written as bytes because the source itself is
  // UTF-8. Both must come out as the same Text below.
  const std::string privet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xDD\xF2\xEE \xF2\xE5\xEA\xF1\xF2.";
  const std::string privet866 = "\x8F\xE0\xA8\xA2\xA5\xE2, \xAC\xA8\xE0! \x9D\xE2\xAE \xE2\xA5\xAA\xE1\xE2.";
  FSrv->Sandbox().Write("Общая папка/win.txt", privet1251);
  FSrv->Sandbox().Write("Общая папка/dos.txt", privet866);
  // The file starts with a byte order mark, which the expected text does not have: the preview
  // must drop it.
  FSrv->Sandbox().Write("Общая папка/utf8.txt", "\xEF\xBB\xBFПривет, мир! Это текст.");
  FSrv->Sandbox().Write("Общая папка/big.txt", std::string(3 * 1024 * 1024, 'x'));
  FSrv->Sandbox().Write("Общая папка/photo.jpg", "\xFF\xD8\xFF not really a picture");
  THttpClient client(FSrv->BaseUrl());
  struct TCase {
    std::string Name, Encoding, Text;
  };
  const TCase cases[] = {
      {"win.txt", "Windows-1251", "Привет, мир! Это текст."},
      {"dos.txt", "CP866 (DOS)", "Привет, мир! Это текст."},
      {"utf8.txt", "UTF-8", "Привет, мир! Это текст."},
  };
  // Counters are compared before and after, so the test does not depend on what was counted
  // earlier.
  const std::int64_t downloads = Storage().GetShare(FToken)->FDownloads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::int64_t requests = Stats().TotalRequests();
    const THttpResult r = client.Get("/f/" + FToken + "/" + c.Name + "?inline=1");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Detected-Encoding"), c.Encoding);
    EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=0");
    EXPECT_FALSE(r.HasHeader("Content-Disposition"));
    EXPECT_EQ(r.Body, c.Text);
    EXPECT_EQ(Stats().TotalRequests() - requests, 2) << "the router's count and the preview's";
  }
  // The file is 3 MiB and the preview stops at 2 MiB, which is 2 * 1024 * 1024 = 2097152 bytes.
  EXPECT_EQ(client.Get("/f/" + FToken + "/big.txt?inline=1").Body.size(), 2097152u);
  // Checked before the requests below, which fetch the file itself and are not previews.
  EXPECT_EQ(Storage().GetShare(FToken)->FDownloads, downloads) << "previews are no downloads";

  // Without inline=1, or for another class, the file itself.
  THttpResult r = client.Get("/f/" + FToken + "/win.txt?inline=true");
  // The bytes come back in their first encoding: the conversion belongs to the preview alone.
  EXPECT_EQ(r.Body, privet1251);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename*=UTF-8''win.txt");
  r = client.Get("/f/" + FToken + "/photo.jpg?inline=1");
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  // For an image inline=1 changes only how the browser is told to show it; the type stays that of
  // the picture.
  EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename*=UTF-8''photo.jpg");
}

TEST_F(ShareLinksTest, HiddenPathsAreOnlyForTheAdministrator) {
  FSrv->Sandbox().Write("Общая папка/private/secret.txt", "secret");
  // Hiding the folder must cover the files below it too, so both the folder and a file in it are
  // requested.
  HiddenList().SetHidden(FRoot.string() + "/private", true);
  THttpClient guest(FSrv->BaseUrl());
  for (const std::string path : {"/private/secret.txt", "/private", "/PRIVATE/secret.txt"}) {
    SCOPED_TRACE(path);
    const THttpResult r = guest.Get("/f/" + FToken + path);
    EXPECT_EQ(r.Status, 404);
    // The answer is the one for a missing file, so a guest cannot tell from it that something
    // hidden is there.
    EXPECT_EQ(r.Body, kNotFoundJson);
  }
  THttpClient admin(FSrv->BaseUrl());
  // The session is created directly in the server, with its id as the cookie, so no login request
  // is needed.
  admin.SetCookie("QVADM", FSrv->Server().Sessions().Create("127.0.0.1", true, "", kLevelGuest, "admin"));
  EXPECT_EQ(admin.Get("/f/" + FToken + "/private/secret.txt").Body, "secret");
  HiddenList().SetHidden(FRoot.string() + "/private", false);
  // The same guest client gets the file on its next request, so the change works without a restart
  // or a new session.
  EXPECT_EQ(guest.Get("/f/" + FToken + "/private/secret.txt").Body, "secret");
}

TEST_F(ShareLinksTest, PathsLeavingTheShareAreRefusedAndLogged) {
  // It lies beside the shared folder, so "../outside.txt" names a real file; the 404 below then
  // comes from the path check and not from a file that is missing.
  FSrv->Sandbox().Write("outside.txt", "outside the share");
  const std::string root = FRoot.string();
  struct TCase {
    // The path as the log shows it, after percent-decoding: %2e%2e has become ".." and %5C a
    // backslash.
    std::string Target, Relative;
  };
  // The second target climbs once out of sub and once more out of the share. The last one does not
  // climb at all and is refused for its asterisk.
  const TCase cases[] = {
      {"/f/" + FToken + "/../outside.txt", "../outside.txt"},
      {"/f/" + FToken + "/sub/../../outside.txt", "sub/../../outside.txt"},
      {"/f/" + FToken + "/%2e%2e/outside.txt", "../outside.txt"},
      {"/f/" + FToken + "/..%5Coutside.txt", "..\\outside.txt"},
      {"/f/" + FToken + "/a*.txt", "a*.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    const std::string answer = RawGet(c.Target);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
    EXPECT_NE(answer.find(kNotFoundJson), std::string::npos);
    EXPECT_EQ(answer.find("outside the share"), std::string::npos);
    EXPECT_TRUE(Logged("404: токен=" + FToken + ", запрошено=\"" + c.Relative + "\", корень=\"" + root +
                       "\" — путь отклонён проверкой"));
  }
  // Climbing inside the share is fine.
  const std::string inside = RawGet("/f/" + FToken + "/sub/../sub/a.txt");
  EXPECT_EQ(inside.rfind("HTTP/1.1 200", 0), 0u) << inside;

  // Something that is neither file nor folder.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits until someone writes to it, so a quick 404 also
  // shows that the request does not hang on it.
  THttpClient client(FSrv->BaseUrl());
  const THttpResult r = client.Get("/f/" + FToken + "/pipe");
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Body, kNotFoundJson);
  // This path passed the check, so the line differs from the refusals above: it names the full
  // place on disk.
  EXPECT_TRUE(
      Logged("404: токен=" + FToken + ", запрошено=\"pipe\" → \"" + root + "/pipe\" — файла нет на диске"));
  EXPECT_EQ(client.Get("/f/" + FToken + "/missing.txt").Status, 404);
}

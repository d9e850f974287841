// What a share gives away: links that leave it, dotfiles and hidden paths,
// through every route, for a guest and for the administrator, with
// followSymlinks off and on.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Hidden.h"
#include "core/Storage.h"
#include "tests/support/AdminFixture.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/ZipTools.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// A small grey JPEG, enough for the picture decoder.
std::string TinyJpeg() {
  std::vector<unsigned char> pixels(16 * 16 * 3, 128);
  tjhandle h = tjInitCompress();
  // Null with size 0 leaves the allocation to TurboJPEG, so the bytes are copied into the string
  // first and the buffer is then released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, pixels.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_444, 80, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

// Every test gets its own server and sandbox with one share. FGuest and FAdmin call the same
// server and differ only in the session cookie, so a difference between their answers comes from
// the visitor's rights.
class GuestAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<test::TServerFixture>();
    ASSERT_TRUE(FSrv->Running()) << FSrv->Server().LastError();
    auto& box = FSrv->Sandbox();
    const std::string jpeg = TinyJpeg();
    box.Write("outside/secret.txt", "SECRET-OUTSIDE");
    box.Write("outside/pic.jpg", jpeg);
    box.Write("web/share.html", "<p>share</p>");
    box.Write("share/Docs/readme.txt", "readme");
    box.Write("share/Docs/inner.jpg", jpeg);
    box.Write("share/Docs/.env", "SECRET=1");
    box.Write("share/Docs/.git/config", "[core]");
    box.Write("share/Docs/.git/logo.jpg", jpeg);
    box.Write("share/Pics/a.jpg", jpeg);
    box.Write("share/Pics/hidden.jpg", jpeg);
    const fs::path docs = box.Path("share/Docs");
    // Relative link targets are resolved from the folder that holds the link: from share/Docs,
    // ../../outside climbs to the sandbox root and so out of the share, while readme.txt stays
    // inside. nowhere.txt is not created, which leaves its link dangling.
    fs::create_directory_symlink("../../outside", docs / "etc_link");
    fs::create_symlink("../../outside/secret.txt", docs / "out_file.txt");
    fs::create_symlink("../../outside/pic.jpg", docs / "out_pic.jpg");
    fs::create_symlink("readme.txt", docs / "in_link.txt");
    fs::create_symlink("nowhere.txt", docs / "dangling.txt");
    FHiddenFile = box.Path("share/Pics/hidden.jpg").string();
    HiddenList().SetHidden(FHiddenFile, true);
    FToken = test::AddTestShare(box.Path("share"), {});
    FGuest = std::make_unique<test::THttpClient>(FSrv->BaseUrl());
    FAdmin = std::make_unique<test::THttpClient>(FSrv->BaseUrl());
    FAdmin->SetCookie(kAdminCookie,
                      FSrv->Server().Sessions().Create("127.0.0.1", true, "", kLevelAdministrator, "admin"));
  }

  void TearDown() override {
    HiddenList().SetHidden(FHiddenFile, false);
    FSrv.reset();
  }

  void SetFollow(bool AOn) {
    FSrv->UpdateSettings([AOn](TSettings& s) { s.FollowSymlinks = AOn; });
  }

  test::THttpClient& Client(bool AAdmin) { return AAdmin ? *FAdmin : *FGuest; }

  // The status, or for a listing (errors travel inside a 200) 200/404 by "ok".
  long Probe(test::THttpClient& AClient, const std::string& APath) {
    // A list answer of 200 with "ok" false is reported as 404, and a missing "ok" counts as false.
    // Other routes, and a list whose status is not 200, keep the status they came with.
    const test::THttpResult r = AClient.Get(APath);
    if (APath.rfind("/api/list", 0) != 0 || r.Status != 200) return r.Status;
    return test::JsonOf(r).value("ok", false) ? 200 : 404;
  }

  std::vector<std::string> Listed(bool AAdmin, const std::string& AFolder) {
    // An answer without "items" gives an empty list, so a refused folder looks like an empty one;
    // tests that expect a name to be missing also look for one that must be there.
    const ordered_json j = test::JsonOf(Client(AAdmin).Get("/api/list?t=" + FToken + "&p=" + AFolder));
    std::vector<std::string> names;
    for (const auto& item : j.value("items", ordered_json::array())) names.push_back(item["name"]);
    return names;
  }

  std::vector<std::string> ZipNames(bool AAdmin) {
    const test::THttpResult r = Client(AAdmin).Get("/f/" + FToken + "/Docs?zip=1");
    EXPECT_EQ(r.Status, 200) << r.Body;
    const fs::path zip = FSrv->Sandbox().Path(AAdmin ? "admin.zip" : "guest.zip");
    FSrv->Sandbox().Write(zip.filename().string(), r.Body);
    return test::ReadZip(zip, false).Names();
  }

  std::unique_ptr<test::TServerFixture> FSrv;
  std::unique_ptr<test::THttpClient> FGuest, FAdmin;
  std::string FToken;
  std::string FHiddenFile;
};

bool Has(const std::vector<std::string>& AList, const std::string& AItem) {
  return std::find(AList.begin(), AList.end(), AItem) != AList.end();
}

TEST_F(GuestAccessTest, EveryRouteForGuestAndAdminWithLinksFollowedOrNot) {
  struct TCase {
    const char* Route;  // "%T" stands for the token
    // Expected status by visitor, Off and On being the value of FollowSymlinks.
    long GuestOff, AdminOff, GuestOn, AdminOn;
  };
  // For out_file.txt the row 404, 404, 200, 200 means that the setting alone decides and the
  // administrator's rights do not help. For .env the row 404, 200, 404, 200 means that the visitor
  // alone decides. The 302 for .git shows that Probe sees the redirect itself, not the page it
  // leads to.
  const TCase cases[] = {
      {"/s/%T", 200, 200, 200, 200},
      // Links: outside only when allowed; inside always; dangling never.
      {"/f/%T/Docs/out_file.txt", 404, 404, 200, 200},
      {"/f/%T/Docs/out_file.txt?inline=1", 404, 404, 200, 200},
      {"/f/%T/Docs/etc_link/secret.txt", 404, 404, 200, 200},
      {"/f/%T/Docs/in_link.txt", 200, 200, 200, 200},
      {"/f/%T/Docs/in_link.txt?inline=1", 200, 200, 200, 200},
      {"/f/%T/Docs/dangling.txt", 404, 404, 404, 404},
      {"/t/%T/Docs/out_pic.jpg", 404, 404, 200, 200},
      {"/t/%T/Docs/inner.jpg", 200, 200, 200, 200},
      {"/api/list?t=%T&p=Docs/etc_link", 404, 404, 200, 200},
      {"/api/tags?t=%T&p=Docs/out_file.txt", 404, 404, 200, 200},
      {"/api/tags?t=%T&p=Docs/in_link.txt", 200, 200, 200, 200},
      // Dotfiles and dot-folders: never for guests, always for the administrator.
      {"/f/%T/Docs/.env", 404, 200, 404, 200},
      {"/f/%T/Docs/.env?inline=1", 404, 200, 404, 200},
      {"/f/%T/Docs/.git/config", 404, 200, 404, 200},
      {"/f/%T/Docs/.git", 404, 302, 404, 302},
      {"/t/%T/Docs/.git/logo.jpg", 404, 200, 404, 200},
      {"/api/list?t=%T&p=Docs/.git", 404, 200, 404, 200},
      {"/api/tags?t=%T&p=Docs/.env", 404, 200, 404, 200},
      // The hidden list.
      {"/f/%T/Pics/hidden.jpg", 404, 200, 404, 200},
      {"/t/%T/Pics/hidden.jpg", 404, 200, 404, 200},
  };
  for (const bool follow : {false, true}) {
    SetFollow(follow);
    for (const TCase& c : cases) {
      std::string route = c.Route;
      route.replace(route.find("%T"), 2, FToken);
      for (const bool admin : {false, true}) {
        SCOPED_TRACE(route + (admin ? " as admin" : " as guest") + (follow ? ", links followed" : ""));
        const long expected = follow ? (admin ? c.AdminOn : c.GuestOn) : (admin ? c.AdminOff : c.GuestOff);
        EXPECT_EQ(Probe(Client(admin), route), expected);
      }
    }
  }
}

TEST_F(GuestAccessTest, ListingsArchivesAndFolderCardsLeaveOutWhatTheVisitorMayNotReach) {
  for (const bool follow : {false, true}) {
    SetFollow(follow);
    SCOPED_TRACE(follow ? "links followed" : "links not followed");
    for (const bool admin : {false, true}) {
      SCOPED_TRACE(admin ? "admin" : "guest");
      const auto listed = Listed(admin, "Docs");
      EXPECT_TRUE(Has(listed, "readme.txt") && Has(listed, "in_link.txt"));
      EXPECT_EQ(Has(listed, "out_file.txt"), follow);
      EXPECT_EQ(Has(listed, "etc_link"), follow);
      // A listing leaves .env out for the administrator too, although a direct link opens it and
      // the archive below packs it.
      EXPECT_FALSE(Has(listed, ".env") || Has(listed, "dangling.txt"));

      const auto packed = ZipNames(admin);
      EXPECT_TRUE(Has(packed, "Docs/readme.txt") && Has(packed, "Docs/in_link.txt"));
      EXPECT_EQ(Has(packed, "Docs/out_file.txt"), follow);
      EXPECT_EQ(Has(packed, "Docs/.env"), admin);
      EXPECT_EQ(Has(packed, "Docs/.git/config"), admin);
    }
  }
  // The folder card of Pics in a guest's listing names no hidden file.
  SetFollow(false);
  for (const bool admin : {false, true}) {
    const ordered_json j = test::JsonOf(Client(admin).Get("/api/list?t=" + FToken + "&p="));
    // Without this flag a listing that lacks Pics would skip the checks in the loop and pass.
    bool sawPics = false;
    for (const auto& item : j["items"]) {
      if (item["name"] != "Pics") continue;
      sawPics = true;
      const std::string thumbs = item["thumbs"].dump();
      // The administrator's card must name hidden.jpg and the guest's must not. a.jpg is required
      // for both, so an empty card does not pass.
      EXPECT_EQ(thumbs.find("hidden.jpg") != std::string::npos, admin) << thumbs;
      EXPECT_NE(thumbs.find("a.jpg"), std::string::npos) << thumbs;
    }
    EXPECT_TRUE(sawPics);
  }
}

// One verdict per entry, whatever the route: a link is judged by where it
// leads, so a link to a dot name, into a dot-folder, to a hidden folder or out
// of the share is hidden from a guest like its target.
TEST_F(GuestAccessTest, EveryRouteGivesAGuestTheSameVerdictPerEntry) {
  auto& box = FSrv->Sandbox();
  const std::string jpeg = TinyJpeg();
  box.Write("share/Lens/plain.jpg", jpeg);
  box.Write("share/Lens/.env.jpg", jpeg);
  box.Write("share/Lens/.private/x.jpg", jpeg);
  box.Write("share/Lens/.dotdir/z.jpg", jpeg);
  box.Write("share/Lens/hiddendir/y.jpg", jpeg);
  const fs::path lens = box.Path("share/Lens");
  fs::create_symlink(".env.jpg", lens / "to_dot.jpg");
  fs::create_symlink(".private/x.jpg", lens / "to_dotdir.jpg");
  fs::create_directory_symlink("hiddendir", lens / "to_hidden");
  fs::create_symlink("../../outside/pic.jpg", lens / "out.jpg");
  const std::string hiddenDir = (lens / "hiddendir").string();
  // Only the real folder goes on the list, under its own path; to_hidden is not listed, so the
  // server has to follow the link to find that it is hidden. TearDown removes only FHiddenFile, so
  // the test takes this entry out itself.
  HiddenList().SetHidden(hiddenDir, true);
  SetFollow(false);

  struct TEntry {
    const char* Name;
    bool Folder;
    // Visible is the one verdict that listing, search, direct link, thumbnail and archive must all
    // give; Folder only shapes the archive prefix.
    bool Visible;
  };
  const TEntry entries[] = {
      {"plain.jpg", false, true}, {"to_dot.jpg", false, false}, {"to_dotdir.jpg", false, false},
      {"to_hidden", true, false}, {"out.jpg", false, false},    {".dotdir", true, false},
      {"hiddendir", true, false},
  };
  const auto listed = Listed(false, "Lens");
  const ordered_json root = test::JsonOf(FGuest->Get("/api/list?t=" + FToken + "&p="));
  std::string card;
  for (const auto& item : root["items"])
    if (item["name"] == "Lens") card = item["thumbs"].dump();
  const test::THttpResult zip = FGuest->Get("/f/" + FToken + "/Lens?zip=1");
  ASSERT_EQ(zip.Status, 200);
  FSrv->Sandbox().Write("lens.zip", zip.Body);
  const auto packed = test::ReadZip(FSrv->Sandbox().Path("lens.zip"), false).Names();
  for (const TEntry& e : entries) {
    SCOPED_TRACE(e.Name);
    const std::string name = e.Name;
    EXPECT_EQ(Has(listed, name), e.Visible) << "listing";
    const ordered_json found = test::JsonOf(FGuest->Get("/api/list?t=" + FToken + "&p=Lens&q=" + name));
    EXPECT_EQ(found.value("total", 0) > 0, e.Visible) << "search";
    const long direct = FGuest->Get("/f/" + FToken + "/Lens/" + name).Status;
    EXPECT_EQ(direct != 404, e.Visible) << "direct link " << direct;
    EXPECT_EQ(FGuest->Get("/t/" + FToken + "/Lens/" + name).Status != 404, e.Visible) << "thumbnail";
    // Files in a folder are packed under its name, so hiddendir is looked for by the prefix
    // Lens/hiddendir/ and out.jpg by Lens/out.jpg.
    const bool zipped = std::any_of(packed.begin(), packed.end(), [&](const std::string& AName) {
      return AName.rfind("Lens/" + name + (e.Folder ? "/" : ""), 0) == 0;
    });
    EXPECT_EQ(zipped, e.Visible) << "archive";
    if (!e.Visible) {
      EXPECT_EQ(card.find(name), std::string::npos) << "folder card " << card;
    }
  }
  // The summary counts what a guest sees: plain.jpg alone.
  const TShare summary = Storage().AddShare(lens.string(), "", "");
  EXPECT_EQ(summary.FFileCount, 1);
  EXPECT_EQ(summary.FFolderCount, 0);
  Storage().DeleteShare(summary.FToken);
  HiddenList().SetHidden(hiddenDir, false);
}

// All three requests answer 404, so the status does not tell a missing file from a refused path;
// the log does. out_file.txt is refused because links are not followed here, as the test never
// calls SetFollow.
TEST_F(GuestAccessTest, MissingFilesAndRefusedPathsAreLoggedApart) {
  std::vector<std::string> lines;
  FSrv->Server().SetOnLog([&lines](const std::string& ALine) { lines.push_back(ALine); });
  EXPECT_EQ(FGuest->Get("/f/" + FToken + "/Docs/nothing.txt").Status, 404);
  EXPECT_EQ(FGuest->Get("/f/" + FToken + "/Docs/out_file.txt").Status, 404);
  EXPECT_EQ(FGuest->Get("/f/" + FToken + "/Docs/x%01y.txt").Status, 404);
  // The callback writes to the local vector, so it is taken off before the test ends; the server
  // lives on until TearDown.
  FSrv->Server().SetOnLog({});
  // One line per request, in request order. ASSERT stops the test on a wrong count, since the
  // lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("— файл не найден"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("путь отклонён проверкой"), std::string::npos) << lines[1];
  // Control characters of the client's text are blanked.
  EXPECT_NE(lines[2].find("x y.txt"), std::string::npos) << lines[2];
}

}  // namespace

// The real path of a share's root is remembered between requests; a root that
// now leads to another folder is seen at the next request, and links inside
// are judged against the new folder.
TEST_F(GuestAccessTest, ShareRootThatLeadsElsewhereIsSeenAtOnce) {
  auto& box = FSrv->Sandbox();
  box.Write("roots/a/file.txt", "first");
  box.Write("roots/b/file.txt", "second");
  const fs::path root = box.Path("roots/current");
  fs::create_directory_symlink("a", root);
  fs::create_symlink("../a/file.txt", box.Path("roots/b/sibling.txt"));
  fs::create_symlink("../../outside/secret.txt", box.Path("roots/b/out.txt"));
  // The share is added by the path of the link, not of the folder behind it, so the same token can
  // lead to a and later to b.
  const std::string token = test::AddTestShare(root, {});
  // Makes the server resolve the root to roots/a before the switch; without this request there
  // would be no earlier real path to go stale.
  EXPECT_EQ(FGuest->Get("/f/" + token + "/file.txt").Body, "first");

  fs::remove(root);
  fs::create_directory_symlink("b", root);
  // The first round meets the root just after the switch, the second what the server remembers
  // since then.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(FGuest->Get("/f/" + token + "/file.txt").Body, "second");
    // Inside the old root, outside the new one.
    EXPECT_EQ(FGuest->Get("/f/" + token + "/sibling.txt").Status, 404);
    // Leads outside both roots, so it is refused whichever root is used, unlike sibling.txt, which
    // the old root would let through.
    EXPECT_EQ(FGuest->Get("/f/" + token + "/out.txt").Status, 404);
  }
}

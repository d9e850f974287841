// Folder listings and the share list of the server root, over real HTTP on
// 127.0.0.1 against folders made in each test's sandbox.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Mime.h"
#include "core/ShareLens.h"
#include "core/Storage.h"
#include "server/browse/Listing.h"
#include "tests/support/Http.h"
#include "tests/support/JsonApi.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using TNames = std::vector<std::string>;

// Starts a real server for most tests and checks the JSON that the folder listing and the share
// list answer with: paging, order, search, hidden entries, the keys of an entry and path errors. A
// typical test writes files below the sandbox's share folder, publishes that folder to get a
// token, asks for a listing with the token and compares names or keys in the order they arrive. A
// few tests call the sort key, the folder probe or the MIME lookup directly. Hidden marks,
// settings and shares are changed through global accessors that the running server also reads, so
// a test that hides entries or unknown types undoes it at its end.
constexpr const char* kAdminPassword = "admin-pw";

// GoogleTest builds a new object for each test, so each one gets its own server, sandbox and guest
// client.
class ListingTest : public ::testing::Test {
 protected:
  // The paging tests count on a PageSize of 20, for example 101 files in 6 pages when no "per" is
  // sent. The account is what LoginAdmin signs in with.
  TServerFixture Srv{[](TSettings& s) {
    s.PageSize = 20;
    SetAdminAccount(s, "admin", kAdminPassword);
  }};
  // Must stay below Srv: members are initialised in the order they are declared, and this one
  // needs the server's address. It stays a guest; tests that log in use a client of their own, so
  // the two sessions don't mix.
  THttpClient Client{Srv.BaseUrl()};

  // With no argument this is the shared folder itself.
  fs::path Share(const std::string& ARel = "") { return Srv.Sandbox().Path("share/" + ARel); }
  // A file below the share folder.
  fs::path Put(const std::string& ARel, const std::string& AContent = "x") {
    return Srv.Sandbox().Write("share/" + ARel, AContent);
  }
  // Creates the folder first, so that a test may share it before putting anything in; an existing
  // folder is left as it is. The public group lets a guest list it without a login.
  std::string ShareFolder() {
    fs::create_directories(Share());
    return AddTestShare(Share(), {kPublicGroupId});
  }

  // Expects status 200 even for a refused path, since such errors travel in the body. APath is
  // escaped here, but AExtra is appended as it is: it must start with "&" and have its own values
  // escaped already. The status check is an EXPECT because ASSERT can't be used in a function that
  // returns a value.
  ordered_json List(THttpClient& AClient, const std::string& AToken, const std::string& APath,
                    const std::string& AExtra = "") {
    const auto r = AClient.Get("/api/list?t=" + AToken + "&p=" + QueryEscape(APath) + AExtra);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return JsonBody(r);
  }
  ordered_json List(const std::string& AToken, const std::string& APath = "",
                    const std::string& AExtra = "") {
    return List(Client, AToken, APath, AExtra);
  }

  // The session stays with AClient, so later calls through the same client are made as
  // administrator. A failed ASSERT leaves only this helper, not the test that called it.
  void LoginAdmin(THttpClient& AClient) {
    const auto r = AClient.Post("/api/portal/login",
                                std::string(R"({"login":"admin","password":")") + kAdminPassword + "\"}");
    ASSERT_EQ(r.Status, 200) << r.Body;
  }
};

// The version query a thumbnail URL carries: the source's last-write time.
std::string V(const fs::path& APath) {
  // The word "struct" is needed, because the function stat hides the type of the same name.
  struct stat st {};
  EXPECT_EQ(::stat(APath.c_str(), &st), 0);
  return "?v=" + std::to_string(st.st_mtime);
}

// Keeps the order of the answer, so comparing the result checks sorting as well as content.
TNames Names(const ordered_json& ADoc) {
  TNames names;
  for (const auto& item : ADoc["items"]) names.push_back(item["name"].get<std::string>());
  return names;
}

// Sets a file's last-write time to a local date-time.
void SetLocalTime(const fs::path& APath, int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = AYear - 1900;
  tm.tm_mon = AMonth - 1;
  tm.tm_mday = ADay;
  tm.tm_hour = AHour;
  tm.tm_min = AMin;
  tm.tm_sec = ASec;
  // -1 lets mktime find out whether daylight saving time applies on that date; a fixed 0 could
  // shift the hour in summer.
  tm.tm_isdst = -1;
  // The first value is the access time, the second the last-write time that listings report.
  const utimbuf times{std::mktime(&tm), std::mktime(&tm)};
  ASSERT_EQ(::utime(APath.c_str(), &times), 0);
}

TEST_F(ListingTest, PagesThroughAFolderIn32BitIntegers) {
  // The bound is inclusive and makes 101 files, so pages of 50 leave a single file on the third.
  for (int i = 0; i <= 100; ++i) {
    char name[16];
    // The zero padding makes name order equal number order, so the first name on a page tells
    // where that page starts: page 2 of 50 starts at f050.
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    Put(name);
  }
  const std::string token = ShareFolder();
  struct TCase {
    const char* Query;
    int Page, Pages, Count;
    const char* First;
  };
  // The page count is the total divided by the page size, rounded up: 101 by 20 gives 6, 101 by 10
  // gives 11. A page outside the range moves to the nearest end, so 99 becomes 3 and -4 becomes 1.
  // The largest 32-bit values show that neither rounding up nor finding the first item may
  // overflow. "%2B" is an escaped plus sign, as a bare one in a query can be read as a space.
  const TCase cases[] = {
      {"&page=1&per=50", 1, 3, 50, "f000.txt"},
      {"&page=3&per=50", 3, 3, 1, "f100.txt"},
      {"&page=0&per=50", 1, 3, 50, "f000.txt"},
      {"&page=-4&per=50", 1, 3, 50, "f000.txt"},
      {"&page=99&per=50", 3, 3, 1, "f100.txt"},
      {"&page=abc&per=50", 1, 3, 50, "f000.txt"},
      {"&page=2&per=0", 2, 3, 50, "f050.txt"},            // below 1: 50
      {"&page=2&per=-7", 2, 3, 50, "f050.txt"},           // below 1: 50
      {"&page=2&per=abc", 2, 6, 20, "f020.txt"},          // not a number: the PageSize setting
      {"", 1, 6, 20, "f000.txt"},                         // missing: page 1, the PageSize setting
      {"&page=2&per=99999999999", 2, 6, 20, "f020.txt"},  // beyond 32 bits: not a number
      {"&page=1&per=2147483647", 1, 1, 101, "f000.txt"},
      {"&page=2147483647&per=1", 101, 101, 1, "f100.txt"},
      {"&page=%2B2&per=10", 2, 11, 10, "f010.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    const ordered_json doc = List(token, "", c.Query);
    EXPECT_EQ(doc["total"], 101);
    EXPECT_EQ(doc["page"], c.Page);
    EXPECT_EQ(doc["pages"], c.Pages);
    // ASSERT, because the next check reads the first item and must not run on an empty list.
    ASSERT_EQ(doc["items"].size(), static_cast<size_t>(c.Count));
    EXPECT_EQ(doc["items"][0]["name"], c.First);
  }
}

TEST_F(ListingTest, EmptyFolderHasOnePageWithoutItems) {
  fs::create_directories(Share("empty"));
  const std::string token = ShareFolder();
  // The root counts as empty too: its one subfolder holds no files and is left out, yet that
  // subfolder can still be opened by its path. Page 5 falls back to page 1, the lowest page there
  // is.
  for (const char* p : {"", "empty"}) {
    SCOPED_TRACE(p);
    const ordered_json doc = List(token, p, "&page=5");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["items"], ordered_json::array());
    EXPECT_EQ(doc["total"], 0);
    EXPECT_EQ(doc["page"], 1);
    EXPECT_EQ(doc["pages"], 1);
  }
}

TEST_F(ListingTest, SortsFoldersFirstAsciiWithoutCaseOtherCharactersByUtf16Units) {
  // Each folder needs a file, as a folder without a listed one would not appear.
  for (const char* folder : {"а", "Б", "DOCS", "doc"}) Put(std::string(folder) + "/inside.txt");
  // Byte order would put "_" before letters, U+FF21 before the emoji (whose
  // UTF-16 form starts with a surrogate), and small "а" after capital "Я".
  for (const char* file :
       {"_under.txt", "Ａ.txt", "😀.txt", "аа.txt", "Zeta.txt", "apple.txt", "Яя.txt", "alpha.txt"})
    Put(file);
  const std::string token = ShareFolder();
  // ASCII letters compare as capitals, so "doc" is a prefix of "DOCS" and comes first, and "_"
  // (0x5F) follows "Z" (0x5A). Cyrillic keeps its case: "Б" is U+0411 and "а" is U+0430. The emoji
  // starts with the unit D83D, which is below FF21, so it precedes the fullwidth letter.
  EXPECT_EQ(Names(List(token, "", "&per=100")),
            (TNames{"doc", "DOCS", "Б", "а", "alpha.txt", "apple.txt", "Zeta.txt", "_under.txt", "Яя.txt",
                    "аа.txt", "😀.txt", "Ａ.txt"}));
}

TEST_F(ListingTest, SortKeyComparesUtf16UnitsWithAsciiCapitals) {
  // Names that differ only in ASCII case get equal keys, so the key alone does not decide their
  // order.
  EXPECT_EQ(ListingSortKey("ab"), ListingSortKey("AB"));
  EXPECT_LT(ListingSortKey("ab"), ListingSortKey("ABC"));  // a prefix sorts first
  EXPECT_LT(ListingSortKey("Б"), ListingSortKey("а"));
  EXPECT_NE(ListingSortKey("б"), ListingSortKey("Б"));  // only ASCII letters fold
  // U+1F600 against U+FF21, written as UTF-8 bytes. Comparing bytes (F0 against EF) or code points
  // would give the opposite result; only the UTF-16 units, D83D against FF21, put the emoji first.
  EXPECT_LT(ListingSortKey("\xF0\x9F\x98\x80"), ListingSortKey("\xEF\xBC\xA1"));
}

TEST_F(ListingTest, SearchesNamesOfThisFolderIgnoringCyrillicCase) {
  Put("Годовой отчёт.txt");
  Put("отчёт-2.pdf");
  Put("план.txt");
  Put("Отчёты/a.txt");
  Put("другое/отчёт внутри.txt");  // subfolders are not searched
  const std::string token = ShareFolder();
  // The text may stand anywhere in a name, and folder names are searched as well. Folders still
  // come first, then "Г" (U+0413) before "о" (U+043E).
  EXPECT_EQ(Names(List(token, "", "&q=" + QueryEscape("ОТЧЁТ"))),
            (TNames{"Отчёты", "Годовой отчёт.txt", "отчёт-2.pdf"}));
  // The total counts matches, not entries: the folder has five entries and one of them fits.
  const ordered_json doc = List(token, "", "&q=" + QueryEscape("ПлАн"));
  EXPECT_EQ(Names(doc), TNames{"план.txt"});
  EXPECT_EQ(doc["total"], 1);
  EXPECT_EQ(List(token, "", "&q=" + QueryEscape("нет такого"))["total"], 0);
}

TEST_F(ListingTest, HiddenEntriesShowOnlyToAdministratorsDotfilesToNobody) {
  Put("open.txt");
  Put("secret.txt");
  Put("private/inner.txt");
  Put(".notes.txt");
  Put(".git/readme.txt");
  Put("folder/.only-dotfile.txt");  // a folder with nothing visible is not listed
  const std::string token = ShareFolder();
  // Marks are set by the full path on disk, not by a path relative to the share.
  HiddenList().SetHidden(Share("secret.txt").string(), true);
  HiddenList().SetHidden(Share("private").string(), true);

  const ordered_json guest = List(token);
  // Missing here are the two hidden entries, the two dot entries, and "folder", whose one file is
  // a dotfile.
  EXPECT_EQ(Names(guest), TNames{"open.txt"});
  EXPECT_EQ(guest["total"], 1);
  // A guest's items have no "hidden" key at all, not even with the value false.
  EXPECT_FALSE(guest["items"][0].contains("hidden"));
  // A guest who asks for a hidden folder by name gets the same answer as for one that does not
  // exist, so the reply does not reveal it.
  const ordered_json inside = List(token, "private");
  EXPECT_EQ(inside,
            ordered_json::parse(R"({"ok":false,"error":"Папка не найдена","code":"folder_not_found"})"));

  THttpClient admin(Srv.BaseUrl());
  LoginAdmin(admin);
  const ordered_json all = List(admin, token, "");
  // Being an administrator brings back hidden entries, but neither dotfiles nor the folder that
  // holds nothing else.
  EXPECT_EQ(Names(all), (TNames{"private", "open.txt", "secret.txt"}));
  EXPECT_EQ(all["items"][0]["hidden"], true);
  EXPECT_EQ(all["items"][1]["hidden"], false);
  EXPECT_EQ(all["items"][2]["hidden"], true);
  // "hidden" marks the entry itself, not what lies below a hidden folder.
  const ordered_json below = List(admin, token, "private");
  EXPECT_EQ(Names(below), TNames{"inner.txt"});
  EXPECT_EQ(below["items"][0]["hidden"], false);
  // The dot folder is absent from the root listing, yet an administrator can open it by its path.
  EXPECT_EQ(Names(List(admin, token, ".git")), TNames{"readme.txt"});

  // The marks live in a global list, so they are taken off here and not left for later tests.
  HiddenList().SetHidden(Share("secret.txt").string(), false);
  HiddenList().SetHidden(Share("private").string(), false);
}

TEST_F(ListingTest, FoldersAreListedOnlyWithAListedFileBelowThem) {
  Put("deep/a/b/c/d/found.txt");
  Put("unknown/data.qqq");
  // The only file lies below a dot folder, which does not count, so "dotted" must not appear.
  Put("dotted/.x/inner.txt");
  fs::create_directories(Share("empty"));
  Put("mixed/data.qqq");
  Put("mixed/sub/song.mp3");
  const std::string token = ShareFolder();
  // Every file is listed, unknown types too, unless the owner hides them.
  EXPECT_EQ(Names(List(token)), (TNames{"deep", "mixed", "unknown"}));
  // With unknown types hidden, "unknown" has nothing left to show and disappears. "mixed" stays
  // because of the song in its subfolder.
  Config().Update([](TSettings& s) { s.HideUnknownTypes = true; });
  EXPECT_EQ(Names(List(token)), (TNames{"deep", "mixed"}));
  Config().Update([](TSettings& s) { s.HideUnknownTypes = false; });
}

// The probe answers whether a folder has a listed file somewhere below it, but looks at a limited
// number of entries. When the budget runs out the answer is false, the same as for a folder with
// nothing to list. It needs no server, only folders on disk.
TEST(FolderProbe, HalvesTheBudgetAtEachLevel) {
  TSandbox box;
  // Only folder "s" at the top, only folder "t" in it, and a listed file in t:
  // 7 -> 6 left, s gets 3 -> 2 left, t gets 1 and sees the file; 6 runs out.
  box.Write("chain/s/t/a.txt", "x");
  // Three unlisted files and a subfolder use a budget of 4 at the top.
  for (const char* name : {"wide/j1.qqq", "wide/j2.qqq", "wide/j3.qqq", "wide/s/a.txt"}) box.Write(name, "x");
  struct TCase {
    const char* Folder;
    int Budget;
    bool Listed;
  };
  // "chain" with 6: one entry leaves 5, s gets 2, one more leaves 1, and t gets half of that, 0,
  // so the file is never seen. "wide" with 5: its four entries leave 1 and s gets 0; with 6 they
  // leave 2, s gets 1 and its file is found. A folder that does not exist gives false and no
  // error.
  const TCase cases[] = {{"chain", 7, true}, {"chain", 6, false}, {"chain", 4000, true},   {"wide", 4, false},
                         {"wide", 5, false}, {"wide", 6, true},   {"missing", 4000, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Folder) + " " + std::to_string(c.Budget));
    EXPECT_EQ(FolderHasListedFiles(box.Path(c.Folder).string(), c.Budget,
                                   TShareLens::ForFolder(box.Root().string(), true), "", true),
              c.Listed);
  }
}

TEST_F(ListingTest, EntryObjectsCarryTheirKeysInOrder) {
  // The name holds a space, Cyrillic letters, "#" and "+", which must all be escaped in the
  // thumbnail URL. The content is 10 bytes long, the size expected below.
  const fs::path photo = Put("sub dir/фото 1#+.jpg", "jpeg bytes");
  // Must come before the listing and before V(photo) is read, as both report this time.
  SetLocalTime(photo, 2024, 3, 5, 6, 7, 8);
  Put("sub dir/song.mp3");
  Put("sub dir/movie.avi");
  Put("sub dir/notes.txt");
  // b.png is written before a.jpg, so the thumbnails below show name order and not the order of
  // creation.
  Put("sub dir/album/b.png");
  Put("sub dir/album/a.jpg");
  Put("sub dir/docs/x.txt");
  const std::string token = ShareFolder();
  Storage().SetShareInfo(token, "Заголовок", "Описание");

  const ordered_json doc = List(token, "sub dir");
  // ordered_json keeps keys as they arrived, so this comparison fixes their order too.
  EXPECT_EQ(Keys(doc), (TNames{"ok", "kind", "title", "description", "path", "items", "total", "page",
                               "pages", "canUpload"}));
  EXPECT_EQ(doc["kind"], "folder");
  EXPECT_EQ(doc["title"], "Заголовок");
  EXPECT_EQ(doc["description"], "Описание");
  EXPECT_EQ(doc["path"], "sub dir");
  // ASSERT, because the checks below pick items by their index in this list.
  ASSERT_EQ(Names(doc), (TNames{"album", "docs", "movie.avi", "notes.txt", "song.mp3", "фото 1#+.jpg"}));
  const std::string t = "/t/" + token + "/";

  const auto& album = doc["items"][0];
  EXPECT_EQ(Keys(album),
            (TNames{"name", "rel", "isDir", "size", "mtime", "cls", "preview", "thumbs", "count"}));
  EXPECT_EQ(album["count"], 2);
  EXPECT_EQ(album["rel"], "sub dir/album");
  EXPECT_EQ(album["isDir"], true);
  EXPECT_EQ(album["size"], 0);
  EXPECT_EQ(album["cls"], "folder");
  EXPECT_EQ(album["preview"], false);
  // The slashes of the path stay, the space becomes %20, and the version is the last-write time of
  // the picture itself, not of the folder.
  EXPECT_EQ(album["thumbs"], (ordered_json{t + "sub%20dir/album/a.jpg" + V(Share("sub dir/album/a.jpg")),
                                           t + "sub%20dir/album/b.png" + V(Share("sub dir/album/b.png"))}));
  // No media: no card either, it would have nothing to show.
  EXPECT_EQ(doc["items"][1]["thumbs"], ordered_json::array());

  const auto& movie = doc["items"][2];
  // Its bytes are no video container: no frame is promised.
  EXPECT_EQ(Keys(movie), (TNames{"name", "rel", "isDir", "size", "mtime", "cls", "preview", "playable"}));
  EXPECT_EQ(movie["cls"], "video");
  EXPECT_EQ(movie["playable"], false);
  const auto& notes = doc["items"][3];
  EXPECT_EQ(Keys(notes), (TNames{"name", "rel", "isDir", "size", "mtime", "cls", "preview"}));
  EXPECT_EQ(notes["cls"], "text");
  EXPECT_EQ(notes["preview"], true);
  // The song can be played in the browser view while the .avi above can't, though both carry the
  // key.
  EXPECT_EQ(doc["items"][4]["playable"], true);

  const auto& picture = doc["items"][5];
  EXPECT_EQ(Keys(picture), (TNames{"name", "rel", "isDir", "size", "mtime", "cls", "preview", "thumb"}));
  EXPECT_EQ(picture["rel"], "sub dir/фото 1#+.jpg");
  EXPECT_EQ(picture["isDir"], false);
  EXPECT_EQ(picture["size"], 10);
  // Local time without a zone, the same hour that SetLocalTime was given.
  EXPECT_EQ(picture["mtime"], "2024-03-05T06:07:08");
  EXPECT_EQ(picture["cls"], "image");
  // Each Cyrillic letter takes two escaped bytes, "ф" being %D1%84. "#" becomes %23 and "+"
  // becomes %2B; a bare "#" would end the path there.
  EXPECT_EQ(picture["thumb"], t + "sub%20dir/%D1%84%D0%BE%D1%82%D0%BE%201%23%2B.jpg" + V(photo));
}

TEST_F(ListingTest, FileShareListsItsOneFile) {
  const fs::path file = Put("report.pdf", "%PDF-1.4");
  SetLocalTime(file, 2023, 12, 31, 23, 59, 58);
  const std::string token = AddTestShare(file, {kPublicGroupId});

  // A path means nothing for a share of one file, so "ignored" causes no error and the answer has
  // no "path" key. Page 7 falls back to page 1.
  const ordered_json doc = List(token, "ignored", "&page=7&per=1");
  EXPECT_EQ(Keys(doc),
            (TNames{"ok", "kind", "title", "description", "items", "total", "page", "pages", "canUpload"}));
  EXPECT_EQ(doc["kind"], "file");
  EXPECT_EQ(doc["total"], 1);
  EXPECT_EQ(doc["page"], 1);
  EXPECT_EQ(doc["pages"], 1);
  const auto& item = doc["items"][0];
  EXPECT_EQ(Keys(item), (TNames{"name", "rel", "isDir", "size", "mtime", "cls", "preview", "thumb"}));
  EXPECT_EQ(item["name"], "report.pdf");
  EXPECT_EQ(item["rel"], "report.pdf");
  EXPECT_EQ(item["size"], 8);
  EXPECT_EQ(item["mtime"], "2023-12-31T23:59:58");
  EXPECT_EQ(item["cls"], "pdf");
  EXPECT_EQ(item["thumb"], "/t/" + token + "/report.pdf" + V(file));

  // When the shared file is gone the answer is still ok, with an empty list. A missing folder
  // gives an error instead.
  fs::remove(file);
  const ordered_json gone = List(token);
  EXPECT_EQ(gone["ok"], true);
  EXPECT_EQ(gone["items"], ordered_json::array());
  EXPECT_EQ(gone["total"], 0);
}

TEST_F(ListingTest, PathErrorsTravelInsideA200Answer) {
  Put("notes.txt");
  Put("C:/x.txt");  // ":" is an ordinary character here
  const std::string token = ShareFolder();
  // "../share" would lead back into the shared folder, but is refused like the others with "..".
  // notes.txt exists, yet only folders can be listed, so it gets the message of a missing one.
  const std::pair<const char*, const char*> cases[] = {
      {"..", "Недопустимый путь"}, {"../share", "Недопустимый путь"}, {"a/../../etc", "Недопустимый путь"},
      {"*", "Недопустимый путь"},  {"notes.txt", "Папка не найдена"}, {"missing", "Папка не найдена"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const ordered_json doc = List(token, path);
    EXPECT_EQ(Keys(doc), (TNames{"ok", "error", "code"}));
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"], message);
    // Looks the code up in the Russian texts, so code and message can't drift apart.
    EXPECT_EQ(qv::Text("ru", doc["code"].get<std::string>()), message);
  }
  EXPECT_EQ(Names(List(token, "C:")), TNames{"x.txt"});
  // The path sent is "C:\": the backslash is taken as a separator at the end, so this opens the
  // same folder as "C:".
  EXPECT_EQ(Names(List(token, "C:\\")), TNames{"x.txt"});
}

// The items of a share list that belong to this test's shares.
TNames ListedTokens(const ordered_json& ADoc, const TNames& AOurs) {
  TNames tokens;
  for (const auto& item : ADoc["items"]) {
    const std::string token = item["token"];
    if (std::find(AOurs.begin(), AOurs.end(), token) != AOurs.end()) tokens.push_back(token);
  }
  return tokens;
}

TEST_F(ListingTest, ShareListShowsWhatTheSessionMayOpen) {
  Put("open/a.txt");
  Put("off/a.txt");
  Put("family/a.txt");
  const fs::path note = Put("note.txt");
  const std::string family = AddTestGroup("Семья", false, "family-pw", {TGroupRight::grBrowse});
  // The order of these calls matters: the list shows the newest share first, so it reads file,
  // fam, off, open.
  const std::string open = AddTestShare(Share("open"), {kPublicGroupId});
  const std::string off = AddTestShare(Share("off"), {kPublicGroupId});
  Storage().SetShareEnabled(off, false);
  const std::string fam = AddTestShare(Share("family"), {family});
  // The family group is named first on purpose, as the list shows the first group. The public
  // group makes the file visible to guests too.
  const std::string file = AddTestShare(note, {family, kPublicGroupId});
  const TNames ours{open, off, fam, file};

  const ordered_json guest = JsonBody(Client.Get("/api/portal/list"));
  EXPECT_EQ(Keys(guest), (TNames{"ok", "login", "level", "levelName", "webAdmin", "items"}));
  EXPECT_EQ(guest["login"], "");
  EXPECT_EQ(guest["level"], 1);
  EXPECT_EQ(guest["levelName"], "Гость");
  // The guest misses two shares: "fam" belongs to a group with a password and "off" is disabled.
  EXPECT_EQ(ListedTokens(guest, ours), (TNames{file, open}));  // newest first

  THttpClient member(Srv.BaseUrl());
  // The password opens the group of that share for the session; the share list then shows the
  // group's name as the login.
  ASSERT_EQ(member.Post("/api/login", R"({"token":")" + fam + R"(","password":"family-pw"})").Status, 200);
  const ordered_json mine = JsonBody(member.Get("/api/portal/list"));
  EXPECT_EQ(mine["login"], "Семья");
  EXPECT_EQ(ListedTokens(mine, ours), (TNames{file, fam, open}));

  THttpClient admin(Srv.BaseUrl());
  LoginAdmin(admin);
  const ordered_json all = JsonBody(admin.Get("/api/portal/list"));
  EXPECT_EQ(all["level"], 3);
  EXPECT_EQ(all["levelName"], "Администратор");
  // Only the administrator also sees the disabled share.
  EXPECT_EQ(ListedTokens(all, ours), (TNames{file, fam, off, open}));

  for (const auto& item : all["items"]) {
    if (item["token"] == off) {
      EXPECT_EQ(Keys(item), (TNames{"token", "title", "description", "kind", "url", "downloads", "bytes",
                                    "available", "created", "files", "folders", "images", "videos", "audios",
                                    "size", "thumbs", "path", "group"}));
      EXPECT_EQ(item["available"], false);
      EXPECT_EQ(item["kind"], "folder");
      EXPECT_EQ(item["url"], "/s/" + off);
      EXPECT_EQ(item["path"], Share("off").string());
      EXPECT_EQ(item["files"], 1);
      // Braces around one string make an array with one element.
      EXPECT_EQ(item["thumbs"], ordered_json{"/t/" + off + "/"});  // a folder without previews
      EXPECT_EQ(item["group"], "Публичная");
    }
    if (item["token"] == file) {
      EXPECT_EQ(item["kind"], "file");
      EXPECT_EQ(item["thumbs"], ordered_json::array());
      EXPECT_EQ(item["group"], "Семья");  // the first of its groups
    }
  }
  // "path" is the place on the server's disk, which guests must not learn.
  for (const auto& item : guest["items"]) EXPECT_FALSE(item.contains("path"));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Ordinary files the described table does not name are typed by the system's
// MIME database and listed; plain-text sources open in the text viewer.
TEST_F(ListingTest, OrdinaryFilesGetASystemTypeAndAreListed) {
  struct TCase {
    const char* Name;
    const char* Type;
    const char* Class;
  };
  // README and Makefile have no extension and are known by their whole name. The .ts file counts
  // as video, and .fb2 and .xhtml are served as plain text.
  const TCase cases[] = {
      {"disk.iso", "application/x-iso9660-image", "other"},
      {"setup.exe", "application/octet-stream", "other"},
      {"app.apk", "application/vnd.android.package-archive", "other"},
      {"mac.dmg", "application/x-apple-diskimage", "other"},
      {"book.epub", "application/epub+zip", "other"},
      {"book.fb2", "text/plain; charset=utf-8", "text"},
      {"scan.djvu", "image/vnd.djvu", "image"},
      {"photo.heic", "image/heic", "image"},
      {"letter.odt", "application/vnd.oasis.opendocument.text", "other"},
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "other"},
      {"tool.py", "text/plain; charset=utf-8", "text"},
      {"run.sh", "text/plain; charset=utf-8", "text"},
      {"main.c", "text/plain; charset=utf-8", "text"},
      {"linux.torrent", "application/x-bittorrent", "other"},
      {"data.sqlite", "application/vnd.sqlite3", "other"},
      {"page.xhtml", "text/plain; charset=utf-8", "text"},
      {"clip.ts", "video/mp2t", "video"},
      {"README", "text/plain; charset=utf-8", "text"},
      {"Makefile", "text/plain; charset=utf-8", "text"},
  };
  for (const TCase& c : cases) Put(c.Name);
  Put("junk.qqq");
  Put("noextension");
  Put("blob.bin");
  const std::string token = ShareFolder();
  // 19 files above and 3 unknown ones make 22, more than the PageSize of 20, so a larger page is
  // needed to see them all at once.
  const ordered_json doc = List(token, "", "&per=100");
  std::map<std::string, std::string> classes;
  for (const auto& item : doc["items"]) classes[item["name"]] = item["cls"];
  EXPECT_EQ(doc["total"], std::size(cases) + 3) << doc.dump();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MimeTypeOf(c.Name), c.Type);
    EXPECT_EQ(classes[c.Name], c.Class);
  }
  // Files of unknown type are listed as "other"; the setting leaves them out.
  for (const char* unknown : {"junk.qqq", "noextension", "blob.bin"}) EXPECT_EQ(classes[unknown], "other");
  Config().Update([](TSettings& s) { s.HideUnknownTypes = true; });
  // setup.exe too: the type table names it, but only as a plain download.
  EXPECT_EQ(List(token, "", "&per=100")["total"], std::size(cases) - 1);
  Config().Update([](TSettings& s) { s.HideUnknownTypes = false; });
}

TEST_F(ListingTest, ChosenOrdersUseNaturalOrderAndKeepFoldersFirst) {
  Put("Zeta/inside.txt");
  Put("alpha/inside.txt");
  const std::vector<std::pair<std::string, int>> files = {{"img10.txt", 300}, {"img2.txt", 5},
                                                          {"ёлка.txt", 40},   {"Ель.txt", 7},
                                                          {"жук.txt", 60},    {"Banana.txt", 1}};
  int minute = 0;
  // Each file gets its own minute in list order, from img10.txt at 10:00 to Banana.txt at 10:05,
  // so sorting by time has no ties. Put runs first as an argument, so the time is set after the
  // content was written.
  for (const auto& [name, size] : files)
    SetLocalTime(Put(name, std::string(size, 'x')), 2024, 1, 1, 10, minute++, 0);
  const std::string token = ShareFolder();
  auto sorted = [&](const std::string& AQuery) {
    TNames names = Names(List(token, "", "&per=100" + AQuery));
    return names;
  };
  auto with = [&](TNames ATail) {
    TNames all = {"alpha", "Zeta"};
    all.insert(all.end(), ATail.begin(), ATail.end());
    return all;
  };
  // Natural order puts Cyrillic before Latin and compares digits as numbers, so 2 comes before 10.
  // "ё" counts as "е": "ёлка" and "Ель" agree on two letters, then "к" precedes "ь".
  EXPECT_EQ(sorted("&sort=name"),
            with({"ёлка.txt", "Ель.txt", "жук.txt", "Banana.txt", "img2.txt", "img10.txt"}));
  // A descending order also turns the folders round, but they stay ahead of the files.
  EXPECT_EQ(sorted("&sort=name&order=desc"), (TNames{"Zeta", "alpha", "img10.txt", "img2.txt", "Banana.txt",
                                                     "жук.txt", "Ель.txt", "ёлка.txt"}));
  EXPECT_EQ(sorted("&sort=size&order=desc"), (TNames{"Zeta", "alpha", "img10.txt", "жук.txt", "ёлка.txt",
                                                     "Ель.txt", "img2.txt", "Banana.txt"}));
  // The first two names are folders, whose times the test did not set, so they are left out of the
  // comparison.
  const TNames byTime = sorted("&sort=mtime&order=desc");
  EXPECT_EQ(TNames(byTime.begin() + 2, byTime.end()),
            (TNames{"Banana.txt", "жук.txt", "Ель.txt", "ёлка.txt", "img2.txt", "img10.txt"}));
  // Without a known sort the described order stays exactly.
  const TNames described = with({"Banana.txt", "img10.txt", "img2.txt", "Ель.txt", "жук.txt", "ёлка.txt"});
  EXPECT_EQ(sorted(""), described);
  EXPECT_EQ(sorted("&sort=colour&order=desc"), described);
  // Paging walks the chosen order.
  EXPECT_EQ(Names(List(token, "", "&per=3&page=2&sort=size")), (TNames{"img2.txt", "Ель.txt", "ёлка.txt"}));
}

}  // namespace
}  // namespace qv::test

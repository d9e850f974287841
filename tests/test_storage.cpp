/*
 * Exercises TStorage, which keeps groups and shares in memory and in one JSON file. A typical test
 * builds a store on a path inside its own sandbox, calls Load(), makes changes, and checks them
 * through the getters, the raw file, or a second TStorage on the same path. The second store
 * shares no memory with the first, so what it returns must have been saved. Tests about old or
 * damaged files put hand-written JSON in place before Load(). Those about reloading and folder
 * summaries depend on real elapsed time and file times, so their pauses and bounds matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::TSandbox;
using Ids = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// gtest builds a new fixture object for each test, so FSb gives every test its own sandbox and no
// shares.json is left over from another one.
class StorageTest : public ::testing::Test {
 protected:
  // Nothing creates this file up front. Several tests rely on that: if it exists afterwards, the
  // store has written it.
  std::string File() const { return FSb.Path("data/shares.json").string(); }
  void WriteFile(const std::string& AText) const { FSb.Write("data/shares.json", AText); }
  // Parses the file without going through TStorage, so a test sees the members as written, before
  // any defaults or clean-up that a load applies.
  ordered_json ReadDoc() const { return ParseDataFileText(TSandbox::ReadAll(File())); }
  // A real folder to share.
  std::string Folder(const std::string& AName) const {
    // The content is part of the expectations: one image of 4 bytes named pic.jpg gives the
    // images, size and previews values checked below. Changing the name or text here breaks those
    // tests.
    FSb.Write("content/" + AName + "/pic.jpg", "jpeg");
    return FSb.Path("content/" + AName).string();
  }

  TSandbox FSb;
};

// ordered_json iterates in insertion order, which after parsing is the order in the file.
// Comparing this list therefore checks the order of the members as well as their presence.
std::vector<std::string> Keys(const ordered_json& AObject) {
  std::vector<std::string> keys;
  for (auto it = AObject.begin(); it != AObject.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST_F(StorageTest, WithoutFileOnlyThePublicGroupExistsAndNothingIsWritten) {
  TStorage store(File());
  store.Load();
  // The public group is made by Load() itself, with rights "bd" and level 1, when the data has
  // none.
  auto groups = store.GroupList();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].FId, "public");
  EXPECT_EQ(groups[0].FName, "Публичная");
  EXPECT_TRUE(groups[0].FIsPublic);
  EXPECT_EQ(RightsToString(groups[0].FRights), "bd");
  EXPECT_EQ(groups[0].FLevel, 1);
  EXPECT_TRUE(groups[0].FLogin.empty() && groups[0].FPasswordHash.empty());
  EXPECT_EQ(store.ShareCount(), 0);
  // This is the group a share falls back to when it is left with no known group, so it has to
  // exist even in an empty store.
  EXPECT_EQ(store.DefaultGroupId(), "public");
  EXPECT_FALSE(store.GetShare(""));
  // Adding the public group is not a change worth saving: loading alone must leave the disk
  // untouched.
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(StorageTest, FileFormatMemberOrderAndPermissions) {
  TStorage store(File());
  store.Load();
  TGroup g = store.AddGroup("Семья", false, "secret", {TGroupRight::grBrowse});
  TShare s = store.AddShare(Folder("Фото 🌊"), g.FId, "");

  const std::string text = TSandbox::ReadAll(File());
  // rfind with start position 0 can match at the very beginning and nowhere else, so this is a
  // "starts with the BOM" test that does not scan the whole text.
  EXPECT_EQ(text.rfind(kUtf8Bom, 0), 0u);
  // Fixes the layout too: two spaces per level, one member per line, and "id" as the first member
  // of a group.
  EXPECT_NE(text.find("\n  \"groups\": [\n    {\n      \"id\""), std::string::npos) << text;
  // A leftover .tmp file would mean that a save did not finish its last step.
  EXPECT_FALSE(fs::exists(File() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds password hashes";

  ordered_json doc = ReadDoc();
  EXPECT_EQ(Keys(doc), (Ids{"groups", "shares"}));
  // Two groups, because the public one made by Load() is saved together with the added one.
  ASSERT_EQ(doc["groups"].size(), 2u);
  for (const auto& e : doc["groups"])
    EXPECT_EQ(Keys(e),
              (Ids{"id", "name", "login", "level", "public", "hash", "salt", "rights", "created", "ips"}));
  ASSERT_EQ(doc["shares"].size(), 1u);
  const ordered_json& e = doc["shares"][0];
  // All twenty members are written even when they hold defaults, and in this order. Adding a
  // member to the format means extending this list at the same position.
  EXPECT_EQ(Keys(e), (Ids{"token",   "kind",    "path",         "title",     "desc",  "group",   "groups",
                          "created", "expires", "maxDownloads", "downloads", "bytes", "enabled", "files",
                          "folders", "images",  "videos",       "audios",    "size",  "previews"}));
  EXPECT_EQ(e["token"], s.FToken);
  // 1 is the stored number of TShareKind::skFolder; the test on old files reads the same number
  // back as that kind. Renumbering the enum would change the meaning of existing files.
  EXPECT_EQ(e["kind"], 1);
  EXPECT_EQ(e["title"], "Фото 🌊");
  EXPECT_EQ(e["group"], g.FId);
  // The group is stored twice: "group" holds a single id and "groups" the whole list. The load
  // accepts either form, as the test on old files shows.
  EXPECT_EQ(e["groups"], ordered_json::array({g.FId}));
  EXPECT_EQ(e["previews"], ordered_json::array({"pic.jpg"}));
  EXPECT_EQ(e["images"], 1);
  EXPECT_EQ(e["size"], 4);

  // What was written reads back the same.
  TStorage again(File());
  again.Load();
  auto back = again.GetShare(s.FToken);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FPath, s.FPath);
  EXPECT_EQ(back->FGroups, s.FGroups);
  EXPECT_DOUBLE_EQ(back->FCreated, s.FCreated);
  auto g2 = again.GetGroup(g.FId);
  ASSERT_TRUE(g2);
  // The password itself is not stored, so the check has to hash "secret" again with the salt that
  // was read back. Salt and hash must survive the round trip together.
  EXPECT_TRUE(VerifyPassword("secret", g2->FPasswordSalt, g2->FPasswordHash));
  EXPECT_FALSE(g2->FIsPublic);
  EXPECT_EQ(RightsToString(g2->FRights), "b");
}

TEST_F(StorageTest, OldFilesAndAbsentMembersTakeDefaults) {
  // Each entry leaves out or distorts something: bare ids, a number among the ips, entries with an
  // empty or absent id or token, and ids and tokens that occur twice.
  WriteFile(R"({"groups":[
      {"id":"g1"},
      {"id":"g2","name":"Вторая","level":3,"public":false,"rights":"db","ips":["10.0.0.1",7],"created":45000.5},
      {"id":"","name":"dropped"},
      {"name":"no id"},
      {"id":"g3","level":9,"rights":"BD"},
      {"id":"g3","name":"later wins","level":null}],
    "shares":[
      {"token":"old","group":"g1"},
      {"token":"empty","groups":[]},
      {"token":"both","group":"g1","groups":["g2","g1"]},
      {"token":"","title":"dropped"},
      {"token":"dup","title":"first"},
      {"token":"dup","title":"second","kind":1,"enabled":false,"bytes":12345678901,"created":46000.25}]})");
  TStorage store(File());
  // Taken before Load() so that a group without "created" can be shown to get a time no earlier
  // than the load.
  const TDateTime before = Now();
  store.Load();

  auto g1 = store.GetGroup("g1");
  ASSERT_TRUE(g1);
  // Without a name the id stands in for it, so a group from a sparse file still has something to
  // show.
  EXPECT_EQ(g1->FName, "g1");
  EXPECT_EQ(RightsToString(g1->FRights), "bd");
  EXPECT_TRUE(g1->FIsPublic);
  EXPECT_EQ(g1->FLevel, 1);
  EXPECT_GE(g1->FCreated, before);
  auto g2 = store.GetGroup("g2");
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->FLevel, 3);
  EXPECT_FALSE(g2->FIsPublic);
  // The number 7 in the list becomes the text "7". Elements are converted one by one, while an
  // "ips" member that is not an array ends the load.
  EXPECT_EQ(g2->FIPWhitelist, (Ids{"10.0.0.1", "7"}));
  EXPECT_DOUBLE_EQ(g2->FCreated, 45000.5);
  auto g3 = store.GetGroup("g3");
  ASSERT_TRUE(g3);
  EXPECT_EQ(g3->FName, "later wins");
  // The second g3 replaces the first one whole and is not merged into it. The first had level 9,
  // and the null in the second counts as absent, which gives the default of 1.
  EXPECT_EQ(g3->FLevel, 1);
  EXPECT_EQ(store.GroupList().size(), 4u) << "g1, g2, g3 and the public group added on load";

  struct TCase {
    const char* Token;
    Ids Groups;
  };
  // "old" has just the single "group" and gets {g1}. "empty" has an empty list and falls back to
  // public. "both" has the two forms, and the list wins with its order kept, giving {g2, g1}.
  for (const auto& c : {TCase{"old", {"g1"}}, TCase{"empty", {"public"}}, TCase{"both", {"g2", "g1"}}}) {
    SCOPED_TRACE(c.Token);
    auto s = store.GetShare(c.Token);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->FGroups, c.Groups);
    EXPECT_TRUE(s->FEnabled);
    EXPECT_EQ(s->FKind, TShareKind::skFile);
  }
  auto dup = store.GetShare("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->FTitle, "second");
  EXPECT_EQ(dup->FKind, TShareKind::skFolder);
  EXPECT_FALSE(dup->FEnabled);
  // The value is above 4294967295, so a 32-bit counter anywhere on the way from the file would
  // show up here as a different number.
  EXPECT_EQ(dup->FBytesSent, 12345678901LL);
  // Four of the six entries remain: old, empty, both and one dup. The entry with an empty token is
  // dropped and the two dups count once.
  EXPECT_EQ(store.ShareCount(), 4);
}

TEST_F(StorageTest, TextThatIsNotAnObjectGivesAnEmptyStoreThatTheNextChangeOverwrites) {
  // Text that does not parse and valid JSON of another type are treated alike: Load() does not
  // throw and the store starts empty. The last row is a BOM with nothing after it.
  for (const char* text : {"{ not json", "[1,2]", "\"text\"", "", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(text);
    WriteFile(text);
    TStorage store(File());
    EXPECT_NO_THROW(store.Load());
    EXPECT_EQ(store.ShareCount(), 0);
    ASSERT_EQ(store.GroupList().size(), 1u);
    store.AddGroup("g", true, "", {});
    // The new document replaces the unreadable text completely; nothing of the old content is
    // carried over.
    EXPECT_TRUE(ReadDoc().is_object());
  }
}

TEST_F(StorageTest, WrongTypedMembersEndTheLoadWithAnError) {
  // Each file has a good group and a good share before the bad member.
  const std::string head = R"({"groups":[{"id":"ok"})";
  struct TCase {
    const char* Why;
    std::string Text;
    bool GroupRead, ShareRead;
  };
  // Unlike broken text, a member of the wrong type throws out of Load(), and what was read up to
  // that point stays in memory. Groups are read before shares, so an error in a group leaves no
  // shares, while an error in a share leaves the groups and the shares before it.
  const TCase cases[] = {
      {"group element", head + R"(,"x"]})", true, false},
      {"groups member", R"({"groups":{"id":"ok"}})", false, false},
      {"ips", head + R"(,{"id":"b","ips":"1.2.3.4"}]})", true, false},
      {"level as text", head + R"(,{"id":"b","level":"2"}]})", true, false},
      {"public as text", head + R"(,{"id":"b","public":"yes"}]})", true, false},
      {"share element", head + R"(],"shares":[{"token":"t1"},5]})", true, true},
      {"share groups", head + R"(],"shares":[{"token":"t1"},{"token":"t2","groups":"ok"}]})", true, true},
      {"previews", head + R"(],"shares":[{"token":"t1"},{"token":"t2","previews":{}}]})", true, true},
      {"count as text", head + R"(],"shares":[{"token":"t1"},{"token":"t2","files":"3"}]})", true, true},
      {"created as text", head + R"(],"shares":[{"token":"t1"},{"token":"t2","created":"today"}]})", true,
       true},
      {"title as object", head + R"(],"shares":[{"token":"t1"},{"token":"t2","title":{}}]})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    WriteFile(c.Text);
    TStorage store(File());
    EXPECT_THROW(store.Load(), std::exception);
    // Read within 2 s of the failed load: no second attempt yet.
    EXPECT_EQ(store.GetGroup("ok").has_value(), c.GroupRead);
    EXPECT_TRUE(store.GetGroup("public")) << "the public group exists after any load";
    EXPECT_EQ(store.GetShare("t1").has_value(), c.ShareRead);
    // An entry that fails part way is not kept half filled: t2 is absent although its token was
    // readable.
    EXPECT_FALSE(store.GetShare("t2"));
  }
}

TEST_F(StorageTest, GroupPasswordsAndUpdate) {
  TStorage store(File());
  store.Load();
  TGroup open = store.AddGroup("Открытая", true, "", {TGroupRight::grBrowse, TGroupRight::grDownload});
  EXPECT_EQ(open.FId.size(), 10u);
  EXPECT_TRUE(open.FPasswordHash.empty());
  TGroup closed = store.AddGroup("Закрытая", false, "pw1", {TGroupRight::grBrowse});
  // Hash and salt have fixed lengths, 64 and 32 characters, and both are kept as text in the JSON
  // file.
  EXPECT_EQ(closed.FPasswordHash.size(), 64u);
  EXPECT_EQ(closed.FPasswordSalt.size(), 32u);
  EXPECT_FALSE(closed.FIsPublic);

  struct TCase {
    const char* Why;
    std::string Password;
    bool Clear;
    bool Public;
    const char* Accepts;
  };
  // The rows run in order on the same group and build on each other: "keep" still expects pw1 from
  // AddGroup, and "clear" removes the pw3 set just before it. Reordering them breaks the test.
  const TCase cases[] = {
      {"keep", "", false, false, "pw1"},
      {"new password", "pw2", false, false, "pw2"},
      {"password wins over clear", "pw3", true, false, "pw3"},
      {"clear", "", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    ASSERT_TRUE(
        store.UpdateGroup(closed.FId, "", c.Password, {TGroupRight::grDownload}, {"10.0.0.0/8"}, c.Clear));
    auto g = store.GetGroup(closed.FId);
    ASSERT_TRUE(g);
    // Being public follows the password: the group stays closed while it has one and turns public
    // in the row that clears it.
    EXPECT_EQ(g->FIsPublic, c.Public);
    EXPECT_EQ(g->FName, "") << "the name is taken verbatim";
    EXPECT_EQ(g->FIPWhitelist, Ids{"10.0.0.0/8"});
    EXPECT_EQ(RightsToString(g->FRights), "d");
    // A null Accepts means that no password should be left, and then hash and salt must both be
    // gone, not just one of them.
    if (c.Accepts)
      EXPECT_TRUE(VerifyPassword(c.Accepts, g->FPasswordSalt, g->FPasswordHash));
    else
      EXPECT_TRUE(g->FPasswordHash.empty() && g->FPasswordSalt.empty());
  }
  EXPECT_FALSE(store.UpdateGroup("nope", "x", "", {}, {}, false));
}

TEST_F(StorageTest, DeleteGroupMovesSharesWhoseFirstGroupItWas) {
  TStorage store(File());
  store.Load();
  const std::string g1 = store.AddGroup("g1", true, "", {}).FId;
  const std::string g2 = store.AddGroup("g2", true, "", {}).FId;
  const std::string first = store.AddShare(Folder("a"), "", "").FToken;
  const std::string second = store.AddShare(Folder("b"), "", "").FToken;
  // The two shares have the same groups in opposite order, so the position of g1 is the one thing
  // that can make the results differ.
  ASSERT_TRUE(store.SetShareGroups(first, {g1, g2}));
  ASSERT_TRUE(store.SetShareGroups(second, {g2, g1}));

  // The public group cannot be deleted, since shares of a deleted group are moved to it.
  EXPECT_FALSE(store.DeleteGroup("public"));
  EXPECT_FALSE(store.DeleteGroup("nope"));
  EXPECT_TRUE(store.DeleteGroup(g1));
  EXPECT_FALSE(store.GetGroup(g1));
  // {g1, g2} becomes public alone: the share does not move on to g2, the next group in its list.
  EXPECT_EQ(store.GetShare(first)->FGroups, Ids{"public"});
  // Here g1 comes second, so the list stays exactly as it was, with g1 still named in it.
  EXPECT_EQ(store.GetShare(second)->FGroups, (Ids{g2, g1}));
}

TEST_F(StorageTest, ShareGroupListsAreNormalised) {
  TStorage store(File());
  store.Load();
  const std::string g1 = store.AddGroup("g1", true, "", {}).FId;
  const std::string t1 = store.AddShare(Folder("a"), g1, "").FToken;
  const std::string t2 = store.AddShare(Folder("b"), "no such group", "").FToken;
  EXPECT_EQ(store.GetShare(t1)->FGroups, Ids{g1});
  // An unknown group id is no error for AddShare; the share is made and lands in the public group.
  EXPECT_EQ(store.GetShare(t2)->FGroups, Ids{"public"});

  struct TCase {
    const char* Why;
    Ids Given, Expected;
  };
  // Unknown ids and repeats are dropped, the rest keep their order, and a list with nothing left
  // becomes {public}. Ids are compared exactly, so the padded id is unknown although logins are
  // trimmed.
  const TCase cases[] = {
      {"blank, unknown, duplicate", {"", "  ", "nope", g1, g1}, {g1}},
      {"empty", {}, {"public"}},
      {"only unknown", {"nope"}, {"public"}},
      {"padded id is not the id", {" " + g1}, {"public"}},
      {"order kept", {g1, "public"}, {g1, "public"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    ASSERT_TRUE(store.SetShareGroups(t1, c.Given));
    EXPECT_EQ(store.GetShare(t1)->FGroups, c.Expected);
  }
  EXPECT_FALSE(store.SetShareGroups("nope", {g1}));

  // "missing" is skipped without stopping the others. Both real shares change, t1 from {g1,
  // public} and t2 from {public}, so the result is 2.
  EXPECT_EQ(store.SetSharesGroups({t1, "missing", t2}, {g1}), 2);
  EXPECT_EQ(store.GetShare(t2)->FGroups, Ids{g1});
  // The single-group call refuses an unknown group, while SetShareGroups accepts the same id and
  // falls back to public. Callers must not swap one for the other.
  EXPECT_FALSE(store.SetShareGroup(t1, "nope"));
  EXPECT_FALSE(store.SetShareGroup("nope", g1));
  EXPECT_TRUE(store.SetShareGroup(t1, "public"));
  EXPECT_EQ(store.GetShare(t1)->FGroups, Ids{"public"});

  // Nothing to change: the file is not written.
  const long long stamp = FileStamp(File());
  // The pause makes a rewrite show up: two writes in quick succession could otherwise carry the
  // same stamp, and the comparison would pass for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store.SetSharesGroups({"missing"}, {g1}), 0);
  EXPECT_EQ(FileStamp(File()), stamp);
}

TEST_F(StorageTest, LoginsAndFindGroupByLogin) {
  TStorage store(File());
  store.Load();
  const std::string a = store.AddGroup("Alpha", true, "", {}).FId;
  const std::string b = store.AddGroup("Beta", false, "pw", {}).FId;

  // The login is trimmed before it is stored, but its case is kept. Comparisons ignore case, as
  // the next calls show.
  EXPECT_TRUE(store.SetGroupAccount(a, "  Anna ", 7));
  EXPECT_EQ(store.GetGroup(a)->FLogin, "Anna");
  EXPECT_EQ(store.GetGroup(a)->FLevel, 7) << "stored verbatim";
  EXPECT_FALSE(store.SetGroupAccount(b, "ANNA", 2)) << "another group has it in other case";
  EXPECT_EQ(store.GetGroup(b)->FLogin, "");
  EXPECT_TRUE(store.SetGroupAccount(a, "anna", 2)) << "the group's own login is no conflict";
  EXPECT_FALSE(store.SetGroupAccount("nope", "x", 1));

  // Found by its login, although this group has no password. A password is required just for
  // matching by name, as "alpha" and "beta" show.
  EXPECT_EQ(store.FindGroupByLogin(" ANNA ")->FId, a);
  EXPECT_FALSE(store.FindGroupByLogin("alpha")) << "a name counts only for a group with a password";
  EXPECT_EQ(store.FindGroupByLogin("beta")->FId, b);
  EXPECT_FALSE(store.FindGroupByLogin("   "));

  EXPECT_TRUE(store.SetGroupAccount(a, "", 1));
  EXPECT_EQ(store.GetGroup(a)->FLogin, "");
  // Clearing the login frees it at once: the old one no longer finds the group.
  EXPECT_FALSE(store.FindGroupByLogin("anna"));
}

TEST_F(StorageTest, AddShareAndShareInfo) {
  TStorage store(File());
  store.Load();
  const std::string missing = FSb.Path("нет такого").string();
  // Caught by hand because the exact message matters: it has to name the path that was not found.
  try {
    store.AddShare(missing, "", "");
    FAIL() << "no error";
  } catch (const EFileServerError& e) {
    EXPECT_EQ(std::string(e.what()), "Путь не найден: " + missing);
  }
  EXPECT_EQ(store.ShareCount(), 0);
  // The path is checked before anything is added or saved, so a refused share leaves neither an
  // entry nor a file.
  EXPECT_FALSE(fs::exists(File()));

  // The trailing slash must go before the title is taken, because the title is the last part of
  // the path and would otherwise come out empty.
  TShare folder = store.AddShare(Folder("Отпуск 2024") + "/", "", "");
  EXPECT_EQ(folder.FKind, TShareKind::skFolder);
  EXPECT_EQ(folder.FPath, FSb.Path("content/Отпуск 2024").string());
  EXPECT_EQ(folder.FTitle, "Отпуск 2024");
  EXPECT_EQ(folder.FToken.size(), 22u);
  // A token is 22 characters, all from kRandomAlphabet; npos means that no foreign character was
  // found.
  EXPECT_EQ(folder.FToken.find_first_not_of(kRandomAlphabet), std::string::npos);
  EXPECT_EQ(folder.FFileCount, 1);
  EXPECT_TRUE(folder.FEnabled);

  auto file = FSb.Write("content/видео 🎬.mp4", "12345");
  TShare share = store.AddShare(file.string(), "", "");
  EXPECT_EQ(share.FKind, TShareKind::skFile);
  EXPECT_EQ(share.FTitle, "видео 🎬.mp4");
  EXPECT_EQ(share.FVideoCount, 1);
  EXPECT_EQ(share.FTotalSize, 5);
  EXPECT_EQ(share.FPreviews, Ids{"видео 🎬.mp4"});
  // The same file may be shared more than once. This call makes a third share with its own token
  // and does not return the existing one.
  EXPECT_EQ(store.AddShare(file.string(), "", "Свой заголовок").FTitle, "Свой заголовок");

  EXPECT_TRUE(store.SetShareInfo(share.FToken, "  Новый  ", "описание"));
  EXPECT_EQ(store.GetShare(share.FToken)->FTitle, "Новый");
  // A title of blanks keeps the old title, but the description is replaced in the same call. The
  // two arguments follow different rules.
  EXPECT_TRUE(store.SetShareInfo(share.FToken, "   ", ""));
  EXPECT_EQ(store.GetShare(share.FToken)->FTitle, "Новый");
  EXPECT_EQ(store.GetShare(share.FToken)->FDescription, "");

  EXPECT_TRUE(store.SetShareLimits(share.FToken, 50000.5, 3));
  EXPECT_TRUE(store.SetShareEnabled(share.FToken, false));
  // Limits and the enabled flag are saved by their own setters; no separate save call stands
  // between them and this load.
  TStorage reread(File());
  reread.Load();
  auto s = reread.GetShare(share.FToken);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->FExpires, 50000.5);
  EXPECT_EQ(s->FMaxDownloads, 3);
  EXPECT_FALSE(s->FEnabled);
  EXPECT_EQ(reread.ShareCount(), 3);

  EXPECT_TRUE(store.DeleteShare(share.FToken));
  EXPECT_FALSE(store.GetShare(share.FToken));
}

TEST_F(StorageTest, OperationsOnMissingTargetsAnswerFalseAndWriteNothing) {
  TStorage store(File());
  store.Load();
  // The operations are kept as closures and run one at a time, so that the file check after each
  // of them tells which one wrote.
  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"DeleteShare", [&] { return store.DeleteShare("nope"); }},
      {"SetShareEnabled", [&] { return store.SetShareEnabled("nope", false); }},
      {"SetShareInfo", [&] { return store.SetShareInfo("nope", "t", "d"); }},
      {"SetShareLimits", [&] { return store.SetShareLimits("nope", 0, 1); }},
      {"SetShareGroup", [&] { return store.SetShareGroup("nope", "public"); }},
      {"SetShareGroups", [&] { return store.SetShareGroups("nope", {}); }},
      {"UpdateGroup", [&] { return store.UpdateGroup("nope", "n", "", {}, {}, true); }},
      {"DeleteGroup", [&] { return store.DeleteGroup("nope"); }},
      {"SetGroupAccount", [&] { return store.SetGroupAccount("nope", "l", 1); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(op());
    EXPECT_FALSE(fs::exists(File()));
  }
  // A download for an unknown token must not mark the store as changed, or SaveIfDirty() would
  // create the file.
  store.RegisterDownload("nope", 10);
  store.SaveIfDirty();
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(StorageTest, ShareListIsNewestFirst) {
  // The dates are out of order in the file, so neither the file's order nor its reverse would pass
  // as newest first.
  WriteFile(R"({"shares":[{"token":"mid","created":300},{"token":"old","created":100},
                         {"token":"new","created":500}]})");
  TStorage store(File());
  store.Load();
  Ids order;
  for (const auto& s : store.ShareList()) order.push_back(s.FToken);
  EXPECT_EQ(order, (Ids{"new", "mid", "old"}));
  const std::string fresh = store.AddShare(Folder("x"), "", "").FToken;
  // The dates above are small day numbers, far in the past, so a share made now has to come first.
  EXPECT_EQ(store.ShareList().front().FToken, fresh);
}

TEST_F(StorageTest, DownloadCountersReachTheFileWithTheNextChange) {
  TStorage store(File());
  store.Load();
  const std::string token = store.AddShare(Folder("a"), "", "").FToken;
  const std::string other = store.AddShare(Folder("b"), "", "").FToken;
  // Counts one download and adds its bytes, in memory only: 1000 + 24 gives the 1024 checked
  // below.
  store.RegisterDownload(token, 1000);
  store.RegisterDownload(token, 24);
  EXPECT_EQ(store.GetShare(token)->FDownloads, 2);
  EXPECT_EQ(store.GetShare(token)->FBytesSent, 1024);

  // Loads a new store on each call, so it sees the file and not the counters held by "store".
  auto onDisk = [&] {
    TStorage fresh(File());
    fresh.Load();
    return fresh.GetShare(token).value();
  };
  EXPECT_EQ(onDisk().FDownloads, 0) << "a restart now loses the counters";

  // The change is made to the other share on purpose. A save writes the whole document, which
  // takes the waiting counters of this share along.
  EXPECT_TRUE(store.SetShareEnabled(other, false));
  EXPECT_EQ(onDisk().FDownloads, 2);
  EXPECT_EQ(onDisk().FBytesSent, 1024);

  store.RegisterDownload(token, 1);
  // The way to save counters when no other change comes along, for example before shutting down.
  store.SaveIfDirty();
  EXPECT_EQ(onDisk().FDownloads, 3);
}

TEST_F(StorageTest, ChangesOfTheOtherProcessAreSeenWithinAboutTwoSeconds) {
  // Two stores on one file stand in for two processes: they have nothing in common but the file.
  TStorage service(File());
  service.Load();
  const std::string first = service.AddShare(Folder("a"), "", "").FToken;

  TStorage desktop(File());
  desktop.Load();
  ASSERT_TRUE(desktop.GetShare(first));
  service.RegisterDownload(first, 5);

  const auto start = std::chrono::steady_clock::now();
  const std::string added = service.AddShare(Folder("b"), "", "").FToken;
  // The check is skipped on a slow run. The 2 s count from the desktop's last look at the file,
  // which was before "start", so the limit of 1500 ms leaves a margin.
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    EXPECT_FALSE(desktop.GetShare(added)) << "the file is looked at no more than every 2 s";
  }

  std::optional<TShare> seen;
  // Polls for about 5 s at most. The getter itself notices the changed file; nobody calls Load()
  // on the desktop store here.
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = desktop.GetShare(added);
  }
  ASSERT_TRUE(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(desktop.GetShare(first)->FDownloads, 1) << "the counter was saved with the other change";

  // The desktop's own change is seen by the service the same way, and the
  // service's unsaved counter lives on over the reload until it is saved.
  service.RegisterDownload(first, 5);
  ASSERT_TRUE(desktop.SetShareInfo(first, "", "из другого процесса"));
  std::optional<TShare> back;
  // Waits for the description and not for the share, since the service has known the share all
  // along and would answer at once with the old text.
  for (int i = 0; i < 100; ++i) {
    back = service.GetShare(first);
    if (back && back->FDescription == "из другого процесса") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FDescription, "из другого процесса");
  // The file still says 1 at this moment. The second download exists only in the service's memory,
  // and a reload that simply took over the file would lose it.
  EXPECT_EQ(back->FDownloads, 2);
  service.SaveIfDirty();
  // An explicit Load() reads the file right away, so no waiting is needed here. The result must
  // hold both sides' changes: the count from the service and the description from the desktop.
  desktop.Load();
  EXPECT_EQ(desktop.GetShare(first)->FDownloads, 2);
  EXPECT_EQ(desktop.GetShare(first)->FDescription, "из другого процесса");
}

TEST_F(StorageTest, ConcurrentReadersAndWritersKeepEveryChange) {
  TStorage store(File());
  store.Load();
  const std::string token = store.AddShare(Folder("a"), "", "").FToken;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        store.RegisterDownload(token, 2);
        // The share must be found even while another thread is saving. A failed ASSERT inside the
        // lambda ends that thread's function, not the whole test.
        ASSERT_TRUE(store.GetShare(token));
        store.ShareList();
      }
    });
  threads.emplace_back([&] {
    // Each call changes and saves the document while the counters are moving, which is where an
    // unlocked update would get lost.
    for (int i = 0; i < 20; ++i) store.SetShareInfo(token, "t" + std::to_string(i), "");
  });
  for (auto& t : threads) t.join();
  // Must come after the joins: downloads registered since the last title change are still in
  // memory.
  store.SaveIfDirty();
  TStorage reread(File());
  reread.Load();
  // 4 threads times 200 rounds make 800 downloads, at 2 bytes each 1600. The title is t19 because
  // one thread sets the titles in order.
  EXPECT_EQ(reread.GetShare(token)->FDownloads, 800);
  EXPECT_EQ(reread.GetShare(token)->FBytesSent, 1600);
  EXPECT_EQ(reread.GetShare(token)->FTitle, "t19");
}

TEST_F(StorageTest, AccessorLoadsTheStoreOfTheDataDirectory) {
  FSb.Write("shares.json", R"({"shares":[{"token":"tok","title":"из файла"}]})");
  // The file and the override have to be in place before the first call of Storage(). There is no
  // Load() here: the accessor does that itself and then keeps returning the same object.
  SetDataDirectoryOverride(FSb.Root().string());
  EXPECT_EQ(Storage().FileName(), (FSb.Root() / "shares.json").string());
  EXPECT_EQ(&Storage(), &Storage());
  ASSERT_TRUE(Storage().GetShare("tok"));
  EXPECT_EQ(Storage().GetShare("tok")->FTitle, "из файла");
}

// A summary follows its folder: made again once the folder's own time moves,
// kept otherwise for up to a minute (a file deeper down leaves that time alone).
TEST_F(StorageTest, SummariesFollowTheirFolder) {
  TStorage store(File());
  store.Load();
  TShare share = store.AddShare(Folder("guests"), "", "");
  EXPECT_EQ(share.FFileCount, 1);
  // Nothing has changed since AddShare made the summary, so it is kept, and false says so.
  EXPECT_FALSE(store.RefreshSummary(share));
  // Creating "sub" and new.txt adds entries directly to the shared folder, which is what moves its
  // own time.
  FSb.Write("content/guests/sub/deep.txt", "x");
  FSb.Write("content/guests/new.txt", "x");
  EXPECT_TRUE(store.RefreshSummary(share));
  // Files are counted at all depths: pic.jpg, new.txt and sub/deep.txt make 3. The caller's copy
  // is updated along with the stored share, which is checked two lines below.
  EXPECT_EQ(share.FFileCount, 3);
  EXPECT_EQ(share.FFolderCount, 1);
  EXPECT_EQ(store.GetShare(share.FToken)->FFileCount, 3);
  FSb.Write("content/guests/sub/deeper.txt", "x");
  EXPECT_FALSE(store.RefreshSummary(share));
}

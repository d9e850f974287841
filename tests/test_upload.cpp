// Uploads over real HTTP: who may put a file into a share, the name rules,
// the size limits, a full disk and a client that hangs up (no partial file
// stays behind), the cross-site refusal and two uploads of one name at once.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/DataFile.h"
#include "core/Hidden.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "tests/support/AdminFixture.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The two sets differ by grUpload alone, so a different answer between them comes from that right.
constexpr TGroupRights kBrowse{TGroupRight::grBrowse, TGroupRight::grDownload};
constexpr TGroupRights kBrowseUpload{TGroupRight::grBrowse, TGroupRight::grDownload, TGroupRight::grUpload};

// With exceptions off, a body that is not JSON gives a discarded value instead of throwing here.
ordered_json JsonBody(const test::THttpResult& AResult) {
  return ordered_json::parse(AResult.Body, nullptr, false);
}

// Names in the folder, temporary files included.
std::vector<std::string> Names(const fs::path& AFolder) {
  // A folder that can't be opened gives an empty list, because the error code keeps the iterator
  // from throwing. Directory order is unspecified, so the names are sorted to let tests compare
  // whole lists.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(AFolder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the folder itself, not at its subfolders. The prefix has to match the one the server
// gives its temporary files, or every "no temporary file" check would pass without testing
// anything. ClientCutMidBodyLeavesNoFileAndIsShownWhileRunning also expects true once, which
// guards against that.
bool HasTempFile(const fs::path& AFolder) {
  for (const std::string& name : Names(AFolder))
    if (name.rfind(".quenvale-upload-", 0) == 0) return true;
  return false;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server,
// its own "box" folder and a fresh share of it, open to a public group that has the upload right.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<test::TServerFixture>([](TSettings& s) { s.EnableUpload = true; });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
    // server that did not start.
    ASSERT_TRUE(FSrv->Running()) << FSrv->Server().LastError();
    // The test machine's disk may hold less than the margin kept in use.
    FSrv->Server().FUploadFreeMargin = 0;
    FSrv->Sandbox().Write("box/exists.txt", "old");
    FSrv->Sandbox().Write("box/.git/config", "[core]");
    FSrv->Sandbox().Write("file.txt", "a file share");
    FGroup = test::AddTestGroup("Гости с загрузкой", true, "", kBrowseUpload);
    FToken = test::AddTestShare(Box(), {FGroup});
  }

  fs::path Box() const { return FSrv->Sandbox().Path("box"); }
  // ARel goes into the request as it stands. Callers do their own percent-encoding, which lets
  // NameRules send broken or hostile escapes.
  std::string Url(const std::string& ARel) const { return "/f/" + FToken + "/" + ARel; }
  test::THttpResult Put(test::THttpClient& AClient, const std::string& APath, const std::string& ABody,
                        const std::vector<std::string>& AHeaders = {}) {
    return AClient.Request("PUT", APath, ABody, AHeaders);
  }
  // Opens an administrator session directly in the server's session store, without going through
  // the login form. The result has to be sent under kAdminCookie.
  std::string AdminCookie() {
    return FSrv->Server().Sessions().Create("127.0.0.1", true, "", kLevelAdministrator, "admin");
  }

  std::unique_ptr<test::TServerFixture> FSrv;
  std::string FGroup;
  std::string FToken;
};

// ---------------------------------------------------------------- rights

TEST_F(UploadTest, WhoMayUpload) {
  // The loops cover 2 x 2 x 3 x 2 = 24 combinations of setting, right, caller and kind of share.
  enum TCaller { cGuest, cMember, cAdmin };
  int folders = 0;
  for (const bool on : {false, true})
    for (const bool right : {false, true})
      for (const TCaller caller : {cGuest, cMember, cAdmin})
        for (const bool folder : {false, true}) {
          SCOPED_TRACE(testing::Message() << "upload " << on << " right u " << right << " caller " << caller
                                          << " folder " << folder);
          FSrv->UpdateSettings([on](TSettings& s) { s.EnableUpload = on; });
          const TGroupRights rights = right ? kBrowseUpload : kBrowse;
          // Guests come in through a public group, members through their own group's session.
          const std::string group = caller == cGuest ? test::AddTestGroup("pub", true, "", rights)
                                                     : test::AddTestGroup("members", false, "pw", rights);
          // The counter gives each folder case a new directory, t1 to t12, so a new.txt from an
          // earlier round can't make a refused upload look successful.
          const fs::path target = folder ? FSrv->Sandbox().Path("t" + std::to_string(++folders))
                                         : FSrv->Sandbox().Path("file.txt");
          if (folder) fs::create_directories(target);
          const std::string token = test::AddTestShare(target, {group});
          test::THttpClient client(FSrv->BaseUrl());
          // The member's session belongs to the group made in this round. The administrator's
          // share is tied to the same kind of closed group, but he gets in by the admin cookie
          // alone.
          if (caller == cMember)
            client.SetCookie(kUserCookie, FSrv->Server().Sessions().Create("127.0.0.1", false, group,
                                                                           kLevelAuthorized, "m"));
          if (caller == cAdmin) client.SetCookie(kAdminCookie, AdminCookie());

          // The setting binds everyone, and a share of a single file takes no uploads from anyone.
          // The group right is waived for the administrator only. With the setting on, no right
          // and a folder, he gets 201 while guest and member get 403; with the setting off he gets
          // 403 too.
          const bool allowed = on && folder && (right || caller == cAdmin);
          const auto r = Put(client, "/f/" + token + "/new.txt", "data");
          EXPECT_EQ(r.Status, allowed ? 201 : 403) << r.Body;
          if (folder) {
            EXPECT_EQ(fs::exists(target / "new.txt"), allowed);
            const auto list = JsonBody(client.Get("/api/list?t=" + token));
            // The list must promise just what the upload then does. The default is the wrong
            // answer on purpose, so a missing canUpload field fails the check.
            EXPECT_EQ(list.value("canUpload", !allowed), allowed) << list.dump();
          } else {
            EXPECT_EQ(test::TSandbox::ReadAll(target), "a file share");
          }
        }
}

TEST_F(UploadTest, AnswerNamesTheFileAndTheBodyBypassesTheGeneralLimit) {
  test::THttpClient client(FSrv->BaseUrl());
  // Larger than the general request-body limit.
  std::string body(5 * 1024 * 1024 + 7, 'x');
  // Bytes that differ along the body, so a piece lost or moved shows.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 9);
  const auto r = Put(client, Url("big.bin"), body);
  ASSERT_EQ(r.Status, 201) << r.Body;
  const auto j = JsonBody(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["name"], "big.bin");
  EXPECT_EQ(j["rel"], "big.bin");
  EXPECT_EQ(j["size"], body.size());
  EXPECT_EQ(fs::file_size(Box() / "big.bin"), body.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both five-megabyte strings.
  EXPECT_TRUE(test::TSandbox::ReadAll(Box() / "big.bin") == body);
  EXPECT_EQ(client.Get(Url("big.bin")).Body.size(), body.size());
  EXPECT_FALSE(HasTempFile(Box()));
  // No body at all: an empty file.
  const auto empty = Put(client, Url("empty.txt"), "");
  ASSERT_EQ(empty.Status, 201) << empty.Body;
  EXPECT_EQ(JsonBody(empty)["size"], 0);
  EXPECT_TRUE(fs::exists(Box() / "empty.txt"));
}

// ---------------------------------------------------------------- names

TEST_F(UploadTest, NameRules) {
  struct TCase {
    std::string Path;  // below the share, as sent
    bool Admin;
    int Status;
    std::string Rel;  // the file made, for 201
  };
  // With ".txt" added these come to 255 and 256 bytes, the longest name taken and the first one
  // refused.
  const std::string long255(251, 'n'), long256(252, 'n');
  // The order matters, as later cases meet the files of earlier ones: exists.txt is sent twice and
  // becomes (2), then (3). Missing folders are made on the way, while a file standing where a
  // folder is needed gives 409. Among the refused bytes, %C2%85 is the control character U+0085,
  // %FF never occurs in UTF-8 and %C0%AF is an overlong form of the slash.
  const TCase cases[] = {
      {"plain.txt", false, 201, "plain.txt"},
      {"%D0%A4%D0%BE%D1%82%D0%BE%201.jpg", false, 201, "Фото 1.jpg"},
      {"exists.txt", false, 201, "exists (2).txt"},
      {"exists.txt", false, 201, "exists (3).txt"},
      {"a%5Cb.txt", false, 400, ""},
      {"a*b.txt", false, 400, ""},
      {"%2E", false, 400, ""},
      {"%2E%2E", false, 400, ""},
      {"..%2F..%2Fescape.txt", false, 400, ""},
      {"a%01b.txt", false, 400, ""},
      {"a%7Fb.txt", false, 400, ""},
      {"a%C2%85b.txt", false, 400, ""},
      {"a%FFb.txt", false, 400, ""},
      {"%C0%AF.txt", false, 400, ""},
      {long255 + ".txt", false, 201, long255 + ".txt"},
      {long256 + ".txt", false, 400, ""},
      {".env", false, 400, ""},
      {".env", true, 201, ".env"},
      {"new/sub/file.txt", false, 201, "new/sub/file.txt"},
      {"new/sub/file.txt", false, 201, "new/sub/file (2).txt"},
      {".hidden/file.txt", false, 400, ""},
      // Refused by its name before any lookup: an existing dot-folder answers like a missing one.
      {".git/file.txt", false, 400, ""},
      {".git/file.txt", true, 201, ".git/file.txt"},
      {"exists.txt/inner.txt", false, 409, ""},
      {"", false, 400, ""},
  };
  test::THttpClient guest(FSrv->BaseUrl()), admin(FSrv->BaseUrl());
  admin.SetCookie(kAdminCookie, AdminCookie());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path + (c.Admin ? " as administrator" : " as guest"));
    // The body repeats the path sent, so the content check below shows that the file named in the
    // answer came from this request.
    const auto r = Put(c.Admin ? admin : guest, Url(c.Path), "content of " + c.Path);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    if (c.Status != 201) {
      // A refusal must carry a readable reason; a missing "error" field reads as empty and fails.
      EXPECT_FALSE(JsonBody(r).value("error", "").empty()) << r.Body;
      continue;
    }
    EXPECT_EQ(JsonBody(r)["rel"], c.Rel);
    EXPECT_EQ(test::TSandbox::ReadAll(Box() / c.Rel), "content of " + c.Path);
  }
  // Two uploads used this name, and neither may overwrite the file that was there first.
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "exists.txt"), "old");
  EXPECT_FALSE(fs::exists(FSrv->Sandbox().Path("escape.txt")));
  // The refusal has to come before any parent folder is made.
  EXPECT_FALSE(fs::exists(Box() / ".hidden"));
  EXPECT_FALSE(HasTempFile(Box()));
}

// A guest cannot tell a folder it may not see from a name that is merely
// taken: it gets the next free name, and nothing is written inside.
TEST_F(UploadTest, FoldersAGuestMayNotSeeAreTakenNamesNotTargets) {
  FSrv->Sandbox().Write("box/private/p.txt", "secret");
  // The relative target resolves from the link's own folder, so linkpriv leads to box/private.
  // Only the real folder is put on the hidden list, and the guest must be kept out by way of the
  // link as well.
  fs::create_directory_symlink("private", Box() / "linkpriv");
  const std::string hidden = (Box() / "private").string();
  HiddenList().SetHidden(hidden, true);
  struct TCase {
    std::string Path;
    bool Admin;
    std::string Rel;
  };
  // The number goes to the folder, not to the file: a guest's private/new.txt lands in "private
  // (2)" under its own name. The administrator sees the hidden folder and writes straight into it.
  const TCase cases[] = {
      {"private/new.txt", false, "private (2)/new.txt"},
      {"linkpriv/new.txt", false, "linkpriv (2)/new.txt"},
      {"free/new.txt", false, "free/new.txt"},
      {"private/new.txt", true, "private/new.txt"},
  };
  test::THttpClient guest(FSrv->BaseUrl()), admin(FSrv->BaseUrl());
  admin.SetCookie(kAdminCookie, AdminCookie());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path + (c.Admin ? " as administrator" : " as guest"));
    const auto r = Put(c.Admin ? admin : guest, Url(c.Path), "x");
    ASSERT_EQ(r.Status, 201) << r.Body;
    EXPECT_EQ(JsonBody(r)["rel"], c.Rel);
  }
  HiddenList().SetHidden(hidden, false);
  // new.txt is the administrator's. Had a guest's upload landed here first, directly or through
  // the link, his would have needed another name and the list would be longer.
  EXPECT_EQ(Names(Box() / "private"), (std::vector<std::string>{"new.txt", "p.txt"}));
}

// ---------------------------------------------------------------- sizes and failures

TEST_F(UploadTest, SizeLimitByLengthAndByChunkedBody) {
  // One megabyte is 1048576 bytes here, so the 1048577 announced below is one byte too many.
  FSrv->UpdateSettings([](TSettings& s) { s.UploadMaxMB = 1; });
  // The closing blank line is left out, so each case can add its own length or chunked header.
  const std::string head = "PUT " + Url("big.bin") + " HTTP/1.1\r\nHost: x\r\n";
  {
    // Refused on the header alone: the body is never sent.
    test::TRawClient raw(FSrv->Port());
    // A server willing to take the body would first answer "100 Continue". Its absence shows that
    // the refusal came before the client was invited to send.
    raw.Send(head + "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n");
    const std::string answer = raw.ReadAll(5s);
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  {
    test::TRawClient raw(FSrv->Port());
    // A chunked request announces no total, so the server can notice the excess only by counting
    // what arrives.
    raw.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(64 * 1024, 'c');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    // 16 chunks of 64 KiB are exactly the limit, and the 17th brings the body to 1114112 bytes.
    // The loop ends early if Send fails, since the server may refuse and close before everything
    // is sent.
    for (int i = 0; i < 17 && raw.Send(size + chunk + "\r\n"); ++i) {
    }
    raw.Send("0\r\n\r\n");
    const std::string answer = raw.ReadAll(5s);
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  }
  EXPECT_FALSE(fs::exists(Box() / "big.bin"));
  EXPECT_FALSE(HasTempFile(Box()));
  // Exactly the limit, chunked, is taken.
  test::TRawClient raw(FSrv->Port());
  const std::string chunk(1024 * 1024, 'c');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  raw.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + chunk + "\r\n0\r\n\r\n");
  // Reads up to the end of the JSON answer, because an HTTP/1.1 connection may stay open after a
  // success.
  const std::string answer = raw.ReadUntil("}", 10s);
  EXPECT_NE(answer.find("HTTP/1.1 201"), std::string::npos) << answer;
  EXPECT_EQ(fs::file_size(Box() / "big.bin"), chunk.size());
}

TEST_F(UploadTest, FullDiskLeavesNoFile) {
  test::THttpClient client(FSrv->BaseUrl());
  {
    // The free-space margin: refused before the body.
    FSrv->Server().FUploadFreeMargin = std::int64_t(1) << 60;
    const auto r = Put(client, Url("full.bin"), "data");
    EXPECT_EQ(r.Status, 507) << r.Body;
    FSrv->Server().FUploadFreeMargin = 0;
  }
  {
    // The disk fills while the body is written: the file-size limit of this
    // process stands in for it (writes past it fail with EFBIG).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    rlimit small = old;
    // Passing the limit also raises SIGXFSZ, which by default ends the process, so write reports
    // EFBIG only while that signal is ignored or handled.
    small.rlim_cur = 256 * 1024;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) GTEST_SKIP() << "no file-size limit";
    // The server runs in this same process, so the limit reaches its writes: the 1 MiB body fails
    // after 256 KiB. The old limit is put back before any check, as it holds for every file the
    // process writes.
    const auto r = Put(client, Url("full.bin"), std::string(1024 * 1024, 'f'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(r.Status, 507) << r.Body;
    EXPECT_NE(JsonBody(r).value("error", "").find("места"), std::string::npos) << r.Body;
  }
  EXPECT_FALSE(fs::exists(Box() / "full.bin"));
  EXPECT_FALSE(HasTempFile(Box()));
  // The name is free again and the space check passes, so neither failure left anything behind.
  EXPECT_EQ(Put(client, Url("full.bin"), "after").Status, 201);
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "full.bin"), "after");
}

TEST_F(UploadTest, ClientCutMidBodyLeavesNoFileAndIsShownWhileRunning) {
  {
    test::TRawClient raw(FSrv->Port());
    // 700000 of the announced bytes are never sent, which keeps the upload open until the client
    // goes away at the end of this block.
    raw.Send("PUT " + Url("cut.bin") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
             std::string(300000, 'p'));
    // The monitor shows the upload while it runs.
    bool seen = false;
    // The server works on its own threads, so the test polls, for about four seconds at most. For
    // an upload, BytesSent counts the bytes moved so far.
    for (int i = 0; i < 200 && !seen; ++i) {
      for (const TConnectionInfo& c : Stats().Snapshot())
        if (c.IsUpload && c.Resource == "cut.bin" && c.BytesSent > 0) seen = true;
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(HasTempFile(Box()));
  }
  // The server notices the hang-up some time after it happens, so the cleanup gets up to about
  // five seconds.
  for (int i = 0; i < 250 && HasTempFile(Box()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(HasTempFile(Box()));
  EXPECT_FALSE(fs::exists(Box() / "cut.bin"));
  {
    // Chunked framing broken halfway: refused, never answered as a success.
    test::TRawClient raw(FSrv->Port());
    // One good five-byte chunk comes first, then "zz", which is not a hexadecimal size. The upload
    // has begun by the time the framing breaks.
    raw.Send("PUT " + Url("cut.bin") + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             "5\r\nhello\r\nzz\r\n");
    const std::string answer = raw.ReadAll(5s);
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  }
  EXPECT_FALSE(HasTempFile(Box()));
  EXPECT_FALSE(fs::exists(Box() / "cut.bin"));

  // Taken after the broken uploads and compared as a difference, so the count does not depend on
  // what ran earlier.
  const std::int64_t before = Stats().TotalUploads();
  test::THttpClient client(FSrv->BaseUrl());
  EXPECT_EQ(Put(client, Url("cut.bin"), "whole").Status, 201);
  EXPECT_EQ(Stats().TotalUploads(), before + 1);
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / "cut.bin"), "whole");
}

TEST_F(UploadTest, CrossSiteRequestIsRefused) {
  test::THttpClient client(FSrv->BaseUrl());
  const auto r =
      Put(client, Url("x.txt"), "data", {"Sec-Fetch-Site: cross-site", "Origin: https://evil.example"});
  EXPECT_EQ(r.Status, 403);
  EXPECT_FALSE(fs::exists(Box() / "x.txt"));
  // The same request passes with another Sec-Fetch-Site value, so the 403 above came from the
  // request's origin and not from missing rights.
  EXPECT_EQ(Put(client, Url("x.txt"), "data", {"Sec-Fetch-Site: same-origin"}).Status, 201);
}

TEST_F(UploadTest, TwoUploadsOfOneNameAtOnceKeepBoth) {
  // Each body is one repeated letter, so a mix of the two in one file would show.
  const std::string a(2 * 1024 * 1024, 'a'), b(2 * 1024 * 1024, 'b');
  test::THttpResult ra, rb;
  // Each thread has its own client and its own result variable, and the results are read only
  // after both joins, so no lock is needed.
  std::thread first([&] {
    test::THttpClient client(FSrv->BaseUrl());
    ra = Put(client, Url("same.bin"), a);
  });
  std::thread second([&] {
    test::THttpClient client(FSrv->BaseUrl());
    rb = Put(client, Url("same.bin"), b);
  });
  first.join();
  second.join();
  ASSERT_EQ(ra.Status, 201) << ra.Body;
  ASSERT_EQ(rb.Status, 201) << rb.Body;
  // Either upload may win the plain name, so the names come from the answers.
  const std::string nameA = JsonBody(ra)["name"], nameB = JsonBody(rb)["name"];
  EXPECT_NE(nameA, nameB);
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / nameA), a);
  EXPECT_EQ(test::TSandbox::ReadAll(Box() / nameB), b);
  // The full list also shows that no temporary file is left. "same (2).bin" sorts first because a
  // space comes before a dot.
  EXPECT_EQ(Names(Box()), (std::vector<std::string>{".git", "exists.txt", "same (2).bin", "same.bin"}));
}

// The panel's side: the setting and the size limit, the group right, and an
// upload shown in the monitor while it runs and counted in the statistics.
TEST(UploadPanelTest, SettingGroupRightMonitorAndStatistics) {
  test::TAdminFixture fx;
  fx.Server().FUploadFreeMargin = 0;
  auto admin = fx.LoginClient();
  const std::vector<std::string> json = {"Content-Type: application/json"};
  ASSERT_EQ(admin->Post("/admin/api/settings", R"({"enableUpload": true, "uploadMaxMB": 3})", json).Status,
            200);
  const auto settings = test::JsonOf(admin->Get("/admin/api/settings"));
  EXPECT_EQ(settings["enableUpload"], true);
  EXPECT_EQ(settings["uploadMaxMB"], 3);

  // The group starts without the upload right and gains it by an edit, so the change is tested as
  // well as the stored result.
  const auto made =
      test::JsonOf(admin->Post("/admin/api/group", R"({"name": "Гости", "rights": "bd"})", json));
  const std::string group = made["id"];
  ASSERT_EQ(admin->Post("/admin/api/group/" + group, R"({"name": "Гости", "rights": "bdu"})", json).Status,
            200);
  EXPECT_TRUE(Storage().GetGroup(group)->FRights.Has(TGroupRight::grUpload));
  fx.Sandbox().Write("drop/readme.txt", "r");
  const std::string token = test::AddTestShare(fx.Sandbox().Path("drop"), {group});

  const std::int64_t before = test::JsonOf(admin->Get("/admin/api/stats")).value("totalUploads", -1);
  test::TRawClient raw(fx.Port());
  // Only half of the announced body goes out, so the upload stays open while the monitor is
  // polled.
  raw.Send("PUT /f/" + token + "/photo.jpg HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" +
           std::string(100000, 'j'));
  bool shown = false;
  std::string monitor;
  for (int i = 0; i < 200 && !shown; ++i) {
    const auto r = admin->Get("/admin/api/monitor");
    monitor = r.Body;
    const ordered_json answer = test::JsonOf(r);
    // "total" must be the announced 200000 bytes, although only 100000 have been sent.
    for (const auto& c : answer["conns"])
      shown = shown || (c["upload"] == true && c["res"] == "photo.jpg" && c["total"] == 200000);
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shown) << monitor;
  // The second half completes the body, and only then may the success answer arrive.
  raw.Send(std::string(100000, 'j'));
  EXPECT_NE(raw.ReadUntil("}", 10s).find("201 Created"), std::string::npos);
  const auto stats = test::JsonOf(admin->Get("/admin/api/stats"));
  EXPECT_EQ(stats["totalUploads"], before + 1);
  EXPECT_GE(stats["uploadBytes"].get<std::int64_t>(), 200000);
  // A four-megabyte file is over the three allowed.
  test::THttpClient guest(fx.BaseUrl());
  // 4194304 bytes against a limit of 3145728. The message must quote the limit set through the
  // panel.
  const auto big = guest.Request("PUT", "/f/" + token + "/big.bin", std::string(4 * 1024 * 1024, 'b'));
  EXPECT_EQ(big.Status, 413);
  EXPECT_EQ(test::JsonOf(big)["error"], "Файл больше допустимого размера (3 МБ)");
  EXPECT_TRUE(
      fx.HasLogLine("Загрузка на сервер с 127.0.0.1: ресурс " + token + ", файл \"photo.jpg\", 200000 байт"));
}

}  // namespace

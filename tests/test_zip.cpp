// Folder archives read back with real ZIP readers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Storage.h"
#include "server/Server.h"
#include "server/ZipDownload.h"
#include "tests/support/Http.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/ZipTools.h"

using namespace qv;
using qv::test::TSandbox;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> AItems) {
  std::sort(AItems.begin(), AItems.end());
  return AItems;
}

class ZipBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSb.Write("Фото лето/a.txt", "alpha");
    FSb.Write("Фото лето/sub dir/🌊 пляж.txt", std::string(200000, 'w'));
    FSb.Write("Фото лето/sub dir/deeper/b.bin", "bee");
    FSb.Write("Фото лето/.secret", "dot file");
    FSb.Write("Фото лето/.git/config", "dot folder");
    FSb.Write("Фото лето/private/p.txt", "on the hidden list");
    fs::create_directories(FSb.Path("Фото лето/empty"));
  }
  std::string Folder() const { return FSb.Path("Фото лето").string(); }
  std::string Zip() const { return FSb.Path("out/a.zip").string(); }
  TSandbox FSb;
};

}  // namespace

TEST_F(ZipBuildTest, GuestArchiveLeavesOutHiddenPathsAndDotFiles) {
  fs::create_directories(FSb.Path("out"));
  const std::string privateDir = FSb.Path("Фото лето/private").string();
  std::vector<std::string> asked;
  auto exclude = [&](const std::string& APath) {
    asked.push_back(APath);
    return APath == privateDir;
  };
  std::string error;
  int count = -1;
  ASSERT_TRUE(BuildFolderZip(Folder() + "/", Zip(), "", true, exclude, error, count)) << error;
  EXPECT_EQ(count, 3);
  EXPECT_NE(std::find(asked.begin(), asked.end(), Folder()), asked.end())
      << "the shared folder is tested too";

  auto z = qv::test::ReadZip(Zip());
  ASSERT_TRUE(z.Ok) << z.Error;
  EXPECT_EQ(Sorted(z.Names()), (std::vector<std::string>{"Фото лето/a.txt", "Фото лето/sub dir/deeper/b.bin",
                                                         "Фото лето/sub dir/🌊 пляж.txt"}));
  for (const auto& e : z.Entries) {
    SCOPED_TRACE(e.Name);
    EXPECT_EQ(e.CompressType, 8);
    EXPECT_TRUE(e.FlagBits & 0x800) << "UTF-8 name flag";  // libzip leaves it off for pure-ASCII names only
  }
  const auto* big = z.Find("Фото лето/sub dir/🌊 пляж.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Size, 200000);
  EXPECT_EQ(big->Sha256, qv::test::Sha256Hex(std::string(200000, 'w')));
  EXPECT_TRUE(qv::test::UnzipTestOk(Zip()));
}

TEST_F(ZipBuildTest, AdministratorGetsEverythingUnderTheGivenRootWithFileTimes) {
  fs::create_directories(FSb.Path("out"));
  const std::time_t when = 1700000000;  // 2023-11-14, an even second
  const fs::path a = FSb.Path("Фото лето/a.txt");
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);

  std::string error;
  int count = 0;
  ASSERT_TRUE(BuildFolderZip(Folder(), Zip(), " a/b\\c ", false, {}, error, count)) << error;
  EXPECT_EQ(count, 6);
  auto z = qv::test::ReadZip(Zip());
  ASSERT_TRUE(z.Ok) << z.Error;
  EXPECT_EQ(Sorted(z.Names()), (std::vector<std::string>{"a-b-c/.git/config", "a-b-c/.secret", "a-b-c/a.txt",
                                                         "a-b-c/private/p.txt", "a-b-c/sub dir/deeper/b.bin",
                                                         "a-b-c/sub dir/🌊 пляж.txt"}));
  std::tm tm{};
  localtime_r(&when, &tm);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_NE(z.Find("a-b-c/a.txt"), nullptr);
  EXPECT_EQ(z.Find("a-b-c/a.txt")->DateTime, expected);
}

TEST_F(ZipBuildTest, RefusalsLeaveNoFileBehind) {
  fs::create_directories(FSb.Path("out"));
  FSb.Write("only-hidden/.a", "x");
  FSb.Write("only-hidden/.b/c", "y");
  struct TCase {
    std::string Folder;
    bool SkipHidden;
    std::string Error;
  };
  const TCase cases[] = {
      {FSb.Path("only-hidden").string(), true, "В папке нет файлов для упаковки"},
      {FSb.Path("Фото лето/empty").string(), false, "В папке нет файлов для упаковки"},
      {FSb.Path("missing").string(), false, "Папка не найдена"},
      {FSb.Path("Фото лето/a.txt").string(), false, "Папка не найдена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Folder);
    FSb.Write("out/a.zip", "an old archive of an earlier request");
    std::string error;
    int count = -1;
    EXPECT_FALSE(BuildFolderZip(c.Folder, Zip(), "", c.SkipHidden, {}, error, count));
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(count, 0);
    if (c.Error != "Папка не найдена") {
      EXPECT_FALSE(fs::exists(Zip()));
    }
  }
  std::string error;
  int count = 0;
  EXPECT_TRUE(BuildFolderZip(FSb.Path("only-hidden").string(), Zip(), "", false, {}, error, count));
  EXPECT_EQ(count, 2);
}

TEST_F(ZipBuildTest, UnreadableAndSpecialEntriesAreSkipped) {
  fs::create_directories(FSb.Path("out"));
  fs::create_symlink(FSb.Path("nowhere"), FSb.Path("Фото лето/dangling"));
  fs::create_directory_symlink(FSb.Root(), FSb.Path("Фото лето/loop"));
  ASSERT_EQ(::mkfifo(FSb.Path("Фото лето/pipe").c_str(), 0600), 0);
  std::string error;
  int count = 0;
  ASSERT_TRUE(BuildFolderZip(Folder(), Zip(), "", true, {}, error, count)) << error;
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(qv::test::UnzipTestOk(Zip()));
}

TEST(ZipTempFiles, StaleArchivesOfACrashAreRemoved) {
  TSandbox sb;
  const auto oldZip = sb.Write("tmp/qv-AAAAAAAAAAAAAAAA.zip", "left by a crash");
  const auto oldPart = sb.Write("tmp/qv-BBBBBBBBBBBBBBBB.zip.x1Y2z3", "half written");
  const auto fresh = sb.Write("tmp/qv-CCCCCCCCCCCCCCCC.zip", "being sent right now");
  const auto other = sb.Write("tmp/notes.zip", "not ours");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& p : {oldZip, oldPart, other}) fs::last_write_time(p, past);

  EXPECT_EQ(RemoveStaleTempZips(sb.Path("tmp").string()), 2);
  EXPECT_FALSE(fs::exists(oldZip));
  EXPECT_FALSE(fs::exists(oldPart));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(RemoveStaleTempZips(sb.Path("no such folder").string()), 0);
}

TEST(ZipTempFiles, NamesAreFreshInsideTheDataDirectory) {
  qv::test::TServerFixture::DataDir();  // never the real data directory
  const std::string a = TempZipFileName(), b = TempZipFileName();
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), fs::path(TempZipFolder()));
  EXPECT_TRUE(fs::is_directory(TempZipFolder()));
  const std::string name = fs::path(a).filename().string();
  EXPECT_EQ(name.size(), 3u + 16u + 4u);
  EXPECT_EQ(name.rfind("qv-", 0), 0u);
}

namespace {

// The archive is removed and the download counted just after the last byte left.
template <class TPred>
bool Settles(TPred APred) {
  for (int i = 0; i < 500 && !APred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return APred();
}

// Archives over HTTP, saved and read back.
class ZipHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<qv::test::TServerFixture>();
    FSrv->Server().SetOnLog([this](const std::string& ALine) {
      std::lock_guard lock(FLogLock);
      FLog.push_back(ALine);
    });
    FSrv->Sandbox().Write("Летний отпуск/sub/a.txt", "alpha");
    FSrv->Sandbox().Write("Летний отпуск/sub/.hidden.txt", "dot");
    FSrv->Sandbox().Write("Летний отпуск/sub/private/p.txt", "listed as hidden");
    FSrv->Sandbox().Write("Летний отпуск/b.txt", "bravo");
    FSrv->Sandbox().Write("Летний отпуск/dots/.only", "only hidden files here");
    FRoot = FSrv->Sandbox().Path("Летний отпуск").string();
    FToken = qv::test::AddTestShare(FRoot, {kPublicGroupId});
    HiddenList().SetHidden(FRoot + "/sub/private", true);
  }
  void TearDown() override {
    HiddenList().SetHidden(FRoot + "/sub/private", false);
    FSrv.reset();
  }

  // Saves the answer's body and reads it as a ZIP.
  qv::test::TZipListing Fetch(qv::test::THttpClient& AClient, const std::string& APath,
                              qv::test::THttpResult& AResult) {
    AResult = AClient.Get(APath);
    const auto file = FSrv->Sandbox().Write("got.zip", AResult.Body);
    EXPECT_TRUE(qv::test::UnzipTestOk(file));
    return qv::test::ReadZip(file);
  }
  std::vector<std::string> TempArchives() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(TempZipFolder(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }
  bool Logged(const std::string& ALine) {
    std::lock_guard lock(FLogLock);
    return std::find(FLog.begin(), FLog.end(), ALine) != FLog.end();
  }

  std::unique_ptr<qv::test::TServerFixture> FSrv;
  std::string FRoot, FToken;
  std::mutex FLogLock;
  std::vector<std::string> FLog;
};

}  // namespace

TEST_F(ZipHttpTest, GuestsGetTheFolderWithoutHiddenPaths) {
  qv::test::THttpClient client(FSrv->BaseUrl());
  qv::test::THttpResult r;
  auto z = Fetch(client, "/f/" + FToken + "/sub?zip=1", r);
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename*=UTF-8''sub.zip");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  ASSERT_TRUE(z.Ok) << z.Error;
  EXPECT_EQ(z.Names(), std::vector<std::string>{"sub/a.txt"});
  EXPECT_TRUE(Logged("ZIP папки " + FRoot + "/sub → 1 файлов"));
  EXPECT_TRUE(Settles([&] { return TempArchives().empty() && Storage().GetShare(FToken)->FDownloads == 1; }));
  EXPECT_EQ(Storage().GetShare(FToken)->FDownloads, 1);

  z = Fetch(client, "/f/" + FToken + "?zip=TRUE", r);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(
      r.Header("Content-Disposition"),
      "attachment; "
      "filename*=UTF-8''%D0%9B%D0%B5%D1%82%D0%BD%D0%B8%D0%B9%20%D0%BE%D1%82%D0%BF%D1%83%D1%81%D0%BA.zip");
  EXPECT_EQ(Sorted(z.Names()), (std::vector<std::string>{"Летний отпуск/b.txt", "Летний отпуск/sub/a.txt"}));
  for (const auto& e : z.Entries) EXPECT_TRUE(e.FlagBits & 0x800) << e.Name;

  r = client.Get("/f/" + FToken + "/dots?zip=1");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body,
            qv::AsciiJson(qv::ordered_json{{"ok", false}, {"error", "В папке нет файлов для упаковки"}}));
  EXPECT_EQ(client.Get("/f/" + FToken + "/sub/private?zip=1").Status, 404);
  r = client.Get("/f/" + FToken + "/sub?zip=0");
  EXPECT_EQ(r.Status, 302);
  EXPECT_TRUE(Settles([&] { return TempArchives().empty(); }));
}

TEST_F(ZipHttpTest, TheAdministratorGetsEverythingAndRangesRebuildTheArchive) {
  qv::test::THttpClient admin(FSrv->BaseUrl());
  admin.SetCookie("QVADM", FSrv->Server().CreateSession("127.0.0.1", true, "", kLevelGuest, "admin"));
  qv::test::THttpResult r;
  auto z = Fetch(admin, "/f/" + FToken + "?zip=1", r);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(Sorted(z.Names()),
            (std::vector<std::string>{"Летний отпуск/b.txt", "Летний отпуск/dots/.only",
                                      "Летний отпуск/sub/.hidden.txt", "Летний отпуск/sub/a.txt",
                                      "Летний отпуск/sub/private/p.txt"}));
  z = Fetch(admin, "/f/" + FToken + "/dots?zip=1", r);
  EXPECT_EQ(z.Names(), std::vector<std::string>{"dots/.only"});

  const std::string whole = admin.Get("/f/" + FToken + "/sub?zip=1").Body;
  r = admin.Get("/f/" + FToken + "/sub?zip=1", {"Range: bytes=0-99"});
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-99/" + std::to_string(whole.size()));
  EXPECT_EQ(r.Body.substr(0, 4), "PK\x03\x04");
  EXPECT_TRUE(Settles([&] { return TempArchives().empty(); }));
}

// An entry above 4 GiB needs the ZIP64 fields: readers must get its size back
// and unzip's CRC test must pass over the whole content. The file is sparse.
TEST(ZipLarge, AnEntryBeyondFourGiBReadsBackWhole) {
  qv::test::TServerFixture srv;
  const std::int64_t size = (std::int64_t{4} << 30) + 4097;
  fs::create_directories(srv.Sandbox().Path("big"));
  fs::resize_file(srv.Sandbox().Write("big/zeros.bin", ""), static_cast<std::uintmax_t>(size));
  srv.Sandbox().Write("big/a.txt", "alpha");
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("big"), {kPublicGroupId});

  qv::test::THttpClient client(srv.BaseUrl());
  client.SetTimeout(std::chrono::minutes(5));
  const qv::test::THttpResult r = client.Get("/f/" + token + "?zip=1");
  ASSERT_EQ(r.Status, 200) << r.Error;
  const auto file = srv.Sandbox().Write("got.zip", r.Body);
  EXPECT_TRUE(qv::test::UnzipTestOk(file));
  const auto z = qv::test::ReadZip(file, false);
  ASSERT_TRUE(z.Ok) << z.Error;
  const auto* big = z.Find("big/zeros.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Size, size);
  EXPECT_NE(z.Find("big/a.txt"), nullptr);
}

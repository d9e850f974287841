// Folder archives read back with real ZIP readers.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "server/Server.h"
#include "server/share/ZipDownload.h"
#include "tests/support/Http.h"
#include "tests/support/Sandbox.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/ZipTools.h"

using namespace qv;
using qv::test::TSandbox;
namespace fs = std::filesystem;

namespace {

// Packs sandbox folders into ZIP archives by three routes and reads them back: BuildFolderZip into
// a file, CollectZipItems followed by TZipWriter, and a test server asked with ?zip=1. The results
// go through ReadZip, UnzipTestOk and, in the larger comparisons, OtherReadersFailure, and are
// held against the files that were written. Two kinds of archive appear: a streamed one, deflated
// unless a file's type is stored as it is, and one of stored entries, whose length is known
// beforehand and from which ranges can be cut. State that outlives a request, such as the hidden
// list, download counts and remembered CRCs, makes the order of steps matter in the HTTP tests.
std::vector<std::string> Sorted(std::vector<std::string> AItems) {
  std::sort(AItems.begin(), AItems.end());
  return AItems;
}

// Repeatable noise from a xorshift generator: the same seed gives the same bytes, so a test calls
// it again instead of keeping the content. A shorter result is a prefix of a longer one with the
// same seed.
std::string Pattern(std::size_t ASize, unsigned ASeed) {
  std::string out(ASize, '\0');
  // The product wraps at 32 bits. The + 1 gives seed 0 the state 1, because a xorshift state of
  // zero would yield zeros from then on.
  std::uint32_t x = ASeed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Fixture with six files and one empty folder. The expected counts follow from it: 6 with nothing
// left out, 4 without the two dot paths, 3 when private is excluded as well. A file added to SetUp
// changes these numbers in several tests.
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
  // The archive lies beside the packed folder, not inside it, so it can't become part of its own
  // input. SetUp doesn't make "out"; each test creates it before building.
  std::string Zip() const { return FSb.Path("out/a.zip").string(); }
  TSandbox FSb;
};

}  // namespace

TEST_F(ZipBuildTest, GuestArchiveLeavesOutHiddenPathsAndDotFiles) {
  fs::create_directories(FSb.Path("out"));
  const std::string privateDir = FSb.Path("Фото лето/private").string();
  std::vector<std::string> asked;
  // Stands in for the hidden list: it refuses just the private folder and records each path it is
  // asked about. Refusing the folder must be enough to keep p.txt out, since the file's own path
  // is not refused here.
  auto exclude = [&](const std::string& APath) {
    asked.push_back(APath);
    return APath == privateDir;
  };
  std::string error;
  // Starts at a value no build can give, so the check below proves that the count was really set.
  int count = -1;
  // The trailing slash is deliberate: the entry names must still begin with the folder's own name,
  // and the callback must see the path without the slash.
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
    // 8 is the ZIP method number for deflate, 0 would be stored.
    EXPECT_EQ(e.CompressType, 8);
    EXPECT_TRUE(e.FlagBits & 0x800) << "UTF-8 name flag, also on pure-ASCII names";
  }
  const auto* big = z.Find("Фото лето/sub dir/🌊 пляж.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Size, 200000);
  EXPECT_EQ(big->Sha256, qv::test::Sha256Hex(std::string(200000, 'w')));
  EXPECT_TRUE(qv::test::UnzipTestOk(Zip()));
}

TEST_F(ZipBuildTest, AdministratorGetsEverythingUnderTheGivenRootWithFileTimes) {
  fs::create_directories(FSb.Path("out"));
  // ZIP's classic time field counts in steps of two seconds, so an odd second could not be read
  // back exactly.
  const std::time_t when = 1700000000;  // 2023-11-14, an even second
  const fs::path a = FSb.Path("Фото лето/a.txt");
  struct timespec times[2] = {{when, 0}, {when, 0}};
  // The time has to be set before the build, which takes it from the file on disk.
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);

  std::string error;
  int count = 0;
  // The given root replaces the folder's name in the entries. Its outer spaces go, and the slash
  // and the backslash become dashes, so " a/b\c " turns into "a-b-c" and can't add a folder level.
  ASSERT_TRUE(BuildFolderZip(Folder(), Zip(), " a/b\\c ", false, {}, error, count)) << error;
  // Six files and no more: the empty folder gets no entry of its own.
  EXPECT_EQ(count, 6);
  auto z = qv::test::ReadZip(Zip());
  ASSERT_TRUE(z.Ok) << z.Error;
  EXPECT_EQ(Sorted(z.Names()), (std::vector<std::string>{"a-b-c/.git/config", "a-b-c/.secret", "a-b-c/a.txt",
                                                         "a-b-c/private/p.txt", "a-b-c/sub dir/deeper/b.bin",
                                                         "a-b-c/sub dir/🌊 пляж.txt"}));
  std::tm tm{};
  // The archive holds local time without a zone, so the expected text is made with the zone of the
  // machine running the test.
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
  // One refused build: the folder, whether dot files are skipped, and the exact message. The first
  // folder has files, but skipping the hidden ones leaves none; the second has none at all; the
  // last path exists but is a file, and gets the same answer as a missing folder.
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
    // Written anew in each round, so that a refusal for lack of files has to remove an archive
    // already at the target path, not merely avoid creating one.
    FSb.Write("out/a.zip", "an old archive of an earlier request");
    std::string error;
    int count = -1;
    EXPECT_FALSE(BuildFolderZip(c.Folder, Zip(), "", c.SkipHidden, {}, error, count));
    EXPECT_EQ(error, c.Error);
    EXPECT_EQ(count, 0);
    // When the folder isn't found, nothing is claimed about the older archive; its removal is
    // expected just for folders that were found and had nothing to pack.
    if (c.Error != "Папка не найдена") {
      EXPECT_FALSE(fs::exists(Zip()));
    }
  }
  std::string error;
  int count = 0;
  // Counterpart of the first case: the same folder packs fine, with two files, once hidden ones
  // are allowed.
  EXPECT_TRUE(BuildFolderZip(FSb.Path("only-hidden").string(), Zip(), "", false, {}, error, count));
  EXPECT_EQ(count, 2);
}

TEST_F(ZipBuildTest, UnreadableAndSpecialEntriesAreSkipped) {
  fs::create_directories(FSb.Path("out"));
  fs::create_symlink(FSb.Path("nowhere"), FSb.Path("Фото лето/dangling"));
  // The link leads to the sandbox root, which contains the packed folder itself. Following it
  // would walk in circles and pull in files from outside the folder.
  fs::create_directory_symlink(FSb.Root(), FSb.Path("Фото лето/loop"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a build that tried to
  // read this one could hang.
  ASSERT_EQ(::mkfifo(FSb.Path("Фото лето/pipe").c_str(), 0600), 0);
  std::string error;
  int count = 0;
  ASSERT_TRUE(BuildFolderZip(Folder(), Zip(), "", true, {}, error, count)) << error;
  // Six files less the two dot paths. The private file counts here because no exclude callback is
  // given, and the two links and the pipe add nothing.
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(qv::test::UnzipTestOk(Zip()));
}

TEST(ZipTempFiles, StaleArchivesOfACrashAreRemoved) {
  TSandbox sb;
  const auto oldZip = sb.Write("tmp/qv-AAAAAAAAAAAAAAAA.zip", "left by a crash");
  const auto oldPart = sb.Write("tmp/qv-BBBBBBBBBBBBBBBB.zip.x1Y2z3", "half written");
  const auto fresh = sb.Write("tmp/qv-CCCCCCCCCCCCCCCC.zip", "being sent right now");
  const auto other = sb.Write("tmp/notes.zip", "not ours");
  // Age and name must both fit for removal. The notes file is as old as the two leftovers but has
  // a foreign name, while the fresh archive has a fitting name but was written just now.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& p : {oldZip, oldPart, other}) fs::last_write_time(p, past);

  EXPECT_EQ(RemoveStaleTempZips(sb.Path("tmp").string()), 2);
  EXPECT_FALSE(fs::exists(oldZip));
  EXPECT_FALSE(fs::exists(oldPart));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  // A missing folder counts as nothing to remove, not as an error.
  EXPECT_EQ(RemoveStaleTempZips(sb.Path("no such folder").string()), 0);
}

namespace {

// The download is counted just after the last byte left.
template <class TPred>
bool Settles(TPred APred) {
  // Waits at most 500 times 10 ms, about five seconds. The condition is evaluated once more for
  // the result, so it must stay true once reached and have no side effects.
  for (int i = 0; i < 500 && !APred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return APred();
}

// Archives over HTTP, saved and read back.
class ZipHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<qv::test::TServerFixture>();
    // The callback writes into this fixture's members, under the lock that Logged takes too,
    // because lines can arrive from the server's threads while the test is reading.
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
    // The hidden list is reached through a global accessor, not through the fixture, so TearDown
    // has to take this entry out again or it could outlast the test.
    HiddenList().SetHidden(FRoot + "/sub/private", true);
  }
  void TearDown() override {
    HiddenList().SetHidden(FRoot + "/sub/private", false);
    // Ends the server while the log and its mutex still exist. Members are destroyed in reverse
    // order, so without this the log would go first and a late line would hit a dead vector.
    FSrv.reset();
  }

  // Saves the answer's body and reads it as a ZIP.
  qv::test::TZipListing Fetch(qv::test::THttpClient& AClient, const std::string& APath,
                              qv::test::THttpResult& AResult) {
    // The response goes to the caller through AResult, for its status and headers, while the
    // listing is returned. Use it just for answers that should be archives: a refusal's body would
    // fail the unzip check. The saved file lies outside the shared folder, so it never turns up in
    // a later archive.
    AResult = AClient.Get(APath);
    const auto file = FSrv->Sandbox().Write("got.zip", AResult.Body);
    EXPECT_TRUE(qv::test::UnzipTestOk(file));
    return qv::test::ReadZip(file);
  }
  std::vector<std::string> TempArchives() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty loop instead of an exception, and so
    // counts as holding no archives.
    for (const auto& e : fs::directory_iterator(TempZipFolder(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }
  // Compares whole lines, so the expected text must match to the last character.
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
  // Deflated entries: the length is known only at the end.
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.HasHeader("Accept-Ranges"));
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  ASSERT_TRUE(z.Ok) << z.Error;
  EXPECT_EQ(z.Names(), std::vector<std::string>{"sub/a.txt"});
  // Waits for the count to arrive; the plain comparison further down then gives the actual number
  // if it has moved past 1.
  EXPECT_TRUE(Settles([&] { return Storage().GetShare(FToken)->FDownloads == 1; }));
  EXPECT_TRUE(Logged("ZIP папки " + FRoot + "/sub → 1 файлов"));
  EXPECT_EQ(Storage().GetShare(FToken)->FDownloads, 1);
  bool titled = false;
  for (const auto& row : Stats().TopFiles(0))
    if (row.Token == FToken)
      titled = row.Title == "sub.zip" && row.BytesSent == static_cast<std::int64_t>(r.Body.size());
  EXPECT_TRUE(titled) << "the transfer is the folder's archive in the statistics";

  // The value is matched without regard to case. The share's root is asked for this time, so the
  // archive takes the shared folder's name, percent-encoded as UTF-8 in the header.
  z = Fetch(client, "/f/" + FToken + "?zip=TRUE", r);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(
      r.Header("Content-Disposition"),
      "attachment; "
      "filename*=UTF-8''%D0%9B%D0%B5%D1%82%D0%BD%D0%B8%D0%B9%20%D0%BE%D1%82%D0%BF%D1%83%D1%81%D0%BA.zip");
  // The dots folder leaves no trace, since a guest may see nothing in it.
  EXPECT_EQ(Sorted(z.Names()), (std::vector<std::string>{"Летний отпуск/b.txt", "Летний отпуск/sub/a.txt"}));
  for (const auto& e : z.Entries) EXPECT_TRUE(e.FlagBits & 0x800) << e.Name;

  // Asked for directly, the same folder is refused with a JSON answer instead of an empty archive.
  // Fetch is not used because the body is no ZIP.
  r = client.Get("/f/" + FToken + "/dots?zip=1");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, qv::AsciiJson(qv::ordered_json{{"ok", false},
                                                   {"error", "В папке нет файлов для упаковки"},
                                                   {"code", "zip_nothing_to_pack"}}));
  // A folder on the hidden list answers as if it didn't exist, not with the message for an empty
  // one.
  EXPECT_EQ(client.Get("/f/" + FToken + "/sub/private?zip=1").Status, 404);
  // A zip value of 0 is no request for an archive, and the guest is redirected instead.
  r = client.Get("/f/" + FToken + "/sub?zip=0");
  EXPECT_EQ(r.Status, 302);
  EXPECT_TRUE(TempArchives().empty()) << "nothing is written to disk for a download";
}

TEST_F(ZipHttpTest, TheAdministratorGetsEverythingAndRangesAreIgnoredWhenDeflating) {
  qv::test::THttpClient admin(FSrv->BaseUrl());
  // The session is created directly on the server and handed over as a cookie, so no login request
  // is needed.
  admin.SetCookie("QVADM", FSrv->Server().Sessions().Create("127.0.0.1", true, "", kLevelGuest, "admin"));
  qv::test::THttpResult r;
  auto z = Fetch(admin, "/f/" + FToken + "?zip=1", r);
  ASSERT_EQ(r.Status, 200);
  // Five files: the administrator also gets both dot files and the one on the hidden list that the
  // guest's archive leaves out.
  EXPECT_EQ(Sorted(z.Names()),
            (std::vector<std::string>{"Летний отпуск/b.txt", "Летний отпуск/dots/.only",
                                      "Летний отпуск/sub/.hidden.txt", "Летний отпуск/sub/a.txt",
                                      "Летний отпуск/sub/private/p.txt"}));
  z = Fetch(admin, "/f/" + FToken + "/dots?zip=1", r);
  EXPECT_EQ(z.Names(), std::vector<std::string>{"dots/.only"});

  const std::string whole = admin.Get("/f/" + FToken + "/sub?zip=1").Body;
  // A deflated archive has no length known beforehand, so the range is ignored: status 200 and the
  // full body. The comparison also requires two requests for the same unchanged folder to give
  // identical bytes.
  r = admin.Get("/f/" + FToken + "/sub?zip=1", {"Range: bytes=0-99"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(r.HasHeader("Content-Range"));
  EXPECT_EQ(r.Body, whole);
  EXPECT_TRUE(TempArchives().empty());
}

namespace {

// Saves an answer's body with holes where it is zero, so that archives of
// several GiB of sparse files take no disk here either. Gives the status, or 0.
struct TSparseDownload {
  int Fd = -1;
  std::int64_t Pos = 0;
  // Write callback for libcurl. Returning anything but the number of bytes received makes the
  // transfer fail, which is how a failed disk write reaches the caller.
  static std::size_t Take(char* AData, std::size_t ASize, std::size_t ACount, void* ASelf) {
    auto& self = *static_cast<TSparseDownload*>(ASelf);
    const std::size_t n = ASize * ACount;
    constexpr std::size_t kBlock = 4096;
    // Cuts each piece into blocks counted from its own start: 10000 bytes become 4096, 4096 and
    // 1808.
    for (std::size_t at = 0; at < n;) {
      const std::size_t len = std::min(kBlock, n - at);
      const bool zero = std::all_of(AData + at, AData + at + len, [](char c) { return c == 0; });
      // A block of zeros is not written, but the position still moves past it, which leaves a hole
      // that reads back as zeros. This relies on the file having been emptied when opened.
      if (!zero && ::pwrite(self.Fd, AData + at, len, self.Pos) != static_cast<ssize_t>(len)) return 0;
      self.Pos += static_cast<std::int64_t>(len);
      at += len;
    }
    return n;
  }
};

long DownloadSparse(const std::string& AUrl, const fs::path& AFile, const std::string& ARange = "") {
  TSparseDownload d;
  d.Fd = ::open(AFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (d.Fd < 0) return 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, AUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &TSparseDownload::Take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  // libcurl adds the "bytes=" unit itself, so the caller passes just the range, for example
  // "-4096" for the last 4096 bytes.
  if (!ARange.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, ARange.c_str());
  long status = 0;
  // An HTTP refusal still counts as a completed transfer and gives its status; 0 stands for a
  // failure on the network or on disk.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Zeros at the end were skipped without a write, so the file may be shorter than the body. This
  // stretches it to the full length.
  if (::ftruncate(d.Fd, d.Pos) != 0) status = 0;
  ::close(d.Fd);
  return status;
}

// A sparse file of ASize bytes with some data at both ends.
void MakeSparse(const fs::path& AFile, std::int64_t ASize, unsigned ASeed) {
  const int fd = ::open(AFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = "head of " + AFile.filename().string(), tail = "tail " + std::to_string(ASeed);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The tail ends exactly at ASize and thereby sets the file's length: for seed 1, "tail 1" takes
  // 6 bytes and starts at ASize - 6. ASize must be larger than both texts together or they would
  // overlap.
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), ASize - static_cast<std::int64_t>(tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

}  // namespace

// Entries and archives above 4 GiB need the ZIP64 fields: readers must get the
// sizes back and their CRC tests must pass over the whole content. All files
// are sparse, and so are the saved archives.
TEST(ZipLarge, AnEntryAndAnArchiveBeyondFourGiBReadBack) {
  qv::test::TServerFixture srv;
  // 4294971393 bytes. Cut to 32 bits this would be 4097, so a reader or writer that loses the
  // upper half shows a plainly wrong size.
  const std::int64_t big = (std::int64_t{4} << 30) + 4097;
  auto& sb = srv.Sandbox();
  fs::create_directories(sb.Path("mixed"));
  fs::create_directories(sb.Path("media"));
  // Deflated, above 4 GiB: ZIP64 in the local header and the descriptor.
  MakeSparse(sb.Path("mixed/zeros.bin"), big, 1);
  sb.Write("mixed/a.txt", "alpha");
  // A store-only archive above 4 GiB, with a known length: ZIP64 sizes and
  // offsets in the central directory and the ZIP64 end records.
  MakeSparse(sb.Path("media/film.mkv"), big, 3);
  sb.Write("media/cover.jpg", Pattern(5000, 4));
  // The whole sandbox is shared, so one token serves both folders. The downloads are saved in its
  // root, outside the two folders being packed.
  const std::string token = qv::test::AddTestShare(sb.Root(), {kPublicGroupId});

  struct TCase {
    std::string Folder;
    std::vector<std::pair<std::string, std::int64_t>> Entries;
  };
  // Entries are listed in name order because the result is sorted before it is compared.
  const TCase cases[] = {
      {"mixed", {{"mixed/a.txt", 5}, {"mixed/zeros.bin", big}}},
      {"media", {{"media/cover.jpg", 5000}, {"media/film.mkv", big}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Folder);
    const fs::path file = sb.Path(c.Folder + ".zip");
    ASSERT_EQ(DownloadSparse(srv.BaseUrl() + "/f/" + token + "/" + c.Folder + "?zip=1", file), 200);
    EXPECT_TRUE(qv::test::UnzipTestOk(file));
    EXPECT_EQ(qv::test::OtherReadersFailure(file, c.Entries.size()), "");
    const auto z = qv::test::ReadZip(file, false);
    ASSERT_TRUE(z.Ok) << z.Error;
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& e : z.Entries) got.emplace_back(e.Name, e.Size);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.Entries);
  }
  // The directory of the store-only archive lies above 4 GiB; a range of it
  // matches the whole answer's.
  const fs::path whole = sb.Path("media.zip");
  const auto size = static_cast<std::int64_t>(fs::file_size(whole));
  EXPECT_GT(size, big);
  const fs::path tail = sb.Path("tail.bin");
  // Gets a 206 because the loop above has already downloaded this archive in full, which made the
  // CRCs known. Asked first, a range over the directory would bring the whole archive with status
  // 200.
  ASSERT_EQ(DownloadSparse(srv.BaseUrl() + "/f/" + token + "/media?zip=1", tail, "-4096"), 206);
  std::string expected(4096, '\0');
  {
    std::ifstream in(whole, std::ios::binary);
    in.seekg(size - 4096);
    in.read(expected.data(), 4096);
  }
  EXPECT_TRUE(TSandbox::ReadAll(tail) == expected);
}

namespace {

// What the archive must hold: entry name -> content.
using TExpected = std::map<std::string, std::string>;

// Every reader agrees on names and content, CRCs included.
void ExpectReadersAgree(const fs::path& AZip, const TExpected& AWant, bool AAllStored) {
  const auto z = qv::test::ReadZip(AZip);
  ASSERT_TRUE(z.Ok) << z.Error;
  std::vector<std::string> want;
  // A map iterates in key order, so this list is already sorted the way Sorted sorts the entries.
  for (const auto& [name, content] : AWant) want.push_back(name);
  EXPECT_EQ(Sorted(z.Names()), want);
  for (const auto& e : z.Entries) {
    SCOPED_TRACE(e.Name);
    EXPECT_TRUE(e.FlagBits & 0x800);
    EXPECT_TRUE(e.FlagBits & 0x8) << "sizes in a data descriptor";
    // The condition covers both parts of the "or": method 0 if the archive stores everything or
    // this file's type is stored anyway, otherwise 8.
    EXPECT_EQ(e.CompressType, AAllStored || ZipStoresFile(e.Name) ? 0 : 8);
    auto it = AWant.find(e.Name);
    // Has to stop here for an unknown name, since the next lines read through the iterator.
    ASSERT_NE(it, AWant.end());
    EXPECT_EQ(e.Size, static_cast<std::int64_t>(it->second.size()));
    EXPECT_EQ(e.Sha256, qv::test::Sha256Hex(it->second));
  }
  EXPECT_TRUE(qv::test::UnzipTestOk(AZip));
  EXPECT_EQ(qv::test::OtherReadersFailure(AZip, AWant.size()), "");
}

// Writes the archive either as a stream or as one range covering its planned size, and for the
// latter also checks that the file came out exactly as long as planned.
bool WriteToFile(TZipWriter& AWriter, const fs::path& AFile, bool APlanned) {
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  TZipSink sink;
  sink.Write = [&](const char* AData, std::size_t ASize) {
    return static_cast<bool>(out.write(AData, ASize));
  };
  if (!APlanned) return AWriter.WriteStream(sink);
  const std::uint64_t size = AWriter.PlannedSize();
  const bool ok = AWriter.WriteRange(sink, 0, size);
  // The size on disk is right only after the stream's buffer has been flushed, so the file is
  // closed before it is measured.
  out.close();
  return ok && fs::file_size(AFile) == size;
}

// One folder for the reader test. Make writes the files and returns the expected content; Change,
// if set, alters them later and its result replaces the expected one.
struct TReaderCase {
  std::string Name;
  // Makes the folder "f" and gives the content every entry must have.
  std::function<TExpected(TSandbox&)> Make;
  // Skips dot files and also excludes the folder f/private.
  bool Guest = false;
  // Runs between the walk and the writing; gives the expected content then,
  // for the streamed (false) or the planned archive (true).
  std::function<TExpected(TSandbox&, bool)> Change;
};

}  // namespace

// Each folder twice: streamed (deflate where not stored, as a mixed folder is
// sent) and planned with every entry stored (as a folder of media is sent and
// ranges are cut from). Both must read back identically in all four readers.
TEST(ZipReaders, EveryReaderGetsTheFilesBack) {
  const std::vector<TReaderCase> cases = {
      {"plain folder",
       [](TSandbox& ASb) {
         ASb.Write("f/a.txt", "alpha");
         ASb.Write("f/sub/log.txt", std::string(100000, 'l'));
         ASb.Write("f/photo.jpg", Pattern(50000, 1));
         return TExpected{{"f/a.txt", "alpha"},
                          {"f/sub/log.txt", std::string(100000, 'l')},
                          {"f/photo.jpg", Pattern(50000, 1)}};
       },
       false,
       {}},
      {"Cyrillic and emoji names",
       [](TSandbox& ASb) {
         ASb.Write("f/Фото/🌊 пляж.txt", "волна");
         ASb.Write("f/Документы/отчёт 2024.pdf", Pattern(3000, 2));
         return TExpected{{"f/Фото/🌊 пляж.txt", "волна"}, {"f/Документы/отчёт 2024.pdf", Pattern(3000, 2)}};
       },
       false,
       {}},
      {"2000 small files",
       [](TSandbox& ASb) {
         TExpected want;
         // Spreads the files over 20 folders with 100 in each: file 27 goes to d7.
         for (int i = 0; i < 2000; ++i) {
           const std::string rel = "f/src/d" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".c";
           const std::string text =
               "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
           ASb.Write(rel, text);
           want[rel] = text;
         }
         return want;
       },
       false,
       {}},
      {"empty files",
       [](TSandbox& ASb) {
         // Empty content in a text file and in an image, so that a streamed archive holds an empty
         // entry of both the deflated and the stored kind.
         ASb.Write("f/empty.txt", "");
         ASb.Write("f/empty.jpg", "");
         ASb.Write("f/x.txt", "x");
         return TExpected{{"f/empty.txt", ""}, {"f/empty.jpg", ""}, {"f/x.txt", "x"}};
       },
       false,
       {}},
      {"exclusions for guests",
       [](TSandbox& ASb) {
         ASb.Write("f/visible.txt", "v");
         ASb.Write("f/.env", "SECRET=1");
         ASb.Write("f/.git/config", "dot folder");
         ASb.Write("f/private/p.txt", "on the hidden list");
         return TExpected{{"f/visible.txt", "v"}};
       },
       true,
       {}},
      {"a file deleted and one truncated during the walk",
       [](TSandbox& ASb) {
         ASb.Write("f/1 gone.txt", Pattern(70000, 3));
         ASb.Write("f/2 cut.mp4", Pattern(300000, 4));
         ASb.Write("f/3 after.txt", Pattern(90000, 5));
         // Left empty because Change supplies the content for both kinds of archive.
         return TExpected{};
       },
       false,
       [](TSandbox& ASb, bool APlanned) {
         fs::remove(ASb.Path("f/1 gone.txt"));
         fs::resize_file(ASb.Path("f/2 cut.mp4"), 1000);
         const std::string cut = Pattern(300000, 4).substr(0, 1000);
         // The planned archive keeps every entry where the plan put it.
         if (APlanned)
           return TExpected{{"f/1 gone.txt", std::string(70000, '\0')},
                            {"f/2 cut.mp4", cut + std::string(299000, '\0')},
                            {"f/3 after.txt", Pattern(90000, 5)}};
         // A stream can adapt: the deleted file gets no entry and the cut one has its real 1000
         // bytes. A planned archive can't move anything, so zeros fill the gaps, 299000 of them
         // after the 1000 bytes that remain.
         return TExpected{{"f/2 cut.mp4", cut}, {"f/3 after.txt", Pattern(90000, 5)}};
       }},
  };
  for (const auto& c : cases) {
    for (const bool planned : {false, true}) {
      SCOPED_TRACE(c.Name + (planned ? " (planned, stored)" : " (streamed)"));
      // A new sandbox for each pass, since Change deletes and shortens files that the second pass
      // needs whole.
      TSandbox sb;
      TExpected want = c.Make(sb);
      const std::string folder = sb.Path("f").string();
      const std::string privateDir = sb.Path("f/private").string();
      TExcludeProc exclude;
      if (c.Guest) exclude = [&](const std::string& APath) { return APath == privateDir; };
      std::vector<TZipItem> items;
      std::string error;
      // The walk fixes the list of files and their sizes; contents are read when the archive is
      // written. Change below relies on that gap.
      ASSERT_TRUE(CollectZipItems(folder, "", c.Guest, exclude, items, error)) << error;
      if (planned)
        for (auto& item : items) item.Stored = true;
      if (c.Change) want = c.Change(sb, planned);
      TZipWriter writer(std::move(items), kZipDeflateLevel);
      const fs::path zip = sb.Path("out.zip");
      ASSERT_TRUE(WriteToFile(writer, zip, planned));
      ExpectReadersAgree(zip, want, planned);
    }
  }
}

namespace {

// A folder of media only: every entry is stored and the length is known.
class ZipStoredHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSrv = std::make_unique<qv::test::TServerFixture>();
    auto& sb = FSrv->Sandbox();
    // The keys serve twice, as paths in the sandbox and as entry names, because the shared folder
    // is itself called "Фото". The content adds up to 620001 bytes, and the empty file covers an
    // entry without data.
    FFiles = {{"Фото/a.jpg", Pattern(150000, 11)},
              {"Фото/видео/b.mp4", Pattern(400000, 12)},
              {"Фото/empty.png", ""},
              {"Фото/🎵 song.mp3", Pattern(70001, 13)}};
    for (const auto& [rel, content] : FFiles) sb.Write(rel, content);
    FToken = qv::test::AddTestShare(sb.Path("Фото"), {kPublicGroupId});
  }
  std::string Url() const { return "/f/" + FToken + "?zip=1"; }

  std::unique_ptr<qv::test::TServerFixture> FSrv;
  std::map<std::string, std::string> FFiles;
  std::string FToken;
};

}  // namespace

TEST_F(ZipStoredHttpTest, RangesAreCutFromTheSameArchiveByteForByte) {
  qv::test::THttpClient client(FSrv->BaseUrl());
  const auto head = client.Request("HEAD", Url());
  ASSERT_EQ(head.Status, 200);
  EXPECT_EQ(head.Header("Accept-Ranges"), "bytes");
  const std::int64_t total = std::stoll(head.Header("Content-Length"));
  EXPECT_EQ(Storage().GetShare(FToken)->FDownloads, 0) << "a HEAD counts nothing";

  // Before the whole archive was ever read: a range that would need the CRC
  // of a file it does not send gets the whole archive instead (and every CRC
  // is known from then on).
  struct TCase {
    // Start and End are both inclusive, as in the header, so a piece has End - Start + 1 bytes.
    // Whole marks a range that is answered with the full archive.
    std::string Range;
    std::int64_t Start, End;
    bool Whole = false;
  };
  // A local header has 30 fixed bytes followed by the name in UTF-8. The name takes 14 bytes, so
  // the data starts at 44 and ends before 150044. This holds while a.jpg is the first entry and
  // its header has no extra field.
  const std::int64_t firstData = 30 + std::string("Фото/a.jpg").size();
  const std::int64_t firstEnd = firstData + 150000;  // first byte of the first descriptor
  // The order matters. The case marked Whole sends 10 bytes of the first file and then its
  // descriptor, whose CRC needs the rest. After it the CRCs are known, so the later ranges over
  // descriptors and the directory get a 206. The last case reaches beyond the end and is cut to
  // total - 1.
  const std::vector<TCase> cases = {
      {"bytes=0-0", 0, 0},
      {"bytes=0-99", 0, 99},
      {"bytes=" + std::to_string(firstData + 1000) + "-" + std::to_string(firstData + 5000), firstData + 1000,
       firstData + 5000},
      {"bytes=" + std::to_string(firstEnd - 10) + "-" + std::to_string(firstEnd + 200), firstEnd - 10,
       firstEnd + 200, true},
      {"bytes=" + std::to_string(total / 2) + "-" + std::to_string(total / 2 + 300000), total / 2,
       total / 2 + 300000},
      {"bytes=-300", total - 300, total - 1},
      {"bytes=-22", total - 22, total - 1},
      {"bytes=" + std::to_string(total - 500) + "-", total - 500, total - 1},
      {"bytes=" + std::to_string(total - 600) + "-" + std::to_string(total + 1000), total - 600, total - 1},
  };
  std::vector<std::string> parts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Range);
    const auto r = client.Get(Url(), {"Range: " + c.Range});
    if (c.Whole) {
      ASSERT_EQ(r.Status, 200) << r.Body;
      EXPECT_FALSE(r.HasHeader("Content-Range"));
      ASSERT_EQ(static_cast<std::int64_t>(r.Body.size()), total);
      // Cuts the wanted piece out of the full answer, so that parts stays in step with cases for
      // the comparison below.
      parts.push_back(r.Body.substr(c.Start, c.End - c.Start + 1));
      continue;
    }
    ASSERT_EQ(r.Status, 206) << r.Body;
    EXPECT_EQ(r.Header("Content-Range"),
              "bytes " + std::to_string(c.Start) + "-" + std::to_string(c.End) + "/" + std::to_string(total));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.End - c.Start + 1));
    parts.push_back(r.Body);
  }
  // Fetched after the ranges on purpose: a full download first would make the CRCs known and the
  // Whole case would no longer occur.
  const auto whole = client.Get(Url());
  ASSERT_EQ(whole.Status, 200);
  ASSERT_EQ(static_cast<std::int64_t>(whole.Body.size()), total);
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(total));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Range);
    EXPECT_TRUE(parts[i] == whole.Body.substr(cases[i].Start, cases[i].End - cases[i].Start + 1));
  }
  // And once more now that the CRCs are known.
  const auto again = client.Get(Url(), {"Range: bytes=" + std::to_string(firstData) + "-"});
  EXPECT_TRUE(again.Body == whole.Body.substr(firstData));

  const auto file = FSrv->Sandbox().Write("got.zip", whole.Body);
  TExpected want;
  for (const auto& [rel, content] : FFiles) want[rel] = content;
  ExpectReadersAgree(file, want, true);

  // One range starts just past the last byte, the other ends before it starts. Both are refused,
  // and the header tells the real length.
  for (const std::string& bad : {"bytes=" + std::to_string(total) + "-", std::string("bytes=500-400")}) {
    SCOPED_TRACE(bad);
    const auto r = client.Get(Url(), {"Range: " + bad});
    EXPECT_EQ(r.Status, 416);
    EXPECT_EQ(r.Header("Content-Range"), "bytes */" + std::to_string(total));
  }
  // One client's requests of one archive: one download.
  EXPECT_TRUE(Settles([&] { return Storage().GetShare(FToken)->FDownloads == 1; }));
}

TEST_F(ZipStoredHttpTest, LimitsApplyAsToFiles) {
  FSrv->UpdateSettings([](TSettings& AS) {
    AS.MaxConnectionsPerIP = 1;
    AS.SpeedLimitPerConnKBps = 200;
  });
  qv::test::THttpClient slow(FSrv->BaseUrl());
  // The throttled transfer takes about three seconds, so the client needs a generous limit.
  slow.SetTimeout(std::chrono::seconds(30));
  qv::test::THttpResult first;
  const auto started = std::chrono::steady_clock::now();
  std::thread t([&] { first = slow.Get(Url()); });
  // Gives the first transfer time to start. It then still has over two seconds to go, so the
  // second request from the same address meets a full limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  qv::test::THttpClient other(FSrv->BaseUrl());
  EXPECT_EQ(other.Get(Url()).Status, 429);
  // The result belongs to the other thread until the join; it must not be read earlier.
  t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(first.Status, 200);
  // About 620 KB at 200 KiB/s.
  EXPECT_GT(seconds, 2.0);
  const auto file = FSrv->Sandbox().Write("slow.zip", first.Body);
  EXPECT_TRUE(qv::test::UnzipTestOk(file));
}

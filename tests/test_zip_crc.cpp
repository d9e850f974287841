// Folder archives that cost what they send: a Range over a stored archive's
// directory reads no file it does not send (the whole archive goes instead,
// once, and its CRCs are remembered, also across restarts), and an address at
// its limit of transfers is refused before the folder is walked.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/Stats.h"
#include "server/share/ZipCrcCache.h"
#include "server/share/ZipWriter.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipTools.h"

using namespace qv;
using namespace std::chrono_literals;
using qv::test::THttpClient;
using qv::test::THttpResult;
using qv::test::TServerFixture;
using qv::test::WaitFor;
namespace fs = std::filesystem;

TEST(ZipCrc, RangeOverTheDirectoryNeverReadsUnsentFilesAndIsExactOnceRemembered) {
  TServerFixture srv;
  // Fresh files: no CRC of them is known anywhere yet.
  const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  srv.Sandbox().Write("album/a.jpg", test::RandomBytes(300000, seed));
  srv.Sandbox().Write("album/b.mp4", test::RandomBytes(500000, seed + 1));
  srv.Sandbox().Write("album/sub/c.png", test::RandomBytes(200000, seed + 2));
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("album"), {kPublicGroupId});
  const std::string url = "/f/" + token + "?zip=1";
  THttpClient client(srv.BaseUrl());

  const THttpResult head = client.Request("HEAD", url);
  ASSERT_EQ(head.Status, 200);
  const std::size_t total = std::stoul(head.Header("Content-Length"));
  // A start that needs nothing it does not send is a range as usual.
  const THttpResult start = client.Get(url, {"Range: bytes=0-99"});
  EXPECT_EQ(start.Status, 206);
  EXPECT_EQ(start.Body.size(), 100u);

  // The directory needs every CRC: the whole archive instead, under the same limits.
  const std::int64_t bytesBefore = Stats().TotalBytes();
  const THttpResult first = client.Get(url, {"Range: bytes=-300"});
  ASSERT_EQ(first.Status, 200);
  EXPECT_FALSE(first.HasHeader("Content-Range"));
  ASSERT_EQ(first.Body.size(), total);
  EXPECT_EQ(first.Body.compare(0, 100, start.Body), 0);
  EXPECT_TRUE(
      WaitFor([&] { return Stats().TotalBytes() >= bytesBefore + static_cast<std::int64_t>(total); }, 5s))
      << "sent as a transfer of the address";
  const fs::path whole = srv.Sandbox().Write("whole.zip", first.Body);
  EXPECT_TRUE(qv::test::UnzipTestOk(whole));
  const auto listing = qv::test::ReadZip(whole);
  ASSERT_TRUE(listing.Ok) << listing.Error;
  EXPECT_EQ(listing.Entries.size(), 3u);

  // Remembered now: the directory and any other piece are exact ranges.
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{total - 300, total - 1},
                                 {1000, 650000},
                                 {total - 1, total - 1}}) {
    SCOPED_TRACE(std::to_string(from) + "-" + std::to_string(to));
    const THttpResult r =
        client.Get(url, {"Range: bytes=" + std::to_string(from) + "-" + std::to_string(to)});
    ASSERT_EQ(r.Status, 206);
    EXPECT_EQ(r.Header("Content-Range"),
              "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(total));
    EXPECT_EQ(r.Body, first.Body.substr(from, to - from + 1));
  }

  // Across a restart: the cache's file is owner-only and gives the same CRCs.
  ZipCrcCache().SaveIfDirty();
  struct stat st {};
  ASSERT_EQ(::stat(ZipCrcCache().FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  TZipCrcCache reread(ZipCrcCache().FileName());
  TZipItem item;
  item.Path = srv.Sandbox().Path("album/b.mp4").string();
  struct stat file {};
  ASSERT_EQ(::stat(item.Path.c_str(), &file), 0);
  item.Size = file.st_size;
  item.MTimeNs = static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec;
  std::uint32_t crc = 0, remembered = 0;
  ASSERT_TRUE(reread.Find(item, remembered));
  std::vector<char> buffer;
  item.Dev = 1;  // no such identity: FileCrc reads the file itself
  crc = FileCrc(item, buffer);
  EXPECT_EQ(remembered, crc);
}

TEST(ZipCrc, TheCacheFileStaysBounded) {
  TServerFixture srv;
  const std::string file = srv.Sandbox().Path("crc.cache").string();
  auto item = [](int AIndex) {
    TZipItem it;
    it.Dev = 7;
    it.Ino = static_cast<std::uint64_t>(AIndex);
    it.Size = AIndex;
    return it;
  };
  {
    TZipCrcCache cache(file, 3);
    for (int i = 1; i <= 5; ++i) cache.Remember(item(i), static_cast<std::uint32_t>(100 + i));
    EXPECT_EQ(cache.Size(), 3u);
    cache.SaveIfDirty();
  }
  TZipCrcCache cache(file, 3);
  for (int i = 1; i <= 5; ++i) {
    std::uint32_t crc = 0;
    EXPECT_EQ(cache.Find(item(i), crc), i > 2) << i;
    if (i > 2) {
      EXPECT_EQ(crc, static_cast<std::uint32_t>(100 + i));
    }
  }
}

TEST(ZipCrc, AnAddressAtItsLimitIsRefusedBeforeTheWalk) {
  TServerFixture srv([](TSettings& s) {
    s.MaxConnectionsPerIP = 1;
    s.SpeedLimitPerConnKBps = 64;
  });
  srv.Sandbox().Write("files/big.bin", test::RandomBytes(2 * 1024 * 1024, 3));
  fs::create_directories(srv.Sandbox().Path("files/empty"));
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  THttpClient client(srv.BaseUrl());
  // Walked, the empty folder is refused for having nothing to pack.
  EXPECT_EQ(client.Get("/f/" + token + "/empty?zip=1").Status, 400);

  qv::test::TRawClient slow(srv.Port());
  ASSERT_TRUE(slow.Send("GET /f/" + token + "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(slow.ReadUntil("\r\n\r\n", 5s).rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(WaitFor([] { return Stats().PerIPCount("127.0.0.1") == 1; }, 5s));
  // Now the walk never starts.
  const THttpResult r = client.Get("/f/" + token + "/empty?zip=1");
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Body, "Слишком много одновременных скачиваний с вашего адреса");
  EXPECT_EQ(qv::test::GetFromAddress("127.0.0.3", srv.Port(), "/f/" + token + "/empty?zip=1").Status, 400);
}

// Download counts over real HTTP as people mean them: HEAD and pictures opened
// in the viewer count nothing, one client's ranges of one file count once, a
// share's limit is reserved when a transfer starts (parallel requests cannot
// pass it) and given back when the transfer fails; the refusal says why.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Storage.h"
#include "server/share/DownloadCounter.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"

using namespace qv;
using namespace std::chrono_literals;
using qv::test::GetFromAddress;
using qv::test::THttpClient;
using qv::test::THttpResult;
using qv::test::TServerFixture;
using qv::test::WaitFor;

namespace {

constexpr const char* kExhausted = "Лимит скачиваний исчерпан";

std::string Bytes(std::size_t ASize) {
  std::mt19937 gen(11);
  std::string out(ASize, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TShare ShareOf(const std::string& AToken) {
  return *Storage().GetShare(AToken);
}

// Counts settle just after the last byte left.
void Settle(const std::string& AToken) {
  WaitFor([&] { return DownloadCounter().Reserved(AToken) == 0; }, 5s);
  std::this_thread::sleep_for(100ms);
}

}  // namespace

TEST(DownloadCount, HeadViewsAndOneClientsRangesCountAsPeopleMeanThem) {
  TServerFixture srv;
  const std::string video = Bytes(300000);
  srv.Sandbox().Write("files/film.mp4", video);
  srv.Sandbox().Write("files/photo.jpg", Bytes(5000));
  srv.Sandbox().Write("files/doc.pdf", Bytes(4000));
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  const std::string film = "/f/" + token + "/film.mp4";
  THttpClient client(srv.BaseUrl());

  for (const std::string range : {"", "bytes=0-99"}) {
    std::vector<std::string> headers;
    if (!range.empty()) headers.push_back("Range: " + range);
    EXPECT_EQ(client.Request("HEAD", film, "", headers).Status, range.empty() ? 200 : 206);
  }
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 0) << "HEAD is no download";

  // A player's viewing: the start, a seek, the end; one connection and another.
  const std::vector<std::pair<std::string, std::size_t>> viewing = {
      {"bytes=0-", 0}, {"bytes=100000-", 100000}, {"bytes=250000-299999", 250000}, {"bytes=-1000", 299000}};
  std::int64_t sent = 0;
  for (const auto& [range, from] : viewing) {
    SCOPED_TRACE(range);
    THttpClient fresh(srv.BaseUrl());
    THttpClient& who = from == 100000 ? fresh : client;
    const THttpResult r = who.Get(film, {"Range: " + range});
    ASSERT_EQ(r.Status, from == 0 ? 200 : 206);
    EXPECT_EQ(r.Body, video.substr(from));
    sent += static_cast<std::int64_t>(r.Body.size());
  }
  WaitFor([&] { return ShareOf(token).FBytesSent == sent; }, 5s);
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 1);
  EXPECT_EQ(ShareOf(token).FBytesSent, sent) << "every range's bytes are the share's";

  // The picture opened in the viewer counts nothing; saved, it is a download.
  EXPECT_EQ(client.Get("/f/" + token + "/photo.jpg?inline=1").Status, 200);
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 1);
  EXPECT_EQ(client.Get("/f/" + token + "/photo.jpg").Status, 200);
  // A PDF's preview and its download by the same person are one.
  EXPECT_EQ(client.Get("/f/" + token + "/doc.pdf?inline=1").Status, 200);
  EXPECT_EQ(client.Get("/f/" + token + "/doc.pdf").Status, 200);
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 3);

  // Another address, or another session from this one, is another person.
  EXPECT_EQ(GetFromAddress("127.0.0.2", srv.Port(), film).Status, 200);
  THttpClient other(srv.BaseUrl());
  other.SetCookie(kUserCookie, "another-visitor");
  EXPECT_EQ(other.Get(film, {"Range: bytes=0-9"}).Status, 206);
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 5);
}

TEST(DownloadCount, ParallelRequestsCannotPassALimitAndTheRefusalSaysWhy) {
  TServerFixture srv([](TSettings& s) { s.SpeedLimitPerConnKBps = 2048; });
  srv.Sandbox().Write("files/big.bin", Bytes(1024 * 1024));
  srv.Sandbox().Write("files/other.bin", "other");
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  ASSERT_TRUE(Storage().SetShareLimits(token, 0, 1));
  const std::string url = "/f/" + token + "/big.bin";

  std::vector<THttpResult> answers(10);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < static_cast<int>(answers.size())) std::this_thread::yield();
      answers[i] = GetFromAddress("127.0.0." + std::to_string(10 + i), srv.Port(), url);
    });
  for (auto& t : threads) t.join();
  int ok = 0;
  std::string winner;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const THttpResult& r = answers[i];
    if (r.Status == 200) {
      ++ok;
      winner = "127.0.0." + std::to_string(10 + i);
      EXPECT_EQ(r.Body.size(), 1024u * 1024u);
      continue;
    }
    EXPECT_EQ(r.Status, 403) << r.Error;
    EXPECT_NE(r.Body.find(kExhausted), std::string::npos) << r.Body;
  }
  ASSERT_EQ(ok, 1);
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 1);
  // The one who got it may go on with it (a player's ranges), but nothing else.
  EXPECT_EQ(GetFromAddress(winner, srv.Port(), url, {"Range: bytes=0-9"}).Status, 206);
  EXPECT_EQ(GetFromAddress(winner, srv.Port(), "/f/" + token + "/other.bin").Status, 403);
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 1);

  // The share's page and its direct link say so too.
  for (const std::string& path : {"/s/" + token, url}) {
    const THttpResult r = GetFromAddress("127.0.0.99", srv.Port(), path);
    EXPECT_EQ(r.Status, 403);
    EXPECT_NE(r.Body.find(kExhausted), std::string::npos) << path << ": " << r.Body;
  }
}

TEST(DownloadCount, AFailedTransferGivesItsPlaceBack) {
  TServerFixture srv([](TSettings& s) { s.SpeedLimitPerConnKBps = 64; });
  srv.Sandbox().Write("files/big.bin", Bytes(2 * 1024 * 1024));
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  ASSERT_TRUE(Storage().SetShareLimits(token, 0, 1));
  const std::string url = "/f/" + token + "/big.bin";
  {
    qv::test::TRawClient slow(srv.Port());
    ASSERT_TRUE(slow.Send("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string head = slow.ReadUntil("\r\n\r\n", 5s);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_EQ(DownloadCounter().Reserved(token), 1);
    // Meanwhile the limit is taken for everyone else.
    const THttpResult r = GetFromAddress("127.0.0.2", srv.Port(), url, {"Range: bytes=0-9"});
    EXPECT_EQ(r.Status, 403);
    EXPECT_NE(r.Body.find(kExhausted), std::string::npos) << r.Body;
  }
  ASSERT_TRUE(WaitFor([&] { return DownloadCounter().Reserved(token) == 0; }, 10s));
  EXPECT_EQ(ShareOf(token).FDownloads, 0);
  const THttpResult r = GetFromAddress("127.0.0.2", srv.Port(), url, {"Range: bytes=0-9"});
  EXPECT_EQ(r.Status, 206) << r.Body;
  Settle(token);
  EXPECT_EQ(ShareOf(token).FDownloads, 1);
}

TEST(DownloadCount, TheWindowOfOneClientSlidesWithItsRequests) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  TDownloadCounter counter([&] { return now; });
  // No share behind the token: nothing limits, nothing is stored.
  const std::string token = "no-such-share";
  auto take = [&](const std::string& AClient) {
    std::unique_ptr<TDownloadCount> count;
    EXPECT_TRUE(counter.Admit(token, AClient, "/film.mp4", count));
    EXPECT_EQ(counter.Reserved(token), 1);
    count->Complete(10);
  };
  take("a");
  EXPECT_EQ(counter.Reserved(token), 0);
  for (int i = 0; i < 4; ++i) {
    // Within the window: the same download, nothing reserved again.
    now += std::chrono::minutes(29);
    std::unique_ptr<TDownloadCount> count;
    ASSERT_TRUE(counter.Admit(token, "a", "/film.mp4", count));
    EXPECT_EQ(counter.Reserved(token), 0);
  }
  now += std::chrono::minutes(31);
  take("a");
  // A failed first transfer leaves nothing behind.
  {
    std::unique_ptr<TDownloadCount> count;
    ASSERT_TRUE(counter.Admit(token, "b", "/film.mp4", count));
    EXPECT_EQ(counter.Reserved(token), 1);
  }
  EXPECT_EQ(counter.Reserved(token), 0);
  take("b");
}

// File answers over real HTTP: ranges, headers, HEAD, counting, the
// per-address limit, TLS and throttled paths, files beyond 4 GiB.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "server/http/Range.h"
#include "server/http/Throttle.h"
#include "tests/support/Http.h"
#include "tests/support/MediaTools.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"
#include "tests/support/Wait.h"

using namespace qv;
using namespace std::chrono_literals;
using qv::test::THttpClient;
using qv::test::THttpResult;
using qv::test::TServerFixture;
using qv::test::WaitFor;
namespace fs = std::filesystem;

namespace {

// Returns a copy taken at the time of the call, so code that waits for a counter has to call it
// again each time. The token must belong to an existing share, since the result is dereferenced
// unchecked.
TShare ShareOf(const std::string& AToken) {
  return *Storage().GetShare(AToken);
}

}  // namespace

TEST(Delivery, RangeTable) {
  TServerFixture srv;
  const std::string data = test::RandomBytes(1000);
  srv.Sandbox().Write("files/data.bin", data);
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  THttpClient client(srv.BaseUrl());
  // First and Last are both inclusive, as in the header itself, so a body has Last - First + 1
  // bytes.
  struct TCase {
    std::string Range;
    long Status;
    long long First, Last;  // expected body bytes; -1: none
  };
  // A range that covers the whole file is answered with 200, not 206. A suffix counts from the
  // end: -100 starts at 1000 - 100 = 900, and -5000 is clamped to the whole file. Of several
  // ranges the first alone is served. An unreadable start counts as 0 and an unreadable end as the
  // last byte, while an end before the start, as in 500-400 or 5--3, gives 416.
  const TCase cases[] = {
      {"", 200, 0, 999},
      {"bytes=0-", 200, 0, 999},
      {"bytes=0-999999999", 200, 0, 999},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=-100", 206, 900, 999},
      {"bytes=-5000", 200, 0, 999},
      {"bytes=-0", 200, 0, 999},
      {"bytes=-abc", 200, 0, 999},
      {"bytes=500-400", 416, -1, -1},
      {"bytes=1000-", 416, -1, -1},
      {"bytes=0-9,20-29", 206, 0, 9},
      {"BYTES=10-19", 206, 10, 19},
      {"bytes= 10 - 19 ", 206, 10, 19},
      {"items=10-19", 200, 0, 999},
      {"bytes=10", 200, 0, 999},
      {"bytes=x-19", 206, 0, 19},
      {"bytes=990-x", 206, 990, 999},
      {"bytes=5--3", 416, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Range);
    std::vector<std::string> headers;
    // The empty row sends no Range header at all, not an empty one.
    if (!c.Range.empty()) headers.push_back("Range: " + c.Range);
    const THttpResult r = client.Get("/f/" + token + "/data.bin", headers);
    ASSERT_EQ(r.Status, c.Status);
    // A 416 names the full size and has no body. Skipping the rest is necessary: First is -1 here,
    // and substr would throw on it.
    if (c.Status == 416) {
      EXPECT_EQ(r.Header("Content-Range"), "bytes */1000");
      EXPECT_EQ(r.Body, "");
      continue;
    }
    EXPECT_EQ(r.Body, data.substr(c.First, c.Last - c.First + 1));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.Last - c.First + 1));
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename*=UTF-8''data.bin");
    EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=0, must-revalidate");
    EXPECT_FALSE(r.Header("Last-Modified").empty());
    EXPECT_FALSE(r.HasHeader("ETag"));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    if (c.Status == 206)
      EXPECT_EQ(r.Header("Content-Range"),
                "bytes " + std::to_string(c.First) + "-" + std::to_string(c.Last) + "/1000");
    else
      EXPECT_FALSE(r.HasHeader("Content-Range"));
  }
  // Comes after all rows, the bodiless 416 answers included. Had one of them announced a wrong
  // length, the connection could not be reused.
  EXPECT_EQ(client.Get("/f/" + token + "/data.bin").NewConnections, 0) << "keep-alive after file answers";

  // An empty file has no byte to satisfy a range, so any of these headers gives 416, even
  // "bytes=0-" and the malformed one, which are 200 or clamped on the larger file. Without the
  // header the file is a normal 200 of length 0.
  srv.Sandbox().Write("files/empty.txt", "");
  for (const std::string range : {"bytes=0-", "bytes=-5", "bytes=0-0", "bytes=x"}) {
    SCOPED_TRACE(range);
    const THttpResult r = client.Get("/f/" + token + "/empty.txt", {"Range: " + range});
    EXPECT_EQ(r.Status, 416);
    EXPECT_EQ(r.Header("Content-Range"), "bytes */0");
  }
  const THttpResult empty = client.Get("/f/" + token + "/empty.txt");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
}

TEST(Delivery, HeadCountsNothingOneClientsRangesCountOnceRefusalsNothing) {
  TServerFixture srv;
  srv.Sandbox().Write("files/data.bin", test::RandomBytes(1000));
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  THttpClient client(srv.BaseUrl());
  const std::string url = "/f/" + token + "/data.bin";

  // Stats() is shared by the whole process and may hold bytes from earlier tests, so the total is
  // compared with a starting value. The share is new and its counters start at 0.
  const std::int64_t bytesBefore = Stats().TotalBytes();
  // HEAD honours the range as GET would, with status 206 and the length 100 of the part, but must
  // move no counter.
  const THttpResult head = client.Request("HEAD", url, "", {"Range: bytes=100-199"});
  EXPECT_EQ(head.Status, 206);
  EXPECT_EQ(head.Header("Content-Length"), "100");
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(ShareOf(token).FDownloads, 0);
  EXPECT_EQ(ShareOf(token).FBytesSent, 0);
  EXPECT_EQ(Stats().TotalBytes(), bytesBefore) << "HEAD sends no body";

  // The last 10 and the first 20 bytes make the 30 expected below; the refused range between them
  // adds nothing.
  EXPECT_EQ(client.Get(url, {"Range: bytes=-10"}).Status, 206);
  EXPECT_EQ(client.Get(url, {"Range: bytes=2000-"}).Status, 416);
  EXPECT_EQ(client.Get(url, {"Range: bytes=0-19"}).Status, 206);
  // The client can have the whole body before the server has booked it, hence the wait. Its result
  // is ignored because the checks that follow show the actual values on failure.
  WaitFor([&] { return ShareOf(token).FBytesSent == 30 && Stats().TotalBytes() == bytesBefore + 30; },
          // Counted just after the last byte left.
          5s);
  EXPECT_EQ(ShareOf(token).FDownloads, 1);
  EXPECT_EQ(ShareOf(token).FBytesSent, 30);
  EXPECT_EQ(Stats().TotalBytes(), bytesBefore + 30);
  EXPECT_EQ(client.Get(url).NewConnections, 0);
}

TEST(Delivery, ContentDispositionCarriesUtf8Names) {
  TServerFixture srv;
  srv.Sandbox().Write("files/Отчёт за 2024 год.pdf", "%PDF-1.4");
  // The name contains characters that mean something in a URL, among them a literal %41, to show
  // that it is not decoded one time too many.
  srv.Sandbox().Write("files/a#b%41[1].txt", "x");
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  THttpClient client(srv.BaseUrl());
  const std::string pdf =
      "/f/" + token + "/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%202024%20%D0%B3%D0%BE%D0%B4.pdf";
  THttpResult r = client.Get(pdf);
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; "
            "filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%202024%20%D0%B3%D0%BE%D0%B4.pdf");
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  // The query switches the disposition from attachment to inline; the encoded name stays the same.
  r = client.Get(pdf + "?inline=1");
  EXPECT_EQ(r.Header("Content-Disposition").rfind("inline; filename*=UTF-8''%D0%9E", 0), 0u);
  // In the request %2541 decodes to the %41 that is on disk. The header carries that %41
  // unchanged, because a percent sign followed by two hex digits is not escaped again.
  r = client.Get("/f/" + token + "/a%23b%2541%5B1%5D.txt");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename*=UTF-8''a%23b%41%5B1%5D.txt");
}

// Encodes byte by byte, so a letter of two UTF-8 bytes gives two escapes. URL delimiters such as /
// ? & stay. A percent sign is escaped only if no two hex digits follow: in "%41%4g%" the first is
// kept and the other two become %25. Byte 0x01 is escaped, 0x7f is not.
TEST(Delivery, PercentEncodeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-Name_1.txt", "plain-Name_1.txt"},
      {"a b", "a%20b"},
      {"*<>#\"{}|\\^[]`", "%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60"},
      {"/?&=+;,'()!~:@$", "/?&=+;,'()!~:@$"},
      {"100%", "100%25"},
      {"%41%4g%", "%41%254g%25"},
      {"я", "%D1%8F"},
      {"🌊", "%F0%9F%8C%8A"},
      {std::string("\x01\x7f", 2), "%01\x7f"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentEncode(in), out) << in;
}

TEST(Delivery, SecondDownloadFromOneAddressWaitsForTheFirst) {
  // At 64 KiB per second the 2 MiB file would take about 32 seconds, so the first download still
  // holds the address's single slot while the other requests are made.
  TServerFixture srv([](TSettings& s) {
    s.MaxConnectionsPerIP = 1;
    s.SpeedLimitPerConnKBps = 64;
  });
  const std::string data = test::RandomBytes(2 * 1024 * 1024);
  srv.Sandbox().Write("files/big.bin", data);
  srv.Sandbox().Write("files/small.txt", "small");
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});

  // A throttled download that the client abandons after the headers.
  qv::test::TRawClient slow(srv.Port());
  // A raw client is used because it can stop after the headers and leave the body unread.
  ASSERT_TRUE(slow.Send("GET /f/" + token + "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = slow.ReadUntil("\r\n\r\n", 5s);
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  // The headers can arrive before the transfer shows up in the count, and a second request sent
  // too early would not meet the limit.
  ASSERT_TRUE(WaitFor([] { return Stats().PerIPCount("127.0.0.1") == 1; }, 5s));

  THttpClient client(srv.BaseUrl());
  const std::int64_t rejected = Stats().Rejected();
  THttpResult r = client.Get("/f/" + token + "/small.txt");
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Body, "Слишком много одновременных скачиваний с вашего адреса");
  EXPECT_EQ(Stats().Rejected(), rejected + 1);
  // Another address is not affected.
  EXPECT_EQ(qv::test::GetFromAddress("127.0.0.3", srv.Port(), "/f/" + token + "/small.txt").Status, 200);
  // A text preview is no transfer.
  EXPECT_EQ(client.Get("/f/" + token + "/small.txt?inline=1").Status, 200);

  slow.Close();
  // The slot is freed when the server notices the closed connection, not at the moment of Close,
  // so the retry has to wait for it.
  ASSERT_TRUE(WaitFor([] { return Stats().PerIPCount("127.0.0.1") == 0; }, 10s));
  r = client.Get("/f/" + token + "/small.txt");
  EXPECT_EQ(r.Status, 200);
  // Counted just after the last byte left.
  WaitFor([&] { return ShareOf(token).FDownloads == 2; }, 5s);
  EXPECT_EQ(ShareOf(token).FDownloads, 2) << "the abandoned download is not counted";
}

// The three ways a body leaves: sendfile on plain HTTP, reads on TLS, reads
// when throttled.
TEST(Delivery, SameBytesOnEverySendPath) {
  // The extra 17 bytes keep the size off any round block boundary, so the last piece sent is a
  // partial one.
  const std::string data = test::RandomBytes(3 * 1024 * 1024 + 17);
  // Declared outside the loop because each row starts its own server, and the TLS row refers to
  // these files by reference.
  qv::test::TSandbox certs;
  // Needs the openssl command line tool. The certificate is self-signed, which is why the client
  // below is told to skip verification.
  ASSERT_TRUE(qv::test::RunQuiet(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " +
      qv::test::ShellQuote(certs.Path("k.pem")) + " -out " + qv::test::ShellQuote(certs.Path("c.pem"))));
  struct TCase {
    const char* Name;
    // std::function instead of a plain pointer, because the TLS row captures the certificate
    // folder. An empty one leaves the settings as they are.
    std::function<void(TSettings&)> Setup;
  };
  const TCase cases[] = {
      {"plain", {}},
      {"tls",
       [&](TSettings& s) {
         s.UseTLS = true;
         s.CertFile = certs.Path("c.pem").string();
         s.KeyFile = certs.Path("k.pem").string();
       }},
      {"throttled", [](TSettings& s) { s.SpeedLimitKBps = 100 * 1024; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The throttled row allows 100 MiB per second: enough to select the throttled path without
    // slowing the test noticeably for a 3 MiB file.
    TServerFixture srv(c.Setup);
    ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
    srv.Sandbox().Write("files/data.bin", data);
    const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
    THttpClient client(srv.BaseUrl());
    client.SetInsecure(true);
    const std::int64_t bytes = Stats().TotalBytes();
    THttpResult r = client.Get("/f/" + token + "/data.bin");
    ASSERT_EQ(r.Status, 200) << r.Error;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.Body == data);
    r = client.Get("/f/" + token + "/data.bin", {"Range: bytes=1000000-2999999"});
    ASSERT_EQ(r.Status, 206);
    // Both ends of the range count: 2999999 - 1000000 + 1 = 2000000 bytes.
    EXPECT_TRUE(r.Body == data.substr(1000000, 2000000));
    // Waits for the share's counter and the global one together, since each is checked afterwards
    // and one may be updated before the other.
    WaitFor(
        [&] {
          return ShareOf(token).FBytesSent == static_cast<std::int64_t>(data.size()) + 2000000 &&
                 Stats().TotalBytes() - bytes == static_cast<std::int64_t>(data.size()) + 2000000;
        },
        // Counted just after the last byte left.
        5s);
    EXPECT_EQ(Stats().TotalBytes() - bytes, static_cast<std::int64_t>(data.size()) + 2000000);
    EXPECT_EQ(ShareOf(token).FDownloads, 1) << "one client's file and range are one download";
    EXPECT_EQ(ShareOf(token).FBytesSent, static_cast<std::int64_t>(data.size()) + 2000000);
  }
}

TEST(Delivery, FilesBeyondFourGiB) {
  TServerFixture srv;
  const fs::path file = srv.Sandbox().Path("files/huge.bin");
  fs::create_directories(file.parent_path());
  // Both numbers need more than 32 bits. Cut to 32 bits, the offset 4294967301 would become 5, and
  // the answer would come from the wrong place in the file.
  const std::int64_t size = 5LL * 1024 * 1024 * 1024 + 3;
  const std::int64_t at = 4LL * 1024 * 1024 * 1024 + 5;
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Writing six bytes far out and then extending the file leaves holes, so on a file system with
    // sparse files it takes hardly any disk space. Holes read as zeros.
    ASSERT_EQ(::pwrite(fd, "beyond", 6, at), 6);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // The file itself is shared here, not its folder, so the URL ends with the token and has no file
  // name.
  const std::string token = qv::test::AddTestShare(file, {kPublicGroupId});
  THttpClient client(srv.BaseUrl());
  THttpResult r = client.Request("HEAD", "/f/" + token);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(size));
  r = client.Get("/f/" + token, {"Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 5)});
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, "beyond");
  EXPECT_EQ(r.Header("Content-Range"),
            "bytes " + std::to_string(at) + "-" + std::to_string(at + 5) + "/" + std::to_string(size));
  // The last three bytes lie in the hole behind "beyond", hence the zeros. The range starts at
  // size - 3 and ends at size - 1.
  r = client.Get("/f/" + token, {"Range: bytes=-3"});
  EXPECT_EQ(r.Body, std::string(3, '\0'));
  EXPECT_EQ(r.Header("Content-Range"), "bytes " + std::to_string(size - 3) + "-" + std::to_string(size - 1) +
                                           "/" + std::to_string(size));
}

TEST(Delivery, AClientHangingUpEndsOnlyItsTransfer) {
  TServerFixture srv;
  const std::int64_t size = 64 * 1024 * 1024;
  const fs::path file = srv.Sandbox().Path("files/big.bin");
  fs::create_directories(file.parent_path());
  // Grows the one-byte file to 64 MiB, far more than socket buffers are expected to hold, so the
  // server cannot have sent it all when the client goes away.
  fs::resize_file(srv.Sandbox().Write("files/big.bin", "x"), size);
  const std::string token = qv::test::AddTestShare(file, {kPublicGroupId});
  const std::int64_t bytes = Stats().TotalBytes();
  {
    qv::test::TRawClient raw(srv.Port());
    ASSERT_TRUE(raw.Send("GET /f/" + token + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(raw.ReadUntil("\r\n\r\n", 5s).find("200 OK"), std::string::npos);
  }  // closed with most of the body unread
  // The transfer must end on the server's side before the totals can be compared.
  ASSERT_TRUE(WaitFor([] { return Stats().ActiveCount() == 0; }, 10s));
  EXPECT_LT(Stats().TotalBytes() - bytes, size);
  EXPECT_EQ(ShareOf(token).FDownloads, 0);
  // A new client still gets its answer, which shows that the server outlived the broken
  // connection. The file's first byte is the "x" written before it was enlarged.
  EXPECT_EQ(THttpClient(srv.BaseUrl()).Get("/f/" + token, {"Range: bytes=0-0"}).Body, "x");
}

// Unthrottled plain bodies share a few sender threads: many transfers at once
// must each get their own bytes.
TEST(Delivery, ManyTransfersAtOnceKeepTheirBytes) {
  // All 32 clients come from one address; 0 lifts the limit per address, so none of them is turned
  // away with 429.
  TServerFixture srv([](TSettings& s) { s.MaxConnectionsPerIP = 0; });
  const std::string data = test::RandomBytes(12 * 1024 * 1024 + 5, 11);
  srv.Sandbox().Write("files/data.bin", data);
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  constexpr int kClients = 32;
  // Sized before the threads start, so each thread writes to its own element and needs no lock.
  // The results are read after all threads are joined.
  std::vector<std::string> bodies(kClients);
  std::vector<long> statuses(kClients);
  auto rangeOf = [&](int AIndex) {
    // Every third client takes the whole file, the others ranges of their own.
    if (AIndex % 3 == 0) return std::pair<std::size_t, std::size_t>(0, data.size());
    // Starts are spread over the first half and every length is a little over half, so
    // neighbouring transfers overlap but differ. Start plus length must stay within the file: the
    // largest sum, for client 20, is 6000140 + 6311398 = 12311538 of 12582917 bytes. Check this
    // again when changing the size or the number of clients.
    const std::size_t from = static_cast<std::size_t>(AIndex) * 300007 % (data.size() / 2);
    return std::pair<std::size_t, std::size_t>(from,
                                               data.size() / 2 + static_cast<std::size_t>(AIndex) * 997);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      THttpClient client(srv.BaseUrl());
      // Each its own visitor, so each is a download of its own.
      client.SetCookie(kUserCookie, "visitor-" + std::to_string(i));
      // 32 bodies of 12 MiB at once take longer than the usual wait under the thread sanitizer.
      client.SetTimeout(60s);
      const auto [from, count] = rangeOf(i);
      std::vector<std::string> headers;
      if (i % 3 != 0)
        headers.push_back("Range: bytes=" + std::to_string(from) + "-" + std::to_string(from + count - 1));
      // Called from a worker thread, so the outcome is just stored; the main thread does the
      // checking.
      THttpResult r = client.Get("/f/" + token + "/data.bin", headers);
      statuses[i] = r.Status;
      bodies[i] = std::move(r.Body);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    const auto [from, count] = rangeOf(i);
    EXPECT_EQ(statuses[i], i % 3 == 0 ? 200 : 206) << i;
    EXPECT_TRUE(bodies[i] == data.substr(from, count)) << "client " << i << " got other bytes";
  }
  WaitFor([&] { return ShareOf(token).FDownloads == kClients; }, 5s);
  EXPECT_EQ(ShareOf(token).FDownloads, kClients);
}

// Clients that stop reading are dropped after the write timeout, and while
// they hang the others are served.
TEST(Delivery, StalledReadersTimeOutWithoutHoldingOthers) {
  // The second argument keeps the fixture from starting the server, so that the shorter write
  // timeout is in place before Start.
  TServerFixture srv({}, false);
  srv.Server().FWriteTimeout = 1500ms;
  ASSERT_TRUE(srv.Start());
  fs::create_directories(srv.Sandbox().Path("files"));
  fs::resize_file(srv.Sandbox().Write("files/big.bin", "x"), 64 * 1024 * 1024);
  const std::string data = test::RandomBytes(16 * 1024 * 1024, 3);
  srv.Sandbox().Write("files/data.bin", data);
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});

  std::vector<std::unique_ptr<qv::test::TRawClient>> stalled;
  // Each of these reads the headers and then nothing more. Once the buffers are full the server
  // can write no further, and the timeout starts to matter.
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<qv::test::TRawClient>(srv.Port()));
    ASSERT_TRUE(stalled.back()->Send("GET /f/" + token + "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(stalled.back()->ReadUntil("\r\n\r\n", 5s).find("200 OK"), std::string::npos);
  }
  for (int i = 0; i < 3; ++i) {
    THttpClient visitor(srv.BaseUrl());
    // Separate cookies make three visitors; without them the repeated requests could count as one
    // client's download.
    visitor.SetCookie(kUserCookie, "visitor-" + std::to_string(i));
    THttpResult r = visitor.Get("/f/" + token + "/data.bin");
    ASSERT_EQ(r.Status, 200) << r.Error;
    EXPECT_TRUE(r.Body == data);
  }
  EXPECT_TRUE(WaitFor([] { return Stats().ActiveCount() == 0; }, 15s))
      << "stalled transfers were not dropped";
  // Checks the connection from the client's end as well: the server must have closed it, not
  // merely dropped it from its count.
  for (auto& client : stalled) EXPECT_TRUE(client->WaitClosed(5s));
  WaitFor([&] { return ShareOf(token).FDownloads == 3; }, 5s);
  EXPECT_EQ(ShareOf(token).FDownloads, 3) << "only the complete downloads count";
}

TEST(Delivery, StopEndsAStalledTransferAtOnce) {
  TServerFixture srv;
  fs::create_directories(srv.Sandbox().Path("files"));
  fs::resize_file(srv.Sandbox().Write("files/big.bin", "x"), 64 * 1024 * 1024);
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  qv::test::TRawClient raw(srv.Port());
  ASSERT_TRUE(raw.Send("GET /f/" + token + "/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(raw.ReadUntil("\r\n\r\n", 5s).find("200 OK"), std::string::npos);
  // Without the pause Stop might meet a transfer that is still moving instead of one blocked on a
  // full socket.
  std::this_thread::sleep_for(200ms);  // the socket's buffers fill up
  const auto start = std::chrono::steady_clock::now();
  // The write timeout is not shortened in this test, so the stalled transfer has to be ended by
  // Stop itself.
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(raw.WaitClosed(5s));
}

// A speed limit set while a download runs applies to the rest of it.
TEST(Delivery, ALimitSetDuringATransferSlowsItsRest) {
  TServerFixture srv;
  const std::string data = test::RandomBytes(40 * 1024 * 1024, 5);
  srv.Sandbox().Write("files/data.bin", data);
  const std::string token = qv::test::AddTestShare(srv.Sandbox().Path("files"), {kPublicGroupId});
  qv::test::TRawClient raw(srv.Port());
  ASSERT_TRUE(raw.Send("GET /f/" + token + "/data.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string head = raw.ReadUntil("\r\n\r\n", 5s);
  ASSERT_NE(head.find("200 OK"), std::string::npos);
  // ReadUntil may already have read past the blank line, so the start of the body is taken from
  // its result; the 4 skips the CRLF pair itself.
  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  // Tops the body up to exactly 1 MiB, which proves the transfer is under way before the limit is
  // set. What came along with the headers must be less than that, or the unsigned subtraction
  // would wrap.
  body += raw.ReadCount(1024 * 1024 - body.size(), 5s);

  constexpr std::int64_t kRate = 8 * 1024 * 1024;
  // The setting is given in KiB per second, 8192, and the bucket in bytes per second, 8388608.
  // Both are changed so that they agree.
  srv.UpdateSettings([](TSettings& s) { s.SpeedLimitKBps = kRate / 1024; });
  GlobalBucket().SetRate(kRate);
  const auto start = std::chrono::steady_clock::now();
  body += raw.ReadCount(data.size() - body.size(), 30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bucket does not belong to the fixture, so the rate is set back to 0 here; otherwise it
  // could slow down tests that run later in the process.
  GlobalBucket().SetRate(0);
  srv.UpdateSettings([](TSettings& s) { s.SpeedLimitKBps = 0; });

  EXPECT_TRUE(body == data) << body.size() << " bytes";
  // What the socket buffers held left at once; at least 20 MiB more waited for the limit.
  EXPECT_GT(seconds, 1.5);
}

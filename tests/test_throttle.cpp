/*
 * Checks the speed limiting of downloads: a token bucket that hands out bytes at a set rate, and a
 * read-only stream over part of a file that can draw on a shared bucket and on a limit of its own.
 * The arithmetic of the bucket is tested with a clock moved by hand, while waiting, stopping and
 * combined rates use real time with wide bounds. Stream data is either read through Read() or sent
 * by the caller, who asks Grant() first and reports to Account() afterwards.
 */
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "server/http/Throttle.h"
#include "support/Sandbox.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct TFakeClock {
  // Held by a shared pointer so that the function from Proc() and this struct use the same
  // counter, and the function stays valid even if it outlives the struct.
  std::shared_ptr<std::atomic<std::int64_t>> Now = std::make_shared<std::atomic<std::int64_t>>(1000);
  TClockMsProc Proc() const {
    auto now = Now;
    return [now] { return now->load(); };
  }
  void Advance(std::int64_t AMs) { *Now += AMs; }
};

// The letters repeat every 26 bytes, so data read from a slightly wrong offset does not match the
// expected part.
std::string Pattern(std::size_t ASize) {
  std::string s(ASize, '\0');
  for (std::size_t i = 0; i < ASize; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Reads until the stream returns 0, so short reads in between are fine. A smaller AChunk forces
// several reads.
std::string ReadAll(TRangeFileStream& AStream, std::int64_t AChunk = 32768) {
  std::string out;
  std::vector<char> buf(static_cast<std::size_t>(AChunk));
  for (std::int64_t n; (n = AStream.Read(buf.data(), AChunk)) > 0;) out.append(buf.data(), n);
  return out;
}

}  // namespace

TEST(TokenBucket, UnlimitedGrantsEverythingAtOnce) {
  TTokenBucket bucket(0);
  // Rate 0 means no limit: the whole request is granted, far beyond the capacity of 65536 and
  // without waiting.
  EXPECT_EQ(bucket.Acquire(1LL << 40), 1LL << 40);
  EXPECT_EQ(bucket.Capacity(), 65536);
  // A negative rate is stored as 0 and so means unlimited as well.
  bucket.SetRate(-5);
  EXPECT_EQ(bucket.Rate(), 0);
  EXPECT_EQ(bucket.Acquire(32768), 32768);
}

TEST(TokenBucket, GrantsWholeTokensAndKeepsTheFraction) {
  TFakeClock clock;
  TTokenBucket bucket(1007, clock.Proc());
  EXPECT_EQ(bucket.Tokens(), 0.0);
  clock.Advance(100);  // 100.7 tokens
  EXPECT_EQ(bucket.Acquire(32768), 100);
  EXPECT_NEAR(bucket.Tokens(), 0.7, 1e-9);
  // One more millisecond adds 1.007 to the 0.7 left over, making 1.707, enough for a whole token.
  // Dropping fractions would make slow rates run slower than set.
  clock.Advance(1);
  EXPECT_EQ(bucket.Acquire(1), 1);
}

TEST(TokenBucket, CapacityAfterIdleAndRateCut) {
  struct TCase {
    std::int64_t Rate;
    double Full;
  };
  // The capacity is one second's worth of tokens but at least 65536, so 100 and 1024 share the
  // same floor while 1 << 20 exceeds it. An hour of idling fills the bucket and no further.
  for (auto c : {TCase{100, 65536}, TCase{1024, 65536}, TCase{65536, 65536}, TCase{1 << 20, 1 << 20}}) {
    SCOPED_TRACE(c.Rate);
    TFakeClock clock;
    TTokenBucket bucket(c.Rate, clock.Proc());
    clock.Advance(3600 * 1000);
    EXPECT_EQ(bucket.Tokens(), c.Full);
  }
  TFakeClock clock;
  TTokenBucket bucket(1 << 20, clock.Proc());
  clock.Advance(10000);
  ASSERT_EQ(bucket.Tokens(), 1 << 20);
  // Lowering the rate also cuts the tokens already saved up, from 1048576 to the new capacity.
  // Otherwise the old rate would live on as one large burst.
  bucket.SetRate(2000);
  EXPECT_EQ(bucket.Tokens(), 65536);
  EXPECT_EQ(bucket.Capacity(), 65536);
}

TEST(TokenBucket, FreshBucketWaitsThenGetsWhatAccrued) {
  TTokenBucket bucket(1 << 20);
  const auto t0 = std::chrono::steady_clock::now();
  // A new bucket is empty, so this call has to wait. It then returns what has accrued and does not
  // hold out for the full amount, which would take a second.
  const auto got = bucket.Acquire(1 << 20);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 9ms);
  // About 10485 bytes for 10 ms; a slow wake-up only adds to it.
  EXPECT_GT(got, 1000);
  EXPECT_LT(got, 1 << 20);
}

TEST(TokenBucket, StopFlagEndsTheWait) {
  TTokenBucket bucket(1);  // 0.01 token per wait: never a whole one in time
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  // 0 means stopped, not "try again". A whole token would take about a second at this rate, and
  // the flag is set after 50 ms.
  EXPECT_EQ(bucket.Acquire(100, &stop), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  stopper.join();
}

TEST(RangeFileStream, ClipsSeeksAndRefusesWrites) {
  qv::test::TSandbox box;
  const auto data = Pattern(600);
  const auto file = box.Write("f.bin", data).string();

  // The range is cut to the file: 1000 bytes are asked for and 600 exist. A start behind the end,
  // as in the next case, gives an empty stream and no error.
  TRangeFileStream clipped(file, 0, 1000, nullptr, 0);
  EXPECT_EQ(clipped.Size(), 600);
  EXPECT_EQ(ReadAll(clipped, 256), data);

  TRangeFileStream beyond(file, 700, 10, nullptr, 0);
  EXPECT_EQ(beyond.Size(), 0);
  char c;
  EXPECT_EQ(beyond.Read(&c, 1), 0);

  TRangeFileStream mid(file, 100, 100, nullptr, 0);
  // Positions count from the start of the range, not of the file. 10 before the end of a 100-byte
  // range is 90, which is byte 190 of the file.
  EXPECT_EQ(mid.Seek(-10, TSeekOrigin::soEnd), 90);
  EXPECT_EQ(ReadAll(mid), data.substr(190, 10));
  // Targets outside the range are moved to its nearest end, here 0 and then 100, and the result
  // tells where the stream really is.
  EXPECT_EQ(mid.Seek(-5, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(mid.Seek(5000, TSeekOrigin::soCurrent), 100);
  EXPECT_EQ(mid.Seek(20, TSeekOrigin::soBeginning), 20);
  EXPECT_EQ(mid.Seek(5, TSeekOrigin::soCurrent), 25);
  EXPECT_EQ(ReadAll(mid), data.substr(125, 75));

  try {
    mid.Write("x", 1);
    FAIL() << "write accepted";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Поток доступен только для чтения");
  }
  EXPECT_THROW(TRangeFileStream(box.Path("missing").string(), 0, 1, nullptr, 0), EStreamError);
}

TEST(RangeFileStream, ReportsEveryChunkAndStopsOnAbort) {
  qv::test::TSandbox box;
  const auto file = box.Write("f.bin", Pattern(100000)).string();
  TRangeFileStream s(file, 1000, 90000, nullptr, 0);
  std::vector<std::int64_t> reports;
  // The callback gets the size of each chunk, not a running total: 90000 bytes in chunks of 32768
  // leave 24464 for the last one.
  s.SetOnProgress([&](std::int64_t n) { reports.push_back(n); });
  EXPECT_FALSE(s.IsThrottled());
  EXPECT_EQ(ReadAll(s).size(), 90000u);
  EXPECT_EQ(reports, (std::vector<std::int64_t>{32768, 32768, 24464}));

  TRangeFileStream aborted(file, 0, 100000, nullptr, 0);
  aborted.Abort();
  // After Abort() a read returns 0 just as at the end of the range, so a caller cannot tell the
  // two apart by the return value.
  char buf[16];
  EXPECT_EQ(aborted.Read(buf, 16), 0);
}

TEST(RangeFileStream, OffsetsBeyondFourGiB) {
  qv::test::TSandbox box;
  const auto path = box.Path("big.bin");
  const std::int64_t size = 5LL << 30;
  // Cut down to 32 bits this offset would become 0.5 GiB, where the file holds zeros, so a narrow
  // type anywhere on the way makes the "marker" check fail.
  const std::int64_t at = (9LL << 30) / 2;  // 4.5 GiB
  { std::ofstream(path, std::ios::binary).put('\0'); }
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));  // sparse
  {
    // Opening for both reading and writing keeps the 5 GiB size; opening for writing alone would
    // truncate the file. The block closes the file, so the text is flushed before the streams read
    // it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f << "marker";
    f.seekp(size - 4);
    f << "tail";
  }
  TRangeFileStream s(path.string(), at, 6, nullptr, 0);
  EXPECT_EQ(s.FileOffset(), at);
  EXPECT_EQ(ReadAll(s), "marker");

  // Starts 10 bytes before the end, so the 100 asked for are cut to 10, and position 6 is where
  // the 4 bytes of "tail" begin.
  TRangeFileStream tail(path.string(), size - 10, 100, nullptr, 0);
  EXPECT_EQ(tail.Size(), 10);
  EXPECT_EQ(tail.Seek(-4, TSeekOrigin::soEnd), 6);
  EXPECT_EQ(ReadAll(tail), "tail");

  TRangeFileStream whole(path.string(), 0, size, nullptr, 0);
  EXPECT_EQ(whole.Size(), size);
  EXPECT_EQ(whole.Seek(at, TSeekOrigin::soBeginning), at);
  char buf[6];
  EXPECT_EQ(whole.Read(buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "marker");
}

// The caller sends with sendfile(2) and accounts for it: positions and reports follow.
TEST(RangeFileStream, CallerSentBytesAreAccountedLikeReads) {
  qv::test::TSandbox box;
  const auto data = Pattern(70000);
  const auto file = box.Write("f.bin", data).string();
  TRangeFileStream s(file, 500, 69000, nullptr, 0);
  std::int64_t reported = 0;
  s.SetOnProgress([&](std::int64_t n) { reported += n; });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The pipe has to be emptied while sendfile is writing: it holds less than the 69000 bytes by
  // default, and the sender would block for good.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  while (s.Remaining() > 0) {
    const auto n = s.Grant(32768);
    ASSERT_GT(n, 0);
    off_t off = s.FileOffset();
    // With an offset passed in, sendfile leaves the position of the file handle alone, and it may
    // send less than n. The stream learns of the progress through Account(sent), without which the
    // loop would not end.
    const auto sent = ::sendfile(fds[1], s.Handle(), &off, static_cast<size_t>(n));
    ASSERT_GT(sent, 0);
    s.Account(sent);
  }
  ::close(fds[1]);
  // Closing the write end gives the reader its end of file; joining before that would hang.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data.substr(500, 69000));
  EXPECT_EQ(reported, 69000);
  EXPECT_EQ(s.Grant(1), 0);
}

// Global 100 KiB/s and 10 KiB/s per transfer: one transfer runs at the per-transfer
// rate, fifteen together at the global one. Rates are measured over about a second.
TEST(RangeFileStream, TwoLimitsStack) {
  qv::test::TSandbox box;
  const auto file = box.Write("f.bin", Pattern(4 << 20)).string();
  // The bucket is declared before the streams that point to it, so it is destroyed after them.
  auto measure = [&](int ATransfers) {
    TTokenBucket global(100 * 1024);
    std::vector<std::unique_ptr<TRangeFileStream>> streams;
    for (int i = 0; i < ATransfers; ++i)
      streams.push_back(std::make_unique<TRangeFileStream>(file, 0, 4 << 20, &global, 10));
    std::atomic<std::int64_t> total{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (auto& s : streams)
      workers.emplace_back([&total, &s] {
        std::vector<char> buf(32768);
        // The file is too big to be finished within the second, so a transfer ends through
        // Abort(), which also gets a waiting Read() to return. That is why the aborts come before
        // the joins.
        for (std::int64_t n; (n = s->Read(buf.data(), 32768)) > 0;) total += n;
      });
    std::this_thread::sleep_for(1s);
    for (auto& s : streams) s->Abort();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& w : workers) w.join();
    return static_cast<double>(total) / elapsed;
  };
  const double one = measure(1);
  EXPECT_GT(one, 0.5 * 10240);
  EXPECT_LT(one, 1.5 * 10240);
  // Fifteen transfers at 10 KiB/s could take 150 KiB/s together, so now the shared 100 KiB/s is
  // the tighter limit. The bounds of half and one and a half times the rate allow for a busy
  // machine.
  const double fifteen = measure(15);
  EXPECT_GT(fifteen, 0.5 * 102400);
  EXPECT_LT(fifteen, 1.5 * 102400);
}

TEST(GlobalBucket, OneBucketWithTheConfiguredRate) {
  qv::test::TSandbox box;
  SetDataDirectoryOverride(box.Root().string());
  // Set before the first use of GlobalBucket() in this test, so the bucket is seen with the
  // configured rate: 100 KiB/s become 102400 bytes per second.
  Config().Update([](TSettings& s) { s.SpeedLimitKBps = 100; });
  TTokenBucket& bucket = GlobalBucket();
  EXPECT_EQ(&bucket, &GlobalBucket());
  EXPECT_EQ(bucket.Rate(), 100 * 1024);
}

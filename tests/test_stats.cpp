/*
 * Checks the transfer counters: begin a connection, add bytes, end it, then read totals, per-share
 * rows, speeds and idle times. The id returned by BeginConnection links these calls, and 0 means
 * the transfer was refused. Timing tests move a clock by hand and so need no waiting. Other tests
 * write the counters to a file and read them into a second object, feed it damaged files, and let
 * many threads work at once. The last test covers the process-wide object, whose data folder has
 * to be set before its first use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Stats.h"
#include "support/Sandbox.h"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// A steady clock the test moves by hand.
struct TFakeClock {
  // The time point is shared, so each function made by Proc sees a later Advance, even if this
  // struct has been copied.
  std::shared_ptr<std::chrono::steady_clock::time_point> Now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  TStats::TClock Proc() const {
    // The function captures the pointer and not this object, so it stays valid on its own.
    auto now = Now;
    return [now] { return *now; };
  }
  void Advance(std::chrono::milliseconds AStep) { *Now += AStep; }
};

// The order of the members matters: they are built from top to bottom, and FStats needs the path
// taken from the sandbox and the clock declared above it.
class StatsTest : public ::testing::Test {
 protected:
  qv::test::TSandbox FBox;
  TFakeClock FClock;
  std::string FFile = FBox.Path("stats.json").string();
  TStats FStats{FFile, FClock.Proc()};
};

}  // namespace

TEST_F(StatsTest, PerAddressLimitCountsLiveTransfers) {
  // The last argument is the limit for this address, here two transfers at a time.
  const auto a1 = FStats.BeginConnection("10.0.0.1", "a.mp4", "tok", 100, 2);
  const auto a2 = FStats.BeginConnection("10.0.0.1", "a.mp4", "tok", 100, 2);
  ASSERT_NE(a1, 0);
  ASSERT_NE(a2, 0);
  EXPECT_NE(a1, a2);
  // The third transfer gets id 0 and adds one to Rejected, while the number of active ones stays
  // at two.
  EXPECT_EQ(FStats.BeginConnection("10.0.0.1", "a.mp4", "tok", 100, 2), 0);
  EXPECT_EQ(FStats.Rejected(), 1);
  EXPECT_EQ(FStats.ActiveCount(), 2);
  // The limit counts each address on its own, so another address still gets in.
  const auto b = FStats.BeginConnection("10.0.0.2", "a.mp4", "tok", 100, 2);
  EXPECT_NE(b, 0);

  // An interrupted transfer gives its place back just as a completed one does.
  FStats.EndConnection(a1, false);
  EXPECT_EQ(FStats.PerIPCount("10.0.0.1"), 1);
  EXPECT_NE(FStats.BeginConnection("10.0.0.1", "a.mp4", "tok", 100, 2), 0);
  EXPECT_EQ(FStats.Rejected(), 1);
}

TEST_F(StatsTest, NoLimitRecordsNoAddressesEvenWhenTheLimitChanges) {
  std::vector<std::int64_t> ids;
  // A limit of 0 means no limit, and such transfers are not entered in the table of addresses.
  for (int i = 0; i < 50; ++i) ids.push_back(FStats.BeginConnection("10.0.0.1", "f", "", 1, 0));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0), 0);
  EXPECT_EQ(FStats.PerIPCount("10.0.0.1"), 0);

  // A transfer begun without a limit must not free a place of one begun with it.
  const auto limited = FStats.BeginConnection("10.0.0.1", "f", "", 1, 1);
  // Fifty transfers from this address are still running, but none was entered, so the single place
  // is free.
  ASSERT_NE(limited, 0);
  FStats.EndConnection(ids[0], true);
  // The ended transfer had no entry, so the count must stay at 1; falling to 0 would let a second
  // limited transfer in.
  EXPECT_EQ(FStats.PerIPCount("10.0.0.1"), 1);
  EXPECT_EQ(FStats.BeginConnection("10.0.0.1", "f", "", 1, 1), 0);
  FStats.EndConnection(limited, true);
  EXPECT_EQ(FStats.PerIPCount("10.0.0.1"), 0);
}

TEST_F(StatsTest, BytesRowsAndDownloads) {
  struct TCase {
    const char* Name;
    const char* Token;
    std::int64_t Bytes;
    bool Completed;
  };
  const TCase cases[] = {
      {"interrupted", "t1", 300, false},
      {"completed", "t1", 1000, true},
      {"no token", "", 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto id = FStats.BeginConnection("10.0.0.1", c.Name, c.Token, 1000, 4);
    FStats.AddBytes(id, c.Bytes);
    FStats.EndConnection(id, c.Completed);
  }
  // Bytes count whether or not the transfer finished and with or without a token: 300 + 1000 + 500
  // = 1800.
  EXPECT_EQ(FStats.TotalBytes(), 1800);
  // A download needs both a token and a completed transfer, which only the second case has.
  EXPECT_EQ(FStats.TotalDownloads(), 1);
  const auto rows = FStats.TopFiles(0);
  // The transfer without a token leaves no row, and the two with t1 share one: its bytes are 300 +
  // 1000 and its title is that of the later transfer.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Token, "t1");
  EXPECT_EQ(rows[0].Title, "completed");
  EXPECT_EQ(rows[0].BytesSent, 1300);
  EXPECT_EQ(rows[0].Downloads, 1);
  EXPECT_GT(rows[0].LastAccess, 0);
  EXPECT_EQ(FStats.ActiveCount(), 0);
  EXPECT_EQ(FStats.PerIPCount("10.0.0.1"), 0);

  // Id 0 and ended ids are ignored.
  FStats.AddBytes(0, 5);
  // Id 1 belonged to the first transfer, which has ended, so a late call for it must not change
  // the totals.
  FStats.AddBytes(1, 5);
  FStats.EndConnection(1, true);
  EXPECT_EQ(FStats.TotalBytes(), 1800);
  EXPECT_EQ(FStats.TotalDownloads(), 1);
}

TEST_F(StatsTest, SpeedIsMeasuredOverAtLeastOneSecond) {
  const auto id = FStats.BeginConnection("10.0.0.1", "film.mkv", "t", 1 << 20, 0);
  const auto other = FStats.BeginConnection("10.0.0.2", "song.mp3", "t", 1 << 20, 0);
  FClock.Advance(500ms);
  FStats.AddBytes(id, 1000);
  // Half a second is too short to measure, so the speed stays 0; the 1000 bytes are kept for the
  // next measurement.
  EXPECT_EQ(FStats.Snapshot()[0].SpeedBps, 0);
  FClock.Advance(1000ms);  // 1.5 s since the start
  FStats.AddBytes(id, 2000);
  FStats.AddBytes(other, 1500);
  const auto snap = FStats.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // The order of the snapshot is not promised, so the row is found by its id.
  const auto& first = snap[0].Id == id ? snap[0] : snap[1];
  // Both portions count over the whole stretch: 1000 + 2000 bytes in 1.5 seconds make 2000 bytes
  // per second.
  EXPECT_DOUBLE_EQ(first.SpeedBps, 3000 / 1.5);
  EXPECT_EQ(first.BytesSent, 3000);
  EXPECT_EQ(first.Resource, "film.mkv");
  EXPECT_EQ(first.PeerIP, "10.0.0.1");
  EXPECT_EQ(first.TotalSize, 1 << 20);
  // The other transfer sent 1500 bytes in the same 1.5 seconds, which adds 1000 to the sum.
  EXPECT_DOUBLE_EQ(FStats.CurrentSpeed(), 2000 + 1000);

  // A stalled transfer keeps its last speed; the next stretch starts from the last measurement.
  FClock.Advance(10s);
  EXPECT_DOUBLE_EQ(FStats.CurrentSpeed(), 3000);
  FStats.AddBytes(id, 5000);
  // The new stretch began ten seconds ago, so 5000 bytes give 500 per second; the earlier 3000
  // bytes are not counted again. No transfer began or ended since snap was taken, so its position
  // is used once more.
  EXPECT_DOUBLE_EQ(FStats.Snapshot()[snap[0].Id == id ? 0 : 1].SpeedBps, 500);
}

// The monitor lists a transfer that stopped moving, with how long it has stood.
TEST_F(StatsTest, IdleTimeCountsFromTheLastByte) {
  // The last argument marks the transfer as an upload, which the snapshot has to report below.
  const auto up = FStats.BeginConnection("10.0.0.3", "big.iso", "drop", 1 << 20, 0, true);
  FClock.Advance(2s);
  // Before the first byte the idle time runs from the start of the transfer.
  EXPECT_DOUBLE_EQ(FStats.Snapshot()[0].IdleSeconds, 2.0);
  FStats.AddBytes(up, 4096);
  EXPECT_DOUBLE_EQ(FStats.Snapshot()[0].IdleSeconds, 0.0);
  FClock.Advance(30s);
  FStats.AddBytes(up, 0);  // a wake-up that carried nothing
  const auto snap = FStats.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // Adding zero bytes must not restart the idle time, or a stalled transfer would look alive.
  EXPECT_DOUBLE_EQ(snap[0].IdleSeconds, 30.0);
  EXPECT_TRUE(snap[0].IsUpload);
  EXPECT_EQ(snap[0].Token, "drop");
}

TEST_F(StatsTest, TopFilesOrderAndLimit) {
  // Two shares have the same number of bytes, to see what sorting does with a tie.
  const std::pair<const char*, std::int64_t> shares[] = {{"a", 10}, {"b", 300}, {"c", 200}, {"d", 200}};
  for (const auto& [token, bytes] : shares) {
    const auto id = FStats.BeginConnection("1.1.1.1", token, token, bytes, 0);
    FStats.AddBytes(id, bytes);
    FStats.EndConnection(id, true);
  }
  const auto all = FStats.TopFiles(0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Token, "b");
  EXPECT_EQ(all[1].BytesSent, 200);
  EXPECT_EQ(all[2].BytesSent, 200);
  // Both must be listed, but which of them comes first is left open.
  EXPECT_NE(all[1].Token, all[2].Token);
  EXPECT_EQ(all[3].Token, "a");
  EXPECT_EQ(FStats.TopFiles(2).size(), 2u);
  // A negative limit works like 0 and returns all rows.
  EXPECT_EQ(FStats.TopFiles(-1).size(), 4u);
}

TEST_F(StatsTest, SaveAndLoadKeepTotalsAndRows) {
  FStats.CountRequest();
  FStats.CountRequest();
  FStats.CountRejected();
  const auto id = FStats.BeginConnection("1.1.1.1", "Отчёт.pdf", "tok", 50, 0);
  FStats.AddBytes(id, 50);
  FStats.EndConnection(id, true);
  FStats.Save();

  const auto text = ReadFileBytes(FFile);
  // The saved file has to begin with the UTF-8 byte order mark.
  EXPECT_EQ(text.rfind(kUtf8Bom, 0), 0u);
  const auto doc = ParseDataFileText(text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  // Names and order are both compared, so adding, renaming or moving a key in the file makes this
  // fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"totalBytes", "totalRequests", "totalDownloads", "rejected",
                                            "totalUploads", "uploadBytes", "files"}));
  std::vector<std::string> rowKeys;
  for (const auto& item : doc["files"][0].items()) rowKeys.push_back(item.key());
  EXPECT_EQ(rowKeys, (std::vector<std::string>{"token", "title", "downloads", "bytes", "last"}));

  // A second object on the same file stands for the next start of the program; nothing passes
  // between the two except the file.
  TStats loaded(FFile);
  loaded.Load();
  EXPECT_EQ(loaded.TotalBytes(), 50);
  EXPECT_EQ(loaded.TotalRequests(), 2);
  EXPECT_EQ(loaded.TotalDownloads(), 1);
  EXPECT_EQ(loaded.Rejected(), 1);
  const auto rows = loaded.TopFiles(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "Отчёт.pdf");
  EXPECT_EQ(rows[0].Downloads, 1);
  // The time is compared exactly, so saving must not round it.
  EXPECT_DOUBLE_EQ(rows[0].LastAccess, FStats.TopFiles(0)[0].LastAccess);
  // Ids start again from 1 in a new process; the limit table starts empty.
  EXPECT_EQ(loaded.BeginConnection("1.1.1.1", "x", "", 1, 1), 1);
}

TEST_F(StatsTest, DamagedFilesLoadWhatIsUsable) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::int64_t TotalBytes;
    std::vector<std::string> Tokens;  // sorted
  };
  // Each damage has its own rule. Text that is not a JSON object gives zeros. A null or a value of
  // the wrong type counts as 0 while its neighbours are still read. In the list an empty token is
  // skipped, but the number 42 ends the reading, so "c" after it is not loaded.
  const TCase cases[] = {
      {"not json", "{\"totalBytes\": 5,", 0, {}},
      {"not an object", "[1, 2]", 0, {}},
      {"empty", "", 0, {}},
      {"no bom, nulls and wrong types",
       R"({"totalBytes": 7, "rejected": null, "totalRequests": "x",
          "files": [{"token": "a", "bytes": null, "downloads": "3"}]})",
       7,
       {"a"}},
      {"empty token skipped, later duplicate wins, stop at non-object",
       "\xEF\xBB\xBF"
       R"({"totalBytes": 9, "files": [{"token": ""}, {"token": "a", "bytes": 1},
          {"token": "a", "bytes": 2}, {"token": "b"}, 42, {"token": "c"}]})",
       9,
       {"a", "b"}},
      {"files not an array", R"({"totalBytes": 3, "files": {"token": "a"}})", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FBox.Write("damaged.json", c.Text);
    TStats stats(FBox.Path("damaged.json").string());
    stats.Load();
    EXPECT_EQ(stats.TotalBytes(), c.TotalBytes);
    EXPECT_EQ(stats.TotalRequests(), 0);
    EXPECT_EQ(stats.Rejected(), 0);
    std::vector<std::string> tokens;
    for (const auto& row : stats.TopFiles(0)) tokens.push_back(row.Token);
    // Rows with equal bytes have no fixed order, so the tokens are sorted before they are
    // compared.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, c.Tokens);
    for (const auto& row : stats.TopFiles(0)) {
      if (row.Token != "a") continue;
      // A total of 9 marks the case with "a" twice: the later row replaces the earlier one, giving
      // 2 and not the sum 3. In the other case bytes is null and becomes 0.
      EXPECT_EQ(row.BytesSent, c.TotalBytes == 9 ? 2 : 0);
      EXPECT_EQ(row.Downloads, 0);
    }
  }
  TStats missing(FBox.Path("none/stats.json").string());
  // A missing file is the normal state at the first start and must leave all counters at zero
  // without an error.
  missing.Load();
  EXPECT_EQ(missing.TotalBytes(), 0);
  missing.Save();  // creates the folder
  EXPECT_TRUE(std::filesystem::exists(FBox.Path("none/stats.json")));
}

TEST_F(StatsTest, ConcurrentTransfersAddUpExactly) {
  std::atomic<bool> done{false};
  // Reads the tables all the while, so that the snapshots run against the changes made by the
  // workers.
  std::thread reader([&] {
    while (!done) {
      FStats.Snapshot();
      FStats.CurrentSpeed();
      FStats.TopFiles(100);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread has its own address with a limit of 1, so every round succeeds only if the
        // round before gave its place back.
        const auto id = FStats.BeginConnection("10.0.0." + std::to_string(t), "f", "tok", 1000, 1);
        ASSERT_NE(id, 0);
        for (int k = 0; k < 20; ++k) FStats.AddBytes(id, 7);
        // Even rounds are completed and odd ones interrupted, which makes 25 downloads for each
        // thread.
        FStats.EndConnection(id, i % 2 == 0);
      }
    });
  for (auto& w : workers) w.join();
  // Set only after the workers have finished, so the reader runs beside them to the end; it is
  // joined before the totals are checked.
  done = true;
  reader.join();
  // The sum has to be exact: 8 threads, 50 transfers, 20 portions of 7 bytes make 56000, and one
  // lost update would show.
  EXPECT_EQ(FStats.TotalBytes(), 8 * 50 * 20 * 7);
  EXPECT_EQ(FStats.TotalDownloads(), 8 * 25);
  EXPECT_EQ(FStats.TopFiles(0).at(0).BytesSent, 8 * 50 * 20 * 7);
  EXPECT_EQ(FStats.ActiveCount(), 0);
}

TEST(StatsInstance, RacingFirstCallersShareOneLoadedObject) {
  qv::test::TSandbox box;
  // Folder and file must be ready before any thread starts, because the first call of Stats()
  // loads the file.
  SetDataDirectoryOverride(box.Root().string());
  box.Write("stats.json", R"({"totalBytes": 42, "files": [{"token": "t", "bytes": 42}]})");
  std::vector<TStats*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that already has its full size, so no lock
  // is needed. The index is copied because the loop variable moves on.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &Stats(); });
  for (auto& t : threads) t.join();
  // A different address would mean that two callers each made an object, and counts would be split
  // between them.
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(Stats().TotalBytes(), 42);
  EXPECT_EQ(Stats().FileName(), box.Path("stats.json").string());

  Stats().CountRequest();
  SaveStatsAtShutdown();
  // Reading the file into a separate object shows that the shutdown call wrote it; asking Stats()
  // again would only show what is in memory.
  TStats reread(box.Path("stats.json").string());
  reread.Load();
  EXPECT_EQ(reread.TotalRequests(), 1);
  // The row loaded at the start must still be there after the save, not just the new request.
  EXPECT_EQ(reread.TopFiles(0).size(), 1u);
}

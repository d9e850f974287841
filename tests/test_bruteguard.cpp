#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/BruteGuard.h"

using namespace qv;
using namespace std::chrono;

namespace {

// A guard as the server makes it, on a clock the test moves by hand.
class BruteGuardTest : public ::testing::Test {
 protected:
  void Advance(seconds ADelta) { FNow += ADelta; }
  void Fail(const std::string& AKey, int ACount) {
    for (int i = 0; i < ACount; ++i) Guard.RegisterFail(AKey);
  }

  steady_clock::time_point FNow = steady_clock::time_point{} + hours(1000);
  TBruteGuard Guard{8, 300, [this] { return FNow; }};
};

}  // namespace

TEST_F(BruteGuardTest, EighthFailureBlocksForTheBlockLength) {
  const std::string key = "10.0.0.5|tokenAAAA";
  EXPECT_FALSE(Guard.IsBlocked(key));
  Fail(key, 7);
  EXPECT_FALSE(Guard.IsBlocked(key));
  Fail(key, 1);
  EXPECT_TRUE(Guard.IsBlocked(key));
  Advance(seconds(299));
  EXPECT_TRUE(Guard.IsBlocked(key));
  Advance(seconds(1));
  EXPECT_FALSE(Guard.IsBlocked(key));

  // The count restarted with the block: seven more do not block, the eighth does.
  Fail(key, 7);
  EXPECT_FALSE(Guard.IsBlocked(key));
  Fail(key, 1);
  EXPECT_TRUE(Guard.IsBlocked(key));
}

TEST_F(BruteGuardTest, FailuresDuringABlockCountTowardsTheNext) {
  const std::string key = "admin|10.0.0.5";
  Fail(key, 8);
  Advance(seconds(200));
  Fail(key, 8);  // a caller that skipped IsBlocked starts a new block from now
  Advance(seconds(200));
  EXPECT_TRUE(Guard.IsBlocked(key));
  Advance(seconds(100));
  EXPECT_FALSE(Guard.IsBlocked(key));
}

TEST_F(BruteGuardTest, SuccessForgetsTheKey) {
  const std::string key = "portal|10.0.0.5";
  Fail(key, 5);
  Guard.RegisterSuccess(key);
  Fail(key, 7);
  EXPECT_FALSE(Guard.IsBlocked(key));
  Fail(key, 1);
  EXPECT_TRUE(Guard.IsBlocked(key));
  Guard.RegisterSuccess(key);
  EXPECT_FALSE(Guard.IsBlocked(key));
  EXPECT_EQ(Guard.KeyCount(), 0u);
}

TEST_F(BruteGuardTest, KeysAreCountedSeparatelyAndCaseSensitively) {
  Fail("10.0.0.5|shareOne", 8);
  const char* others[] = {"10.0.0.5|shareTwo", "portal|10.0.0.5", "admin|10.0.0.5", "10.0.0.5|SHAREONE",
                          "10.0.0.6|shareOne"};
  for (const char* key : others) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(Guard.IsBlocked(key));
  }
  EXPECT_TRUE(Guard.IsBlocked("10.0.0.5|shareOne"));
}

TEST_F(BruteGuardTest, SettingsApplyToLaterFailures) {
  Guard.SetMaxFails(2);
  Guard.SetBlockSeconds(10);
  EXPECT_EQ(Guard.MaxFails(), 2);
  EXPECT_EQ(Guard.BlockSeconds(), 10);
  Fail("k", 2);
  EXPECT_TRUE(Guard.IsBlocked("k"));
  Advance(seconds(10));
  EXPECT_FALSE(Guard.IsBlocked("k"));
}

TEST_F(BruteGuardTest, CleanupDropsOnlyStaleUnblockedKeys) {
  Fail("old-partial", 3);
  Fail("old-blocked", 8);
  Advance(minutes(59));
  Fail("recent", 3);
  Guard.Cleanup();
  EXPECT_EQ(Guard.KeyCount(), 3u);  // nothing is an hour old yet

  Advance(minutes(2));
  Guard.Cleanup();
  EXPECT_EQ(Guard.KeyCount(), 1u);
  Fail("recent", 5);  // its count survived: 3 + 5 blocks
  EXPECT_TRUE(Guard.IsBlocked("recent"));

  // A long block is never dropped while it lasts.
  Guard.SetBlockSeconds(4 * 3600);
  Fail("long", 8);
  Advance(hours(2));
  Guard.Cleanup();
  EXPECT_TRUE(Guard.IsBlocked("long"));
}

TEST_F(BruteGuardTest, FailuresCleanUpByThemselves) {
  for (int i = 0; i < 1000; ++i) Guard.RegisterFail("10.0.0." + std::to_string(i) + "|t");
  EXPECT_EQ(Guard.KeyCount(), 1000u);
  Advance(hours(2));
  Guard.RegisterFail("fresh");
  EXPECT_EQ(Guard.KeyCount(), 1u);
}

TEST(BruteGuard, ConcurrentFailuresAreAllCounted) {
  TBruteGuard guard(8 * 50, 300);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        guard.IsBlocked("k");
        guard.RegisterFail("k");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(guard.IsBlocked("k"));  // exactly MaxFails failures in total
}

TEST_F(BruteGuardTest, PendingChecksHoldTheirPlaceUntilTheyEnd) {
  // Eight checks under way fill the key: the ninth waits (429) unchecked.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Guard.BeginAttempt("k")) << i;
  EXPECT_FALSE(Guard.BeginAttempt("k"));
  // A check that counted nothing gives its place back.
  Guard.CancelAttempt("k");
  EXPECT_TRUE(Guard.BeginAttempt("k"));
  bool blocked = false;
  for (int i = 0; i < 8; ++i) blocked = Guard.EndAttemptFailed("k") || blocked;
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(Guard.IsBlocked("k"));
  EXPECT_FALSE(Guard.BeginAttempt("k"));
  Advance(seconds(301));
  // A right password clears the key, also with other checks still under way.
  ASSERT_TRUE(Guard.BeginAttempt("k"));
  ASSERT_TRUE(Guard.BeginAttempt("k"));
  Guard.EndAttemptSucceeded("k");
  EXPECT_FALSE(Guard.EndAttemptFailed("k"));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Guard.BeginAttempt("k")) << i;
  EXPECT_FALSE(Guard.BeginAttempt("k"));
}

TEST_F(BruteGuardTest, ALoginAttemptGivesBackAnUnsettledPlace) {
  {
    TLoginAttempt attempt(Guard, "k");
    EXPECT_TRUE(attempt.Admitted());
  }
  for (int i = 0; i < 8; ++i) {
    TLoginAttempt attempt(Guard, "k");
    ASSERT_TRUE(attempt.Admitted());
    EXPECT_EQ(attempt.Failed(), i == 7);
  }
  EXPECT_FALSE(TLoginAttempt(Guard, "k").Admitted());
}

/*
 * Counts failures and running checks per key in one map guarded by FLock. BeginAttempt reserves a
 * place, and the matching end call turns it into a failure, erases the key or gives the place
 * back. Both failure paths meet in FailLocked, which starts blocks and now and then sweeps old
 * keys. The clock is called with the lock held, so a supplied one must not call back into the
 * guard.
 */
#include "core/BruteGuard.h"

#include <algorithm>

namespace qv {

namespace {

using namespace std::chrono;

constexpr seconds kCleanupEvery{60};
constexpr seconds kMinStaleAge{3600};

}  // namespace

TBruteGuard::TBruteGuard(std::int32_t AMaxFails, std::int32_t ABlockSeconds, TClock AClock)
    : FMaxFails(AMaxFails), FBlockSeconds(ABlockSeconds), FClock(std::move(AClock)) {
  if (!FClock) FClock = [] { return steady_clock::now(); };
  FLastCleanup = FClock();
}

bool TBruteGuard::IsBlocked(const std::string& AKey) {
  std::lock_guard lock(FLock);
  auto it = FMap.find(AKey);
  return it != FMap.end() && it->second.BlockedUntil > FClock();
}

std::int32_t TBruteGuard::SecondsLeft(const std::string& AKey) {
  std::lock_guard lock(FLock);
  auto it = FMap.find(AKey);
  const auto now = FClock();
  if (it == FMap.end() || it->second.BlockedUntil <= now) return 0;
  // Rounding up keeps 0 for "not blocked": 0.2 s left is reported as 1.
  const auto left = std::chrono::ceil<seconds>(it->second.BlockedUntil - now);
  return static_cast<std::int32_t>(left.count());
}

bool TBruteGuard::FailLocked(TEntry& AEntry, steady_clock::time_point ANow) {
  AEntry.Fails++;
  AEntry.LastTry = ANow;
  bool blocked = false;
  if (AEntry.Fails >= FMaxFails) {
    AEntry.BlockedUntil = ANow + seconds(FBlockSeconds);
    // The count restarts with the block, so once it ends the key again has the full number of
    // tries.
    AEntry.Fails = 0;
    blocked = true;
  }
  if (ANow - FLastCleanup >= kCleanupEvery) CleanupLocked(ANow);
  return blocked;
}

bool TBruteGuard::RegisterFail(const std::string& AKey) {
  std::lock_guard lock(FLock);
  return FailLocked(FMap[AKey], FClock());
}

bool TBruteGuard::BeginAttempt(const std::string& AKey) {
  std::lock_guard lock(FLock);
  TEntry& entry = FMap[AKey];
  // With a limit of 8, 5 failures and 3 running checks refuse the next one. A limit of 0 or less
  // refuses every attempt.
  if (entry.BlockedUntil > FClock() || entry.Fails + entry.Pending >= FMaxFails) return false;
  ++entry.Pending;
  return true;
}

void TBruteGuard::ReleasePending(const std::string& AKey) {
  // The entry may be gone: a parallel attempt that succeeded erases the key along with its pending
  // count.
  auto it = FMap.find(AKey);
  if (it != FMap.end() && it->second.Pending > 0) --it->second.Pending;
}

bool TBruteGuard::EndAttemptFailed(const std::string& AKey) {
  std::lock_guard lock(FLock);
  ReleasePending(AKey);
  return FailLocked(FMap[AKey], FClock());
}

void TBruteGuard::EndAttemptSucceeded(const std::string& AKey) {
  std::lock_guard lock(FLock);
  FMap.erase(AKey);
}

void TBruteGuard::CancelAttempt(const std::string& AKey) {
  std::lock_guard lock(FLock);
  ReleasePending(AKey);
}

void TBruteGuard::RegisterSuccess(const std::string& AKey) {
  std::lock_guard lock(FLock);
  FMap.erase(AKey);
}

void TBruteGuard::Cleanup() {
  std::lock_guard lock(FLock);
  CleanupLocked(FClock());
}

void TBruteGuard::CleanupLocked(steady_clock::time_point ANow) {
  FLastCleanup = ANow;
  // A 300 s block still gives an hour, a 7200 s block two hours. Entries with pending checks are
  // kept whatever their age, or their places would be lost.
  const auto staleAge = std::max<steady_clock::duration>(kMinStaleAge, seconds(FBlockSeconds));
  std::erase_if(FMap, [&](const auto& AItem) {
    return AItem.second.Pending == 0 && AItem.second.BlockedUntil <= ANow &&
           ANow - AItem.second.LastTry >= staleAge;
  });
}

std::int32_t TBruteGuard::MaxFails() const {
  std::lock_guard lock(FLock);
  return FMaxFails;
}

void TBruteGuard::SetMaxFails(std::int32_t AValue) {
  std::lock_guard lock(FLock);
  FMaxFails = AValue;
}

std::int32_t TBruteGuard::BlockSeconds() const {
  std::lock_guard lock(FLock);
  return FBlockSeconds;
}

void TBruteGuard::SetBlockSeconds(std::int32_t AValue) {
  std::lock_guard lock(FLock);
  // Blocks already running keep their end, since BlockedUntil is stored as a point in time.
  FBlockSeconds = AValue;
}

size_t TBruteGuard::KeyCount() const {
  std::lock_guard lock(FLock);
  return FMap.size();
}

}  // namespace qv

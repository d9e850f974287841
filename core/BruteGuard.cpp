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
  const auto left = std::chrono::ceil<seconds>(it->second.BlockedUntil - now);
  return static_cast<std::int32_t>(left.count());
}

void TBruteGuard::RegisterFail(const std::string& AKey) {
  std::lock_guard lock(FLock);
  const auto now = FClock();
  TEntry& entry = FMap[AKey];
  entry.Fails++;
  entry.LastTry = now;
  if (entry.Fails >= FMaxFails) {
    entry.BlockedUntil = now + seconds(FBlockSeconds);
    entry.Fails = 0;
  }
  if (now - FLastCleanup >= kCleanupEvery) CleanupLocked(now);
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
  const auto staleAge = std::max<steady_clock::duration>(kMinStaleAge, seconds(FBlockSeconds));
  std::erase_if(FMap, [&](const auto& AItem) {
    return AItem.second.BlockedUntil <= ANow && ANow - AItem.second.LastTry >= staleAge;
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
  FBlockSeconds = AValue;
}

size_t TBruteGuard::KeyCount() const {
  std::lock_guard lock(FLock);
  return FMap.size();
}

}  // namespace qv

#pragma once

// Slows down password guessing: failures are counted per key (client address
// plus what is being guessed) and a key that reaches MaxFails is refused for
// BlockSeconds. Entries live in memory only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qv {

class TBruteGuard {
 public:
  // Monotonic, so a change of the wall clock neither lifts nor stretches a block.
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  struct TEntry {
    std::int32_t Fails = 0;
    // Epoch value (never later than now) when the key was never blocked.
    std::chrono::steady_clock::time_point BlockedUntil{};
    std::chrono::steady_clock::time_point LastTry{};
  };

  // AClock empty: std::chrono::steady_clock.
  explicit TBruteGuard(std::int32_t AMaxFails = 8, std::int32_t ABlockSeconds = 300, TClock AClock = {});

  bool IsBlocked(const std::string& AKey);
  // Whole seconds until the key's block ends, rounded up; 0 when not blocked.
  std::int32_t SecondsLeft(const std::string& AKey);
  void RegisterFail(const std::string& AKey);
  void RegisterSuccess(const std::string& AKey);
  // Forgets keys that are not blocked and have not failed for a long while
  // (at least an hour, at least one block length). RegisterFail runs it at most
  // once a minute, so the map cannot grow without end.
  void Cleanup();

  std::int32_t MaxFails() const;
  void SetMaxFails(std::int32_t AValue);
  std::int32_t BlockSeconds() const;
  void SetBlockSeconds(std::int32_t AValue);
  size_t KeyCount() const;

 private:
  mutable std::mutex FLock;
  std::map<std::string, TEntry> FMap;
  std::int32_t FMaxFails;
  std::int32_t FBlockSeconds;
  TClock FClock;
  std::chrono::steady_clock::time_point FLastCleanup{};

  void CleanupLocked(std::chrono::steady_clock::time_point ANow);
};

}  // namespace qv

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
#include <utility>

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
    // Password checks under way: each holds a place in the count before its
    // answer, so a burst of parallel guesses gets no more than MaxFails checks.
    std::int32_t Pending = 0;
  };

  // AClock empty: std::chrono::steady_clock.
  explicit TBruteGuard(std::int32_t AMaxFails = 8, std::int32_t ABlockSeconds = 300, TClock AClock = {});

  bool IsBlocked(const std::string& AKey);
  // True when this failure starts a block.
  bool RegisterFail(const std::string& AKey);
  // Whole seconds until the key's block ends, rounded up; 0 when not blocked.
  std::int32_t SecondsLeft(const std::string& AKey);
  void RegisterSuccess(const std::string& AKey);

  // Takes a pending place before a password is checked; false (answer 429,
  // check nothing) while the key is blocked or its failures and pending checks
  // already reach MaxFails. Every true is ended by one of the three below.
  bool BeginAttempt(const std::string& AKey);
  // The password was wrong: the place becomes a failure; true when it starts a block.
  bool EndAttemptFailed(const std::string& AKey);
  // The password was right: the key is forgotten.
  void EndAttemptSucceeded(const std::string& AKey);
  // Nothing to count (no such share, a refusal that is no guess).
  void CancelAttempt(const std::string& AKey);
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
  bool FailLocked(TEntry& AEntry, std::chrono::steady_clock::time_point ANow);
  void ReleasePending(const std::string& AKey);
};

// One login attempt's place in the guard; a place neither failed nor
// succeeded is given back when the attempt ends.
class TLoginAttempt {
 public:
  TLoginAttempt(TBruteGuard& AGuard, std::string AKey)
      : FGuard(AGuard), FKey(std::move(AKey)), FAdmitted(FGuard.BeginAttempt(FKey)) {}
  ~TLoginAttempt() {
    if (FAdmitted && !FSettled) FGuard.CancelAttempt(FKey);
  }
  TLoginAttempt(const TLoginAttempt&) = delete;
  TLoginAttempt& operator=(const TLoginAttempt&) = delete;

  // False: blocked, or enough checks of this key already under way.
  bool Admitted() const { return FAdmitted; }
  const std::string& Key() const { return FKey; }
  // True when this failure starts a block.
  bool Failed() {
    FSettled = true;
    return FGuard.EndAttemptFailed(FKey);
  }
  void Succeeded() {
    FSettled = true;
    FGuard.EndAttemptSucceeded(FKey);
  }

 private:
  TBruteGuard& FGuard;
  std::string FKey;
  bool FAdmitted;
  bool FSettled = false;
};

}  // namespace qv

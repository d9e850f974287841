#pragma once

// How the two limits stack: every transfer reads through a TRangeFileStream
// that may own a bucket of its own (SpeedLimitPerConnKBps) and shares the one
// process-wide bucket (GlobalBucket, SpeedLimitKBps). Before each chunk the
// stream first takes tokens from its own bucket, then asks the global bucket
// for at most that many, and reads the smaller grant. Tokens taken from the
// own bucket are not handed back when the global bucket grants fewer, so a
// crowded global limit only ever slows a transfer further. Waits are 10 ms
// sleeps with no lock held; a bucket's lock covers only refill and withdrawal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/FileDescriptor.h"

namespace qv {

// Monotonic milliseconds, independent of the wall clock.
std::int64_t ClockMs();

using TClockMsProc = std::function<std::int64_t()>;

class TTokenBucket {
 public:
  // ARate in bytes per second, 0 = unlimited. AClock replaces ClockMs (tests).
  explicit TTokenBucket(std::int64_t ARate, TClockMsProc AClock = {});
  TTokenBucket(const TTokenBucket&) = delete;
  TTokenBucket& operator=(const TTokenBucket&) = delete;

  void SetRate(std::int64_t ARate);
  // Whole tokens for up to ACount bytes, waiting in 10 ms sleeps while none
  // exist. 0 when AStop is set or after about 30 s without tokens.
  std::int64_t Acquire(std::int64_t ACount, const std::atomic<bool>* AStop = nullptr);

  std::int64_t Rate() const { return FRate.load(std::memory_order_relaxed); }
  std::int64_t Capacity() const;
  // Tokens available now, after a refill.
  double Tokens();

 private:
  void Refill();

  mutable std::mutex FLock;
  std::atomic<std::int64_t> FRate{0};
  std::int64_t FCapacity = 0;
  double FTokens = 0;
  std::int64_t FLastRefill = 0;
  TClockMsProc FClock;
};

// The process's bucket shared by all transfers; made on first use with the rate
// SpeedLimitKBps * 1024. The server's Start sets its rate again.
TTokenBucket& GlobalBucket();

using TProgressProc = std::function<void(std::int64_t)>;

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only byte range of a file that waits for tokens before every read and
// reports each delivered chunk. Used by one thread; Abort may come from any.
//
// A sender that writes to the socket itself (sendfile on a plain connection)
// asks Grant for the next chunk, sends that many bytes from Handle() at
// FileOffset(), and calls Account with what was sent: the limits and the
// progress reports stay the same as with Read.
class TRangeFileStream {
 public:
  // Throws EStreamError when the file cannot be opened. ALength is clipped to
  // the file: to AFileSize when the caller has just stat'ed it (-1: unknown).
  // AOpened: the file opened already by the caller, who stat'ed it.
  TRangeFileStream(const std::string& AFileName, std::int64_t AStart, std::int64_t ALength,
                   TTokenBucket* AGlobal, std::int64_t APerConnKBps, std::int64_t AFileSize = -1,
                   TFd AOpened = {});
  ~TRangeFileStream();
  TRangeFileStream(const TRangeFileStream&) = delete;
  TRangeFileStream& operator=(const TRangeFileStream&) = delete;

  // Bytes read into ABuffer; 0 at the end of the range, after Abort, on a token
  // timeout or a read error.
  std::int64_t Read(void* ABuffer, std::int64_t ACount);
  // Always throws EStreamError("Поток доступен только для чтения").
  std::int64_t Write(const void* ABuffer, std::int64_t ACount);
  // New position inside the range, clamped to 0..Size().
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin);
  void Abort() { FAborted.store(true); }
  bool Aborted() const { return FAborted.load(); }

  std::int64_t Size() const { return FLength; }
  std::int64_t Position() const { return FPos; }
  std::int64_t Remaining() const { return FLength - FPos; }

  const TProgressProc& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TProgressProc AProc) { FOnProgress = std::move(AProc); }

  // True when a read may wait for tokens (own bucket, or a limited global one).
  bool IsThrottled() const;
  int Handle() const { return FFile; }
  // Offset in the file of the next byte of the range.
  std::int64_t FileOffset() const { return FStart + FPos; }
  // Tokens for the next min(ACount, Remaining()) bytes; 0 = nothing may be sent.
  std::int64_t Grant(std::int64_t ACount);
  // The caller delivered ABytes from FileOffset() itself: advance and report.
  void Account(std::int64_t ABytes);

 private:
  int FFile = -1;
  std::int64_t FStart = 0;
  std::int64_t FLength = 0;
  std::int64_t FPos = 0;
  TTokenBucket* FGlobal = nullptr;
  std::unique_ptr<TTokenBucket> FLocal;
  TProgressProc FOnProgress;
  std::atomic<bool> FAborted{false};
};

}  // namespace qv

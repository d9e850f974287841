/*
 * Paces the reading of file ranges by a byte budget that grows with elapsed time. A bucket credits
 * tokens lazily, when someone asks, so no timer thread is needed. Read runs in a fixed order:
 * Grant withdraws tokens, pread fetches at most that many bytes, and Account moves the position
 * and reports progress. A sender using the descriptor directly has to keep the same order, since
 * Grant alone leaves the position where it was.
 */
#include "server/http/Throttle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/Config.h"

namespace qv {

static_assert(sizeof(off_t) == 8, "ranges beyond 4 GiB need 64-bit file offsets");

namespace {

// Floor for the burst size: at 1024 bytes per second an idle bucket still saves up to 65536
// tokens, 64 seconds' worth.
constexpr std::int64_t kMinCapacity = 65536;
constexpr int kMaxFailedWaits = 3001;
constexpr auto kWaitStep = std::chrono::milliseconds(10);

}  // namespace

std::int64_t ClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TTokenBucket::TTokenBucket(std::int64_t ARate, TClockMsProc AClock)
    : FClock(AClock ? std::move(AClock) : TClockMsProc(ClockMs)) {
  // SetRate locks FLock itself and the mutex is not recursive, so the lock below is taken only
  // after it returns.
  SetRate(ARate);
  std::lock_guard lock(FLock);
  // Without this start point the first Refill would count from 0 on the clock and could fill the
  // bucket at once.
  FLastRefill = FClock();
}

void TTokenBucket::SetRate(std::int64_t ARate) {
  std::lock_guard lock(FLock);
  if (ARate < 0) ARate = 0;
  FRate.store(ARate, std::memory_order_relaxed);
  FCapacity = ARate > kMinCapacity ? ARate : kMinCapacity;
  // Lowering the rate also trims what was saved, so an old surplus cannot outlast the smaller
  // capacity.
  FTokens = std::min(FTokens, static_cast<double>(FCapacity));
}

std::int64_t TTokenBucket::Capacity() const {
  std::lock_guard lock(FLock);
  return FCapacity;
}

double TTokenBucket::Tokens() {
  std::lock_guard lock(FLock);
  Refill();
  return FTokens;
}

// The caller holds FLock. Fractions are kept: 100 bytes per second over 5 ms adds 0.5 token.
void TTokenBucket::Refill() {
  const std::int64_t now = FClock();
  const std::int64_t d = now - FLastRefill;
  if (d <= 0) return;
  FLastRefill = now;
  const std::int64_t added = FRate.load(std::memory_order_relaxed) * d;
  FTokens = std::min(static_cast<double>(FCapacity), FTokens + static_cast<double>(added) / 1000.0);
}

std::int64_t TTokenBucket::Acquire(std::int64_t ACount, const std::atomic<bool>* AStop) {
  if (Rate() < 1 || ACount < 1) return ACount;
  for (int failed = 0;;) {
    {
      std::lock_guard lock(FLock);
      Refill();
      // Grants what is there instead of waiting for the full count: with 2.7 tokens and ACount 10
      // it returns 2 and leaves 0.7 for later.
      const auto g = static_cast<std::int64_t>(std::floor(std::min(FTokens, static_cast<double>(ACount))));
      if (g > 0) {
        FTokens -= static_cast<double>(g);
        return g;
      }
    }
    if (AStop && AStop->load()) return 0;
    std::this_thread::sleep_for(kWaitStep);
    if (++failed >= kMaxFailedWaits) return 0;
  }
}

TTokenBucket& GlobalBucket() {
  // The static's guard is the process-wide lock, taken before Config's. The
  // bucket is never freed: transfer threads may still wait on it while the
  // process exits.
  static TTokenBucket* const bucket =
      new TTokenBucket(static_cast<std::int64_t>(Config().Get().SpeedLimitKBps) * 1024);
  return *bucket;
}

TRangeFileStream::TRangeFileStream(const std::string& AFileName, std::int64_t AStart, std::int64_t ALength,
                                   TTokenBucket* AGlobal, std::int64_t APerConnKBps, std::int64_t AFileSize,
                                   TFd AOpened)
    : FGlobal(AGlobal) {
  // No locks on Linux: other programs may keep reading and writing the file.
  FFile = AOpened.Valid() ? AOpened.Release() : ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (FFile < 0) throw EStreamError("Не удалось открыть файл " + AFileName + ": " + std::strerror(errno));
  std::int64_t size = AFileSize;
  // A file that shrinks after this still ends the stream early: a read there
  // gives nothing.
  if (size < 0) {
    struct stat st {};
    if (::fstat(FFile, &st) != 0) {
      // close may overwrite errno, so it is saved first. The destructor does not run when a
      // constructor throws, hence the explicit close.
      const int err = errno;
      ::close(FFile);
      throw EStreamError("Не удалось открыть файл " + AFileName + ": " + std::strerror(err));
    }
    size = st.st_size;
  }
  FStart = std::max<std::int64_t>(AStart, 0);
  FLength = std::max<std::int64_t>(ALength, 0);
  // For a 1000-byte file, start 900 and length 500 give 100 bytes; a negative start gives an empty
  // range. Subtracting from size avoids the overflow that FStart + FLength could hit.
  if (AStart < 0 || FStart > size)
    FLength = 0;
  else if (FLength > size - FStart)
    FLength = size - FStart;
  if (APerConnKBps > 0) FLocal = std::make_unique<TTokenBucket>(APerConnKBps * 1024);
}

TRangeFileStream::~TRangeFileStream() {
  if (FFile >= 0) ::close(FFile);
}

bool TRangeFileStream::IsThrottled() const {
  return FLocal || (FGlobal && FGlobal->Rate() > 0);
}

std::int64_t TRangeFileStream::Grant(std::int64_t ACount) {
  const std::int64_t remaining = Remaining();
  if (remaining <= 0 || ACount <= 0 || FAborted.load()) return 0;
  std::int64_t count = std::min(ACount, remaining);
  if (FLocal) {
    count = FLocal->Acquire(count, &FAborted);
    if (count <= 0) return 0;
  }
  if (FGlobal && FGlobal->Rate() > 0) {
    count = FGlobal->Acquire(count, &FAborted);
    if (count <= 0) return 0;
  }
  return count;
}

void TRangeFileStream::Account(std::int64_t ABytes) {
  // Clipping to the remainder keeps FPos within FLength, and progress reports the clipped number.
  const std::int64_t n = std::min(ABytes, Remaining());
  if (n <= 0) return;
  FPos += n;
  if (FOnProgress) FOnProgress(n);
}

std::int64_t TRangeFileStream::Read(void* ABuffer, std::int64_t ACount) {
  const std::int64_t count = Grant(ACount);
  if (count <= 0) return 0;
  ssize_t n;
  do {
    // pread takes an explicit offset, so FPos alone decides the position; a retry after EINTR
    // reuses the grant without paying again.
    n = ::pread(FFile, ABuffer, static_cast<size_t>(count), static_cast<off_t>(FileOffset()));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  Account(n);
  return n;
}

std::int64_t TRangeFileStream::Write(const void*, std::int64_t) {
  throw EStreamError("Поток доступен только для чтения");
}

std::int64_t TRangeFileStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  std::int64_t target = FPos;
  switch (AOrigin) {
    case TSeekOrigin::soBeginning:
      target = AOffset;
      break;
    case TSeekOrigin::soCurrent:
      target = FPos + AOffset;
      break;
    case TSeekOrigin::soEnd:
      target = FLength + AOffset;
      break;
  }
  // Positions count from the start of the range, not of the file: in a 100-byte range, soEnd with
  // -10 gives 90, and seeking to 150 gives 100, where Read returns 0.
  FPos = std::clamp<std::int64_t>(target, 0, FLength);
  return FPos;
}

}  // namespace qv

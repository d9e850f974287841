#pragma once

// Free space that running uploads have claimed. An upload declares its length
// before its first byte; what it has declared and not yet written is kept off
// the free space every other upload on that file system is measured against,
// until it ends, whether it succeeded or not.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

class TUploadBudget;

// One upload's claim; dropping it gives back what it has not written.
class TUploadClaim {
 public:
  TUploadClaim(TUploadBudget& ABudget, dev_t ADevice, std::int64_t ABytes);
  ~TUploadClaim();
  TUploadClaim(const TUploadClaim&) = delete;
  TUploadClaim& operator=(const TUploadClaim&) = delete;
  // Bytes of the upload on disk so far.
  void Wrote(std::int64_t ATotal) { FWritten.store(ATotal, std::memory_order_relaxed); }
  std::int64_t Outstanding() const;
  dev_t Device() const { return FDevice; }

 private:
  TUploadBudget& FBudget;
  dev_t FDevice;
  std::int64_t FBytes;
  std::atomic<std::int64_t> FWritten{0};
};

class TUploadBudget {
 public:
  // A claim of ALength bytes (nullopt: unknown, claims nothing yet) in the
  // folder ADirFd, or nullptr when the free space less the other claims would
  // fall below AMargin. A length beyond what a file can hold never fits.
  std::unique_ptr<TUploadClaim> Claim(int ADirFd, std::optional<std::uint64_t> ALength, std::int64_t AMargin);
  // Whether ALength could be claimed now (nothing is claimed).
  bool Fits(int ADirFd, std::optional<std::uint64_t> ALength, std::int64_t AMargin);
  // Free space of the folder less what the other claims on its file system
  // have still to write (-1 when unknown).
  std::int64_t FreeFor(int ADirFd, const TUploadClaim* AOwn);
  // Claimed and not yet written, all file systems.
  std::int64_t Outstanding();

 private:
  friend class TUploadClaim;
  std::int64_t OutstandingLocked(dev_t ADevice, const TUploadClaim* AExcept) const;
  bool FitsLocked(int ADirFd, std::optional<std::uint64_t> ALength, std::int64_t AMargin, dev_t& ADevice);
  void Drop(TUploadClaim* AClaim);

  std::mutex FLock;
  std::vector<TUploadClaim*> FClaims;
};

TUploadBudget& UploadBudget();

// The upload limit in bytes of the setting uploadMaxMB: nullopt for 0 (no
// limit). A negative value is never "no limit": nothing but an empty file fits.
std::optional<std::int64_t> UploadLimitBytes(std::int32_t AMaxMB);

}  // namespace qv

/*
 * Measures free disk space less what running uploads have still to write, and admits an upload by
 * the result. Claim lists a raw pointer to the claim it hands out, and the claim's destructor
 * unlists it through Drop, so the caller's ownership decides how long space stays reserved. One
 * mutex guards the list; the written counts are atomics, updated without it.
 */
#include "server/share/UploadBudget.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "server/share/UploadFile.h"

namespace qv {

TUploadClaim::TUploadClaim(TUploadBudget& ABudget, dev_t ADevice, std::int64_t ABytes)
    : FBudget(ABudget), FDevice(ADevice), FBytes(ABytes) {}

TUploadClaim::~TUploadClaim() {
  FBudget.Drop(this);
}

std::int64_t TUploadClaim::Outstanding() const {
  // An upload of unknown length claims 0 bytes, so without the floor its written bytes would count
  // as extra free space for others.
  return std::max<std::int64_t>(0, FBytes - FWritten.load(std::memory_order_relaxed));
}

std::int64_t TUploadBudget::OutstandingLocked(dev_t ADevice, const TUploadClaim* AExcept) const {
  std::int64_t total = 0;
  for (const TUploadClaim* claim : FClaims)
    if (claim != AExcept && claim->Device() == ADevice) total += claim->Outstanding();
  return total;
}

// The caller holds FLock. Unknown free space counts as fitting, but an oversized length is refused
// first, which keeps the casts to int64 in range.
bool TUploadBudget::FitsLocked(int ADirFd, std::optional<std::uint64_t> ALength, std::int64_t AMargin,
                               dev_t& ADevice) {
  struct stat st {};
  ADevice = ::fstat(ADirFd, &st) == 0 ? st.st_dev : 0;
  const std::uint64_t wanted = ALength.value_or(0);
  if (wanted > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  const std::int64_t free = FreeSpaceAt(ADirFd);
  if (free < 0) return true;
  // With 10 GB free, 3 GB outstanding and a 1 GB margin, 6 GB are left: a 6 GB upload fits, a
  // larger one does not.
  const std::int64_t left = free - OutstandingLocked(ADevice, nullptr) - AMargin;
  return left >= 0 && static_cast<std::int64_t>(wanted) <= left;
}

std::unique_ptr<TUploadClaim> TUploadBudget::Claim(int ADirFd, std::optional<std::uint64_t> ALength,
                                                   std::int64_t AMargin) {
  // Held from the check to the push_back, so two uploads cannot both be granted the same space.
  std::lock_guard lock(FLock);
  dev_t device = 0;
  if (!FitsLocked(ADirFd, ALength, AMargin, device)) return nullptr;
  auto claim = std::make_unique<TUploadClaim>(*this, device, static_cast<std::int64_t>(ALength.value_or(0)));
  FClaims.push_back(claim.get());
  return claim;
}

bool TUploadBudget::Fits(int ADirFd, std::optional<std::uint64_t> ALength, std::int64_t AMargin) {
  std::lock_guard lock(FLock);
  dev_t device = 0;
  return FitsLocked(ADirFd, ALength, AMargin, device);
}

std::int64_t TUploadBudget::FreeFor(int ADirFd, const TUploadClaim* AOwn) {
  const std::int64_t free = FreeSpaceAt(ADirFd);
  if (free < 0) return -1;
  struct stat st {};
  const dev_t device = ::fstat(ADirFd, &st) == 0 ? st.st_dev : 0;
  std::lock_guard lock(FLock);
  return free - OutstandingLocked(device, AOwn);
}

std::int64_t TUploadBudget::Outstanding() {
  std::lock_guard lock(FLock);
  std::int64_t total = 0;
  for (const TUploadClaim* claim : FClaims) total += claim->Outstanding();
  return total;
}

void TUploadBudget::Drop(TUploadClaim* AClaim) {
  std::lock_guard lock(FLock);
  std::erase(FClaims, AClaim);
}

TUploadBudget& UploadBudget() {
  // Never freed: an upload may end while the process ends.
  static auto* budget = new TUploadBudget();
  return *budget;
}

std::optional<std::int64_t> UploadLimitBytes(std::int32_t AMaxMB) {
  if (AMaxMB == 0) return std::nullopt;
  // Widened before multiplying, as 4096 MB is already 4294967296 bytes, too many for 32 bits.
  return static_cast<std::int64_t>(std::max(AMaxMB, 0)) * 1024 * 1024;
}

}  // namespace qv

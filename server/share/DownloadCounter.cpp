/*
 * Settles what each transfer of a share costs against its download limit. AdmitDownload asks the
 * process-wide counter for a place, Admit hands back a TTicket, and the ticket ends in Finish,
 * through Complete or, when dropped, through its destructor. FEntries (by share, client and file)
 * and FReserved (by share) are touched only under FLock. A reservation lives from a new entry to
 * its first completion, or until its last holder fails. ContinuesDownload reads the same entries
 * to let a client past an exhausted limit.
 */
#include "server/share/DownloadCounter.h"

#include <functional>
#include <utility>

#include "core/Address.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "server/Server.h"
#include "server/access/Access.h"
#include "server/share/RefusalPage.h"

namespace qv {

namespace {

// Past this many remembered pairs the old ones are looked for at every admission.
constexpr std::size_t kPruneAbove = 4096;
// Not a hard bound: entries with running transfers are kept even above it.
constexpr std::size_t kMaxEntries = 200000;
constexpr auto kPruneEvery = std::chrono::minutes(1);

// A view that counts no download: only its bytes are the share's.
class TBytesOnly : public TDownloadCount {
 public:
  explicit TBytesOnly(std::string AToken) : FToken(std::move(AToken)) {}
  // Dropped without Complete, it registers nothing.
  void Complete(std::int64_t ABytes) override { Storage().RegisterBytes(FToken, ABytes); }

 private:
  std::string FToken;
};

}  // namespace

// One running transfer, one holder of its entry. It keeps a reference, so the counter must outlive
// it.
class TDownloadCounter::TTicket : public TDownloadCount {
 public:
  TTicket(TDownloadCounter& ACounter, std::string AKey, std::string AToken)
      : FCounter(ACounter), FKey(std::move(AKey)), FToken(std::move(AToken)) {}
  ~TTicket() override {
    if (!FDone) FCounter.Finish(FKey, FToken, 0, false);
  }
  TTicket(const TTicket&) = delete;
  TTicket& operator=(const TTicket&) = delete;

  void Complete(std::int64_t ABytes) override {
    if (FDone) return;
    // Set first, so that neither a second Complete nor the destructor takes the holder off again.
    FDone = true;
    FCounter.Finish(FKey, FToken, ABytes, true);
  }

 private:
  TDownloadCounter& FCounter;
  std::string FKey;
  std::string FToken;
  bool FDone = false;
};

TDownloadCounter::TDownloadCounter(TClock AClock) : FClock(std::move(AClock)) {}

std::chrono::steady_clock::time_point TDownloadCounter::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

bool TDownloadCounter::Admit(const std::string& AToken, const std::string& AClient, const std::string& AFile,
                             std::unique_ptr<TDownloadCount>& ACount) {
  // Share and client come first so that Amid can find all files of a client by prefix.
  std::string key = AToken + '\n' + AClient + '\n' + AFile;
  const auto now = Now();
  std::lock_guard lock(FLock);
  Prune(now);
  auto it = FEntries.find(key);
  // An entry without holders has been counted and its reservation returned, so erasing it gives
  // nothing back. The client then starts a new download.
  if (it != FEntries.end() && it->second.Holders == 0 && now - it->second.LastSeen > kWindow) {
    FEntries.erase(it);
    it = FEntries.end();
  }
  if (it == FEntries.end()) {
    // A new download: it needs a place under the limit, counting the ones in flight.
    const std::optional<TShare> share = Storage().GetShare(AToken);
    if (share && share->FMaxDownloads > 0) {
      const auto reserved = FReserved.find(AToken);
      // With a limit of 5, 3 counted and 1 reserved make 4, so one more gets in; the next finds 5
      // and is refused.
      const std::int64_t taken =
          static_cast<std::int64_t>(share->FDownloads) + (reserved == FReserved.end() ? 0 : reserved->second);
      if (taken >= share->FMaxDownloads) return false;
    }
    ++FReserved[AToken];
    it = FEntries.emplace(key, TEntry{}).first;
  }
  // A further range of a known file joins its entry here and takes no second place.
  ++it->second.Holders;
  it->second.LastSeen = now;
  ACount = std::make_unique<TTicket>(*this, std::move(key), AToken);
  return true;
}

void TDownloadCounter::Finish(const std::string& AKey, const std::string& AToken, std::int64_t ABytes,
                              bool AComplete) {
  std::lock_guard lock(FLock);
  auto it = FEntries.find(AKey);
  if (it == FEntries.end()) return;
  TEntry& entry = it->second;
  --entry.Holders;
  entry.LastSeen = Now();
  auto giveBack = [&] {
    auto reserved = FReserved.find(AToken);
    if (reserved != FReserved.end() && --reserved->second <= 0) FReserved.erase(reserved);
  };
  if (AComplete) {
    // Only the first completion of an entry counts a download; later ones add their bytes.
    if (entry.Counted) {
      Storage().RegisterBytes(AToken, ABytes);
    } else {
      // Counted before the reservation goes, so no admission sees neither.
      entry.Counted = true;
      Storage().RegisterDownload(AToken, ABytes);
      giveBack();
    }
    return;
  }
  // If one of two parallel ranges fails, Holders drops from 2 to 1 and the reservation stays with
  // the other.
  if (!entry.Counted && entry.Holders == 0) {
    giveBack();
    FEntries.erase(it);
  }
}

// The caller holds FLock. Full scans run once a minute, or at every call from kPruneAbove entries
// on.
void TDownloadCounter::Prune(std::chrono::steady_clock::time_point ANow) {
  if (FEntries.size() < kPruneAbove && ANow - FLastPrune < kPruneEvery) return;
  FLastPrune = ANow;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    if (it->second.Holders == 0 && ANow - it->second.LastSeen > kWindow)
      it = FEntries.erase(it);
    else
      ++it;
  }
  // A flood of clients within one window: the idle ones are forgotten early.
  for (auto it = FEntries.begin(); FEntries.size() > kMaxEntries && it != FEntries.end();) {
    // This pass goes in key order, not by age, and stops once the size is back at kMaxEntries.
    if (it->second.Holders == 0)
      it = FEntries.erase(it);
    else
      ++it;
  }
}

bool TDownloadCounter::Amid(const std::string& AToken, const std::string& AClient) {
  const std::string prefix = AToken + '\n' + AClient + '\n';
  const auto now = Now();
  std::lock_guard lock(FLock);
  // The map is sorted, so the client's entries lie side by side from the prefix on.
  for (auto it = FEntries.lower_bound(prefix); it != FEntries.end() && it->first.starts_with(prefix); ++it)
    if (it->second.Holders > 0 || (it->second.Counted && now - it->second.LastSeen <= kWindow)) return true;
  return false;
}

int TDownloadCounter::Reserved(const std::string& AToken) const {
  std::lock_guard lock(FLock);
  const auto it = FReserved.find(AToken);
  return it == FReserved.end() ? 0 : it->second;
}

std::size_t TDownloadCounter::Remembered() const {
  std::lock_guard lock(FLock);
  return FEntries.size();
}

TDownloadCounter& DownloadCounter() {
  // Never freed: transfers may end while the process ends.
  static auto* counter = new TDownloadCounter();
  return *counter;
}

std::string DownloadClientOf(const TRequestContext& ACtx) {
  // The cookies only as a digest: the map must not hold session keys.
  const std::string sessions = ACtx.Cookie(kUserCookie) + '\n' + ACtx.Cookie(kAdminCookie);
  // When either cookie changes, the digest does too, and the same address counts as another
  // client.
  return AddressLimitKey(ACtx.PeerIP()) + '\n' + std::to_string(std::hash<std::string>{}(sessions));
}

bool ContinuesDownload(TFileServer& AServer, const TRequestContext& ACtx, const std::optional<TShare>& AShare,
                       std::string& AReason) {
  if (!AShare || AReason != kReasonExhausted ||
      !DownloadCounter().Amid(AShare->FToken, DownloadClientOf(ACtx)))
    return false;
  // The verdict is asked again on a copy without the limit. If that fails, AReason holds the new
  // reason, which the caller then answers with.
  TShare lifted = *AShare;
  lifted.FMaxDownloads = 0;
  return CheckShareAccess(AServer.Sessions(), ACtx, &lifted, AReason);
}

bool AdmitDownload(TRequestContext& ACtx, TDownload& ADownload, const std::string& AFileKey, bool AFree) {
  // ADownload.Count stays empty here, so nothing is told of the transfer's end.
  if (ADownload.Token.empty() || ACtx.IsHead()) return true;
  if (AFree) {
    ADownload.Count = std::make_unique<TBytesOnly>(ADownload.Token);
    return true;
  }
  if (DownloadCounter().Admit(ADownload.Token, DownloadClientOf(ACtx), AFileKey, ADownload.Count))
    return true;
  Stats().CountRejected();
  ACtx.SetText(http::status::forbidden, "text/html; charset=utf-8",
               ShareRefusalPage(kReasonExhausted, ACtx.Lang()));
  return false;
}

}  // namespace qv

#pragma once

// Traffic statistics and the transfers in progress: the per-address limit of
// downloads, the live speeds, the totals kept in stats.json and the per-share
// rows read as the top files. The live transfers exist only in memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Types.h"

namespace qv {

// One live transfer.
struct TConnRec {
  std::int64_t Id = 0;
  std::string PeerIP;
  TDateTime Started = 0;
  std::string Resource;
  std::string Token;
  std::int64_t Bytes = 0;
  std::int64_t TotalSize = 0;
  // Speed is measured on the monotonic clock so that a wall-clock jump never
  // yields a negative or huge speed.
  std::chrono::steady_clock::time_point LastTick;
  std::int64_t LastBytes = 0;
  double Speed = 0;
  std::chrono::steady_clock::time_point LastByte;
  // Whether BeginConnection counted it in the per-address table (the limit may
  // change while it runs).
  bool CountedPerIP = false;
  // Bytes come in (an upload) rather than go out.
  bool IsUpload = false;
};

class TStats {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // AFileName empty: stats.json in the data directory. AClock replaces the
  // steady clock of the speed measurement (tests).
  explicit TStats(const std::string& AFileName = "", TClock AClock = {});
  TStats(const TStats&) = delete;
  TStats& operator=(const TStats&) = delete;

  // A missing, unreadable or malformed file leaves the statistics at zero.
  void Load();
  // Throws EDataFileError when the file cannot be written.
  void Save();

  // The new transfer's id, or 0 when APeerIP already runs AMaxPerIP transfers
  // (AMaxPerIP of 0 or below: no limit). AUpload: bytes come in; a completed
  // upload counts as an upload, never as a download of the share.
  std::int64_t BeginConnection(const std::string& APeerIP, const std::string& AResource,
                               const std::string& AToken, std::int64_t ATotalSize, int AMaxPerIP,
                               bool AUpload = false);
  void AddBytes(std::int64_t AConnId, std::int64_t ABytes);
  // ACompleted: the whole answer was written.
  void EndConnection(std::int64_t AConnId, bool ACompleted);
  void CountRequest();
  void CountRejected();

  std::vector<TConnectionInfo> Snapshot() const;
  // Largest BytesSent first; at most ALimit rows when ALimit is above 0.
  std::vector<TStatRow> TopFiles(int ALimit) const;
  int ActiveCount() const;
  // Bytes per second over all live transfers.
  double CurrentSpeed() const;
  // Live transfers of one address as the limit counts them.
  int PerIPCount(const std::string& APeerIP) const;

  // Totals read without the lock.
  std::int64_t TotalBytes() const { return FTotalBytes.load(std::memory_order_relaxed); }
  std::int64_t TotalRequests() const { return FTotalRequests.load(std::memory_order_relaxed); }
  std::int64_t TotalDownloads() const { return FTotalDownloads.load(std::memory_order_relaxed); }
  std::int64_t Rejected() const { return FRejected.load(std::memory_order_relaxed); }
  std::int64_t TotalUploads() const { return FTotalUploads.load(std::memory_order_relaxed); }
  std::int64_t UploadBytes() const { return FUploadBytes.load(std::memory_order_relaxed); }
  TDateTime StartedAt() const { return FStarted; }
  const std::string& FileName() const { return FFileName; }

 private:
  void LoadDocument(const std::string& AText);

  mutable std::mutex FLock;
  std::map<std::int64_t, TConnRec> FConns;
  std::map<std::string, int> FPerIP;
  std::int64_t FNextId = 0;
  std::atomic<std::int64_t> FTotalBytes{0};
  std::atomic<std::int64_t> FTotalRequests{0};
  std::atomic<std::int64_t> FTotalDownloads{0};
  std::atomic<std::int64_t> FRejected{0};
  std::atomic<std::int64_t> FTotalUploads{0};
  std::atomic<std::int64_t> FUploadBytes{0};
  const TDateTime FStarted;
  std::string FFileName;
  std::map<std::string, TStatRow> FByToken;
  TClock FClock;
};

// The process's statistics, made and loaded on first use.
TStats& Stats();
// Saves the process's statistics if they were made, ignoring errors; for the
// orderly end of the process.
void SaveStatsAtShutdown();

}  // namespace qv

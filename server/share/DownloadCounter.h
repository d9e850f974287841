#pragma once

// Download counts as people mean them. The requests of one client (address
// and session cookies) for one file count once while they keep coming within
// a window, whatever ranges they ask for; HEAD and the viewer's pictures count
// nothing. A share's limit is reserved when a transfer starts, so parallel
// requests cannot pass it, and given back when the transfer fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Types.h"
#include "server/http/Answer.h"

namespace qv {

class TFileServer;
class TRequestContext;

class TDownloadCounter {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // Requests of one client for one file this close together are one download.
  static constexpr std::chrono::minutes kWindow{30};

  explicit TDownloadCounter(TClock AClock = {});
  TDownloadCounter(const TDownloadCounter&) = delete;
  TDownloadCounter& operator=(const TDownloadCounter&) = delete;

  // Takes a transfer of AFile (a key of the file) by AClient for the share
  // AToken. False: the share's limit is taken by other clients' downloads.
  // ACount (may stay empty) is told when the transfer completes; dropping it
  // otherwise gives the reservation back.
  bool Admit(const std::string& AToken, const std::string& AClient, const std::string& AFile,
             std::unique_ptr<TDownloadCount>& ACount);
  // Whether AClient is amid a download of the share (counted or running,
  // within the window), so may go on with it after the limit is reached.
  bool Amid(const std::string& AToken, const std::string& AClient);
  // Downloads reserved and not yet finished for the share.
  int Reserved(const std::string& AToken) const;
  // Clients and files remembered.
  std::size_t Remembered() const;

 private:
  class TTicket;
  struct TEntry {
    int Holders = 0;
    bool Counted = false;
    std::chrono::steady_clock::time_point LastSeen;
  };
  void Finish(const std::string& AKey, const std::string& AToken, std::int64_t ABytes, bool AComplete);
  void Prune(std::chrono::steady_clock::time_point ANow);
  std::chrono::steady_clock::time_point Now() const;

  TClock FClock;
  mutable std::mutex FLock;
  std::map<std::string, TEntry> FEntries;
  std::map<std::string, int> FReserved;
  std::chrono::steady_clock::time_point FLastPrune{};
};

// The process's counter.
TDownloadCounter& DownloadCounter();

// The client of a request as the counter tells clients apart.
std::string DownloadClientOf(const TRequestContext& ACtx);

// Hook of the direct links: a share refused as exhausted still admits the
// client amid a download of it (every other rule of the verdict applies; a
// file it has not begun needs a place under the limit like any other).
bool ContinuesDownload(TFileServer& AServer, const TRequestContext& ACtx, const std::optional<TShare>& AShare,
                       std::string& AReason);

// Hook of the share routes: HEAD and AFree (a picture or text opened in the
// viewer) count nothing; otherwise the transfer is admitted and ADownload
// carries its count. False when the limit is used up: the refusal is already
// the answer.
bool AdmitDownload(TRequestContext& ACtx, TDownload& ADownload, const std::string& AFileKey, bool AFree);

}  // namespace qv

#pragma once

// The thumbnail cache folder with bounds a visitor cannot push: no more
// renders at once than the machine has cores, one render per file and size
// however many ask for it at once, and a byte budget kept by removing the
// least recently used files first.

#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/FileDescriptor.h"

namespace qv {

struct TThumbCacheStats {
  std::uint64_t Renders = 0;  // renders started (a source without a thumbnail counts too)
  std::uint64_t Hits = 0;     // answers from a file already in the folder
  std::uint64_t Evictions = 0;
  std::uint64_t Bytes = 0;  // held now
  std::size_t Files = 0;
  int PeakRenders = 0;  // most renders running at once
};

class TThumbCache {
 public:
  // The folder's files are taken in as they are, their modification time
  // standing for their last use, and the oldest go while over ABytes.
  TThumbCache(std::string ADir, std::uint64_t ABytes);
  TThumbCache(const TThumbCache&) = delete;
  TThumbCache& operator=(const TThumbCache&) = delete;

  // The cache file of the source at the size, made when missing, opened for
  // reading (open, it stays whole even when evicted). Invalid when the source
  // has no thumbnail. Throws when the file cannot be written.
  TFd Open(const std::string& APath, int ASize);
  // Evicts at once when the budget shrinks.
  void SetByteCap(std::uint64_t ABytes);
  TThumbCacheStats Stats() const;
  const std::string& Dir() const { return FDir; }

 private:
  struct TEntry {
    std::string Name;
    std::uint64_t Size = 0;
    // When the file's time was last set to mark a use (steady clock seconds; 0: never).
    std::int64_t Marked = 0;
  };
  using TOrder = std::list<TEntry>;

  void Seed();
  // Under FLock: the known file opened and marked as used; invalid when unknown or gone.
  TFd OpenKnown(const std::string& AName);
  void Forget(TOrder::iterator AEntry);
  void EvictOverCap();
  // Makes the file whose waiters hear of it through ADone.
  TFd Render(const std::string& APath, int ASize, const std::string& AName, std::promise<bool>& ADone);
  std::string PathOf(const std::string& AName) const;

  const std::string FDir;
  mutable std::mutex FLock;
  std::uint64_t FCap;
  std::uint64_t FBytes = 0;
  TOrder FOrder;  // least recently used first
  std::unordered_map<std::string, TOrder::iterator> FIndex;
  // Renders in progress by cache file name; the value says whether a file came of it.
  std::unordered_map<std::string, std::shared_future<bool>> FInFlight;
  TThumbCacheStats FStats;
  int FRunning = 0;
};

// The process's cache of the data directory's thumbs folder (one per folder,
// so tests may move the data directory), its budget set to AMegabytes
// (0 or less: nothing is kept beyond the answer being sent).
TThumbCache& ThumbCache(std::int64_t AMegabytes);

}  // namespace qv

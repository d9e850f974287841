#pragma once

// CRCs of files packed into folder archives, remembered by what identifies a
// file's contents (device, inode, size, last-write time) in memory and across
// restarts in a file of the data folder. A range of a stored archive needs the
// CRCs of files it does not send; remembered ones cost no read.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv {

struct TZipItem;

class TZipCrcCache {
 public:
  // AFileName empty: zip-crc.cache in the data folder.
  explicit TZipCrcCache(std::string AFileName = "", std::size_t ACapacity = kDefaultCapacity);
  TZipCrcCache(const TZipCrcCache&) = delete;
  TZipCrcCache& operator=(const TZipCrcCache&) = delete;

  static constexpr std::size_t kDefaultCapacity = 32768;

  bool Find(const TZipItem& AItem, std::uint32_t& ACrc);
  void Remember(const TZipItem& AItem, std::uint32_t ACrc);
  // Writes the file when something was remembered since the last write
  // (readable by the owner only). Throws EDataFileError.
  void SaveIfDirty();
  std::size_t Size() const;
  const std::string& FileName() const { return FFileName; }

 private:
  struct TKey {
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0, MTimeNs = 0;
    bool operator==(const TKey&) const = default;
  };
  struct THash {
    std::size_t operator()(const TKey& AKey) const;
  };
  static bool KeyOf(const TZipItem& AItem, TKey& AKey);
  void LoadLocked();
  void AddLocked(const TKey& AKey, std::uint32_t ACrc);

  std::string FFileName;
  std::size_t FCapacity;
  mutable std::mutex FLock;
  bool FLoaded = false;
  bool FDirty = false;
  std::unordered_map<TKey, std::uint32_t, THash> FMap;
  // Oldest first; the file keeps this order.
  std::deque<TKey> FOrder;
};

// The process's cache, read from its file on first use.
TZipCrcCache& ZipCrcCache();

// A folder archive's walk counts among the address's transfers while it runs,
// so one address cannot keep walks going beyond its share of transfers.
class TZipWalkSlot {
 public:
  // AMax of 0 or below: no limit.
  TZipWalkSlot(const std::string& APeerIP, int AMax);
  ~TZipWalkSlot();
  TZipWalkSlot(const TZipWalkSlot&) = delete;
  TZipWalkSlot& operator=(const TZipWalkSlot&) = delete;
  bool Taken() const { return FTaken; }

 private:
  std::string FPeer;
  bool FTaken = false;
};

}  // namespace qv

/*
 * Keeps the CRCs of packed files in a bounded map behind one mutex, with a text file as its copy
 * on disk. A lookup or an insertion turns the walk's item into a key, takes the lock and loads the
 * file on first use; the insertion queue decides which entry is dropped first and in which order
 * lines are saved. Saving formats the entries under the lock but writes the file outside it, so
 * lookups can go on meanwhile. Apart from the cache, a process-wide map under its own lock counts
 * the folder walks of each client address, and a taken slot holds one count until it is destroyed.
 */
#include "server/share/ZipCrcCache.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "core/Address.h"
#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Stats.h"
#include "server/share/ZipWriter.h"

namespace qv {

namespace {

constexpr const char* kCacheFile = "zip-crc.cache";
// First line of the file: a changed layout reads as empty.
constexpr const char* kHeader = "quenvale-zip-crc 1";

}  // namespace

std::size_t TZipCrcCache::THash::operator()(const TKey& AKey) const {
  std::size_t h = std::hash<std::uint64_t>{}(AKey.Ino);
  for (const std::uint64_t v :
       {AKey.Dev, static_cast<std::uint64_t>(AKey.Size), static_cast<std::uint64_t>(AKey.MTimeNs)})
    h = h * 1099511628211ULL ^ std::hash<std::uint64_t>{}(v);
  return h;
}

TZipCrcCache::TZipCrcCache(std::string AFileName, std::size_t ACapacity)
    : FFileName(AFileName.empty() ? (std::filesystem::path(DataDirectory()) / kCacheFile).string()
                                  : std::move(AFileName)),
      FCapacity(ACapacity) {}

// Device and inode both zero mean that the item was not given them, and a stat supplies them. Size
// and time still come from the item, so the key stands for the file as it was listed.
bool TZipCrcCache::KeyOf(const TZipItem& AItem, TKey& AKey) {
  AKey.Dev = AItem.Dev;
  AKey.Ino = AItem.Ino;
  if (AKey.Dev == 0 && AKey.Ino == 0) {
    struct stat st {};
    if (::stat(AItem.Path.c_str(), &st) != 0) return false;
    AKey.Dev = st.st_dev;
    AKey.Ino = st.st_ino;
  }
  AKey.Size = AItem.Size;
  AKey.MTimeNs = AItem.MTimeNs;
  return true;
}

void TZipCrcCache::LoadLocked() {
  if (FLoaded) return;
  // Set before the read, so a missing or unreadable file is tried once and the cache then starts
  // empty.
  FLoaded = true;
  std::string text;
  try {
    text = ReadFileBytes(FFileName);
  } catch (const EDataFileError&) {
    return;
  }
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TKey key;
    std::uint32_t crc = 0;
    // A line without five readable numbers is skipped. Lines come oldest first, so with a smaller
    // capacity the newest ones survive.
    if (fields >> key.Dev >> key.Ino >> key.Size >> key.MTimeNs >> crc) AddLocked(key, crc);
  }
}

void TZipCrcCache::AddLocked(const TKey& AKey, std::uint32_t ACrc) {
  auto [it, added] = FMap.insert_or_assign(AKey, ACrc);
  // A known key keeps its place in FOrder; queued twice, it would be evicted too early. With a
  // capacity of 2, adding A, B and C leaves B and C.
  if (!added) return;
  FOrder.push_back(AKey);
  while (FOrder.size() > FCapacity) {
    FMap.erase(FOrder.front());
    FOrder.pop_front();
  }
}

bool TZipCrcCache::Find(const TZipItem& AItem, std::uint32_t& ACrc) {
  TKey key;
  if (!KeyOf(AItem, key)) return false;
  std::lock_guard lock(FLock);
  LoadLocked();
  const auto it = FMap.find(key);
  if (it == FMap.end()) return false;
  ACrc = it->second;
  return true;
}

void TZipCrcCache::Remember(const TZipItem& AItem, std::uint32_t ACrc) {
  TKey key;
  if (!KeyOf(AItem, key)) return;
  std::lock_guard lock(FLock);
  LoadLocked();
  const auto it = FMap.find(key);
  // An unchanged CRC leaves FDirty alone and so causes no rewrite of the file.
  if (it != FMap.end() && it->second == ACrc) return;
  AddLocked(key, ACrc);
  FDirty = true;
}

void TZipCrcCache::SaveIfDirty() {
  std::string text;
  {
    std::lock_guard lock(FLock);
    if (!FDirty) return;
    // Cleared together with the snapshot: a CRC remembered during the write sets it again and goes
    // out with the next save.
    FDirty = false;
    std::ostringstream out;
    out << kHeader << '\n';
    for (const TKey& key : FOrder)
      out << key.Dev << ' ' << key.Ino << ' ' << key.Size << ' ' << key.MTimeNs << ' ' << FMap[key] << '\n';
    text = out.str();
  }
  try {
    ReplaceDataFile(FFileName, FFileName + ".tmp", text, true);
  } catch (...) {
    std::lock_guard lock(FLock);
    // The next call tries again after a failed write.
    FDirty = true;
    throw;
  }
}

std::size_t TZipCrcCache::Size() const {
  std::lock_guard lock(FLock);
  return FMap.size();
}

TZipCrcCache& ZipCrcCache() {
  // Never freed: a transfer may still remember a CRC while the process ends.
  static auto* cache = new TZipCrcCache();
  return *cache;
}

namespace {

std::mutex& WalkLock() {
  static std::mutex lock;
  return lock;
}

// Callers hold WalkLock() for as long as they use the map or a reference into it.
std::map<std::string, int>& Walks() {
  static auto* walks = new std::map<std::string, int>();
  return *walks;
}

}  // namespace

TZipWalkSlot::TZipWalkSlot(const std::string& APeerIP, int AMax) : FPeer(AddressLimitKey(APeerIP)) {
  std::lock_guard lock(WalkLock());
  // A new address gets a zero count here, which a refusal removes again. With AMax 4, three
  // counted transfers and one walk refuse the next walk.
  int& walking = Walks()[FPeer];
  if (AMax > 0 && Stats().PerIPCount(FPeer) + walking >= AMax) {
    if (walking == 0) Walks().erase(FPeer);
    return;
  }
  ++walking;
  FTaken = true;
}

TZipWalkSlot::~TZipWalkSlot() {
  // A refused slot added nothing, so it must not take away another walk's count.
  if (!FTaken) return;
  std::lock_guard lock(WalkLock());
  auto it = Walks().find(FPeer);
  if (it != Walks().end() && --it->second <= 0) Walks().erase(it);
}

}  // namespace qv

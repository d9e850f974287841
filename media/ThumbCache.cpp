// The bounded thumbnail cache: render slots, renders shared by their askers,
// and eviction by last use.

#include "media/ThumbCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/Thumbs.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;
// A use is written to the file's time at most this often: enough to order
// files across a restart, without a write for every tile shown.
constexpr std::int64_t kMarkEverySeconds = 60;
// Temporary files this old were left by a process that stopped mid-write.
constexpr std::time_t kStaleTempSeconds = 3600;

std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Decoding is CPU work and a large picture holds its pixels until done: more
// renders than cores only add memory, so the rest wait for a slot.
class TRenderSlot {
 public:
  TRenderSlot() { Slots().acquire(); }
  ~TRenderSlot() { Slots().release(); }
  TRenderSlot(const TRenderSlot&) = delete;
  TRenderSlot& operator=(const TRenderSlot&) = delete;

 private:
  static std::counting_semaphore<>& Slots() {
    static std::counting_semaphore<> slots(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
    return slots;
  }
};

// Concurrent writers of one name (two processes on one data folder) each
// write their own temporary file.
std::string TempName(const std::string& ATarget) {
  static std::atomic<unsigned> counter{0};
  return ATarget + "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
}

// Written aside and renamed: an answer never sends half a file. No sync:
// after a crash a cache file is at worst made again, and a sync costs more
// than making a thumbnail.
void WriteCacheFile(const std::string& ATarget, const std::string& ABytes) {
  const std::string temp = TempName(ATarget);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Не удалось создать файл " + temp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < ABytes.size()) {
    const ssize_t n = ::write(fd, ABytes.data() + done, ABytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error("Не удалось записать файл " + temp + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), ATarget.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("Не удалось заменить файл " + ATarget + ": " + std::strerror(err));
  }
}

bool EndsWith(const std::string& AText, const char* ATail) {
  const std::size_t n = std::strlen(ATail);
  return AText.size() >= n && AText.compare(AText.size() - n, n, ATail) == 0;
}

}  // namespace

TThumbCache::TThumbCache(std::string ADir, std::uint64_t ABytes) : FDir(std::move(ADir)), FCap(ABytes) {
  Seed();
  std::lock_guard lock(FLock);
  EvictOverCap();
}

void TThumbCache::Seed() {
  struct TFound {
    std::string Name;
    std::uint64_t Size;
    timespec Time;
  };
  std::vector<TFound> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(FDir.c_str()), ::closedir);
  if (!dir) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (EndsWith(name, ".jpg"))
      found.push_back({name, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    else if (EndsWith(name, ".tmp") && now - st.st_mtime > kStaleTempSeconds)
      ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
  }
  std::sort(found.begin(), found.end(), [](const TFound& A, const TFound& B) {
    return A.Time.tv_sec != B.Time.tv_sec ? A.Time.tv_sec < B.Time.tv_sec : A.Time.tv_nsec < B.Time.tv_nsec;
  });
  std::lock_guard lock(FLock);
  for (TFound& f : found) {
    FOrder.push_back({std::move(f.Name), f.Size, 0});
    FIndex[FOrder.back().Name] = std::prev(FOrder.end());
    FBytes += f.Size;
  }
}

std::string TThumbCache::PathOf(const std::string& AName) const {
  return FDir + "/" + AName;
}

void TThumbCache::Forget(TOrder::iterator AEntry) {
  FBytes -= AEntry->Size;
  FIndex.erase(AEntry->Name);
  FOrder.erase(AEntry);
}

void TThumbCache::EvictOverCap() {
  while (FBytes > FCap && !FOrder.empty()) {
    ::unlink(PathOf(FOrder.front().Name).c_str());
    ++FStats.Evictions;
    Forget(FOrder.begin());
  }
}

TFd TThumbCache::OpenKnown(const std::string& AName) {
  const auto found = FIndex.find(AName);
  if (found == FIndex.end()) return TFd();
  const auto entry = found->second;
  const std::string path = PathOf(AName);
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    Forget(entry);  // removed from outside: made again
    return fd;
  }
  FOrder.splice(FOrder.end(), FOrder, entry);
  const std::int64_t now = SteadySeconds();
  if (entry->Marked == 0 || now - entry->Marked >= kMarkEverySeconds) {
    entry->Marked = now;
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return fd;
}

TFd TThumbCache::Open(const std::string& APath, int ASize) {
  const std::string name = ThumbCacheName(APath, ASize);
  std::optional<std::promise<bool>> done;
  for (;;) {
    std::shared_future<bool> pending;
    {
      std::lock_guard lock(FLock);
      if (TFd fd = OpenKnown(name); fd.Valid()) {
        ++FStats.Hits;
        return fd;
      }
      const auto running = FInFlight.find(name);
      if (running == FInFlight.end()) {
        done.emplace();
        FInFlight.emplace(name, done->get_future().share());
        break;
      }
      pending = running->second;
    }
    // Someone else renders it: wait, then take the file like any hit. A
    // failed render fails its waiters too.
    if (!pending.get()) return TFd();
  }
  return Render(APath, ASize, name, *done);
}

TFd TThumbCache::Render(const std::string& APath, int ASize, const std::string& AName,
                        std::promise<bool>& ADone) {
  try {
    std::string jpeg;
    {
      const TRenderSlot slot;
      {
        std::lock_guard lock(FLock);
        ++FStats.Renders;
        FStats.PeakRenders = std::max(FStats.PeakRenders, ++FRunning);
      }
      struct TLeave {
        TThumbCache& Cache;
        ~TLeave() {
          std::lock_guard lock(Cache.FLock);
          --Cache.FRunning;
        }
      } leave{*this};
      jpeg = RenderThumbnail(APath, ASize);
    }
    TFd fd;
    if (!jpeg.empty()) {
      std::error_code ec;
      fs::create_directories(FDir, ec);  // the folder may have been removed by hand
      WriteCacheFile(PathOf(AName), jpeg);
      fd = TFd(::open(PathOf(AName).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.Valid()) throw std::runtime_error("Не удалось открыть файл " + PathOf(AName));
    }
    {
      std::lock_guard lock(FLock);
      if (fd.Valid()) {
        if (const auto old = FIndex.find(AName); old != FIndex.end()) Forget(old->second);
        FOrder.push_back({AName, jpeg.size(), SteadySeconds()});
        FIndex[AName] = std::prev(FOrder.end());
        FBytes += jpeg.size();
        EvictOverCap();
      }
      FInFlight.erase(AName);
    }
    ADone.set_value(fd.Valid());
    return fd;
  } catch (...) {
    {
      std::lock_guard lock(FLock);
      FInFlight.erase(AName);
    }
    ADone.set_exception(std::current_exception());
    throw;
  }
}

void TThumbCache::SetByteCap(std::uint64_t ABytes) {
  std::lock_guard lock(FLock);
  if (ABytes == FCap) return;
  FCap = ABytes;
  EvictOverCap();
}

TThumbCacheStats TThumbCache::Stats() const {
  std::lock_guard lock(FLock);
  TThumbCacheStats stats = FStats;
  stats.Bytes = FBytes;
  stats.Files = FOrder.size();
  return stats;
}

TThumbCache& ThumbCache(std::int64_t AMegabytes) {
  const std::uint64_t bytes = AMegabytes > 0 ? static_cast<std::uint64_t>(AMegabytes) * kMegabyte : 0;
  const std::string dir = ThumbDir();
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<TThumbCache>> caches;
  std::lock_guard guard(lock);
  std::unique_ptr<TThumbCache>& cache = caches[dir];
  if (!cache)
    cache = std::make_unique<TThumbCache>(dir, bytes);
  else
    cache->SetByteCap(bytes);
  return *cache;
}

}  // namespace qv

/*
 * Resolves paths on disk and tells whether a resolved path lies under a resolved root.
 * IsInsideReal compares text only, so both of its arguments must already have come through
 * RealPath or RootRealPath.
 */
#include "core/PathGuard.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "core/Config.h"
#include "core/Hidden.h"

namespace qv {

std::string RealPath(const std::string& APath) {
  if (APath.empty()) return "";
  // Given a null buffer, realpath allocates the result with malloc, hence the std::free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(APath.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

namespace {

struct TRootEntry {
  std::string Real;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::chrono::steady_clock::time_point CheckedAt;
};

constexpr auto kRootRecheck = std::chrono::seconds(1);
constexpr std::size_t kRootsRemembered = 256;

}  // namespace

std::string RootRealPath(const std::string& ARoot) {
  // Per thread: no lock on the request path; realpath(3) of a deep root costs
  // a readlink per name, the stat here one call.
  thread_local std::unordered_map<std::string, TRootEntry> roots;
  struct stat st {};
  if (ARoot.empty() || ::stat(ARoot.c_str(), &st) != 0) {
    // A root that cannot be examined loses its entry, so an old answer is not reused when it
    // returns.
    roots.erase(ARoot);
    return RealPath(ARoot);
  }
  const auto now = std::chrono::steady_clock::now();
  auto it = roots.find(ARoot);
  if (it != roots.end() && it->second.Device == st.st_dev && it->second.Inode == st.st_ino &&
      now - it->second.CheckedAt < kRootRecheck)
    return it->second.Real;
  std::string real = RealPath(ARoot);
  if (real.empty()) {
    roots.erase(ARoot);
    return real;
  }
  if (it == roots.end()) {
    // A full map is emptied rather than trimmed; the roots still in use are simply resolved again.
    if (roots.size() >= kRootsRemembered) roots.clear();
    it = roots.emplace(ARoot, TRootEntry{}).first;
  }
  it->second = TRootEntry{real, st.st_dev, st.st_ino, now};
  return real;
}

bool IsInsideReal(const std::string& ARealRoot, const std::string& AReal) {
  if (ARealRoot.empty() || AReal.empty()) return false;
  if (AReal == ARealRoot) return true;
  // The closing slash keeps "/srv/ab" out of "/srv/a"; the root "/" already ends in one.
  const std::string prefix = ARealRoot.back() == '/' ? ARealRoot : ARealRoot + "/";
  return AReal.compare(0, prefix.size(), prefix) == 0;
}

bool HasDotSegment(const std::string& APath) {
  std::size_t from = 0;
  while (from <= APath.size()) {
    const std::size_t slash = APath.find('/', from);
    const std::size_t end = slash == std::string::npos ? APath.size() : slash;
    // "." and ".." never reach here from a resolved path; any other leading dot hides.
    if (end > from && APath[from] == '.') return true;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return false;
}

bool IsSymlink(const std::string& APath) {
  struct stat st {};
  return ::lstat(APath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace qv

#include "core/ShareLens.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/Config.h"
#include "core/Hidden.h"
#include "core/PathGuard.h"
#include "core/Security.h"
#include "core/Text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string JoinName(const std::string& AFolder, const std::string& AName) {
  return !AFolder.empty() && AFolder.back() == '/' ? AFolder + AName : AFolder + "/" + AName;
}

std::string LastName(const std::string& APath) {
  const std::size_t slash = APath.find_last_of('/');
  return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

// The part of APath below ARoot ("" for the root itself).
std::string BelowRoot(const std::string& ARoot, const std::string& APath) {
  const std::string root = NormalizePath(ARoot), path = NormalizePath(APath);
  if (path.size() <= root.size()) return "";
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

// The lexical answer: the path ARelative names inside a folder, looked up
// without regard to ASCII case when it is not there as written.
TPathVerdict FindInFolder(const std::string& ARoot, const std::string& ARelative, std::string& AFullPath) {
  std::error_code ec;
  const auto resolved = SafeResolvePath(ARoot, ARelative);
  if (!resolved) return TPathVerdict::pvRefused;
  AFullPath = *resolved;
  if (fs::exists(AFullPath, ec)) return TPathVerdict::pvFound;

  // Links typed by hand or made on a case-insensitive system still find the
  // file when only ASCII letter case differs. The share root itself is never
  // looked up this way: its case variants are other folders here.
  if (NormalizePath(AFullPath) == NormalizePath(ARoot)) return TPathVerdict::pvMissing;
  const fs::path full(AFullPath);
  const std::string last = full.filename().string();
  const fs::path parent = full.parent_path();
  if (last.empty() || !fs::is_directory(parent, ec)) return TPathVerdict::pvMissing;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (SameTextAscii(name, last) && fs::exists(it->path(), ec)) {
      AFullPath = (parent / name).string();
      return TPathVerdict::pvFound;
    }
  }
  return TPathVerdict::pvMissing;
}

// The last name of a path, opened without following a link, when it is a
// regular file: one lookup serves both the stat and the reading. False when
// it cannot be opened so; ALink: because it is a symbolic link.
bool OpenLast(const char* APath, struct stat& AStat, TFd& AOpened, bool& ALink) {
  // Not blocking: a FIFO or a device must not hold the worker.
  TFd fd(::open(APath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  ALink = !fd.Valid() && errno == ELOOP;
  if (!fd.Valid() || ::fstat(fd.Get(), &AStat) != 0) return false;
  if (S_ISREG(AStat.st_mode)) AOpened = std::move(fd);
  return true;
}

// The quick answer for the usual request: no name below the root is a
// symbolic link (each is looked at with lstat, not followed), so the real path
// is the root's real path with the same names, and the last lstat describes
// the file. False: a link or a missing name on the way; the full lookup decides.
// AOpened (may be null): the file, opened in place of the last lstat.
bool PlainBelowRoot(const std::string& ARoot, const std::string& AFull, std::string& ASuffix,
                    struct stat& AStat, TFd* AOpened) {
  std::size_t base = ARoot.size();
  while (base > 1 && ARoot[base - 1] == '/') --base;
  if (AFull.size() <= base || AFull.compare(0, base, ARoot, 0, base) != 0) return false;
  std::string path = AFull;
  for (std::size_t at = path.find('/', base + 1);; at = path.find('/', at + 1)) {
    if (at != std::string::npos) path[at] = '\0';
    if (at == std::string::npos && AOpened) {
      bool link = false;
      if (OpenLast(path.c_str(), AStat, *AOpened, link)) break;
      if (link) return false;
    }
    const bool plain = ::lstat(path.c_str(), &AStat) == 0 && !S_ISLNK(AStat.st_mode);
    if (at == std::string::npos) {
      if (!plain) return false;
      break;
    }
    path[at] = '/';
    if (!plain) return false;
  }
  ASuffix = AFull.substr(AFull[base] == '/' ? base + 1 : base);
  return !ASuffix.empty();
}

}  // namespace

TShareLens::TShareLens(const TShare& AShare, bool AGuest, bool AFollowSymlinks)
    : FRoot(AShare.FPath),
      FRealRoot(RootRealPath(AShare.FPath)),
      FIsFile(AShare.FKind == TShareKind::skFile),
      FGuest(AGuest),
      FFollow(AFollowSymlinks) {}

TShareLens::TShareLens(const std::string& AFolder, bool AGuest, bool AFollowSymlinks)
    : FRoot(AFolder), FRealRoot(RootRealPath(AFolder)), FGuest(AGuest), FFollow(AFollowSymlinks) {}

TShareLens TShareLens::For(const TShare& AShare, bool AGuest) {
  return TShareLens(AShare, AGuest, Config().Snapshot()->FollowSymlinks);
}

TShareLens TShareLens::ForFolder(const std::string& AFolder, bool AGuest) {
  return TShareLens(AFolder, AGuest, Config().Snapshot()->FollowSymlinks);
}

std::string TShareLens::RealOf(const std::string& AFullPath, bool AIsLink, const std::string& AFolderReal) {
  if (AIsLink) return RealPath(AFullPath);
  return AFolderReal.empty() ? "" : JoinName(AFolderReal, LastName(AFullPath));
}

bool TShareLens::Sees(const std::string& AFullPath, bool AIsLink, const std::string& AReal) const {
  if (FGuest && (IsDotName(LastName(AFullPath)) || HiddenList().IsHiddenOrInside(AFullPath))) return false;
  if (!AIsLink && AReal.empty()) return true;
  const std::string real = AIsLink && AReal.empty() ? RealPath(AFullPath) : AReal;
  // A dangling link is nothing to see.
  if (real.empty()) return false;
  const bool inside = IsInsideReal(FRealRoot, real);
  if (!inside && !FFollow) return false;
  if (!FGuest) return true;
  // Judged by where it leads too: a link to a dot name, into a dot-folder or
  // to a hidden path hides what it leads to from no one otherwise.
  if (HasDotSegment(inside ? BelowRoot(FRealRoot, real) : real)) return false;
  return real == AFullPath || !HiddenList().IsHiddenOrInside(real);
}

std::vector<TShareLens::TEntry> TShareLens::List(const std::string& AFolder,
                                                 const std::string& AFolderReal) const {
  std::vector<TEntry> result;
  DIR* dir = ::opendir(AFolder.c_str());
  if (!dir) return result;
  while (const dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    if (FGuest && IsDotName(n)) continue;
    struct stat lst {};
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN)
      link = ::fstatat(::dirfd(dir), n, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
    TEntry entry;
    entry.Name = n;
    entry.Path = JoinName(AFolder, entry.Name);
    entry.Real = RealOf(entry.Path, link, AFolderReal);
    if (!Sees(entry.Path, link, entry.Real)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), n, &st, 0) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    entry.IsDir = S_ISDIR(st.st_mode);
    entry.Size = entry.IsDir ? 0 : static_cast<std::int64_t>(st.st_size);
    entry.MTime = st.st_mtime;
    entry.Device = st.st_dev;
    entry.Inode = st.st_ino;
    result.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(result.begin(), result.end(),
            [](const TEntry& AFirst, const TEntry& ASecond) { return AFirst.Name < ASecond.Name; });
  return result;
}

TPathVerdict TShareLens::Resolve(const std::string& ARelative, std::string& AFullPath, struct stat& AStat,
                                 TFd* AOpened, std::string* AReal) const {
  if (FIsFile) {
    // The owner published exactly this file, whatever its name or where it lies.
    AFullPath = FRoot;
    if (AReal) *AReal = FRealRoot;
    if (::stat(AFullPath.c_str(), &AStat) != 0 || !S_ISREG(AStat.st_mode)) return TPathVerdict::pvMissing;
    return FGuest && HiddenList().IsHiddenOrInside(AFullPath) ? TPathVerdict::pvHidden
                                                              : TPathVerdict::pvFound;
  }
  auto verdict = [&] {
    const auto lexical = SafeResolvePath(FRoot, ARelative);
    if (!lexical) return TPathVerdict::pvRefused;
    std::string suffix, real;
    if (!FRealRoot.empty() && PlainBelowRoot(FRoot, *lexical, suffix, AStat, AOpened)) {
      AFullPath = *lexical;
      real = FRealRoot.back() == '/' ? FRealRoot + suffix : FRealRoot + "/" + suffix;
    } else {
      const TPathVerdict found = FindInFolder(FRoot, ARelative, AFullPath);
      if (found != TPathVerdict::pvFound) return found;
      real = RealPath(AFullPath);
      if (real.empty() || ::stat(real.c_str(), &AStat) != 0) return TPathVerdict::pvMissing;
    }
    if (AReal) *AReal = real;
    // The real path is what the kernel opens; it is judged, so a link anywhere
    // on the way (the last name included) counts by where it leads.
    const bool inside = IsInsideReal(FRealRoot, real);
    if (!inside && !FFollow) return TPathVerdict::pvOutside;
    if (!FGuest) return TPathVerdict::pvFound;
    if (HasDotSegment(BelowRoot(FRoot, AFullPath)) ||
        HasDotSegment(inside ? BelowRoot(FRealRoot, real) : real))
      return TPathVerdict::pvHidden;
    if (HiddenList().IsHiddenOrInside(AFullPath) ||
        (real != AFullPath && HiddenList().IsHiddenOrInside(real)))
      return TPathVerdict::pvHidden;
    return TPathVerdict::pvFound;
  }();
  if (verdict != TPathVerdict::pvFound && AOpened) AOpened->Reset();
  return verdict;
}

}  // namespace qv

// Who is asking: the administrator tests and the verdict that guards every
// share route, and the file or folder a path inside a share names.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/Config.h"
#include "core/Hidden.h"
#include "core/PathGuard.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "server/Server.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

bool GrantsBrowseOrDownload(const TGroup& AGroup) {
  return AGroup.FRights.Has(TGroupRight::grBrowse) || AGroup.FRights.Has(TGroupRight::grDownload);
}

}  // namespace

bool TFileServer::IsAdminRequest(const TRequestContext& ACtx) {
  TSession s;
  if (FindSession(ACtx, kAdminCookie, s) && s.IsAdmin) return true;
  return FindSession(ACtx, kUserCookie, s) && s.Level == kLevelAdministrator;
}

bool TFileServer::IsAdminAuthorized(const TRequestContext& ACtx) {
  TSession s;
  if (!FindSession(ACtx, kAdminCookie, s) || !s.IsAdmin) return false;
  return !ACtx.Settings().AdminLocalOnly || IsLocalAddress(ACtx.PeerIP());
}

bool TFileServer::CheckShareAccess(const TRequestContext& ACtx, const TShare* AShare, std::string& AReason) {
  AReason.clear();
  if (!AShare) {
    AReason = kReasonNotFound;
    return false;
  }
  if (IsAdminRequest(ACtx)) return true;
  if (!AShare->IsAvailable()) {
    AReason = AShare->IsExpired()     ? kReasonExpired
              : AShare->IsExhausted() ? kReasonExhausted
                                      : kReasonDisabled;
    return false;
  }
  const std::string peer = ACtx.PeerIP();
  TSession session;
  const bool hasSession = FindSession(ACtx, kUserCookie, session);
  AReason = kReasonNoGroup;
  for (const std::string& groupId : AShare->FGroups) {
    const auto group = Storage().GetGroup(groupId);
    if (!group) continue;
    if (!AddressAllowed(peer, group->FIPWhitelist)) {
      if (AReason == kReasonNoGroup) AReason = kReasonIp;
      continue;
    }
    if (!GrantsBrowseOrDownload(*group)) {
      if (AReason == kReasonNoGroup) AReason = kReasonRights;
      continue;
    }
    if (group->FIsPublic && group->FPasswordHash.empty()) {
      AReason.clear();
      return true;
    }
    if (hasSession && session.Groups.find("|" + group->FId + "|") != std::string::npos) {
      AReason.clear();
      return true;
    }
    AReason = kReasonAuth;
  }
  return false;
}

bool TFileServer::MayUpload(const TRequestContext& ACtx, const TShare& AShare) {
  if (!ACtx.Settings().EnableUpload || AShare.FKind != TShareKind::skFolder) return false;
  if (IsAdminRequest(ACtx)) return true;
  std::string reason;
  if (!CheckShareAccess(ACtx, &AShare, reason)) return false;
  // The groups that admit the caller, as the verdict finds them: one of them
  // must carry the right.
  TSession session;
  const bool hasSession = FindSession(ACtx, kUserCookie, session);
  for (const std::string& groupId : AShare.FGroups) {
    const auto group = Storage().GetGroup(groupId);
    if (!group || !AddressAllowed(ACtx.PeerIP(), group->FIPWhitelist) || !GrantsBrowseOrDownload(*group))
      continue;
    const bool admits = (group->FIsPublic && group->FPasswordHash.empty()) ||
                        (hasSession && session.Groups.find("|" + group->FId + "|") != std::string::npos);
    if (admits && group->FRights.Has(TGroupRight::grUpload)) return true;
  }
  return false;
}

namespace {

// The lexical answer: the path ARelative names inside a folder share, looked
// up without regard to ASCII case when it is not there as written.
TPathVerdict FindInFolder(const TShare& AShare, const std::string& ARelative, std::string& AFullPath) {
  std::error_code ec;
  const auto resolved = SafeResolvePath(AShare.FPath, ARelative);
  if (!resolved) return TPathVerdict::pvRefused;
  AFullPath = *resolved;
  if (fs::exists(AFullPath, ec)) return TPathVerdict::pvFound;

  // Links typed by hand or made on a case-insensitive system still find the
  // file when only ASCII letter case differs. The share root itself is never
  // looked up this way: its case variants are other folders here.
  if (NormalizePath(AFullPath) == NormalizePath(AShare.FPath)) return TPathVerdict::pvMissing;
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

// The part of APath below ARoot ("" for the root itself).
std::string BelowRoot(const std::string& ARoot, const std::string& APath) {
  const std::string root = NormalizePath(ARoot), path = NormalizePath(APath);
  if (path.size() <= root.size()) return "";
  return path.substr(root == "/" ? 1 : root.size() + 1);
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

// A folder share's path with its real path checked. The real path is what
// the kernel opens; the check runs on it, so a link anywhere on the way
// (the last name included) is judged by where it leads, not by its name.
// AStat: what the path leads to.
TPathVerdict ResolveInFolder(const TShare& AShare, const std::string& ARelative, bool AGuest,
                             const TSettings& ASettings, std::string& AFullPath, std::string& AReal,
                             std::string& ARealRoot, struct stat& AStat, TFd* AOpened = nullptr) {
  ARealRoot = RootRealPath(AShare.FPath);
  const auto lexical = SafeResolvePath(AShare.FPath, ARelative);
  if (!lexical) return TPathVerdict::pvRefused;
  std::string suffix;
  if (!ARealRoot.empty() && PlainBelowRoot(AShare.FPath, *lexical, suffix, AStat, AOpened)) {
    AFullPath = *lexical;
    AReal = ARealRoot.back() == '/' ? ARealRoot + suffix : ARealRoot + "/" + suffix;
  } else {
    const TPathVerdict found = FindInFolder(AShare, ARelative, AFullPath);
    if (found != TPathVerdict::pvFound) return found;
    AReal = RealPath(AFullPath);
    if (AReal.empty() || ::stat(AReal.c_str(), &AStat) != 0) return TPathVerdict::pvMissing;
  }
  const bool inside = IsInsideReal(ARealRoot, AReal);
  if (!inside && !ASettings.FollowSymlinks) return TPathVerdict::pvOutside;
  if (!AGuest) return TPathVerdict::pvFound;
  // Dotfiles by the name asked for and by the name a link leads to; a target
  // outside the share (followSymlinks) must not lie below any dot-folder.
  if (HasDotSegment(BelowRoot(AShare.FPath, AFullPath)) ||
      HasDotSegment(inside ? BelowRoot(ARealRoot, AReal) : AReal))
    return TPathVerdict::pvHidden;
  return TPathVerdict::pvFound;
}

}  // namespace

bool TFileServer::ResolveSharePath(const TShare& AShare, const std::string& ARelative,
                                   std::string& AFullPath) {
  struct stat st {};
  if (AShare.FKind == TShareKind::skFile) {
    AFullPath = AShare.FPath;
    return ::stat(AFullPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::string real, realRoot;
  return ResolveInFolder(AShare, ARelative, false, *Config().Snapshot(), AFullPath, real, realRoot, st) ==
         TPathVerdict::pvFound;
}

TPathVerdict TFileServer::ResolveRequestPath(const TShare& AShare, const std::string& ARelative,
                                             bool AIsAdmin, std::string& AFullPath) {
  struct stat st {};
  return ResolveRequestPath(AShare, ARelative, AIsAdmin, *Config().Snapshot(), AFullPath, st);
}

TPathVerdict TFileServer::ResolveRequestPath(const TShare& AShare, const std::string& ARelative,
                                             bool AIsAdmin, const TSettings& ASettings,
                                             std::string& AFullPath, struct stat& AStat, TFd* AOpened) {
  if (AShare.FKind == TShareKind::skFile) {
    // The owner published exactly this file, whatever its name or where it lies.
    AFullPath = AShare.FPath;
    if (::stat(AFullPath.c_str(), &AStat) != 0 || !S_ISREG(AStat.st_mode)) return TPathVerdict::pvMissing;
    return !AIsAdmin && HiddenList().IsHiddenOrInside(AFullPath) ? TPathVerdict::pvHidden
                                                                 : TPathVerdict::pvFound;
  }
  std::string real, realRoot;
  TPathVerdict verdict =
      ResolveInFolder(AShare, ARelative, !AIsAdmin, ASettings, AFullPath, real, realRoot, AStat, AOpened);
  if (verdict == TPathVerdict::pvFound && !AIsAdmin &&
      (HiddenList().IsHiddenOrInside(AFullPath) ||
       (real != AFullPath && HiddenList().IsHiddenOrInside(real))))
    verdict = TPathVerdict::pvHidden;
  if (verdict != TPathVerdict::pvFound && AOpened) AOpened->Reset();
  return verdict;
}

}  // namespace qv

// Who is asking: the administrator tests and the verdict that guards every
// share route, and the file or folder a path inside a share names.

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
  return !Config().Get().AdminLocalOnly || IsLocalAddress(ACtx.PeerIP());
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

// A folder share's path with its real path checked. The real path is what
// the kernel opens; the check runs on it, so a link anywhere on the way
// (the last name included) is judged by where it leads, not by its name.
TPathVerdict ResolveInFolder(const TShare& AShare, const std::string& ARelative, bool AGuest,
                             std::string& AFullPath, std::string& AReal, std::string& ARealRoot) {
  const TPathVerdict found = FindInFolder(AShare, ARelative, AFullPath);
  if (found != TPathVerdict::pvFound) return found;
  ARealRoot = RealPath(AShare.FPath);
  AReal = RealPath(AFullPath);
  if (AReal.empty()) return TPathVerdict::pvMissing;
  const bool inside = IsInsideReal(ARealRoot, AReal);
  if (!inside && !Config().Get().FollowSymlinks) return TPathVerdict::pvOutside;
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
  std::error_code ec;
  if (AShare.FKind == TShareKind::skFile) {
    AFullPath = AShare.FPath;
    return fs::is_regular_file(AFullPath, ec);
  }
  std::string real, realRoot;
  return ResolveInFolder(AShare, ARelative, false, AFullPath, real, realRoot) == TPathVerdict::pvFound;
}

TPathVerdict TFileServer::ResolveRequestPath(const TShare& AShare, const std::string& ARelative,
                                             bool AIsAdmin, std::string& AFullPath) {
  std::error_code ec;
  if (AShare.FKind == TShareKind::skFile) {
    // The owner published exactly this file, whatever its name or where it lies.
    AFullPath = AShare.FPath;
    if (!fs::is_regular_file(AFullPath, ec)) return TPathVerdict::pvMissing;
    return !AIsAdmin && HiddenList().IsHiddenOrInside(AFullPath) ? TPathVerdict::pvHidden
                                                                 : TPathVerdict::pvFound;
  }
  std::string real, realRoot;
  const TPathVerdict verdict = ResolveInFolder(AShare, ARelative, !AIsAdmin, AFullPath, real, realRoot);
  if (verdict != TPathVerdict::pvFound || AIsAdmin) return verdict;
  if (HiddenList().IsHiddenOrInside(AFullPath) || (real != AFullPath && HiddenList().IsHiddenOrInside(real)))
    return TPathVerdict::pvHidden;
  return TPathVerdict::pvFound;
}

}  // namespace qv

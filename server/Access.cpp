// Who is asking: the administrator tests and the verdict that guards every
// share route, and the file or folder a path inside a share names.

#include <filesystem>

#include "core/Config.h"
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

bool TFileServer::ResolveSharePath(const TShare& AShare, const std::string& ARelative,
                                   std::string& AFullPath) {
  std::error_code ec;
  if (AShare.FKind == TShareKind::skFile) {
    AFullPath = AShare.FPath;
    return fs::is_regular_file(AFullPath, ec);
  }
  const auto resolved = SafeResolvePath(AShare.FPath, ARelative);
  if (!resolved) return false;
  AFullPath = *resolved;
  if (fs::exists(AFullPath, ec)) return true;

  // Links typed by hand or made on a case-insensitive system still find the
  // file when only ASCII letter case differs. The share root itself is never
  // looked up this way: its case variants are other folders here.
  if (NormalizePath(AFullPath) == NormalizePath(AShare.FPath)) return false;
  const fs::path full(AFullPath);
  const std::string last = full.filename().string();
  const fs::path parent = full.parent_path();
  if (last.empty() || !fs::is_directory(parent, ec)) return false;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (SameTextAscii(name, last)) {
      AFullPath = (parent / name).string();
      return true;
    }
  }
  return false;
}

}  // namespace qv

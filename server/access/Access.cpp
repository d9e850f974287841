/*
 * Decides what a caller may do with a share, from the session cookies, the share's groups and the
 * peer address. CheckShareAccess gives the general verdict; MayUpload builds on it and then seeks
 * an admitting group with the upload right, while IsDropBox makes its own pass for callers who may
 * only send. A group admits a caller when it is public without a password or is listed in the
 * session. The path functions hand the path to TShareLens and check no groups, so they do not
 * replace the verdict.
 */
#include "server/access/Access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/Address.h"
#include "core/Config.h"
#include "core/Hidden.h"
#include "core/PathGuard.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "core/Text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

bool GrantsBrowseOrDownload(const TGroup& AGroup) {
  return AGroup.FRights.Has(TGroupRight::grBrowse) || AGroup.FRights.Has(TGroupRight::grDownload);
}

}  // namespace

bool IsLocalAddress(const std::string& AAddress) {
  return IsLoopbackAddress(AAddress);
}

bool IsAdminRequest(TSessionStore& ASessions, const TRequestContext& ACtx) {
  TSession s;
  // Either cookie is enough: a QVADM session with the flag, or a user session whose level is
  // administrator.
  if (ASessions.Find(ACtx, kAdminCookie, s) && s.IsAdmin) return true;
  return ASessions.Find(ACtx, kUserCookie, s) && s.Level == kLevelAdministrator;
}

bool IsAdminAuthorized(TSessionStore& ASessions, const TRequestContext& ACtx) {
  TSession s;
  // Stricter than IsAdminRequest: a user session of administrator level does not count here.
  if (!ASessions.Find(ACtx, kAdminCookie, s) || !s.IsAdmin) return false;
  return !ACtx.Settings().AdminLocalOnly || IsLocalAddress(ACtx.PeerIP());
}

bool CheckShareAccess(TSessionStore& ASessions, const TRequestContext& ACtx, const TShare* AShare,
                      std::string& AReason) {
  AReason.clear();
  if (!AShare) {
    AReason = kReasonNotFound;
    return false;
  }
  // Comes before the availability test, so an administrator still reaches an expired, exhausted or
  // disabled share.
  if (IsAdminRequest(ASessions, ACtx)) return true;
  if (!AShare->IsAvailable()) {
    AReason = AShare->IsExpired()     ? kReasonExpired
              : AShare->IsExhausted() ? kReasonExhausted
                                      : kReasonDisabled;
    return false;
  }
  const std::string peer = ACtx.PeerIP();
  TSession session;
  const bool hasSession = ASessions.Find(ACtx, kUserCookie, session);
  // One admitting group is enough, so the loop goes on after a refusal. The first address or
  // rights refusal replaces this default, and a group that only lacks a login overrides either.
  // Example: an address refusal followed by a password group ends as "auth", and a later rights
  // refusal leaves that as it is.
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
    // Ids are stored between bars, so group "1" does not match inside "|12|".
    if (hasSession && session.Groups.find("|" + group->FId + "|") != std::string::npos) {
      AReason.clear();
      return true;
    }
    AReason = kReasonAuth;
  }
  return false;
}

bool MayUpload(TSessionStore& ASessions, const TRequestContext& ACtx, const TShare& AShare) {
  // Applies to administrators too: with uploads off, or for a share that is not a folder, nobody
  // gets past this line.
  if (!ACtx.Settings().EnableUpload || AShare.FKind != TShareKind::skFolder) return false;
  if (IsAdminRequest(ASessions, ACtx)) return true;
  std::string reason;
  if (!CheckShareAccess(ASessions, ACtx, &AShare, reason)) return false;
  // The groups that admit the caller, as the verdict finds them: one of them
  // must carry the right.
  TSession session;
  const bool hasSession = ASessions.Find(ACtx, kUserCookie, session);
  for (const std::string& groupId : AShare.FGroups) {
    const auto group = Storage().GetGroup(groupId);
    if (!group || !AddressAllowed(ACtx.PeerIP(), group->FIPWhitelist) || !GrantsBrowseOrDownload(*group))
      continue;
    const bool admits = (group->FIsPublic && group->FPasswordHash.empty()) ||
                        (hasSession && session.Groups.find("|" + group->FId + "|") != std::string::npos);
    // The right must come from a group that admits the caller; upload in one group does not
    // combine with admission through another.
    if (admits && group->FRights.Has(TGroupRight::grUpload)) return true;
  }
  return false;
}

bool IsDropBox(TSessionStore& ASessions, const TRequestContext& ACtx, const TShare& AShare) {
  // Availability is tested here because this function does not go through CheckShareAccess.
  if (!ACtx.Settings().EnableUpload || AShare.FKind != TShareKind::skFolder || !AShare.IsAvailable() ||
      IsAdminRequest(ASessions, ACtx))
    return false;
  TSession session;
  const bool hasSession = ASessions.Find(ACtx, kUserCookie, session);
  bool upload = false;
  for (const std::string& groupId : AShare.FGroups) {
    const auto group = Storage().GetGroup(groupId);
    if (!group || !AddressAllowed(ACtx.PeerIP(), group->FIPWhitelist)) continue;
    const bool admits = (group->FIsPublic && group->FPasswordHash.empty()) ||
                        (hasSession && session.Groups.find("|" + group->FId + "|") != std::string::npos);
    // Admission is settled before rights, so a browsing group the caller has not logged in to does
    // not end the drop box.
    if (!admits) continue;
    // A group that lets the caller look inside makes it an ordinary share.
    if (GrantsBrowseOrDownload(*group)) return false;
    upload = upload || group->FRights.Has(TGroupRight::grUpload);
  }
  return upload;
}

bool ResolveSharePath(const TShare& AShare, const std::string& ARelative, std::string& AFullPath) {
  struct stat st {};
  // The mode is read only after pvFound, when the lens has filled it; a share that is not a folder
  // must lead to a regular file.
  return TShareLens::For(AShare, false).Resolve(ARelative, AFullPath, st) == TPathVerdict::pvFound &&
         (AShare.FKind == TShareKind::skFolder || S_ISREG(st.st_mode));
}

TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                std::string& AFullPath) {
  struct stat st {};
  return TShareLens::For(AShare, !AIsAdmin).Resolve(ARelative, AFullPath, st);
}

TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                const TSettings& ASettings, std::string& AFullPath, struct stat& AStat,
                                TFd* AOpened) {
  return TShareLens(AShare, !AIsAdmin, ASettings.FollowSymlinks)
      .Resolve(ARelative, AFullPath, AStat, AOpened);
}

}  // namespace qv

#pragma once

// Who is asking, and what a share lets them see: the administrator tests, the
// verdict that guards every share route, and the resolver of paths inside a
// share. Free functions over the session store: a route settles the caller
// with them and passes the answers down.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/FileDescriptor.h"
#include "core/ShareLens.h"
#include "core/Types.h"
#include "server/access/Sessions.h"

namespace qv {

// Reasons of a refused share verdict (CheckShareAccess).
inline constexpr const char* kReasonNotFound = "notfound";
inline constexpr const char* kReasonExpired = "expired";
inline constexpr const char* kReasonExhausted = "exhausted";
inline constexpr const char* kReasonDisabled = "disabled";
inline constexpr const char* kReasonNoGroup = "nogroup";
inline constexpr const char* kReasonIp = "ip";
inline constexpr const char* kReasonRights = "rights";
inline constexpr const char* kReasonAuth = "auth";

bool IsLocalAddress(const std::string& AAddress);

// Treated as the administrator for share access and hidden paths.
bool IsAdminRequest(TSessionStore& ASessions, const TRequestContext& ACtx);
// May use the administration API (QVADM session, local when AdminLocalOnly).
bool IsAdminAuthorized(TSessionStore& ASessions, const TRequestContext& ACtx);
// The single gate of every share route; AReason is one of kReason* when false.
bool CheckShareAccess(TSessionStore& ASessions, const TRequestContext& ACtx, const TShare* AShare,
                      std::string& AReason);
inline bool CheckShareAccess(TSessionStore& ASessions, const TRequestContext& ACtx,
                             const std::optional<TShare>& AShare, std::string& AReason) {
  return CheckShareAccess(ASessions, ACtx, AShare ? &*AShare : nullptr, AReason);
}
// A file request (drop box): a folder share whose groups admit the caller
// with the upload right only. Such a caller may send files and nothing else:
// the share's contents stay out of sight.
bool IsDropBox(TSessionStore& ASessions, const TRequestContext& ACtx, const TShare& AShare);
// May put files into the folder share: uploads are on, and the caller is the
// administrator or is admitted by a group with the upload right.
bool MayUpload(TSessionStore& ASessions, const TRequestContext& ACtx, const TShare& AShare);

// The file or folder ARelative names inside the share (a file share: its file),
// its real path inside the share's real folder unless followSymlinks.
bool ResolveSharePath(const TShare& AShare, const std::string& ARelative, std::string& AFullPath);
// What a share route's path names, through the lens of a guest (AIsAdmin
// false) or the administrator. Every verdict but pvFound is answered like a
// missing file.
TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                std::string& AFullPath);
// The same with the request's settings; AStat: what the path leads to (pvFound).
// AOpened (may be null): a regular file found opened for reading, when the
// usual path with no link on the way found it; AStat then describes it.
TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                const TSettings& ASettings, std::string& AFullPath, struct stat& AStat,
                                TFd* AOpened = nullptr);

}  // namespace qv

#pragma once

// What every way of uploading shares: the checks before the first byte (the
// share, the caller's right, the folder made on the way) and who the visitor
// is, so an upload can be tied to the one who started it.

#include <optional>
#include <string>
#include <vector>

#include "core/Catalogue.h"
#include "core/Types.h"
#include "server/http/Context.h"

namespace qv {

class TFileServer;

// Why an upload is refused before its first byte (Status 0: it is not).
struct TUploadRefusal {
  int Status = 0;
  TMessage Message;
};

inline constexpr const char* kUploadNoSpace = "no_space";
// The cookie that tells one visitor without a login from another.
inline constexpr const char* kVisitorCookie = "QVVIS";

TMessage UploadTooLarge(std::int64_t ALimit);
// Answers a refusal; a refused right counts in the statistics.
void SendUploadRefusal(TFileServer& AServer, TRequestContext& ACtx, const TUploadRefusal& ARefusal);
// The share AToken names, if the caller may upload into it.
TUploadRefusal CheckUploadGate(TFileServer& AServer, const TRequestContext& ACtx, const std::string& AToken,
                               std::optional<TShare>& AShare);
// The share's own limits on what visitors send (never the administrator):
// the extension of AName, the number of files and their total size, the
// uploads under way counted in. ALength nullopt: not known yet.
TUploadRefusal CheckShareLimits(TFileServer& AServer, const TRequestContext& ACtx, const TShare& AShare,
                                const std::string& AName, std::optional<std::uint64_t> ALength);
// Opens the folder that ANames lead to below the share's root, making the
// missing ones; ARelative is its path below the root as found on disk.
TUploadRefusal OpenUploadFolder(TFileServer& AServer, const TShare& AShare,
                                const std::vector<std::string>& ANames, bool AAdmin, std::string& ARelative,
                                int& ADirFd);
// The visitor's key (a digest, never the cookie itself): the visitor cookie,
// else the login session, else the administrator's. Empty when there is none;
// AIssue then gives the visitor a new cookie on this answer and its key.
std::string UploadVisitor(TFileServer& AServer, TRequestContext& ACtx, bool AIssue);

}  // namespace qv

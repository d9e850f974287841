// The /t/ route: a share's file or folder as its cached JPEG thumbnail.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Storage.h"
#include "core/Text.h"
#include "media/Thumbs.h"
#include "server/Server.h"
#include "server/access/Access.h"
#include "server/share/ShareRoutes.h"

namespace qv {

namespace {}  // namespace

void ServeThumbnail(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  const std::vector<std::string> parts = SplitPath(APath);
  if (parts.size() < 3) return AServer.SendError(ACtx, 400, "bad_thumb_request");
  const std::string& token = parts[2];
  const std::string relative = JoinPathParts(parts, 3);
  const std::optional<TShare> share = token.empty() ? std::nullopt : Storage().GetShare(token);
  std::string reason;
  if (!CheckShareAccess(AServer.Sessions(), ACtx, share, reason))
    return AServer.SendError(ACtx, reason == kReasonAuth ? 401 : 403, "no_access");
  std::string full;
  std::error_code ec;
  if (ResolveRequestPath(*share, relative, IsAdminRequest(AServer.Sessions(), ACtx), full) !=
          TPathVerdict::pvFound ||
      (!std::filesystem::is_regular_file(full, ec) && !std::filesystem::is_directory(full, ec)))
    return AServer.SendError(ACtx, 404, "file_not_found");
  // Opened by the cache: a file evicted after this still sends whole.
  TFd thumb = OpenThumbnail(full, ThumbSizeFromQuery(ACtx.Param("s"), ThumbSizeLimit(full)),
                            ACtx.Settings().ThumbCacheMB);
  if (!thumb.Valid()) return AServer.SendError(ACtx, 415, "no_thumbnail");
  struct stat st {};
  if (::fstat(thumb.Get(), &st) != 0) throw EFileServerError("Cannot read a thumbnail of " + full);
  ACtx.Resp.result(http::status::ok);
  ACtx.Resp.set(http::field::content_type, "image/jpeg");
  // A URL that names the source's version never changes its answer.
  ACtx.Resp.set(http::field::cache_control,
                ACtx.Param("v").empty() ? "private, max-age=86400" : "private, max-age=31536000, immutable");
  ACtx.SetBodyFile(thumb.Release(), st.st_size);
}

}  // namespace qv

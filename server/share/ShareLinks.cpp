// Share links (/s/TOKEN: the share's page) and direct links (/f/TOKEN/path:
// the content itself, a folder's redirect or its ZIP), behind the share verdict.

#include <sys/stat.h>

#include <vector>

#include "core/Hidden.h"
#include "core/Mime.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "core/Text.h"
#include "media/Meta.h"
#include "server/Server.h"
#include "server/access/Access.h"
#include "server/http/Range.h"
#include "server/share/DownloadCounter.h"
#include "server/share/RefusalPage.h"
#include "server/share/ShareExtras.h"
#include "server/share/ShareRoutes.h"
#include "server/share/UploadGate.h"

namespace qv {

namespace {

constexpr long long kTextPreviewLimit = 2097152;
struct TLinkParts {
  std::string Token;
  std::string Relative;
};

// "/f/T/a//b/" gives token T and relative path "a/b".
TLinkParts SplitLink(const std::string& APath) {
  const std::vector<std::string> parts = SplitPath(APath);
  TLinkParts link;
  // With too few parts the token stays empty, and ServeShare then looks up no share at all.
  if (parts.size() > 2) link.Token = parts[2];
  link.Relative = JoinPathParts(parts, 3);
  return link;
}

bool IsOn(const std::string& AValue) {
  return AValue == "1" || SameTextAscii(AValue, "true");
}

}  // namespace

// Page and direct links share one verdict; they part in what is served and in how a refusal is
// answered.
void ServeShare(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  const bool direct = StartsWithNoCase(APath, "/f/");
  // Uploads leave before the share is looked up, so nothing below applies to them.
  if (direct && ACtx.Req.method() == http::verb::put) return ServeUpload(AServer, ACtx, APath);
  const TLinkParts link = SplitLink(APath);
  std::optional<TShare> share;
  if (!link.Token.empty()) share = Storage().GetShare(link.Token);

  std::string reason;
  // Only direct links may go on past an exhausted limit, and ServeFile still asks for a place for
  // each file. If the second check fails too, reason may have changed, and the branches below
  // answer by the new one.
  if (CheckShareAccess(AServer.Sessions(), ACtx, share, reason) ||
      (direct && ContinuesDownload(AServer, ACtx, share, reason))) {
    if (direct)
      ServeDirectLink(AServer, ACtx, *share, link.Relative);
    else
      SendSharePage(AServer, ACtx, *share);
    return;
  }
  // A file request: those who may only send files get the page for sending them.
  if (!direct && reason == kReasonRights && IsDropBox(AServer.Sessions(), ACtx, *share)) {
    AServer.SendPage(ACtx, "drop.html");
    UploadVisitor(AServer, ACtx, true);
    return;
  }
  // A page link leads to the login form, while a direct link, which stands for the content itself,
  // gets a plain 401.
  if (reason == kReasonAuth) {
    if (direct)
      AServer.SendError(ACtx, 401, "auth_required");
    else
      AServer.SendPage(ACtx, "login.html");
    return;
  }
  Stats().CountRejected();
  // Only an unknown share is a 404; every other reason left here gives 403, with the message
  // naming it where there is one.
  ACtx.SetText(reason == kReasonNotFound ? http::status::not_found : http::status::forbidden,
               "text/html; charset=utf-8", ShareRefusalPage(reason, ACtx.Lang()));
}

// Resolves the path inside the share, then branches on what was found: a folder, a text to view,
// or a file to send.
void ServeDirectLink(TFileServer& AServer, TRequestContext& ACtx, const TShare& AShare,
                     const std::string& ARelative) {
  std::string full;
  struct stat st {};
  TFd opened;
  const bool admin = IsAdminRequest(AServer.Sessions(), ACtx);
  // Fills full, st and opened together; the branches below rely on them and do not look the file
  // up again by themselves. Each verdict but pvFound ends in the same 404, so the visitor cannot
  // tell a hidden file from a missing one. Only the log differs, and a hidden file is not logged.
  switch (ResolveRequestPath(AShare, ARelative, admin, ACtx.Settings(), full, st, &opened)) {
    case TPathVerdict::pvFound:
      break;
    case TPathVerdict::pvRefused:
    case TPathVerdict::pvOutside:
      AServer.LogText("log.path_refused",
                      {{"token", AShare.FToken}, {"asked", ARelative}, {"root", AShare.FPath}});
      return AServer.SendError(ACtx, 404, "file_not_found");
    case TPathVerdict::pvMissing:
      AServer.LogText("log.file_missing",
                      {{"token", AShare.FToken}, {"asked", ARelative}, {"root", AShare.FPath}});
      return AServer.SendError(ACtx, 404, "file_not_found");
    case TPathVerdict::pvHidden:
      return AServer.SendError(ACtx, 404, "file_not_found");
  }
  if (S_ISDIR(st.st_mode)) {
    if (IsOn(ACtx.Param("zip"))) {
      ServeFolderZip(AServer, ACtx, full, AShare.FToken, admin, AShare.FPath);
      return;
    }
    ACtx.Resp.result(http::status::found);
    // Without zip=1 (or "true") a folder is shown by the share page, opened at the same relative
    // path.
    ACtx.Resp.set(http::field::location, "/s/" + AShare.FToken + "?p=" + PercentEncode(ARelative));
    return;
  }
  // What is neither folder nor regular file, such as a socket or a pipe, is not served.
  if (!S_ISREG(st.st_mode)) {
    AServer.LogText("log.file_gone", {{"token", AShare.FToken}, {"asked", ARelative}, {"path", full}});
    AServer.SendError(ACtx, 404, "file_not_found");
    return;
  }
  const bool inlineWanted = ACtx.Param("inline") == "1";
  // Text for the viewer is answered from memory and never reaches AdmitDownload: it takes no place
  // under the limit and counts as a request, not as a download.
  if (inlineWanted && FileClassOf(full) == TFileClass::fcText) {
    std::string encoding;
    std::string text = ReadTextFile(full, kTextPreviewLimit, encoding);
    ACtx.SetText(http::status::ok, kTextPlain, std::move(text));
    ACtx.Resp.set("X-Detected-Encoding", encoding);
    ACtx.Resp.set(http::field::cache_control, "private, max-age=0");
    Stats().CountRequest();
    return;
  }
  // The empty name makes ServeFile use the file's own. Passing st and the opened file on spares a
  // second lookup, and opened must not be used after this call.
  ServeFile(AServer, ACtx, full, AShare.FToken, inlineWanted, "", &st, std::move(opened));
}

}  // namespace qv

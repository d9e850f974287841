#pragma once

// What a share offers beyond its listing: its page with a link-preview card,
// a QR code of its link, and the expiry and download limit set in the panel.

#include "server/Server.h"
#include "server/admin/AdminApi.h"

namespace qv {

// share.html with Open Graph tags for the share (the caller may open it).
void SendSharePage(TFileServer& AServer, TRequestContext& ACtx, const TShare& AShare);
// GET /api/qr?t=TOKEN[&kind=auto|external|lan|direct]: the share's link as SVG.
void ApiQr(TFileServer& AServer, TRequestContext& ACtx);
// POST /admin/api/share/TOKEN/limits with "expires" and "maxDownloads".
void AdminShareLimits(TAdminCall& ACall);

// 429 "Слишком много попыток..." with Retry-After: the seconds the key stays blocked.
void SendTooManyTries(TFileServer& AServer, TRequestContext& ACtx, const std::string& AKey);

// "1 файл", "2 файла", "5 файлов": the word for a count, Russian plural forms.
std::string RussianPlural(long long ACount, const char* AOne, const char* AFew, const char* AMany);
// Text for an HTML attribute or element.
std::string HtmlEscape(std::string_view AText);

}  // namespace qv

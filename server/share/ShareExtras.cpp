// Link previews of share pages, QR codes of share links, and link limits.

#include "server/share/ShareExtras.h"

#include <qrencode.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "core/Storage.h"
#include "net/Net.h"
#include "server/WebText.h"
#include "server/access/Access.h"
#include "server/browse/Listing.h"
#include "server/http/Forwarded.h"

namespace qv {

namespace {

constexpr int kQrQuietZone = 4;

// Path of the card's picture on this server, or "" when there is none: a file share without
// previews.
std::string ShareImagePath(const TShare& AShare) {
  if (!AShare.FPreviews.empty()) {
    std::string rel = AShare.FPreviews.front();
    for (char& c : rel)
      if (c == '\\') c = '/';
    // Only a folder needs the preview's path after the token; for a single file the token alone
    // names it. Backslashes are turned before encoding, so that they act as separators in the URL.
    return "/t/" + AShare.FToken + "/" + (AShare.FKind == TShareKind::skFolder ? EncodeUrlPath(rel) : "");
  }
  return AShare.FKind == TShareKind::skFolder ? "/t/" + AShare.FToken + "/" : "";
}

// The preview card a messenger shows for the link, in the language the
// messenger asked for.
std::string OpenGraphTags(TRequestContext& ACtx, const std::string& AWebRoot, const TShare& AShare) {
  const std::string lang = WebLanguage(AWebRoot, ACtx.Lang());
  std::string description = AShare.FDescription;
  // A folder without a description is described by its number of files; a file share keeps an
  // empty one.
  if (description.empty() && AShare.FKind == TShareKind::skFolder)
    description =
        WebText(AWebRoot, lang, "count.files", {{"n", std::to_string(AShare.FFileCount)}}, AShare.FFileCount);
  std::string tags = "\n  <meta property=\"og:type\" content=\"website\">";
  tags += "\n  <meta property=\"og:title\" content=\"" + HtmlEscape(AShare.FTitle) + "\">";
  tags += "\n  <meta property=\"og:description\" content=\"" + HtmlEscape(description) + "\">";
  const std::string host = ACtx.Host();
  // The url and image tags need absolute addresses, which are built from the request's Host.
  // Without a plain host both are left out, and the title and description still go out.
  if (IsPlainHost(host)) {
    const std::string origin = ACtx.Scheme() + "://" + host;
    tags += "\n  <meta property=\"og:url\" content=\"" + HtmlEscape(origin + "/s/" + AShare.FToken) + "\">";
    const std::string image = ShareImagePath(AShare);
    if (!image.empty())
      tags += "\n  <meta property=\"og:image\" content=\"" + HtmlEscape(origin + image + "?s=320") + "\">";
  }
  return tags;
}

// Dark modules as one path of unit squares, with the quiet zone around.
std::string QrSvg(const std::string& AText) {
  // Version 0 lets the library pick the smallest symbol the text fits. The pointer frees the code
  // on every return; a null one (the text could not be encoded) gives "", which ApiQr answers with
  // 404.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(AText.c_str(), 0, QR_ECLEVEL_M),
                                                  QRcode_free);
  if (!code) return "";
  // The zone is added on both sides: 25 modules make a box of 33.
  const int width = code->width, size = width + 2 * kQrQuietZone;
  // The lowest bit of a module's byte says whether it is dark. The one at 0,0 becomes "M4
  // 4h1v1h-1z", shifted by the quiet zone.
  std::string path;
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (code->data[y * width + x] & 1)
        path += "M" + std::to_string(x + kQrQuietZone) + " " + std::to_string(y + kQrQuietZone) + "h1v1h-1z";
  const std::string box = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + box + " " + box +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + box + "\" height=\"" + box +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

// -1 is no link kind but a mark that sends ApiQr to DirectShareUrl. Unknown and empty names give
// 0, the kind visitors get.
int LinkKindFromName(const std::string& AName) {
  if (AName == "external") return 1;
  if (AName == "lan") return 2;
  if (AName == "direct") return -1;
  if (AName == "ipv6") return kLinkKindIPv6;
  return 0;
}

// "2026-12-31T23:59:00" (seconds optional) as the server's local date-time,
// or a moment with its zone ("…Z", "…+10:00", fractions of a second allowed):
// a browser in another time zone sends what it means. 0 for "".
bool ParseLocalDateTime(const std::string& AText, TDateTime& AValue) {
  // An empty text is valid and gives 0, so true does not mean that a date was given.
  if (AText.empty()) {
    AValue = 0;
    return true;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // The fixed part must fill exactly 16 characters: "2026-1-31T23:59" parses as five numbers but
  // ends at 15 and is refused. What follows is read by hand from rest.
  if (std::sscanf(AText.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &year, &month, &day, &hour, &minute, &used) != 5 ||
      used != 16)
    return false;
  std::string_view rest(AText);
  rest.remove_prefix(16);
  // Takes exactly ACount digits off the front of rest. On failure rest stays as it was, but AOut
  // may be changed.
  auto digits = [&](std::size_t ACount, int& AOut) {
    if (rest.size() < ACount) return false;
    AOut = 0;
    for (std::size_t i = 0; i < ACount; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
      AOut = AOut * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(ACount);
    return true;
  };
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    if (!digits(2, second)) return false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      int fraction = 0;
      // At least one digit must follow the point; the fraction is checked for form and then
      // dropped.
      if (!digits(1, fraction)) return false;
      while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    }
  }
  bool zoned = false;
  int offsetMinutes = 0;
  if (rest == "Z") {
    zoned = true;
  } else if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    const int sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh = 0, om = 0;
    if (!digits(2, oh) || rest.empty() || rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (!digits(2, om) || !rest.empty() || oh > 14 || om > 59) return false;
    zoned = true;
    // The sign covers hours and minutes alike: "-03:30" gives -210.
    offsetMinutes = sign * (oh * 60 + om);
  } else if (!rest.empty()) {
    return false;
  }
  // The lower bounds matter because the scan also accepts a sign in its fields, as in "-5" for an
  // hour.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || hour < 0 ||
      minute < 0 || second < 0 || year < 1970)
    return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // For local times mktime decides by itself whether summer time applies.
  tm.tm_isdst = -1;
  std::time_t when = zoned ? timegm(&tm) : std::mktime(&tm);
  // The conversion normalises tm, so a day the month lacks shows here: 30 February 2026 becomes 2
  // March, and 2 differs from 30.
  if (when == static_cast<std::time_t>(-1) || tm.tm_mday != day) return false;
  // An offset ahead of UTC is taken off: 23:59 at +10:00 loses 600 minutes and becomes 13:59 UTC.
  // Without a zone the offset is 0.
  when -= static_cast<std::time_t>(offsetMinutes) * 60;
  AValue = ToDateTime(when);
  return true;
}

}  // namespace

// The last digit picks the form, except that 11 to 14 take AMany: 21 gives AOne, 22 AFew, 12 and 0
// AMany. The sign is ignored.
std::string RussianPlural(long long ACount, const char* AOne, const char* AFew, const char* AMany) {
  const long long n = ACount < 0 ? -ACount : ACount;
  if (n % 10 == 1 && n % 100 != 11) return AOne;
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) return AFew;
  return AMany;
}

// Works byte by byte; UTF-8 sequences pass unchanged because none of their bytes equals an escaped
// character. Both quotes are replaced, so the result fits attributes in either kind.
std::string HtmlEscape(std::string_view AText) {
  std::string out;
  for (const char c : AText) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void SendTooManyTries(TFileServer& AServer, TRequestContext& ACtx, const std::string& AKey) {
  const std::int32_t left = AServer.FGuard.SecondsLeft(AKey);
  AServer.SendError(ACtx, 429, "too_many_tries");
  // No header once the block has run out, when there is nothing left to wait for.
  if (left > 0) ACtx.Resp.set(http::field::retry_after, std::to_string(left));
}

void SendSharePage(TFileServer& AServer, TRequestContext& ACtx, const TShare& AShare) {
  AServer.SendPage(ACtx, "share.html");
  // If the page could not be loaded, the error answer stays as it is.
  if (ACtx.Resp.result() != http::status::ok) return;
  std::string& page = ACtx.Resp.body();
  const std::size_t head = page.find("<head>");
  // The summary is refreshed on a copy, since the caller's share is const; the tags then use the
  // fresh values.
  TShare share = AShare.Clone();
  Storage().RefreshSummary(share);
  // 6 is the length of "<head>", so the tags go right behind it. A page without that tag is sent
  // unchanged.
  if (head != std::string::npos) page.insert(head + 6, OpenGraphTags(ACtx, AServer.WebRoot(), share));
}

void ApiQr(TFileServer& AServer, TRequestContext& ACtx) {
  const auto share = Storage().GetShare(ACtx.Param("t"));
  std::string reason;
  // The code below dereferences share, so it relies on this check refusing an empty one.
  if (!CheckShareAccess(AServer.Sessions(), ACtx, share, reason))
    return AServer.SendError(ACtx, reason == kReasonAuth ? 401 : 403, "no_access");
  // Visitors get the link the panel copies; other kinds are the owner's business.
  const int kind = IsAdminAuthorized(AServer.Sessions(), ACtx) ? LinkKindFromName(ACtx.Param("kind")) : 0;
  // A negative kind is the direct link; the other values go to ShareLinkUrl as they are.
  std::string link = kind < 0 ? DirectShareUrl(share->FToken) : ShareLinkUrl(share->FToken, kind);
  // Through the owner's reverse proxy: the address the visitor used, unless the owner named one.
  if (const std::string host = ACtx.Host(); (kind == 0 || kind == 1) && ACtx.ViaProxy() &&
                                            IsPlainHost(host) && Trim(ACtx.Settings().PublicHost).empty())
    link = ACtx.Scheme() + "://" + host + "/s/" + share->FToken;
  const std::string svg = link.empty() ? "" : QrSvg(link);
  if (svg.empty()) return AServer.SendError(ACtx, 404, "share_not_found");
  ACtx.SetText(http::status::ok, "image/svg+xml", svg);
  // The same address can yield different links, depending on who asks and through which host, so
  // no cache may keep the answer.
  ACtx.Resp.set(http::field::cache_control, "no-store");
  ACtx.Resp.set("X-Link", link);
}

void AdminShareLimits(TAdminCall& ACall) {
  TFileServer& srv = ACall.Server;
  const auto body = srv.ReadJsonBody(ACall.Ctx);
  if (!body) return srv.SendError(ACall.Ctx, 400, "empty_request");
  const auto share = Storage().GetShare(ACall.Id);
  const TBodyFields fields(*body);
  TDateTime expires = 0;
  // A bad date ends the request before anything is stored; neither limit is changed.
  if (!ParseLocalDateTime(fields.Text("expires"), expires)) return srv.SendError(ACall.Ctx, 400, "bad_date");
  // Negative numbers become 0, which the download counter treats as no limit.
  const std::int32_t maxDownloads = std::max(0, fields.Int32("maxDownloads", 0));
  ordered_json answer;
  // An unknown token is no error status: the answer is sent with "ok" false.
  answer["ok"] = share.has_value() && Storage().SetShareLimits(ACall.Id, expires, maxDownloads);
  srv.SendJson(ACall.Ctx, answer);
  if (share)
    srv.LogText("log.link_limits", {{"token", ACall.Id},
                                    {"expires", FormatJsonDateTime(expires)},
                                    {"downloads", std::to_string(maxDownloads)}});
}

}  // namespace qv

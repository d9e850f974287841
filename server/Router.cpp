// The router: the route table, walked in order, and the headers every answer
// carries. The one place where an error escaping a handler is caught.

#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/JsonFields.h"
#include "core/Stats.h"
#include "core/Text.h"
#include "core/Version.h"
#include "server/Server.h"
#include "server/share/RefusalPage.h"
#include "server/share/ShareRoutes.h"

namespace qv {

namespace {

enum class TRouteTest { rtEquals, rtPrefix, rtAny };

using TRouteHandler = void (*)(TFileServer&, TRequestContext&, const std::string&);

struct TRoute {
  TRouteTest Test;
  const char* Text;
  TRouteHandler Handler;
};

// Admin API paths that stay reachable with the web admin panel switched off:
// the desktop window's own calls.
const char* const kAdminAlwaysOn[] = {"/admin/api/groups", "/admin/api/newlink", "/admin/api/hide",
                                      "/admin/api/logout"};

void HandlePortalPage(TFileServer& AServer, TRequestContext& ACtx, const std::string&) {
  AServer.SendPage(ACtx, "portal.html");
}

void HandleUiFile(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  if (!AServer.ServeUiFile(ACtx, APath.substr(std::char_traits<char>::length("/_ui/"))))
    AServer.SendError(ACtx, 404, "not_found");
}

void HandleNotFound(TFileServer&, TRequestContext& ACtx, const std::string&) {
  // A browser that opens a page gets one it can find its way back from.
  if (ACtx.Header("Accept").find("text/html") != std::string::npos)
    return ACtx.SetText(http::status::not_found, "text/html; charset=utf-8",
                        ErrorPage(Text(ACtx.Lang(), "page.not_found"),
                                  Text(ACtx.Lang(), "page.not_found_text"), ACtx.Lang()));
  ACtx.SetText(http::status::not_found, kTextPlain, Text(ACtx.Lang(), "not_found"));
}

void HandleAdmin(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  bool open = ACtx.Settings().WebAdminPanel;
  for (const char* prefix : kAdminAlwaysOn) open = open || StartsWithNoCase(APath, prefix);
  if (open)
    AServer.RouteAdmin(ACtx, APath);
  else
    HandleNotFound(AServer, ACtx, APath);
}

void HandleApi(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  if (!AServer.RouteApi(ACtx, APath)) AServer.SendError(ACtx, 404, "unknown_api_method");
}

void HandleFavicon(TFileServer& AServer, TRequestContext& ACtx, const std::string& APath) {
  if (!AServer.ServeUiFile(ACtx, "assets/favicon.svg")) HandleNotFound(AServer, ACtx, APath);
}

// Equality is exact (letter case included); prefixes ignore ASCII case.
const TRoute kRoutes[] = {
    {TRouteTest::rtEquals, "/", &HandlePortalPage},
    {TRouteTest::rtEquals, "/index.html", &HandlePortalPage},
    {TRouteTest::rtPrefix, "/_ui/", &HandleUiFile},
    {TRouteTest::rtPrefix, "/admin", &HandleAdmin},
    {TRouteTest::rtPrefix, "/api/", &HandleApi},
    {TRouteTest::rtPrefix, "/tus/", &ServeTus},  // resumable uploads
    {TRouteTest::rtPrefix, "/t/", &ServeThumbnail},
    {TRouteTest::rtPrefix, "/s/", &ServeShare},
    {TRouteTest::rtPrefix, "/f/", &ServeShare},
    {TRouteTest::rtEquals, "/favicon.ico", &HandleFavicon},
    {TRouteTest::rtAny, "", &HandleNotFound},
};

bool Matches(const TRoute& ARoute, const std::string& APath) {
  switch (ARoute.Test) {
    case TRouteTest::rtEquals:
      return APath == ARoute.Text;
    case TRouteTest::rtPrefix:
      return StartsWithNoCase(APath, ARoute.Text);
    case TRouteTest::rtAny:
      return true;
  }
  return false;
}

// Another process (the desktop program beside the service) may change
// config.json; a look at its time stamp per request cost more than the rest of
// a small request, so it is looked at no more often than this.
constexpr std::int64_t kConfigCheckMs = 1000;

// Logins and the administrator's requests look at once: a password reset on
// disk must end the old password and sessions at the next request.
void ReloadConfigIfDue(const TRequestContext& ACtx, const std::string& APath) {
  static std::atomic<std::int64_t> checkedAt{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const bool atOnce =
      StartsWithNoCase(APath, "/admin") || APath == "/api/login" || !ACtx.Cookie(kAdminCookie).empty();
  std::int64_t last = checkedAt.load(std::memory_order_relaxed);
  if (!atOnce && (now - last < kConfigCheckMs || !checkedAt.compare_exchange_strong(last, now))) return;
  if (atOnce) checkedAt.store(now, std::memory_order_relaxed);
  Config().ReloadIfChanged();
}

}  // namespace

void TFileServer::HandleRequest(TRequestContext& ACtx) {
  const std::string path = ACtx.Path.empty() ? "/" : ACtx.Path;
  try {
    ReloadConfigIfDue(ACtx, path);
    Stats().CountRequest();
    AddSecurityHeaders(ACtx);
    if (FTestProbe) FTestProbe(ACtx);
    for (const TRoute& route : kRoutes) {
      if (!Matches(route, path)) continue;
      route.Handler(*this, ACtx, path);
      break;
    }
    WriteAnswer(ACtx);
  } catch (const EJsonFieldError& e) {
    // A body member of the wrong type is the client's mistake.
    AnswerBadField(ACtx, TMessage{e.Code(), {{"field", e.Key()}}});
  } catch (const std::exception& e) {
    LogText("log.request_failed", {{"path", path}, {"error", e.what()}});
    AnswerInternalError(ACtx);
  } catch (...) {
    LogText("log.request_failed", {{"path", path}, {"error", "unknown error"}});
    AnswerInternalError(ACtx);
  }
}

void TFileServer::AnswerBadField(TRequestContext& ACtx, const TMessage& AMessage) {
  if (ACtx.HeadersSent()) {
    ACtx.CloseAfter();
    return;
  }
  ACtx.ResetResponse();
  AddSecurityHeaders(ACtx);
  SendError(ACtx, 400, AMessage);
}

void TFileServer::AnswerInternalError(TRequestContext& ACtx) {
  if (ACtx.HeadersSent()) {
    ACtx.CloseAfter();  // the body is cut short; the client must not wait for more
    return;
  }
  try {
    ACtx.ResetResponse();
    AddSecurityHeaders(ACtx);
    if (ACtx.Header("Accept").find("text/html") != std::string::npos)
      ACtx.SetText(http::status::internal_server_error, "text/html; charset=utf-8",
                   ErrorPage(Text(ACtx.Lang(), "page.server_error"),
                             Text(ACtx.Lang(), "page.server_error_text"), ACtx.Lang()));
    else
      ACtx.SetText(http::status::internal_server_error, kTextPlain, Text(ACtx.Lang(), "internal_error"));
  } catch (...) {
    ACtx.CloseAfter();
  }
}

void TFileServer::AddSecurityHeaders(TRequestContext& ACtx) {
  auto& r = ACtx.Resp;
  r.set("X-Content-Type-Options", "nosniff");
  r.set("X-Frame-Options", "SAMEORIGIN");
  r.set("Referrer-Policy", "no-referrer");
  r.set("X-Robots-Tag", "noindex, nofollow");
  r.set("X-Quenvale-Build", kProgramVersion);
  if (ACtx.Settings().UseTLS) r.set("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace qv

// The public JSON API of the browser client: listings, logins to a share and
// at the server root, logout, identity, the caller's share list and media
// tags. Endpoints are rows of a table, matched exactly; every method works
// with GET and POST alike.

#include <charconv>
#include <filesystem>

#include "core/Address.h"
#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Hidden.h"
#include "core/JsonFields.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "media/Meta.h"
#include "server/Server.h"
#include "server/access/Access.h"
#include "server/browse/Listing.h"
#include "server/share/ShareExtras.h"
#include "server/share/ZipDownload.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A query integer; ADefault when missing or not a whole number that fits.
std::int32_t IntParam(const TRequestContext& ACtx, const char* AName, std::int32_t ADefault) {
  std::string text = Trim(ACtx.Param(AName));
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return text.empty() || ec != std::errc() || ptr != end ? ADefault : value;
}

// Text fields of a request body: a number or boolean reads as its JSON text;
// an object or array is a malformed request (answered 400 by the router).
std::string BodyText(const json& ABody, const char* AKey) {
  return TJsonFields<json>(ABody, TTextRule::Lenient).Text(AKey);
}

int CookieAge() {
  return Config().Get().SessionTTLMinutes * 60;
}

void SetSessionCookies(TRequestContext& ACtx, const std::string& AId, bool AAdmin) {
  TSessionStore::SetCookie(ACtx, kUserCookie, AId, CookieAge());
  if (AAdmin) TSessionStore::SetCookie(ACtx, kAdminCookie, AId, CookieAge());
}

// The caller as every page shows them: the share or front-page login, or
// else the administrator's panel session, so that one login counts
// everywhere. Only a live panel session the panel itself would take counts.
bool CallerSession(TFileServer& AServer, TRequestContext& ACtx, TSession& ASession) {
  const bool user = AServer.Sessions().Find(ACtx, kUserCookie, ASession);
  if (user && ASession.Level == kLevelAdministrator) return true;
  TSession admin;
  if (!IsAdminAuthorized(AServer.Sessions(), ACtx) || !AServer.Sessions().Find(ACtx, kAdminCookie, admin))
    return user;
  admin.Level = kLevelAdministrator;
  if (admin.Login.empty()) admin.Login = Config().Get().AdminUser;
  ASession = admin;
  return true;
}

void SendLoginOk(TFileServer& AServer, TRequestContext& ACtx, int ALevel) {
  ordered_json out;
  out["ok"] = true;
  out["level"] = ALevel;
  AServer.SendJson(ACtx, out);
}

// The share named by "t" when the caller may open it; otherwise the refusal
// is answered (401 when a login would help) and nullopt returned.
std::optional<TShare> AccessibleShare(TFileServer& AServer, TRequestContext& ACtx) {
  auto share = Storage().GetShare(ACtx.Param("t"));
  std::string reason;
  if (CheckShareAccess(AServer.Sessions(), ACtx, share, reason)) return share;
  AServer.SendError(ACtx, reason == kReasonAuth ? 401 : 403, "no_access");
  return std::nullopt;
}

void ApiList(TFileServer& AServer, TRequestContext& ACtx) {
  const auto share = AccessibleShare(AServer, ACtx);
  if (!share) return;
  const std::int32_t page = IntParam(ACtx, "page", 1);
  const std::int32_t per = IntParam(ACtx, "per", Config().Get().PageSize);
  ordered_json listing = BuildListing(*share, ACtx.Param("p"), ACtx.Param("q"), page, per,
                                      IsAdminRequest(AServer.Sessions(), ACtx),
                                      ListingOrderFromQuery(ACtx.Param("sort"), ACtx.Param("order")));
  // The page offers its upload button only where a PUT would be taken; a
  // refusal keeps its members, its text in the visitor's language.
  if (listing.is_object() && listing.contains("code"))
    listing["error"] = Text(ACtx.Lang(), listing["code"].get<std::string>());
  if (listing.is_object() && listing.value("ok", false)) {
    const bool may = MayUpload(AServer.Sessions(), ACtx, *share);
    listing["canUpload"] = may;
    if (may) listing["uploadMaxMB"] = ACtx.Settings().UploadMaxMB;
  }
  AServer.SendJson(ACtx, listing);
}

// The first group of the share, in stored order, whose password this is.
std::optional<TGroup> GroupByPassword(const TShare& AShare, const std::string& APassword) {
  for (const std::string& id : AShare.FGroups) {
    auto group = Storage().GetGroup(id);
    if (group && !group->FPasswordHash.empty() &&
        VerifyPassword(APassword, group->FPasswordSalt, group->FPasswordHash))
      return group;
  }
  return std::nullopt;
}

void ApiLogin(TFileServer& AServer, TRequestContext& ACtx) {
  const auto body = AServer.ReadJsonBody(ACtx);
  if (!body) return AServer.SendError(ACtx, 400, "empty_request");
  const std::string token = BodyText(*body, "token");
  const std::string password = BodyText(*body, "password");
  TLoginAttempt attempt(AServer.FGuard, AddressLimitKey(ACtx.PeerIP()) + "|" + token);
  if (!attempt.Admitted()) return SendTooManyTries(AServer, ACtx, attempt.Key());
  const auto share = Storage().GetShare(token);
  if (!share) return AServer.SendError(ACtx, 404, "share_not_found");
  const auto group = GroupByPassword(*share, password);
  if (!group) {
    const bool blocked = attempt.Failed();
    AServer.LogText("log.wrong_share_password", {{"token", token}, {"ip", ACtx.PeerIP()}});
    if (blocked) AServer.LogBlockStart(attempt.Key());
    return AServer.SendError(ACtx, 403, "wrong_password");
  }
  attempt.Succeeded();
  const bool admin = group->FLevel == kLevelAdministrator;
  const std::string id =
      AServer.Sessions().Create(ACtx.PeerIP(), admin, group->FId, group->FLevel, group->FName);
  SetSessionCookies(ACtx, id, admin);
  SendLoginOk(AServer, ACtx, group->FLevel);
}

void ApiLogout(TFileServer& AServer, TRequestContext& ACtx) {
  AServer.Sessions().Drop(ACtx, kUserCookie);
  TSessionStore::SetCookie(ACtx, kUserCookie, "", 0);
  ACtx.Resp.result(http::status::found);
  ACtx.Resp.set(http::field::location, "/");
  ACtx.Resp.body().clear();
}

void ApiPortalLogout(TFileServer& AServer, TRequestContext& ACtx) {
  AServer.Sessions().Drop(ACtx, kUserCookie);
  AServer.Sessions().Drop(ACtx, kAdminCookie);
  TSessionStore::SetCookie(ACtx, kUserCookie, "", 0);
  TSessionStore::SetCookie(ACtx, kAdminCookie, "", 0);
  ordered_json out;
  out["ok"] = true;
  AServer.SendJson(ACtx, out);
}

void ApiTags(TFileServer& AServer, TRequestContext& ACtx) {
  const auto share = AccessibleShare(AServer, ACtx);
  if (!share) return;
  std::string file;
  std::error_code ec;
  if (ResolveRequestPath(*share, ACtx.Param("p"), IsAdminRequest(AServer.Sessions(), ACtx), file) !=
          TPathVerdict::pvFound ||
      !fs::is_regular_file(file, ec))
    return AServer.SendError(ACtx, 404, "file_not_found");
  ordered_json tags = ordered_json::array();
  for (const TMediaTag& tag : ReadMediaTags(file, ACtx.Lang())) {
    ordered_json t;
    t["name"] = tag.Name;
    t["value"] = tag.Value;
    tags.push_back(std::move(t));
  }
  ordered_json out;
  out["ok"] = true;
  out["tags"] = std::move(tags);
  AServer.SendJson(ACtx, out);
}

// What the folder's ZIP would hold: its files and their bytes, by the walk
// the archive itself makes, and the archive's length where it is known in
// advance (every entry stored), so the page can say what a click brings.
void ApiZipInfo(TFileServer& AServer, TRequestContext& ACtx) {
  const auto share = AccessibleShare(AServer, ACtx);
  if (!share) return;
  const bool admin = IsAdminRequest(AServer.Sessions(), ACtx);
  std::string folder;
  std::error_code ec;
  if (share->FKind != TShareKind::skFolder ||
      ResolveRequestPath(*share, ACtx.Param("p"), admin, folder) != TPathVerdict::pvFound ||
      !fs::is_directory(folder, ec))
    return AServer.SendError(ACtx, 404, "folder_not_found");
  std::vector<TZipItem> items;
  std::string error;
  ordered_json out;
  out["ok"] = true;
  // Named as the archive names its entries: the names are part of its length.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string name = fs::path(folder).filename().string();
  if (name.empty()) name = "folder";
  if (!CollectZipItems(folder, name, TShareLens::ForFolder(share->FPath, !admin), items, error)) {
    out["files"] = 0;
    out["bytes"] = 0;
    return AServer.SendJson(ACtx, out);
  }
  out["files"] = items.size();
  TZipWriter writer(std::move(items), kZipDeflateLevel);
  out["bytes"] = writer.FileBytes();
  if (writer.AllStored()) out["length"] = writer.PlannedSize();
  AServer.SendJson(ACtx, out);
}

void ApiWhoAmI(TFileServer& AServer, TRequestContext& ACtx) {
  TSession session;
  const bool auth = CallerSession(AServer, ACtx, session);
  const int level = auth ? session.Level : kLevelGuest;
  ordered_json out;
  out["ok"] = true;
  out["auth"] = auth;
  if (auth) out["login"] = session.Login;
  out["level"] = level;
  // Levels outside the three read as a guest, as LevelName has it.
  out["levelName"] = Text(ACtx.Lang(), "level." + std::to_string(level == 2 || level == 3 ? level : 1));
  out["admin"] = IsAdminAuthorized(AServer.Sessions(), ACtx);
  out["webAdmin"] = Config().Get().WebAdminPanel;
  AServer.SendJson(ACtx, out);
}

void ApiPortalList(TFileServer& AServer, TRequestContext& ACtx) {
  TSession session;
  if (!CallerSession(AServer, ACtx, session)) session = TSession{};
  AServer.SendJson(ACtx, BuildShareList(session));
}

void ApiPortalLogin(TFileServer& AServer, TRequestContext& ACtx) {
  const std::string ip = ACtx.PeerIP();
  TLoginAttempt attempt(AServer.FGuard, "portal|" + AddressLimitKey(ip));
  if (!attempt.Admitted()) return SendTooManyTries(AServer, ACtx, attempt.Key());
  const auto body = AServer.ReadJsonBody(ACtx);
  if (!body) return AServer.SendError(ACtx, 400, "empty_request");
  const std::string login = Trim(BodyText(*body, "login"));
  const std::string password = BodyText(*body, "password");

  if (Config().CheckAdminPassword(login, password)) {
    attempt.Succeeded();
    SetSessionCookies(ACtx, AServer.Sessions().Create(ip, true, "", kLevelAdministrator, login), true);
    SendLoginOk(AServer, ACtx, kLevelAdministrator);
    AServer.LogText("log.admin_portal_login", {{"ip", ip}});
    return;
  }
  const auto group = Storage().FindGroupByLogin(login);
  if (!group || group->FPasswordHash.empty() ||
      !VerifyPassword(password, group->FPasswordSalt, group->FPasswordHash)) {
    const bool blocked = attempt.Failed();
    AServer.LogText("log.login_failed", {{"login", login}, {"ip", ip}});
    if (blocked) AServer.LogBlockStart(attempt.Key());
    return AServer.SendError(ACtx, 403, "bad_login");
  }
  // The password was right, so this is no guess: nothing is counted (the
  // attempt's place is given back when it ends).
  if (!AddressAllowed(ip, group->FIPWhitelist)) return AServer.SendError(ACtx, 403, "login_address_refused");
  attempt.Succeeded();
  const bool admin = group->FLevel == kLevelAdministrator;
  SetSessionCookies(ACtx, AServer.Sessions().Create(ip, admin, group->FId, group->FLevel, group->FLogin),
                    admin);
  SendLoginOk(AServer, ACtx, group->FLevel);
  AServer.LogText("log.login",
                  {{"login", group->FLogin}, {"level", std::to_string(group->FLevel)}, {"ip", ip}});
}

using TApiHandler = void (*)(TFileServer&, TRequestContext&);

struct TApiEndpoint {
  const char* Path;
  TApiHandler Handler;
};

// Matched exactly, letter case included, in this order.
const TApiEndpoint kEndpoints[] = {
    {"/api/list", &ApiList},
    {"/api/login", &ApiLogin},
    {"/api/logout", &ApiLogout},
    {"/api/portal/logout", &ApiPortalLogout},
    {"/api/tags", &ApiTags},
    {"/api/whoami", &ApiWhoAmI},
    {"/api/portal/list", &ApiPortalList},
    {"/api/portal/login", &ApiPortalLogin},
    {"/api/qr", &ApiQr},
    {"/api/zipinfo", &ApiZipInfo},
};

}  // namespace

bool TFileServer::RouteApi(TRequestContext& ACtx, const std::string& APath) {
  for (const TApiEndpoint& endpoint : kEndpoints) {
    if (APath != endpoint.Path) continue;
    endpoint.Handler(*this, ACtx);
    return true;
  }
  return false;
}

}  // namespace qv

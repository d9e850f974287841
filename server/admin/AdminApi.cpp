// The administration panel behind /admin: the gate, the administrator login
// and logout, the two pages, the dispatch of /admin/api/ calls (a table, in
// its order) and the endpoints for shares and links.

#include "server/admin/AdminApi.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <stdexcept>

#include "core/Address.h"
#include "core/Config.h"
#include "core/Hidden.h"
#include "core/Storage.h"
#include "core/Text.h"
#include "net/Net.h"
#include "server/http/Forwarded.h"
#include "server/share/ShareExtras.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Takes a request through a fixed series of tests and hands it to one handler, which answers with
// JSON or a page. RouteAdmin cuts the path into a TAdminCall, which carries the server, the
// request and the id from there on. The handlers in kEndpoints run after the login test and do not
// repeat it; those in kOpenPaths run before it. The share handlers change Storage() and report the
// result, and answers with links build them through TLinkBases, which may have to wait for an
// address.
constexpr const char* kApiPrefix = "/admin/api/";
constexpr const char* kLoginPage = "/admin/login";

// Segment 3 is the endpoint, 4 its id, 5 its action (the empty segment before
// the first "/" counts as 0).
std::vector<std::string> PathSegments(const std::string& APath) {
  // "/admin/api/share/abc/toggle" gives "share" at 3, "abc" at 4 and "toggle" at 5. Padding to six
  // entries lets RouteAdmin index 3 to 5 on a path as short as "/admin"; a longer path keeps its
  // extra segments, which nobody reads.
  std::vector<std::string> parts = SplitPath(APath);
  parts.resize(std::max<std::size_t>(parts.size(), 6));
  return parts;
}

// The links of a share. The bases are worked out once per answer, and the
// two that may wait for an address detection (router, address services:
// seconds each while no external address is known) side by side.
class TLinkBases {
 public:
  explicit TLinkBases(const TRequestContext& ACtx) {
    // Started before LinkBaseUrl(1) below, so both waits overlap; get() at the end joins the
    // thread and passes on an exception from it.
    auto direct = std::async(std::launch::async, [] { return DirectBaseUrl(); });
    FExternal = LinkBaseUrl(1);
    // Through the owner's reverse proxy the outside address is the one the
    // visitor used, unless the owner named one.
    if (const std::string host = ACtx.Host();
        ACtx.ViaProxy() && IsPlainHost(host) && Trim(Config().Get().PublicHost).empty())
      FExternal = ACtx.Scheme() + "://" + host;
    FLan = LinkBaseUrl(2);
    FIPv6 = LinkBaseUrl(kLinkKindIPv6);
    // Has to follow the proxy override above, so that the automatic link uses the visitor's host
    // too.
    FAuto = FExternal.empty() ? FLan : FExternal;  // the rule of the automatic kind
    FDirect = direct.get();
  }

  // The list of shares and the answer for a new share both use these member names, so a rename
  // here changes both answers.
  template <class TJson>
  void Add(TJson& AObject, const std::string& AToken) const {
    AObject["url"] = Link(FAuto, AToken);
    AObject["urlExternal"] = Link(FExternal, AToken);
    AObject["urlDirect"] = Link(FDirect, AToken);
    AObject["urlLan"] = Link(FLan, AToken);
    AObject["urlIPv6"] = Link(FIPv6, AToken);
  }

 private:
  static std::string Link(const std::string& ABase, const std::string& AToken) {
    return ABase.empty() ? "" : ABase + "/s/" + AToken;
  }
  std::string FAuto, FExternal, FLan, FDirect, FIPv6;
};

ordered_json ShareJson(const TShare& AShare, const TLinkBases& ALinks) {
  std::error_code ec;
  // The error_code overload keeps one unreadable path from throwing and spoiling the whole list;
  // such a share is reported as missing below. Symbolic links are followed, so a dangling one
  // counts as missing as well.
  const fs::file_status st = fs::status(AShare.FPath, ec);
  ordered_json s;
  s["token"] = AShare.FToken;
  s["title"] = AShare.FTitle;
  s["description"] = AShare.FDescription;
  s["path"] = AShare.FPath;
  s["kind"] = AShare.FKind == TShareKind::skFolder ? "folder" : "file";
  s["group"] = AShare.GroupId();
  ALinks.Add(s, AShare.FToken);
  s["downloads"] = AShare.FDownloads;
  s["bytes"] = AShare.FBytesSent;
  s["enabled"] = AShare.FEnabled;
  s["created"] = FormatJsonDateTime(AShare.FCreated);
  s["missing"] = ec || !(fs::is_regular_file(st) || fs::is_directory(st));
  // The same moment goes out twice: here as FormatJsonDateTime writes it, and below marked as UTC
  // for the browser to convert.
  s["expires"] = FormatJsonDateTime(AShare.FExpires);
  s["expiresUtc"] = UtcJsonDateTime(AShare.FExpires);
  s["maxDownloads"] = AShare.FMaxDownloads;
  return s;
}

// Common end of publishing and of creating a link. The share is already stored here, so waiting
// for the link bases delays only the answer.
void SendNewShare(TAdminCall& ACall, const TShare& AShare) {
  ordered_json answer;
  answer["ok"] = true;
  answer["token"] = AShare.FToken;
  TLinkBases(ACall.Ctx).Add(answer, AShare.FToken);
  ACall.Server.SendJson(ACall.Ctx, answer);
}

// A refusal by the store travels as "ok": false in the body; no error status is named here, unlike
// in the SendError paths.
void SendOk(TAdminCall& ACall, bool AOk) {
  ordered_json answer;
  answer["ok"] = AOk;
  ACall.Server.SendJson(ACall.Ctx, answer);
}

// ---------------------------------------------------------------- login

void AdminLogin(TAdminCall& ACall) {
  TFileServer& srv = ACall.Server;
  const std::string peer = ACall.Ctx.PeerIP();
  // The prefix keeps administrator attempts under their own key in the guard. Admission is tested
  // before the body is read, so a blocked address never reaches the password check.
  TLoginAttempt attempt(srv.FGuard, "admin|" + AddressLimitKey(peer));
  if (!attempt.Admitted()) {
    SendTooManyTries(srv, ACall.Ctx, attempt.Key());
    return;
  }
  const auto body = srv.ReadJsonBody(ACall.Ctx);
  // A missing body takes the same way as a wrong password: it falls through to Failed() and counts
  // as an attempt.
  if (body &&
      Config().CheckAdminPassword(TBodyFields(*body).Text("user"), TBodyFields(*body).Text("password"))) {
    attempt.Succeeded();
    const std::string id = srv.Sessions().Create(peer, true, "", kLevelAdministrator, "");
    // The setting is in minutes, the cookie's lifetime in seconds: 30 becomes 1800.
    TSessionStore::SetCookie(ACall.Ctx, kAdminCookie, id, Config().Get().SessionTTLMinutes * 60);
    SendOk(ACall, true);
    srv.LogText("log.admin_login", {{"ip", peer}});
    return;
  }
  // The result tells whether this failure brought on a block, which is then logged in addition to
  // the failed login.
  const bool blocked = attempt.Failed();
  srv.LogText("log.admin_login_failed", {{"ip", peer}});
  if (blocked) srv.LogBlockStart(attempt.Key());
  srv.SendError(ACall.Ctx, 403, "bad_admin_login");
}

void AdminLogout(TAdminCall& ACall) {
  // The session is dropped on the server first, so a copy of the cookie is of no use afterwards;
  // the empty cookie with lifetime 0 then makes the browser forget its own.
  ACall.Server.Sessions().Drop(ACall.Ctx, kAdminCookie);
  TSessionStore::SetCookie(ACall.Ctx, kAdminCookie, "", 0);
  SendOk(ACall, true);
}

void AdminLoginPage(TAdminCall& ACall) {
  ACall.Server.SendPage(ACall.Ctx, "adminlogin.html");
}

// ---------------------------------------------------------------- shares

void AdminShareList(TAdminCall& ACall) {
  // Built once outside the loop: one per share would repeat the address lookups for every row.
  const TLinkBases links(ACall.Ctx);
  ordered_json shares = ordered_json::array();
  for (const TShare& s : Storage().ShareList()) shares.push_back(ShareJson(s, links));
  ordered_json groups = ordered_json::array();
  for (const TGroup& g : Storage().GroupList())
    groups.push_back(ordered_json{{"id", g.FId}, {"name", g.FName}});
  ordered_json answer;
  answer["ok"] = true;
  answer["shares"] = std::move(shares);
  answer["groups"] = std::move(groups);
  ACall.Server.SendJson(ACall.Ctx, answer);
}

void AdminSharePublish(TAdminCall& ACall) {
  const auto body = ACall.Server.ReadJsonBody(ACall.Ctx);
  if (!body) {
    ACall.Server.SendError(ACall.Ctx, 400, "empty_request");
    return;
  }
  const TBodyFields fields(*body);
  const std::string typed = Trim(fields.Text("path"));
  // ExpandOwnerPath turns "" into the owner's home, so an empty entry is kept empty here;
  // otherwise a blank field would publish the whole home.
  const std::string path = typed.empty() ? typed : ExpandOwnerPath(typed);
  const std::string group = fields.Text("group", Storage().DefaultGroupId());
  // exists() also gives false when the path cannot be examined, so that case is answered as a
  // missing path too.
  if (std::error_code ec; !path.empty() && !fs::exists(path, ec)) {
    ACall.Server.SendError(ACall.Ctx, 400, "publish_path_missing", {{"path", path}});
    return;
  }
  TShare share;
  try {
    // AddShare refuses by throwing; the exception's message becomes the 400 answer, and nothing is
    // logged as published.
    share = Storage().AddShare(path, group, "");
  } catch (const std::exception& e) {
    ACall.Server.SendError(ACall.Ctx, 400, MessageOf(e));
    return;
  }
  SendNewShare(ACall, share);
  ACall.Server.LogText("log.share_published", {{"path", share.FPath}});
}

void AdminShareDelete(TAdminCall& ACall) {
  // Read before the deletion, because the log line needs the path and token of a share that is
  // gone by then.
  const auto share = Storage().GetShare(ACall.Id);
  const bool ok = Storage().DeleteShare(ACall.Id);
  if (ok && share)
    ACall.Server.LogText("log.share_deleted", {{"path", share->FPath}, {"token", share->FToken}});
  SendOk(ACall, ok);
}

void AdminShareToggle(TAdminCall& ACall) {
  // The state read here decides both the new value and the log line: a share that was enabled is
  // logged as disabled.
  const auto share = Storage().GetShare(ACall.Id);
  if (share && Storage().SetShareEnabled(ACall.Id, !share->FEnabled))
    ACall.Server.LogText(share->FEnabled ? "log.share_disabled" : "log.share_enabled",
                         {{"path", share->FPath}});
  SendOk(ACall, share.has_value());
}

void AdminShareInfo(TAdminCall& ACall) {
  const auto body = ACall.Server.ReadJsonBody(ACall.Ctx);
  if (!body) return SendOk(ACall, false);
  const TBodyFields fields(*body);
  SendOk(ACall, Storage().SetShareInfo(ACall.Id, fields.Text("title"), fields.Text("description")));
}

void AdminShareGroup(TAdminCall& ACall) {
  const auto body = ACall.Server.ReadJsonBody(ACall.Ctx);
  // Without a body the && stops before *body is touched, and the answer is "ok": false.
  SendOk(ACall, body && Storage().SetShareGroup(ACall.Id, TBodyFields(*body).Text("group")));
}

// The body and the file or folder its "token" and "rel" name. Answers 400 for
// no body, 404 with ANotFound when the share is unknown or the path does not
// resolve inside it, and then gives nothing.
std::optional<json> ReadBodyPath(TAdminCall& ACall, const char* ANotFound, std::string& AFullPath) {
  TFileServer& srv = ACall.Server;
  auto body = srv.ReadJsonBody(ACall.Ctx);
  if (!body) {
    srv.SendError(ACall.Ctx, 400, "empty_request");
    return std::nullopt;
  }
  const TBodyFields fields(*body);
  const auto share = Storage().GetShare(fields.Text("token"));
  // AFullPath is filled by ResolveSharePath and is meant for use only when this function returns a
  // body.
  if (!share || !ResolveSharePath(*share, fields.Text("rel"), AFullPath)) {
    srv.SendError(ACall.Ctx, 404, ANotFound);
    return std::nullopt;
  }
  return body;
}

void AdminNewLink(TAdminCall& ACall) {
  TFileServer& srv = ACall.Server;
  std::string full;
  const auto body = ReadBodyPath(ACall, "file_not_found", full);
  if (!body) return;
  const TBodyFields fields(*body);
  // Groups and title are read before AddShare, so a field of the wrong type throws while no share
  // exists yet.
  const std::vector<std::string> groups = fields.TextList("groups");
  const std::string title = fields.Text("title");
  TShare share;
  try {
    // AddShare takes a single group, so the first one goes in here and the full list follows
    // below. With ["a", "b"] the share starts in "a" and then gets both; with no groups it stays
    // in the default group.
    share = Storage().AddShare(full, groups.empty() ? Storage().DefaultGroupId() : groups.front(), title);
  } catch (const std::exception& e) {
    srv.SendError(ACall.Ctx, 400, MessageOf(e));
    return;
  }
  if (!groups.empty()) Storage().SetShareGroups(share.FToken, groups);
  SendNewShare(ACall, share);
  srv.LogText("log.link_created", {{"path", full}});
}

void AdminHide(TAdminCall& ACall) {
  TFileServer& srv = ACall.Server;
  std::string full;
  const auto body = ReadBodyPath(ACall, "resource_not_found", full);
  if (!body) return;
  // A body without "hidden" hides the path; showing it again takes an explicit false.
  const bool hidden = TBodyFields(*body).Bool("hidden", true);
  HiddenList().SetHidden(full, hidden);
  srv.LogText(hidden ? "log.hidden" : "log.shown", {{"path", full}});
  ordered_json answer;
  answer["ok"] = true;
  // Asked from the list again after the change, so the panel shows the state in force and not
  // merely the one requested.
  answer["hidden"] = HiddenList().IsHidden(full);
  srv.SendJson(ACall.Ctx, answer);
}

// ---------------------------------------------------------------- dispatch

using TAdminHandler = void (*)(TAdminCall&);

// Paths answered before the login test, compared exactly.
struct TOpenPath {
  const char* Path;
  TAdminHandler Handler;
};

const TOpenPath kOpenPaths[] = {
    {"/admin/api/login", AdminLogin},
    {kLoginPage, AdminLoginPage},
    {"/admin/api/logout", AdminLogout},
};

// irAny ignores the id, irNone wants it empty, irGiven wants one. Two rows for "share" can thus
// differ by the id alone.
enum class TIdRule { irAny, irNone, irGiven };
// mrNotDelete keeps a row apart from the delete row of the same name, which accepts any action.
enum class TMethodRule { mrAny, mrPost, mrDelete, mrNotDelete };

struct TEndpoint {
  const char* Name;
  TIdRule Id;
  const char* Action;  // nullptr: any action
  TMethodRule Method;
  TAdminHandler Handler;
};

// Tried in this order; the first match answers.
const TEndpoint kEndpoints[] = {
    {"shares", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminShareList},
    {"share", TIdRule::irNone, nullptr, TMethodRule::mrPost, AdminSharePublish},
    {"share", TIdRule::irGiven, nullptr, TMethodRule::mrDelete, AdminShareDelete},
    {"share", TIdRule::irGiven, "toggle", TMethodRule::mrNotDelete, AdminShareToggle},
    {"share", TIdRule::irGiven, "info", TMethodRule::mrNotDelete, AdminShareInfo},
    {"share", TIdRule::irGiven, "group", TMethodRule::mrNotDelete, AdminShareGroup},
    {"share", TIdRule::irGiven, "limits", TMethodRule::mrPost, AdminShareLimits},
    {"groups", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminGroupList},
    {"group", TIdRule::irNone, nullptr, TMethodRule::mrPost, AdminGroupCreate},
    {"group", TIdRule::irGiven, nullptr, TMethodRule::mrDelete, AdminGroupDelete},
    {"group", TIdRule::irGiven, nullptr, TMethodRule::mrNotDelete, AdminGroupChange},
    {"newlink", TIdRule::irAny, nullptr, TMethodRule::mrPost, AdminNewLink},
    {"hide", TIdRule::irAny, nullptr, TMethodRule::mrPost, AdminHide},
    {"addresses", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminAddresses},
    {"monitor", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminMonitor},
    {"stats", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminStats},
    {"settings", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminSettings},
    {"restart", TIdRule::irAny, nullptr, TMethodRule::mrPost, AdminRestart},
    {"browse", TIdRule::irAny, nullptr, TMethodRule::mrAny, AdminBrowse},
};

bool MethodFits(TMethodRule ARule, const TAdminCall& ACall) {
  switch (ARule) {
    case TMethodRule::mrAny:
      return true;
    case TMethodRule::mrPost:
      return ACall.IsPost;
    case TMethodRule::mrDelete:
      return ACall.IsDelete;
    case TMethodRule::mrNotDelete:
      return !ACall.IsDelete;
  }
  return false;
}

// DELETE share/abc/toggle fits the delete row, whose action is open; POST share/abc/toggle fits
// the toggle row. POST share/abc fits no row, since the rows with an id and no action want DELETE.
bool Fits(const TEndpoint& AEndpoint, const TAdminCall& ACall) {
  if (ACall.Endpoint != AEndpoint.Name) return false;
  if (AEndpoint.Id == TIdRule::irNone && !ACall.Id.empty()) return false;
  if (AEndpoint.Id == TIdRule::irGiven && ACall.Id.empty()) return false;
  if (AEndpoint.Action && ACall.Action != AEndpoint.Action) return false;
  return MethodFits(AEndpoint.Method, ACall);
}

}  // namespace

std::string UtcJsonDateTime(TDateTime AValue) {
  // Zero and negative values stand for "no date", such as a share that does not expire.
  if (!(AValue > 0)) return "";
  const std::time_t when = FromDateTime(AValue);
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Six numbers of at most 11 characters, six fixed characters and the end mark make 73, so even
  // absurd dates fit.
  char text[80];
  // tm counts years from 1900 and months from 0: 124 and 0 are written as 2024-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// ---------------------------------------------------------------- the gate

void TFileServer::RouteAdmin(TRequestContext& ACtx, const std::string& APath) {
  const std::vector<std::string> seg = PathSegments(APath);
  TAdminCall call{*this, ACtx, seg[3], seg[4], seg[5]};
  call.IsPost = ACtx.Req.method() == http::verb::post;
  call.IsDelete = ACtx.Req.method() == http::verb::delete_;
  const bool api = StartsWithNoCase(APath, kApiPrefix);

  // Comes first so that it covers the login page and the login call as well.
  if (Config().Get().AdminLocalOnly && !IsLocalAddress(ACtx.PeerIP())) {
    SendError(ACtx, 403, "admin_local_only");
    return;
  }
  // Tested before the open paths, so it also guards login and logout. Pages are exempt and can be
  // opened from a link on another site.
  if (api && IsCrossSite(ACtx)) {
    SendError(ACtx, 403, "cross_site");
    return;
  }
  for (const TOpenPath& open : kOpenPaths) {
    if (APath != open.Path) continue;
    open.Handler(call);
    return;
  }
  // A script calling the API gets a 401 it can act on; a browser opening a page is redirected to
  // the login form instead.
  if (!IsAdminAuthorized(FSessions, ACtx)) {
    if (api) {
      SendError(ACtx, 401, "login_required");
    } else {
      ACtx.SetText(http::status::found, kTextPlain, "");
      ACtx.Resp.set(http::field::location, kLoginPage);
    }
    return;
  }
  if (APath == "/admin" || APath == "/admin/") {
    SendPage(ACtx, "admin.html");
    return;
  }
  if (api) {
    for (const TEndpoint& endpoint : kEndpoints) {
      if (!Fits(endpoint, call)) continue;
      endpoint.Handler(call);
      return;
    }
  }
  // Reached by unknown pages and by calls that fit no row, including a known endpoint with the
  // wrong method.
  SendError(ACtx, 404, "unknown_method");
}

}  // namespace qv

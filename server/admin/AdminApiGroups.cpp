// Access groups in the administration API: list, create, change, delete.

#include "core/Storage.h"
#include "server/admin/AdminApi.h"

namespace qv {

namespace {

// Turns the panel's group calls into operations on Storage() and reports their outcome. Each
// handler gets a TAdminCall whose id and method the dispatch table has already matched. Create and
// change share BodyOrRefuse and the default rights; a change runs in two store steps, the account
// first and the remaining fields after it.
constexpr const char* kDefaultRights = "bd";

ordered_json GroupJson(const TGroup& AGroup) {
  ordered_json g;
  g["id"] = AGroup.FId;
  g["name"] = AGroup.FName;
  g["public"] = AGroup.FIsPublic;
  // Only the fact that a password is set goes out, never its hash.
  g["hasPassword"] = !AGroup.FPasswordHash.empty();
  g["rights"] = RightsToString(AGroup.FRights);
  g["login"] = AGroup.FLogin;
  g["level"] = static_cast<int>(AGroup.FLevel);
  g["ips"] = AGroup.FIPWhitelist;
  return g;
}

// On an empty result the 400 is already sent, so the caller must return without answering again.
std::optional<json> BodyOrRefuse(TAdminCall& ACall) {
  auto body = ACall.Server.ReadJsonBody(ACall.Ctx);
  if (!body) ACall.Server.SendError(ACall.Ctx, 400, "empty_request");
  return body;
}

}  // namespace

void AdminGroupList(TAdminCall& ACall) {
  ordered_json groups = ordered_json::array();
  for (const TGroup& g : Storage().GroupList()) groups.push_back(GroupJson(g));
  ordered_json answer;
  answer["ok"] = true;
  answer["groups"] = std::move(groups);
  ACall.Server.SendJson(ACall.Ctx, answer);
}

void AdminGroupCreate(TAdminCall& ACall) {
  const auto body = BodyOrRefuse(ACall);
  if (!body) return;
  const TBodyFields fields(*body);
  const std::string password = fields.Text("password");
  // A group sent without a name gets one in the language of the request.
  const std::string name = fields.Text("name", Text(ACall.Ctx.Lang(), "group.default_name"));
  const TGroupRights rights = RightsFromString(fields.Text("rights", kDefaultRights));
  // The flag is derived from the password, so the two arguments cannot contradict each other.
  const TGroup group = Storage().AddGroup(name, password.empty(), password, rights);
  ordered_json answer;
  answer["ok"] = true;
  answer["id"] = group.FId;
  ACall.Server.SendJson(ACall.Ctx, answer);
  ACall.Server.LogText("log.group_created", {{"name", group.FName}, {"id", group.FId}});
}

void AdminGroupDelete(TAdminCall& ACall) {
  // Fetched before the deletion so that the name is still there for the log.
  const auto group = Storage().GetGroup(ACall.Id);
  const bool ok = Storage().DeleteGroup(ACall.Id);
  ACall.Server.SendJson(ACall.Ctx, ordered_json{{"ok", ok}});
  if (ok && group) ACall.Server.LogText("log.group_deleted", {{"name", group->FName}, {"id", group->FId}});
}

void AdminGroupChange(TAdminCall& ACall) {
  const auto body = BodyOrRefuse(ACall);
  if (!body) return;
  // Everything is read before the first change, so a field of the wrong type
  // changes nothing.
  const TBodyFields fields(*body);
  const std::vector<std::string> ips = fields.TextList("ips");
  const std::string login = fields.Text("login");
  // A missing level or rights field means the default, not the stored value: a caller that changes
  // only the name must send the others along.
  const TGroupLevel level = LevelFromInt(fields.Int32("level", kLevelGuest));
  const std::string name = fields.Text("name");
  const std::string password = fields.Text("password");
  const TGroupRights rights = RightsFromString(fields.Text("rights", kDefaultRights));
  const bool clearPassword = fields.Bool("clearPassword", false);

  // The step that can refuse a login comes first; when it does, name, password, rights and
  // addresses stay as they were.
  if (!Storage().SetGroupAccount(ACall.Id, login, level)) {
    ordered_json answer;
    answer["ok"] = false;
    // The store refuses an unknown id and a login taken by another group alike.
    if (Storage().GetGroup(ACall.Id)) {
      // The reason is named only if the group exists; an unknown id gets a bare "ok": false.
      answer["error"] = Text(ACall.Ctx.Lang(), "login_taken");
      answer["code"] = "login_taken";
    }
    ACall.Server.SendJson(ACall.Ctx, answer);
    return;
  }
  const bool ok = Storage().UpdateGroup(ACall.Id, name, password, rights, ips, clearPassword);
  ACall.Server.SendJson(ACall.Ctx, ordered_json{{"ok", ok}});
  // One line at most: with both a new password and clearPassword sent, the change is logged. A
  // save that touches neither logs nothing.
  if (ok && !password.empty())
    ACall.Server.LogText("log.group_password_changed", {{"id", ACall.Id}});
  else if (ok && clearPassword)
    ACall.Server.LogText("log.group_password_cleared", {{"id", ACall.Id}});
}

}  // namespace qv

// Settings, addresses, live monitor, statistics and the restart of the server
// in the administration API.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Stats.h"
#include "core/Storage.h"
#include "net/LocalAddresses.h"
#include "net/Net.h"
#include "net/Reachability.h"
#include "server/admin/AdminApi.h"
#include "server/http/Throttle.h"

namespace qv {

namespace {

constexpr const char* kPasswordFileName = "admin-password.txt";

enum class TAccess { acReadWrite, acReadOnly, acSecret };

using TField = std::variant<std::int32_t TSettings::*, std::string TSettings::*, bool TSettings::*,
                            std::vector<std::string> TSettings::*>;

struct TSettingKey {
  const char* Key;
  TField Field;
  TAccess Access = TAccess::acReadWrite;
};

// The settings the panel reads and writes, in the order of the answer. A save
// reads them in this order too; the public endpoint is split after all three
// public fields are in, which is what splitting right after publicHttps gives.
const TSettingKey kSettingKeys[] = {
    {"port", &TSettings::Port},
    {"bind", &TSettings::BindAddress},
    {"publicHost", &TSettings::PublicHost},
    {"publicPort", &TSettings::PublicPort},
    {"publicHttps", &TSettings::PublicHTTPS},
    {"speedLimitKBps", &TSettings::SpeedLimitKBps},
    {"speedLimitPerConnKBps", &TSettings::SpeedLimitPerConnKBps},
    {"maxConnections", &TSettings::MaxConnections},
    {"maxConnPerIP", &TSettings::MaxConnectionsPerIP},
    {"pageSize", &TSettings::PageSize},
    {"sessionTTL", &TSettings::SessionTTLMinutes},
    {"tls", &TSettings::UseTLS},
    {"certFile", &TSettings::CertFile},
    {"keyFile", &TSettings::KeyFile},
    {"upnp", &TSettings::UseUPnP},
    {"autoDetectPublic", &TSettings::AutoDetectPublic},
    {"portalUrl", &TSettings::PortalUrl},
    // The key the portal knows this server by: shown masked, kept when the
    // mask comes back.
    {"portalToken", &TSettings::PortalToken, TAccess::acSecret},
    {"portalCert", &TSettings::PortalCert},
    {"serverTitle", &TSettings::ServerTitle},
    {"certSerial", &TSettings::CertSerial, TAccess::acReadOnly},
    {"adminLocalOnly", &TSettings::AdminLocalOnly},
    {"followSymlinks", &TSettings::FollowSymlinks},
    {"hideUnknownTypes", &TSettings::HideUnknownTypes},
    {"uiLanguage", &TSettings::UiLanguage},
    {"enableUpload", &TSettings::EnableUpload},
    {"uploadMaxMB", &TSettings::UploadMaxMB},
    {"trustedProxies", &TSettings::TrustedProxies},
    {"uploadExpiryHours", &TSettings::UploadExpiryHours},
    {"guestFixMinutes", &TSettings::GuestFixMinutes},
};

ordered_json SettingsJson(const TSettings& ASettings) {
  ordered_json answer = ordered_json::object();
  for (const TSettingKey& key : kSettingKeys) {
    std::visit([&](auto AMember) { answer[key.Key] = ASettings.*AMember; }, key.Field);
    if (key.Access == TAccess::acSecret && !answer[key.Key].get<std::string>().empty())
      answer[key.Key] = kSecretMask;
  }
  return answer;
}

std::int32_t ReadField(const json& ABody, const char* AKey, std::int32_t ACurrent) {
  return TBodyFields(ABody).Int32(AKey, ACurrent);
}
bool ReadField(const json& ABody, const char* AKey, bool ACurrent) {
  return TBodyFields(ABody).Bool(AKey, ACurrent);
}
std::string ReadField(const json& ABody, const char* AKey, const std::string& ACurrent) {
  return TBodyFields(ABody).Text(AKey, ACurrent);
}
// An array, or one text with the entries apart by commas, blanks or lines.
std::vector<std::string> ReadField(const json& ABody, const char* AKey,
                                   const std::vector<std::string>& ACurrent) {
  const TBodyFields fields(ABody);
  const json* value = fields.Member(AKey);
  if (!value) return ACurrent;
  if (!value->is_string()) return fields.TextList(AKey);
  std::vector<std::string> items;
  std::string item;
  for (const char c : value->get<std::string>() + " ") {
    if (c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// The current settings with the body's values put in; throws before anything
// is changed when a value has the wrong type.
TSettings SettingsFromBody(const json& ABody, const TSettings& ACurrent) {
  TSettings next = ACurrent;
  for (const TSettingKey& key : kSettingKeys) {
    if (key.Access == TAccess::acReadOnly) continue;
    std::visit([&](auto AMember) { next.*AMember = ReadField(ABody, key.Key, ACurrent.*AMember); },
               key.Field);
  }
  if (next.PortalToken == kSecretMask) next.PortalToken = ACurrent.PortalToken;
  return next;
}

// The message refusing ASettings in ALang, naming the field (its key in AKey):
// values the server could not start with, or limits that would mean their
// opposite. "" when they may be saved.
std::string RefusedSetting(const TSettings& ASettings, std::string& AKey, const std::string& ALang) {
  if (std::string error = SettingsError(ASettings, &AKey, ALang); !error.empty()) return error;
  if (!IsLocalBindAddress(ASettings.BindAddress)) {
    AKey = "bind";
    return SettingsErrorText("bind", ASettings.BindAddress, Text(ALang, "settings.not_local_address"), ALang);
  }
  if (!ASettings.UseTLS) return "";
  const TTlsFilesProblem tls = CheckTlsFiles(ASettings);
  if (tls.Key.empty()) return "";
  AKey = tls.Key;
  return SettingsErrorText(tls.Key.c_str(), tls.Key == "certFile" ? ASettings.CertFile : ASettings.KeyFile,
                           Text(ALang, tls.Reason), ALang);
}

// The first start wrote its password beside config.json; once the owner set
// his own, that file only misleads. "removed", "none" (there was none) or
// "kept" (it could not be removed).
std::string DropPasswordFile() {
  namespace fs = std::filesystem;
  const fs::path file = fs::path(Config().FileName()).parent_path() / kPasswordFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return "none";
  return fs::remove(file, ec) ? "removed" : "kept";
}

void SaveSettings(TAdminCall& ACall) {
  const auto body = ACall.Server.ReadJsonBody(ACall.Ctx);
  if (!body) {
    ACall.Server.SendError(ACall.Ctx, 400, "empty_request");
    return;
  }
  TSettings next = SettingsFromBody(*body, Config().Get());
  const std::string adminPassword = TBodyFields(*body).Text("adminPassword");
  // Nothing changes when one value would lock the owner out; every other
  // value is taken as given.
  std::string key;
  if (const std::string error = RefusedSetting(next, key, ACall.Ctx.Lang()); !error.empty()) {
    ACall.Server.SendJson(
        ACall.Ctx,
        ordered_json{{"ok", false}, {"error", error}, {"code", "bad_settings_value"}, {"field", key}}, 400);
    return;
  }
  // Only the fields of the table: a detection or the desktop window may change
  // the others meanwhile.
  Config().Update([&](TSettings& AValue) {
    for (const TSettingKey& key : kSettingKeys) {
      if (key.Access == TAccess::acReadOnly) continue;
      std::visit([&](auto AMember) { AValue.*AMember = next.*AMember; }, key.Field);
    }
  });
  if (next.PublicHost.find("://") != std::string::npos) Config().ApplyPublicEndpoint(next.PublicHost);
  if (!adminPassword.empty()) Config().SetAdminPassword(adminPassword);
  Config().Save();
  ordered_json answer{{"ok", true}};
  if (!adminPassword.empty()) {
    // Every other administrator session ends with the old password.
    ACall.Server.Sessions().KeepAdmin(ACall.Ctx);
    ACall.Server.LogText("log.admin_password_changed");
    answer["passwordFile"] = DropPasswordFile();
  }
  GlobalBucket().SetRate(static_cast<std::int64_t>(Config().Get().SpeedLimitKBps) * 1024);
  ACall.Server.LogText("log.settings_saved");
  ACall.Server.SendJson(ACall.Ctx, answer);
}

// A transfer that moved nothing for this long is shown as stalled.
constexpr double kStalledSeconds = 10.0;

// Hours and minutes since AStart.
std::string Uptime(TDateTime AStart, const std::string& ALang) {
  const long long seconds = std::max(0LL, std::llround((Now() - AStart) * 86400.0));
  const long long minutes = seconds / 60;
  return Text(ALang, "uptime", {{"h", std::to_string(minutes / 60)}, {"m", std::to_string(minutes % 60)}});
}

}  // namespace

void AdminSettings(TAdminCall& ACall) {
  if (ACall.IsPost)
    SaveSettings(ACall);
  else
    ACall.Server.SendJson(ACall.Ctx, SettingsJson(Config().Get()));
}

void AdminAddresses(TAdminCall& ACall) {
  const bool force = ACall.Action == "refresh";
  TAddressResolver& resolver = AddressResolver();
  ordered_json answer;
  answer["ok"] = true;
  answer["external"] = resolver.ExternalAddress(force);
  answer["lan"] = resolver.LanAddress(force);
  answer["base"] = LinkBaseUrl(0);
  answer["baseDirect"] = DirectBaseUrl();
  // Reached without the router: the link that works behind a carrier's NAT.
  answer["ipv6"] = LinkIPv6Address();
  answer["baseIPv6"] = LinkBaseUrl(kLinkKindIPv6);
  answer["error"] = resolver.LastError();
  // After the detection above, so a refresh shows what it found.
  const TReachReport reach = CurrentReachability(ACall.Ctx.Lang());
  answer["reach"] = {{"state", ReachStateKey(reach.State)}, {"text", reach.Text}, {"hint", reach.Hint}};
  ACall.Server.SendJson(ACall.Ctx, answer);
}

void AdminMonitor(TAdminCall& ACall) {
  const std::vector<TConnectionInfo> snapshot = Stats().Snapshot();
  std::map<std::string, std::string> groupNames;
  for (const TGroup& g : Storage().GroupList()) groupNames[g.FId] = g.FName;
  ordered_json conns = ordered_json::array();
  for (const TConnectionInfo& c : snapshot) {
    ordered_json item;
    item["ip"] = c.PeerIP;
    item["res"] = c.Resource;
    // Which share and for whom: the address alone says little to the owner.
    item["token"] = c.Token;
    const auto share = c.Token.empty() ? std::nullopt : Storage().GetShare(c.Token);
    item["share"] = share ? share->FTitle : "";
    std::string groups;
    for (const std::string& id : share ? share->FGroups : std::vector<std::string>{}) {
      const auto name = groupNames.find(id);
      groups += (groups.empty() ? "" : ", ") + (name == groupNames.end() ? id : name->second);
    }
    item["group"] = groups;
    item["sent"] = c.BytesSent;
    item["total"] = c.TotalSize;
    item["speed"] = c.SpeedBps;
    item["started"] = FormatJsonDateTime(c.Started);
    item["startedUtc"] = UtcJsonDateTime(c.Started);
    item["upload"] = c.IsUpload;
    item["idle"] = std::llround(c.IdleSeconds);
    item["stalled"] = c.IdleSeconds >= kStalledSeconds;
    conns.push_back(std::move(item));
  }
  ordered_json answer;
  answer["ok"] = true;
  answer["active"] = snapshot.size();
  answer["speed"] = Stats().CurrentSpeed();
  answer["totalRequests"] = Stats().TotalRequests();
  answer["rejected"] = Stats().Rejected();
  answer["uptime"] = Uptime(ACall.Server.StartedAt(), ACall.Ctx.Lang());
  answer["conns"] = std::move(conns);
  // Shown by the panel: the server came back on its previous settings.
  if (const std::string notice = ACall.Server.RestartNotice(); !notice.empty()) answer["notice"] = notice;
  ACall.Server.SendJson(ACall.Ctx, answer);
}

void AdminStats(TAdminCall& ACall) {
  ordered_json files = ordered_json::array();
  for (const TStatRow& row : Stats().TopFiles(100)) {
    ordered_json item;
    // The row counts the whole share: its title, while it exists, not the last
    // file fetched from it.
    const auto share = Storage().GetShare(row.Token);
    item["token"] = row.Token;
    item["title"] = share ? share->FTitle : row.Title;
    item["downloads"] = row.Downloads;
    item["bytes"] = row.BytesSent;
    item["last"] = FormatJsonDateTime(row.LastAccess);
    item["lastUtc"] = UtcJsonDateTime(row.LastAccess);
    files.push_back(std::move(item));
  }
  ordered_json answer;
  answer["ok"] = true;
  answer["totalBytes"] = Stats().TotalBytes();
  answer["totalDownloads"] = Stats().TotalDownloads();
  answer["totalUploads"] = Stats().TotalUploads();
  answer["uploadBytes"] = Stats().UploadBytes();
  answer["shares"] = Storage().ShareCount();
  answer["groups"] = Storage().GroupList().size();
  answer["files"] = std::move(files);
  ACall.Server.SendJson(ACall.Ctx, answer);
}

void AdminRestart(TAdminCall& ACall) {
  ACall.Server.SendJson(ACall.Ctx, ordered_json{{"ok", true}});
  ACall.Server.RestartLater(std::chrono::milliseconds(400));
}

}  // namespace qv

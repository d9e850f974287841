// Login sessions: the map behind the QVSID and QVADM cookies, kept across
// restarts in sessions.json (compact, pure ASCII, readable by the owner only).

#include <filesystem>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/JsonFields.h"
#include "core/Security.h"
#include "server/Server.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionsFile = "sessions.json";
constexpr int kSessionIdLength = 32;

// sessions.json: {"sessions":[{"id","groups","admin","level","login","ip","expires"}, ...]}
constexpr const char* kKeySessions = "sessions";
constexpr const char* kKeyId = "id";
constexpr const char* kKeyGroups = "groups";
constexpr const char* kKeyAdmin = "admin";
constexpr const char* kKeyLevel = "level";
constexpr const char* kKeyLogin = "login";
constexpr const char* kKeyIp = "ip";
constexpr const char* kKeyExpires = "expires";
constexpr const char* kKeyAdminStamp = "adminStamp";

// A short fingerprint of the current administrator password (its salt is new
// with every password); never the hash itself.
std::string CurrentAdminStamp(const TSettings& ASettings) {
  if (ASettings.AdminHash.empty() || ASettings.AdminSalt.empty()) return "";
  try {
    return DeriveKey(ASettings.AdminHash, ASettings.AdminSalt, 1, 8);
  } catch (const std::exception&) {
    return "";  // a hand-edited salt that is not hex: no administrator session is valid
  }
}

TDateTime SessionEnd(const TSettings& ASettings) {
  return Now() + static_cast<double>(ASettings.SessionTTLMinutes) * 60.0 / kSecondsPerDay;
}

ordered_json SessionToJson(const TSession& ASession) {
  ordered_json e;
  e[kKeyId] = ASession.Id;
  e[kKeyGroups] = ASession.Groups;
  e[kKeyAdmin] = ASession.IsAdmin;
  e[kKeyLevel] = static_cast<int>(ASession.Level);
  e[kKeyLogin] = ASession.Login;
  e[kKeyIp] = ASession.PeerIP;
  e[kKeyExpires] = ASession.Expires;
  if (ASession.IsAdmin) e[kKeyAdminStamp] = ASession.AdminStamp;
  return e;
}

}  // namespace

std::string TFileServer::SessionsFileName() const {
  return (fs::path(DataDirectory()) / kSessionsFile).string();
}

std::string TFileServer::CreateSession(const std::string& APeerIP, bool AIsAdmin, const std::string& AGroupId,
                                       TGroupLevel ALevel, const std::string& ALogin) {
  PurgeExpiredSessions();
  TSession s;
  s.Id = RandomString(kSessionIdLength);
  s.IsAdmin = AIsAdmin;
  s.Level = AIsAdmin ? kLevelAdministrator : ALevel;
  s.Login = ALogin;
  s.PeerIP = APeerIP;
  if (!AGroupId.empty()) s.Groups = "|" + AGroupId + "|";
  if (AIsAdmin) s.AdminStamp = CurrentAdminStamp(Config().Get());
  {
    std::lock_guard lock(FSessLock);
    s.Expires = SessionEnd(Config().Get());
    FSessions[s.Id] = s;
  }
  SaveSessions();
  return s.Id;
}

bool TFileServer::FindSession(const TRequestContext& ACtx, const std::string& ACookie, TSession& ASession) {
  // Looked up once per request and cookie; the handlers ask several times.
  auto* settled = ACookie == kUserCookie    ? &ACtx.FUserSession
                  : ACookie == kAdminCookie ? &ACtx.FAdminSession
                                            : nullptr;
  if (settled && settled->has_value()) {
    if (!**settled) return false;
    ASession = ***settled;
    return true;
  }
  std::optional<TSession> found;
  if (const std::string id = ACtx.Cookie(ACookie); !id.empty()) {
    const TDateTime end = SessionEnd(ACtx.Settings());
    std::lock_guard lock(FSessLock);
    auto it = FSessions.find(id);
    // Sessions of an administrator password that has since changed end here too.
    if (it != FSessions.end() &&
        (Now() > it->second.Expires ||
         (it->second.IsAdmin && it->second.AdminStamp != CurrentAdminStamp(ACtx.Settings())))) {
      FSessions.erase(it);
    } else if (it != FSessions.end()) {
      it->second.Expires = end;
      found = it->second;
    }
  }
  if (settled) *settled = found;
  if (!found) return false;
  ASession = *found;
  return true;
}

void TFileServer::DropSession(const TRequestContext& ACtx, const std::string& ACookie) {
  ACtx.FUserSession.reset();
  ACtx.FAdminSession.reset();
  const std::string id = ACtx.Cookie(ACookie);
  if (id.empty()) return;
  {
    std::lock_guard lock(FSessLock);
    FSessions.erase(id);
  }
  SaveSessions();
}

std::string TFileServer::GetCookie(const TRequestContext& ACtx, const std::string& AName) {
  return ACtx.Cookie(AName);
}

void TFileServer::SetCookie(TRequestContext& ACtx, const std::string& AName, const std::string& AValue,
                            int AMaxAgeSeconds) {
  std::string line = AName + "=" + AValue + "; Path=/; HttpOnly; SameSite=Lax";
  if (AMaxAgeSeconds >= 0) line += "; Max-Age=" + std::to_string(AMaxAgeSeconds);
  // Behind a TLS-terminating proxy the browser speaks https although we do not.
  if (ACtx.Settings().UseTLS || SameTextAscii(Trim(ACtx.Header("X-Forwarded-Proto")), "https"))
    line += "; Secure";
  ACtx.Resp.insert(http::field::set_cookie, line);
}

void TFileServer::PurgeExpiredSessions() {
  const TDateTime now = Now();
  std::lock_guard lock(FSessLock);
  std::erase_if(FSessions, [now](const auto& AItem) { return AItem.second.Expires < now; });
}

void TFileServer::KeepAdminSession(const TRequestContext& ACtx) {
  const std::string id = ACtx.Cookie(kAdminCookie);
  if (id.empty()) return;
  {
    std::lock_guard lock(FSessLock);
    auto it = FSessions.find(id);
    if (it == FSessions.end() || !it->second.IsAdmin) return;
    it->second.AdminStamp = CurrentAdminStamp(Config().Get());
  }
  SaveSessions();
}

int TFileServer::SessionCount() const {
  std::lock_guard lock(FSessLock);
  return static_cast<int>(FSessions.size());
}

void TFileServer::SaveSessions() {
  std::string text;
  {
    const TDateTime now = Now();
    ordered_json list = ordered_json::array();
    std::lock_guard lock(FSessLock);
    for (const auto& [id, s] : FSessions)
      if (!(s.Expires < now)) list.push_back(SessionToJson(s));
    ordered_json doc;
    doc[kKeySessions] = std::move(list);
    text = std::string(kUtf8Bom) + AsciiJson(doc);
  }
  try {
    std::lock_guard fileLock(FSessFileLock);
    const std::string file = SessionsFileName();
    ReplaceDataFile(file, file + ".tmp", text, true);
  } catch (const std::exception& e) {
    Log(std::string("Не удалось сохранить сессии: ") + e.what());
  }
}

void TFileServer::LoadSessions() {
  const std::string file = SessionsFileName();
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  int loaded = 0;
  try {
    const ordered_json doc = ParseDataFileText(ReadFileBytes(file));
    if (doc.is_discarded()) return;
    if (!doc.is_object()) throw EDataFileError("файл не содержит объект JSON");
    auto list = doc.find(kKeySessions);
    if (list != doc.end() && list->is_array()) {
      const TDateTime now = Now();
      std::lock_guard lock(FSessLock);
      for (const auto& e : *list) {
        if (!e.is_object()) throw EDataFileError("элемент списка сессий не является объектом");
        // Members absent or null read as their default; any other type is an error.
        const TJsonFields<ordered_json> f(e);
        TSession s;
        s.Id = f.Text(kKeyId);
        s.Expires = f.Number(kKeyExpires, 0);
        if (s.Id.empty() || now > s.Expires) continue;
        s.Groups = f.Text(kKeyGroups);
        s.IsAdmin = f.Bool(kKeyAdmin, false);
        const double level = f.Number(kKeyLevel, kLevelGuest);
        s.Level = level == kLevelAuthorized || level == kLevelAdministrator ? static_cast<TGroupLevel>(level)
                                                                            : kLevelGuest;
        s.Login = f.Text(kKeyLogin);
        s.PeerIP = f.Text(kKeyIp);
        s.AdminStamp = f.Text(kKeyAdminStamp);
        FSessions[s.Id] = s;
        ++loaded;
      }
    }
  } catch (const std::exception& e) {
    // What was read before the fault stays.
    Log(std::string("Не удалось прочитать сессии: ") + e.what());
    return;
  }
  if (loaded > 0) LogFmt("Восстановлено сессий: %d", loaded);
}

}  // namespace qv

// sessions.json is compact, pure ASCII and readable by the owner only.

#include "server/access/Sessions.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/JsonFields.h"
#include "core/Security.h"
#include "core/Text.h"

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
// Written only for administrator sessions, so the layout shown above does not list it.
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
  // Times count in days: a lifetime of 720 minutes adds 720 * 60 / 86400 = 0.5.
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

// The writer waits this long after a write before the next one.
constexpr std::chrono::milliseconds kCoalesce{1000};

}  // namespace

TSessionStore::TSessionStore(TLog ALog) : FLog(std::move(ALog)) {}

TSessionStore::~TSessionStore() {
  // Destroying a std::thread that is still joinable ends the process, so the writer must be joined
  // first.
  Close();
}

void TSessionStore::Open() {
  // A repeated Open first stops the running writer, since assigning over a joinable thread would
  // end the process. Its sessions are saved before Load reads the file again.
  Close();
  Load();
  std::lock_guard lock(FWriterLock);
  FWriterStop = false;
  FDirty = false;
  FWriter = std::thread([this] { WriterLoop(); });
}

void TSessionStore::Close() {
  {
    std::lock_guard lock(FWriterLock);
    // Not opened, or closed already: there is nothing to join, and nothing is saved.
    if (!FWriter.joinable()) return;
    FWriterStop = true;
  }
  FWriterWake.notify_all();
  // Joined outside the lock, because WriterLoop has to take FWriterLock again before it can see
  // the stop flag.
  FWriter.join();
  PurgeExpired();
  // Saves whatever FDirty says, so a change that arrived during the writer's pause still reaches
  // the disk.
  Save();
}

// Callers release FLock first. The flag is set under FWriterLock so that the writer cannot miss it
// between testing its condition and falling asleep.
void TSessionStore::Changed() {
  {
    std::lock_guard lock(FWriterLock);
    FDirty = true;
    if (!FWriter.joinable()) FDirty = false;
  }
  FWriterWake.notify_all();
}

void TSessionStore::WriterLoop() {
  std::unique_lock lock(FWriterLock);
  while (!FWriterStop) {
    FWriterWake.wait(lock, [this] { return FDirty || FWriterStop; });
    if (FWriterStop) break;
    // Cleared before the save, not after: a change made while Save runs sets it again and causes
    // another write.
    FDirty = false;
    // Save runs without FWriterLock, so requests calling Changed do not wait for the disk.
    lock.unlock();
    Save();
    lock.lock();
    // Only a stop cuts this pause short. Ten logins within it set the same flag and cost one
    // further write.
    FWriterWake.wait_for(lock, kCoalesce, [this] { return FWriterStop; });
  }
}

std::string TSessionStore::FileName() const {
  return (fs::path(DataDirectory()) / kSessionsFile).string();
}

std::string TSessionStore::Create(const std::string& APeerIP, bool AIsAdmin, const std::string& AGroupId,
                                  TGroupLevel ALevel, const std::string& ALogin) {
  PurgeExpired();
  TSession s;
  s.Id = RandomString(kSessionIdLength);
  s.IsAdmin = AIsAdmin;
  // The administrator flag overrides the level passed in.
  s.Level = AIsAdmin ? kLevelAdministrator : ALevel;
  s.Login = ALogin;
  s.PeerIP = APeerIP;
  // The bars on both sides are what the group checks search for; without a group the string stays
  // empty.
  if (!AGroupId.empty()) s.Groups = "|" + AGroupId + "|";
  if (AIsAdmin) s.AdminStamp = CurrentAdminStamp(Config().Get());
  {
    std::lock_guard lock(FLock);
    s.Expires = SessionEnd(Config().Get());
    // Many logins that never log out (a script, a flood) must not grow the map
    // without end: the session nearest its end goes.
    if (FSessions.size() >= kMaxSessions) {
      auto oldest =
          std::min_element(FSessions.begin(), FSessions.end(), [](const auto& AFirst, const auto& ASecond) {
            return AFirst.second.Expires < ASecond.second.Expires;
          });
      // Runs after PurgeExpired, so a live session is given up only when the map is full of them.
      // One goes and one comes, which keeps the size at the limit.
      FSessions.erase(oldest);
    }
    FSessions[s.Id] = s;
  }
  Changed();
  return s.Id;
}

bool TSessionStore::Find(const TRequestContext& ACtx, const std::string& ACookie, TSession& ASession) {
  // Looked up once per request and cookie; the handlers ask several times.
  auto* settled = ACookie == kUserCookie    ? &ACtx.FUserSession
                  : ACookie == kAdminCookie ? &ACtx.FAdminSession
                                            : nullptr;
  // Two optionals are nested: the outer one tells whether this request has looked already, the
  // inner one whether a session was found. A failed lookup is therefore remembered as well.
  if (settled && settled->has_value()) {
    if (!**settled) return false;
    ASession = ***settled;
    return true;
  }
  std::optional<TSession> found;
  if (const std::string id = ACtx.Cookie(ACookie); !id.empty()) {
    const TDateTime end = SessionEnd(ACtx.Settings());
    std::lock_guard lock(FLock);
    auto it = FSessions.find(id);
    // Sessions of an administrator password that has since changed end here too.
    if (it != FSessions.end() &&
        (Now() > it->second.Expires ||
         (it->second.IsAdmin && it->second.AdminStamp != CurrentAdminStamp(ACtx.Settings())))) {
      FSessions.erase(it);
    } else if (it != FSessions.end()) {
      // The end slides with use, at most once per request for the two known cookies. Changed is
      // not called, so the new end reaches the file with the next write.
      it->second.Expires = end;
      found = it->second;
    }
  }
  // Any other cookie name has no slot and is looked up each time.
  if (settled) *settled = found;
  if (!found) return false;
  ASession = *found;
  return true;
}

void TSessionStore::Drop(const TRequestContext& ACtx, const std::string& ACookie) {
  // Both remembered answers go, whichever cookie is named; otherwise a later Find in this request
  // would still return the dropped session.
  ACtx.FUserSession.reset();
  ACtx.FAdminSession.reset();
  const std::string id = ACtx.Cookie(ACookie);
  if (id.empty()) return;
  {
    std::lock_guard lock(FLock);
    FSessions.erase(id);
  }
  Changed();
}

void TSessionStore::SetCookie(TRequestContext& ACtx, const std::string& AName, const std::string& AValue,
                              int AMaxAgeSeconds) {
  std::string line = AName + "=" + AValue + "; Path=/; HttpOnly; SameSite=Lax";
  if (AMaxAgeSeconds >= 0) line += "; Max-Age=" + std::to_string(AMaxAgeSeconds);
  // Behind a TLS-terminating proxy the browser speaks https although we do not.
  if (ACtx.Settings().UseTLS || SameTextAscii(Trim(ACtx.Header("X-Forwarded-Proto")), "https"))
    line += "; Secure";
  // Uses insert, not set, so that a response can carry several Set-Cookie lines.
  ACtx.Resp.insert(http::field::set_cookie, line);
}

void TSessionStore::PurgeExpired() {
  const TDateTime now = Now();
  std::lock_guard lock(FLock);
  // Same boundary as in Find: a session whose end equals the present moment is still valid.
  std::erase_if(FSessions, [now](const auto& AItem) { return AItem.second.Expires < now; });
}

// Call it once the new password is in the configuration, since the stamp is taken from there. It
// reads the map directly: a Find under the new settings would see the old stamp and erase the
// session.
void TSessionStore::KeepAdmin(const TRequestContext& ACtx) {
  const std::string id = ACtx.Cookie(kAdminCookie);
  if (id.empty()) return;
  {
    std::lock_guard lock(FLock);
    auto it = FSessions.find(id);
    if (it == FSessions.end() || !it->second.IsAdmin) return;
    it->second.AdminStamp = CurrentAdminStamp(Config().Get());
  }
  Changed();
}

int TSessionStore::Count() const {
  std::lock_guard lock(FLock);
  return static_cast<int>(FSessions.size());
}

void TSessionStore::Save() {
  std::string text;
  {
    const TDateTime now = Now();
    ordered_json list = ordered_json::array();
    // FLock covers only building the text; the file is written after it is released, so lookups do
    // not wait for the disk.
    std::lock_guard lock(FLock);
    for (const auto& [id, s] : FSessions)
      if (!(s.Expires < now)) list.push_back(SessionToJson(s));
    ordered_json doc;
    doc[kKeySessions] = std::move(list);
    text = std::string(kUtf8Bom) + AsciiJson(doc);
  }
  try {
    std::lock_guard fileLock(FFileLock);
    const std::string file = FileName();
    ReplaceDataFile(file, file + ".tmp", text, true);
  } catch (const std::exception& e) {
    // A failed write is only logged. The sessions stay in memory, and the next change or Close
    // tries again.
    FLog(std::string("Не удалось сохранить сессии: ") + e.what());
  }
}

void TSessionStore::Load() {
  const std::string file = FileName();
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
      std::lock_guard lock(FLock);
      for (const auto& e : *list) {
        if (!e.is_object()) throw EDataFileError("элемент списка сессий не является объектом");
        // Members absent or null read as their default; any other type is an error.
        const TJsonFields<ordered_json> f(e);
        TSession s;
        s.Id = f.Text(kKeyId);
        s.Expires = f.Number(kKeyExpires, 0);
        // Tested before the remaining members are read, so a wrong type in those of an expired
        // entry does not stop the load.
        if (s.Id.empty() || now > s.Expires) continue;
        s.Groups = f.Text(kKeyGroups);
        s.IsAdmin = f.Bool(kKeyAdmin, false);
        const double level = f.Number(kKeyLevel, kLevelGuest);
        // A level outside the known values, such as 7, becomes guest.
        s.Level = level == kLevelAuthorized || level == kLevelAdministrator ? static_cast<TGroupLevel>(level)
                                                                            : kLevelGuest;
        s.Login = f.Text(kKeyLogin);
        s.PeerIP = f.Text(kKeyIp);
        // Not compared here; Find checks it when the session is first used, so a password changed
        // in the meantime still ends the session.
        s.AdminStamp = f.Text(kKeyAdminStamp);
        FSessions[s.Id] = s;
        ++loaded;
      }
    }
  } catch (const std::exception& e) {
    // What was read before the fault stays.
    FLog(std::string("Не удалось прочитать сессии: ") + e.what());
    return;
  }
  if (loaded > 0) FLog("Восстановлено сессий: " + std::to_string(loaded));
}

}  // namespace qv

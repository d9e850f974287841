#pragma once

// Login sessions: the map behind the QVSID and QVADM cookies, kept across
// restarts in sessions.json. Logins come in bursts; the file is written by a
// writer of its own at most about once a second, and at once by Close, so a
// login that was answered is on disk after a clean stop.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/Types.h"
#include "server/http/Context.h"

namespace qv {

inline constexpr const char* kUserCookie = "QVSID";
inline constexpr const char* kAdminCookie = "QVADM";

class TSessionStore {
 public:
  using TLog = std::function<void(const std::string&)>;
  // Beyond this many sessions the one closest to its end makes room for a new one.
  static constexpr std::size_t kMaxSessions = 10000;

  explicit TSessionStore(TLog ALog);
  ~TSessionStore();
  TSessionStore(const TSessionStore&) = delete;
  TSessionStore& operator=(const TSessionStore&) = delete;

  // Reads sessions.json and starts the writer; Close writes what changed and
  // stops it.
  void Open();
  void Close();

  std::string FileName() const;
  // A new session; its id is the cookie value.
  std::string Create(const std::string& APeerIP, bool AIsAdmin, const std::string& AGroupId,
                     TGroupLevel ALevel, const std::string& ALogin);
  // The valid session named by the request's cookie; each find extends it.
  bool Find(const TRequestContext& ACtx, const std::string& ACookie, TSession& ASession);
  // Logout: removes the session named by the cookie.
  void Drop(const TRequestContext& ACtx, const std::string& ACookie);
  void PurgeExpired();
  // After the administrator password changed: the caller's own administrator
  // session stays valid (every other one has ended).
  void KeepAdmin(const TRequestContext& ACtx);
  int Count() const;
  // Writes sessions.json now.
  void Save();

  // Adds a Set-Cookie line; AMaxAgeSeconds 0 deletes the cookie, below 0 omits Max-Age.
  static void SetCookie(TRequestContext& ACtx, const std::string& AName, const std::string& AValue,
                        int AMaxAgeSeconds);

 private:
  void Load();
  void Changed();
  void WriterLoop();

  TLog FLog;
  mutable std::mutex FLock;
  std::map<std::string, TSession> FSessions;
  // Serialises writes of sessions.json.
  std::mutex FFileLock;

  std::mutex FWriterLock;
  std::condition_variable FWriterWake;
  bool FDirty = false;
  bool FWriterStop = false;
  std::thread FWriter;
};

}  // namespace qv

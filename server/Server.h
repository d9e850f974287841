#pragma once

// The one HTTP(S) server of the process: its lifecycle, log, sessions and
// routes, on top of the transport (server/http, THttpTransport), which accepts
// connections, reads requests and puts every answer on the wire. Every request
// passes HandleRequest, which adds the common headers, hands the request to
// the handler of its route (the table in Router.cpp) and then has the answer
// the handler left on the context written. Handlers never see the connection.
//
// Members are defined by responsibility: ServerCore.cpp (lifecycle),
// Router.cpp (route table, common headers), Responses.cpp (answer helpers),
// ServerLog.cpp (daily log), and the rooms of the features: access/ (sessions,
// verdicts, the resolver), share/ (links, files, ZIP, uploads, thumbnails),
// browse/ (listings, the public API), admin/ (the admin API).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/BruteGuard.h"
#include "core/Config.h"
#include "core/DataFile.h"
#include "core/DateTime.h"
#include "core/FileDescriptor.h"
#include "core/Types.h"
#include "core/Version.h"
#include "server/browse/ListingOrder.h"
#include "server/http/Context.h"
#include "server/http/Transport.h"

namespace qv {

using TLogProc = std::function<void(const std::string&)>;

inline constexpr const char* kUserCookie = "QVSID";
inline constexpr const char* kAdminCookie = "QVADM";

// Reasons of a refused share verdict (CheckShareAccess).
inline constexpr const char* kReasonNotFound = "notfound";
inline constexpr const char* kReasonExpired = "expired";
inline constexpr const char* kReasonExhausted = "exhausted";
inline constexpr const char* kReasonDisabled = "disabled";
inline constexpr const char* kReasonNoGroup = "nogroup";
inline constexpr const char* kReasonIp = "ip";
inline constexpr const char* kReasonRights = "rights";
inline constexpr const char* kReasonAuth = "auth";

// What the resolver of the share routes found for a path inside a share.
enum class TPathVerdict {
  pvFound,
  pvRefused,  // the relative path would leave the share (or is malformed)
  pvOutside,  // a symbolic link on the way leads outside the share's real folder
  pvMissing,  // nothing there
  pvHidden    // a dotfile, below a dot-folder or on the hidden list: not for guests
};

class TFileServer : public THttpTransport {
 public:
  TFileServer();
  ~TFileServer() override;
  TFileServer(const TFileServer&) = delete;
  TFileServer& operator=(const TFileServer&) = delete;

  // Start, Stop and Restart run one at a time, whoever calls them. Every Stop
  // (and Restart) cancels a pending RestartLater. Called from one of this
  // server's own connection workers, Stop and Restart are handed to the
  // server's control thread and return at once (the worker finishes its
  // request first), and Start answers whether the server runs.
  // Start listens with the current configuration; true also when already running.
  bool Start();
  void Stop();
  bool Restart();
  // Restart on the control thread after ADelay, so that the request asking
  // for it is answered first. One at a time; the destructor cancels a pending
  // one and waits for a running one.
  void RestartLater(std::chrono::milliseconds ADelay);
  // Runs ATask on the control thread, after what was handed to it before, so
  // that a caller who must not wait (the desktop window) can Start, Stop or
  // Restart there. Tasks still queued at destruction are dropped.
  void RunOnControlThread(std::function<void()> ATask);

  bool Running() const { return FRunning; }
  std::string LastError() const;
  // Set when a restart failed with the saved settings and the server came
  // back on the last ones it had started with (Russian, for the panel);
  // cleared by the next start that needs no such return.
  std::string RestartNotice() const;
  TDateTime StartedAt() const { return FStartedAt; }
  std::string WebRoot() const;
  void SetWebRoot(const std::string& AValue);
  TLogProc OnLog() const;
  void SetOnLog(TLogProc AValue);
  std::string BoundAddress() const;

  // How long a download counter may wait before it is saved (tests shorten it).
  std::chrono::milliseconds FCounterFlushInterval{60000};
  // Tests only: runs before the route table, so a test can make a request fail.
  std::function<void(TRequestContext&)> FTestProbe;
  // Log line to OnLog and, when LogEnabled, to LogDir/server-YYYY-MM-DD.log.
  void Log(const std::string& AText) override;
  // The daily log file of the local day of AWhen.
  static std::string LogFileName(const std::string& ALogDir, std::time_t AWhen);
  // Clock of the log lines; empty = the system clock (tests move it to midnight).
  std::function<std::time_t()> FLogClock;

  // Response helpers used by every handler.
  void AddSecurityHeaders(TRequestContext& ACtx) override;
  void SendJson(TRequestContext& ACtx, const ordered_json& AValue, int AStatus = 200);
  void SendJson(TRequestContext& ACtx, const json& AValue, int AStatus = 200);
  void SendError(TRequestContext& ACtx, int AStatus, const std::string& AMessage) override;
  void SendPage(TRequestContext& ACtx, const std::string& AFileName);
  bool ServeUiFile(TRequestContext& ACtx, const std::string& ARelative);
  // The body as a JSON object, or nullopt (empty, not JSON, not an object).
  std::optional<json> ReadJsonBody(const TRequestContext& ACtx) const;
  static bool IsLocalAddress(const std::string& AAddress);
  // Sent by a page of another site. Session cookies are SameSite=Lax, so a
  // top-level navigation started elsewhere still carries them; browsers say so
  // in Sec-Fetch-Site. For the routes that change something.
  static bool IsCrossSite(const TRequestContext& ACtx);
  static std::string FindWebRoot();

  // Route handlers: one per row of the route table.
  void HandleRequest(TRequestContext& ACtx) override;
  void HandlePortalPage(TRequestContext& ACtx, const std::string& APath);
  void HandleUiFile(TRequestContext& ACtx, const std::string& APath);
  void HandleAdmin(TRequestContext& ACtx, const std::string& APath);
  void HandleApi(TRequestContext& ACtx, const std::string& APath);
  void HandleFavicon(TRequestContext& ACtx, const std::string& APath);
  void HandleNotFound(TRequestContext& ACtx, const std::string& APath);
  // Handlers of the features.
  void RouteAdmin(TRequestContext& ACtx, const std::string& APath);
  // False for a path under /api/ that names no API method.
  bool RouteApi(TRequestContext& ACtx, const std::string& APath);
  // Listings (Listing.cpp): one page of a share's folder for /api/list (errors
  // travel inside the object, "ok" false), and the shares the session may see
  // for /api/portal/list. AShowHidden: IsAdminRequest of the caller.
  ordered_json BuildListing(const TShare& AShare, const std::string& ARelative, const std::string& ASearch,
                            std::int32_t APage, std::int32_t APageSize, bool AShowHidden,
                            const TListingOrder& AOrder = {});
  ordered_json BuildShareList(const TSession& ASession);
  void ServeThumbnail(TRequestContext& ACtx, const std::string& APath);
  void ServeShare(TRequestContext& ACtx, const std::string& APath);
  // PUT /f/TOKEN/folder/name: the body becomes a new file in the share (Upload.cpp).
  void ServeUpload(TRequestContext& ACtx, const std::string& APath);
  // Uploads are refused while the disk would keep less than this free (tests lower it).
  std::int64_t FUploadFreeMargin = std::int64_t(1) << 30;
  // Sessions are kept across restarts: Start loads them, Stop saves them.
  void LoadSessions();
  void SaveSessions();
  void PurgeExpiredSessions();

  // Sessions and access verdicts (Sessions.cpp, Access.cpp).
  // A new session (saved at once); its id is the cookie value.
  std::string CreateSession(const std::string& APeerIP, bool AIsAdmin, const std::string& AGroupId,
                            TGroupLevel ALevel, const std::string& ALogin);
  // The valid session named by the request's cookie; each find extends it.
  bool FindSession(const TRequestContext& ACtx, const std::string& ACookie, TSession& ASession);
  // Logout: removes the session named by the cookie and saves.
  void DropSession(const TRequestContext& ACtx, const std::string& ACookie);
  static std::string GetCookie(const TRequestContext& ACtx, const std::string& AName);
  // Adds a Set-Cookie line; AMaxAgeSeconds 0 deletes the cookie, below 0 omits Max-Age.
  void SetCookie(TRequestContext& ACtx, const std::string& AName, const std::string& AValue,
                 int AMaxAgeSeconds);
  // Treated as the administrator for share access and hidden paths.
  bool IsAdminRequest(const TRequestContext& ACtx);
  // May use the administration API (QVADM session, local when AdminLocalOnly).
  bool IsAdminAuthorized(const TRequestContext& ACtx);
  // The single gate of every share route; AReason is one of kReason* when false.
  bool CheckShareAccess(const TRequestContext& ACtx, const TShare* AShare, std::string& AReason);
  bool CheckShareAccess(const TRequestContext& ACtx, const std::optional<TShare>& AShare,
                        std::string& AReason) {
    return CheckShareAccess(ACtx, AShare ? &*AShare : nullptr, AReason);
  }
  // May put files into the folder share: uploads are on, and the caller is the
  // administrator or is admitted by a group with the upload right.
  bool MayUpload(const TRequestContext& ACtx, const TShare& AShare);
  // The file or folder ARelative names inside the share (a file share: its file),
  // its real path inside the share's real folder unless followSymlinks.
  bool ResolveSharePath(const TShare& AShare, const std::string& ARelative, std::string& AFullPath);
  // The resolver of every share route: ResolveSharePath, and for guests
  // (AIsAdmin false) no dotfile, nothing below a dot-folder, nothing hidden.
  // Every verdict but pvFound is answered like a missing file.
  TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                  std::string& AFullPath);
  // The same with the request's settings; AStat: what the path leads to (pvFound).
  // AOpened (may be null): a regular file found opened for reading, when the
  // usual path with no link on the way found it; AStat then describes it.
  TPathVerdict ResolveRequestPath(const TShare& AShare, const std::string& ARelative, bool AIsAdmin,
                                  const TSettings& ASettings, std::string& AFullPath, struct stat& AStat,
                                  TFd* AOpened = nullptr);
  std::string SessionsFileName() const;
  int SessionCount() const;
  // After the administrator password changed: the caller's own administrator
  // session stays valid (every other one has ended).
  void KeepAdminSession(const TRequestContext& ACtx);

  // File delivery (Delivery.cpp): one file with a single byte range, the
  // per-address limit and the limits on speed; writes status, headers and body
  // itself. AToken may be empty; ADownloadName empty = the file's own name.
  // AKnown: the file's stat when the caller has it already, AOpened the file
  // opened when the stat came from it.
  void ServeFile(TRequestContext& ACtx, const std::string& AFilePath, const std::string& AToken, bool AInline,
                 const std::string& ADownloadName, const struct stat* AKnown = nullptr, TFd AOpened = {});
  // Share links and folder archives (ShareLinks.cpp).
  void ServeDirectLink(TRequestContext& ACtx, const TShare& AShare, const std::string& ARelative);
  // AShareRoot: the share's folder, whose real path links must not leave.
  void ServeFolderZip(TRequestContext& ACtx, const std::string& AFolder, const std::string& AToken,
                      bool AIsAdmin, const std::string& AShareRoot = "");

  // Failed logins of the login handlers: 8 failures block an address for 300 s.
  TBruteGuard FGuard{8, 300};
  // Logs that the guard's key AKey (client address and what is guessed) is now blocked.
  void LogBlockStart(const std::string& AKey);

  // Called when a connection's worker ends with an error outside a handler.
  void HandleConnectionException(const std::string& ATypeName, const std::string& AMessage,
                                 bool ASilent) override;

 private:
  struct TControl;

  bool StartLocked();
  void StopLocked();
  bool RestartLocked();
  // After a failed start: puts back the listener's settings of the last
  // successful start (in memory and in config.json) and starts with them.
  bool StartOnLastGood();
  void CancelPendingRestart();
  static std::unique_ptr<TControl> MakeControl();
  void ControlLoop();
  void AskControlToStop();
  void EndControlThread();
  void RestartUnlessStopped(unsigned AStopCount);

  void AnswerInternalError(TRequestContext& ACtx);
  void AnswerBadField(TRequestContext& ACtx, const std::string& AMessage);
  void AppendLogLine(const std::string& AText);

  mutable std::mutex FStateLock;
  std::string FWebRoot;
  TLogProc FOnLog;
  std::string FLastError;
  std::string FRestartNotice;
  std::atomic<bool> FRunning{false};
  std::atomic<TDateTime> FStartedAt{0};
  std::string FBoundAddress;

  std::mutex FLogLock;
  std::map<std::string, TSession> FSessions;
  mutable std::mutex FSessLock;
  // Serialises writes of sessions.json.
  std::mutex FSessFileLock;

  // Download counters reach shares.json at most FCounterFlushInterval after a
  // download, and at Stop (CounterFlush.cpp).
  void StartCounterFlush();
  void StopCounterFlush();
  std::mutex FFlushLock;
  std::condition_variable FFlushWake;
  std::thread FFlushThread;
  bool FFlushStop = false;

  // Held by Start, Stop and Restart for their whole run.
  std::mutex FLifeLock;
  // The settings of the last successful start (under FLifeLock).
  std::optional<TSettings> FLastGood;
  // Counts Stops (under FLifeLock): a delayed restart asked before the last
  // Stop is void.
  std::atomic<unsigned> FStopCount{0};
  // The control thread: delayed restarts and stops handed over by workers.
  std::unique_ptr<TControl> FControl;
  // Tasks of RunOnControlThread, under the control's lock.
  std::vector<std::function<void()>> FControlTasks;
};

// The process's server, made on first use.
TFileServer& FileServer();

}  // namespace qv

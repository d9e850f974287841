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
// ServerLog.cpp (daily log). The features are free functions in their rooms:
// access/ (sessions, verdicts, the resolver), share/ (links, files, ZIP,
// uploads, thumbnails), browse/ (listings, the public API), admin/.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/BruteGuard.h"
#include "core/Config.h"
#include "core/DataFile.h"
#include "server/access/Sessions.h"
#include "server/http/Context.h"
#include "server/http/Transport.h"

namespace qv {

using TLogProc = std::function<void(const std::string&)>;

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
  using THttpTransport::SendError;
  void SendError(TRequestContext& ACtx, int AStatus, const std::string& ACode,
                 const TTextArgs& AArgs = {}) override;
  void SendPage(TRequestContext& ACtx, const std::string& AFileName);
  bool ServeUiFile(TRequestContext& ACtx, const std::string& ARelative);
  // The body as a JSON object, or nullopt (empty, not JSON, not an object).
  std::optional<json> ReadJsonBody(const TRequestContext& ACtx) const;
  // Sent by a page of another site. Session cookies are SameSite=Lax, so a
  // top-level navigation started elsewhere still carries them; browsers say so
  // in Sec-Fetch-Site. For the routes that change something.
  static bool IsCrossSite(const TRequestContext& ACtx);
  static std::string FindWebRoot();

  void HandleRequest(TRequestContext& ACtx) override;
  // The admin API and the public API (False for a path under /api/ that names
  // no API method).
  void RouteAdmin(TRequestContext& ACtx, const std::string& APath);
  bool RouteApi(TRequestContext& ACtx, const std::string& APath);
  // Uploads are refused while the disk would keep less than this free (tests lower it).
  std::int64_t FUploadFreeMargin = std::int64_t(1) << 30;
  // Login sessions (access/Sessions.h); Start opens them, Stop closes them.
  TSessionStore& Sessions() { return FSessions; }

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
  void AnswerBadField(TRequestContext& ACtx, const TMessage& AMessage);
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
  TSessionStore FSessions;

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

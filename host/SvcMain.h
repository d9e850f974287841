#pragma once

// The service host: the file server without a window, registered with the
// portal every 15 minutes, the router port mapped when the settings ask for
// it, and its own events in the system log. On Linux a systemd user unit runs
// it as `quenvale /service` in the foreground until SIGTERM or SIGINT.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/MainThread.h"
#include "host/EventLog.h"
#include "net/UPnP.h"
#include "server/Server.h"

namespace qv {

inline constexpr const char* kServiceName = "QuenvaleSvc";
inline constexpr const char* kServiceDisplayName = "Quenvale — файловый сервер";
inline constexpr std::chrono::milliseconds kPortalTimerInterval{900000};

// The service's events (start, stop, the portal timer, completions queued
// from workers) run on one thread, the one that calls ProcessEvents.
class TQuenvaleService {
 public:
  explicit TQuenvaleService(TEventLog AEventLog);
  // Stops what is still started.
  ~TQuenvaleService();
  TQuenvaleService(const TQuenvaleService&) = delete;
  TQuenvaleService& operator=(const TQuenvaleService&) = delete;

  // True when the server runs.
  bool ServiceStart();
  bool ServiceStop();
  bool ServiceShutdown() { return ServiceStop(); }
  void PortalTick();

  // Runs queued work and the portal timer until RequestStop.
  void ProcessEvents();
  // Safe from any thread, also before ProcessEvents runs.
  void RequestStop();
  // Runs ATask on the service's thread; safe from any thread.
  void Post(TMainThreadTask ATask);

  // Errors of the log itself are swallowed.
  void LogInfo(const std::string& AText);
  void LogError(const std::string& AText);

  bool Started() const { return FStarted; }
  bool HasPortalTimer() const;
  bool PortalTimerEnabled() const;
  bool HasUPnP() const { return FUPnP != nullptr; }

  // Where the server's log lines go besides its file; empty as described
  // for a service without a window. Set before ServiceStart.
  TLogProc FServerLog;
  // Tests shorten the timer; set before ServiceStart.
  std::chrono::milliseconds FPortalInterval = kPortalTimerInterval;

 private:
  // The portal timer: armed or not, and when it fires next.
  struct TPortalTimer {
    std::chrono::milliseconds Interval;
    bool Enabled = false;
    std::chrono::steady_clock::time_point Due;
  };

  void StartOnSettings();
  void MapRouterPort();
  void PortalDone(bool AChanged, const std::string& AInfo);
  void JoinPortalWorker();
  // True when something ran.
  bool RunDueWork(std::unique_lock<std::mutex>& ALock);

  TEventLog FEventLog;
  std::unique_ptr<TUPnPManager> FUPnP;
  bool FStarted = false;
  // Set first thing in ServiceStop: a portal completion arriving later must
  // not start the server again.
  bool FStopping = false;

  // Shared with the process's main-thread poster, which a worker may still
  // hold for a moment after the service is gone.
  struct TEvents {
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<TMainThreadTask> Queue;
    std::optional<TPortalTimer> PortalTimer;
    bool StopRequested = false;
  };
  std::shared_ptr<TEvents> FEvents = std::make_shared<TEvents>();

  static void PostTo(TEvents& AEvents, TMainThreadTask ATask);

  // The running synchronisation; joined before the next one and at stop.
  std::thread FPortalWorker;
  std::atomic<bool> FPortalBusy{false};
};

// `quenvale /service`: ServiceStart, events until SIGTERM or SIGINT,
// ServiceStop, statistics saved. AStartupNotice is what the program entry's
// web deployment had to say. Returns the process exit code: 0 after an
// orderly stop, 1 when the server could not start.
int RunServiceHost(const std::string& AStartupNotice);

}  // namespace qv

/*
 * Runs the file server without a window: one thread starts it, handles queued tasks and the portal
 * timer, and stops it. Portal synchronisation runs on a worker thread that hands its result back
 * through the queue in FEvents, so the restart it may cause happens on the service's thread.
 * RunDueWork takes work from that queue and timer, for ProcessEvents during normal running and for
 * ServiceStop when it drains what is left. The mutex in FEvents guards the queue, the timer and
 * the stop request; FStarted and FStopping have no lock and belong to the service's thread.
 */
#include "host/SvcMain.h"

#include <cstdio>
#include <exception>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Lang.h"
#include "core/Stats.h"
#include "host/StopSignal.h"
#include "host/WebDeploy.h"
#include "net/Net.h"
#include "net/Portal.h"

namespace qv {

namespace {

// The flush makes a line appear at once even when the stream is a pipe or a file, where stdout is
// normally buffered in blocks.
void PrintLine(std::FILE* AStream, const std::string& AText) {
  std::fprintf(AStream, "%s\n", AText.c_str());
  std::fflush(AStream);
}

std::string ServerUrl(const TFileServer& AServer, const TSettings& ASettings) {
  std::string host = AServer.BoundAddress();
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(ASettings.UseTLS ? "https" : "http") + "://" + host + ":" +
         std::to_string(AServer.BoundPort()) + "/";
}

}  // namespace

TQuenvaleService::TQuenvaleService(TEventLog AEventLog) : FEventLog(std::move(AEventLog)) {}

// The join is needed even when the service is not started: destroying a std::thread that is still
// joinable ends the process.
TQuenvaleService::~TQuenvaleService() {
  if (FStarted) ServiceStop();
  JoinPortalWorker();
}

// ServiceStop logs through here and is also called by the destructor, where an escaping exception
// would end the process.
void TQuenvaleService::LogInfo(const std::string& AText) {
  try {
    if (FEventLog) FEventLog(TEventType::Information, AText);
  } catch (...) {
  }
}

void TQuenvaleService::LogError(const std::string& AText) {
  try {
    if (FEventLog) FEventLog(TEventType::Error, AText);
  } catch (...) {
  }
}

bool TQuenvaleService::ServiceStart() {
  // A second start changes nothing and does not reload the settings.
  if (FStarted) return true;
  TFileServer& server = FileServer();
  try {
    Config().Load();
  } catch (const std::exception& e) {
    LogError(Text(THttpTransport::LogLanguage(), "service.start_failed", {{"error", e.what()}}));
    return false;
  }
  // The log target and the web root are set before Start, so the server has both from its first
  // moment.
  server.SetOnLog(FServerLog);
  const TWebDeployResult web = DeployWebRoot();
  if (!web.Folder.empty()) server.SetWebRoot(web.Folder);
  if (!web.Message.empty()) LogInfo(web.Message);

  if (!server.Start()) {
    LogError(Text(THttpTransport::LogLanguage(), "service.start_failed", {{"error", server.LastError()}}));
    return false;
  }
  // Set only after the server runs, so a failed start leaves nothing for ServiceStop to undo.
  // Clearing FStopping lets PortalTick work again after an earlier stop.
  FStarted = true;
  FStopping = false;
  // Completions of workers (ours and those of the address and portal parts) come here.
  SetMainThreadPoster([events = FEvents](TMainThreadTask ATask) { PostTo(*events, std::move(ATask)); });
  StartOnSettings();
  return true;
}

void TQuenvaleService::StartOnSettings() {
  LogInfo(Text(THttpTransport::LogLanguage(), "service.started",
               {{"port", std::to_string(Config().Get().Port)}}));
  AddressResolver().RefreshAsync(nullptr);
  // The timer is created even when the portal is off, but disabled: HasPortalTimer is then true
  // and PortalTimerEnabled false.
  const bool portalOn = PortalClient().Enabled();
  {
    std::lock_guard lock(FEvents->Lock);
    FEvents->PortalTimer =
        TPortalTimer{FPortalInterval, portalOn, std::chrono::steady_clock::now() + FPortalInterval};
  }
  // The first synchronisation starts now; the timer's first one is a full interval away.
  if (portalOn) PortalTick();
  if (Config().Get().UseUPnP && !Config().FileUnreadable()) MapRouterPort();
}

void TQuenvaleService::MapRouterPort() {
  const TSettings settings = Config().Get();
  // Without a public port the router uses the server's own number: PublicPort 0 and Port 8080 map
  // 8080 to 8080, while PublicPort 443 maps 443 to 8080. A failed mapping is only logged, and the
  // server goes on.
  const std::int32_t external = settings.PublicPort > 0 ? settings.PublicPort : settings.Port;
  FUPnP = std::make_unique<TUPnPManager>();
  if (FUPnP->MapPort(external, settings.Port, "Quenvale"))
    LogInfo(Text(THttpTransport::LogLanguage(), "service.upnp_mapped"));
  else
    LogInfo("UPnP: " + FUPnP->LastError());
}

void TQuenvaleService::PortalTick() {
  if (FStopping || !PortalClient().Enabled()) return;
  // One synchronisation at a time, as the portal client's busy flag would
  // decide anyway; the finished one is joined so none is left behind.
  if (FPortalBusy) return;
  // The worker clears the busy flag as its last step, so this join hardly waits. It must come
  // before the assignment below, because assigning to a joinable std::thread ends the process.
  JoinPortalWorker();
  FPortalBusy = true;
  FPortalWorker = std::thread([this] {
    std::string info;
    bool changed = false;
    try {
      changed = PortalClient().Sync(info);
    } catch (const std::exception& e) {
      // Only the certificate files or the settings could not be written.
      info = e.what();
    }
    // Posted rather than called, because PortalDone reads FStarted and FStopping and may restart
    // the server, which belongs to the service's thread.
    Post([this, changed, info] { PortalDone(changed, info); });
    FPortalBusy = false;
  });
}

void TQuenvaleService::PortalDone(bool AChanged, const std::string& AInfo) {
  if (!AInfo.empty()) LogInfo(AInfo);
  // A new certificate takes effect with a restart of the listener, but never
  // brings back a server that the service has already stopped.
  if (!AChanged || FStopping || !FStarted) return;
  if (!FileServer().Restart())
    LogError(
        Text(THttpTransport::LogLanguage(), "service.start_failed", {{"error", FileServer().LastError()}}));
}

void TQuenvaleService::JoinPortalWorker() {
  if (FPortalWorker.joinable()) FPortalWorker.join();
}

// The order matters: new synchronisations are ruled out first, then the listener stops, then the
// workers are awaited, and only then is the queue drained, so that completions they posted on the
// way out still run.
bool TQuenvaleService::ServiceStop() {
  if (!FStarted) return true;
  FStopping = true;
  {
    std::lock_guard lock(FEvents->Lock);
    FEvents->PortalTimer.reset();
  }
  if (FUPnP) {
    FUPnP->UnmapPort();
    FUPnP.reset();
  }
  FileServer().Stop();
  // A synchronisation under way ends within the portal's time-outs; its
  // completion still logs its text but restarts nothing.
  JoinPortalWorker();
  // Detections end within their services' time-outs.
  AddressResolver().WaitForWorkers();
  PortalClient().WaitForWorkers();
  // The timer is gone by now, so RunDueWork returns false as soon as the queue is empty. Tasks
  // that post further tasks are followed up too.
  std::unique_lock lock(FEvents->Lock);
  while (RunDueWork(lock)) {
  }
  lock.unlock();
  SetMainThreadPoster({});
  FStarted = false;
  LogInfo(Text(THttpTransport::LogLanguage(), "service.stopped"));
  return true;
}

void TQuenvaleService::PostTo(TEvents& AEvents, TMainThreadTask ATask) {
  std::lock_guard lock(AEvents.Lock);
  AEvents.Queue.push_back(std::move(ATask));
  AEvents.Wake.notify_all();
}

void TQuenvaleService::Post(TMainThreadTask ATask) {
  PostTo(*FEvents, std::move(ATask));
}

// The flag changes under the same lock ProcessEvents holds between testing it and waiting, so the
// wake-up cannot fall in between and be lost.
void TQuenvaleService::RequestStop() {
  std::lock_guard lock(FEvents->Lock);
  FEvents->StopRequested = true;
  FEvents->Wake.notify_all();
}

bool TQuenvaleService::HasPortalTimer() const {
  std::lock_guard lock(FEvents->Lock);
  return FEvents->PortalTimer.has_value();
}

bool TQuenvaleService::PortalTimerEnabled() const {
  std::lock_guard lock(FEvents->Lock);
  return FEvents->PortalTimer && FEvents->PortalTimer->Enabled;
}

// Expects ALock held and returns with it held, but releases it while work runs, so tasks may call
// Post or RequestStop without deadlock. Queued tasks go before the timer.
bool TQuenvaleService::RunDueWork(std::unique_lock<std::mutex>& ALock) {
  if (!FEvents->Queue.empty()) {
    // The swap takes the whole batch at once; tasks posted meanwhile land in the emptied queue and
    // wait for the next call.
    std::deque<TMainThreadTask> tasks;
    tasks.swap(FEvents->Queue);
    ALock.unlock();
    for (auto& task : tasks) task();
    ALock.lock();
    return true;
  }
  auto& timer = FEvents->PortalTimer;
  if (timer && timer->Enabled && std::chrono::steady_clock::now() >= timer->Due) {
    // Counted from now, not from the missed moment, so a late timer does not fire several times to
    // catch up: due at 10:00 but noticed at 10:02, it is next due at 10:17 with the 15-minute
    // interval.
    timer->Due = std::chrono::steady_clock::now() + timer->Interval;
    ALock.unlock();
    PortalTick();
    ALock.lock();
    return true;
  }
  return false;
}

void TQuenvaleService::ProcessEvents() {
  TEvents& events = *FEvents;
  std::unique_lock lock(events.Lock);
  // A stop request goes before waiting work; tasks still queued are run by ServiceStop. Each
  // wake-up, even a spurious one, just leads to another check.
  while (!events.StopRequested) {
    if (RunDueWork(lock)) continue;
    if (events.PortalTimer && events.PortalTimer->Enabled)
      events.Wake.wait_until(lock, events.PortalTimer->Due);
    else
      events.Wake.wait(lock);
  }
}

int RunServiceHost(const std::string& AStartupNotice) {
  // Before any thread starts, so that every worker inherits the mask.
  BlockStopSignals();
  const TEventLog systemLog = SystemEventLog();
  // The entries also go to stderr, which a terminal shows and the journal keeps.
  TQuenvaleService service([systemLog](TEventType AType, const std::string& AText) {
    systemLog(AType, AText);
    PrintLine(stderr, AText);
  });
  service.FServerLog = [](const std::string& ALine) { PrintLine(stderr, ALine); };
  if (!AStartupNotice.empty()) service.LogInfo(AStartupNotice);

  // Declared after the service, so it is destroyed first and its callback cannot reach a destroyed
  // service. A signal during ServiceStart only sets the stop request, and ProcessEvents then
  // returns at once.
  TStopSignalWatcher watcher([&service] { service.RequestStop(); });
  if (!service.ServiceStart()) return 1;
  TServerConfig& config = Config();
  const TSettings settings = config.Get();
  PrintLine(stdout, ServerUrl(FileServer(), settings));
  if (!config.InitialPassword().empty()) {
    const std::string lang = OwnerLanguage(settings.UiLanguage);
    PrintLine(stdout, Text(lang, "cli.login", {{"login", settings.AdminUser}}));
    PrintLine(stdout, Text(lang, "cli.password", {{"password", config.InitialPassword()}}));
  }
  service.ProcessEvents();
  service.ServiceStop();
  // Saved after the stop, when the server has finished its work.
  SaveStatsAtShutdown();
  return 0;
}

}  // namespace qv

// Lifecycle of the server: start and stop of the listener and the TLS layer.

#include <boost/system/system_error.hpp>
#include <csignal>
#include <filesystem>

#include "core/Config.h"
#include "core/Stats.h"
#include "server/ServerControl.h"
#include "server/http/Throttle.h"
#include "server/share/TusStore.h"
#include "server/share/ZipDownload.h"

namespace qv {

TFileServer::TFileServer()
    : FSessions([this](const std::string& AText) { Log(AText); }), FControl(MakeControl()) {
  FWebRoot = FindWebRoot();
  // Damaged data files are named in the log (and on stderr).
  SetDataFileReporter([this](const std::string& AText) { Log(AText); });
  // sendfile(2) has no MSG_NOSIGNAL: a client that hangs up during a file
  // answer must end that answer with EPIPE, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An upload past the file-size limit must fail with EFBIG, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
}

TFileServer::~TFileServer() {
  // The control thread goes first, or a pending restart would start the
  // listener again after the Stop below.
  EndControlThread();
  Stop();
  SetDataFileReporter({});
}

TFileServer& FileServer() {
  // The settings and statistics are made first so that they outlive the
  // server, whose destructor still stops it and logs.
  Config();
  Stats();
  static TFileServer server;
  return server;
}

std::string TFileServer::LastError() const {
  std::lock_guard lock(FStateLock);
  return FLastError;
}

std::string TFileServer::RestartNotice() const {
  std::lock_guard lock(FStateLock);
  return FRestartNotice;
}

std::string TFileServer::WebRoot() const {
  std::lock_guard lock(FStateLock);
  return FWebRoot;
}

void TFileServer::SetWebRoot(const std::string& AValue) {
  std::lock_guard lock(FStateLock);
  FWebRoot = AValue;
}

TLogProc TFileServer::OnLog() const {
  std::lock_guard lock(FStateLock);
  return FOnLog;
}

void TFileServer::SetOnLog(TLogProc AValue) {
  std::lock_guard lock(FStateLock);
  FOnLog = std::move(AValue);
}

namespace {

// System errors carry Boost's source location in what(); the owner only needs
// the reason. A listener error names the address and port it was about; a
// taken port, the usual one, also what to do about it.
std::string StartErrorText(const std::exception& AError, const TSettings& ASettings) {
  auto* sys = dynamic_cast<const boost::system::system_error*>(&AError);
  if (!sys) return AError.what();
  const bool busy = sys->code() == boost::system::errc::address_in_use;
  return Text(THttpTransport::LogLanguage(), busy ? "log.port_busy" : "log.bind_failed",
              {{"error", sys->code().message()},
               {"address", Trim(ASettings.BindAddress)},
               {"port", std::to_string(ASettings.Port)}});
}

// What a start takes from the settings for the listener.
void TakeListenerSettings(TSettings& ATo, const TSettings& AFrom) {
  ATo.Port = AFrom.Port;
  ATo.BindAddress = AFrom.BindAddress;
  ATo.UseTLS = AFrom.UseTLS;
  ATo.CertFile = AFrom.CertFile;
  ATo.KeyFile = AFrom.KeyFile;
  ATo.RootCertFile = AFrom.RootCertFile;
  ATo.MaxConnections = AFrom.MaxConnections;
}

bool SameListenerSettings(const TSettings& ALeft, const TSettings& ARight) {
  TSettings listener = ALeft;
  TakeListenerSettings(listener, ARight);
  return listener == ALeft;
}

std::string ListenAddress(const TSettings& ASettings) {
  std::string a = Trim(ASettings.BindAddress);
  return a.empty() || a == "0.0.0.0" ? "0.0.0.0" : a;
}

}  // namespace

bool TFileServer::Start() {
  // Stop holds the lifecycle lock while it waits for the workers.
  if (OnOwnWorker()) return Running() && !Stopping();
  std::lock_guard life(FLifeLock);
  return StartLocked();
}

bool TFileServer::StartLocked() {
  {
    std::lock_guard lock(FStateLock);
    FLastError.clear();
  }
  if (FRunning) return true;
  const TSettings s = Config().Get();
  try {
    StopListener();
    GlobalBucket().SetRate(static_cast<std::int64_t>(s.SpeedLimitKBps) * 1024);
    FSessions.Open();
    // Archives a crash left behind would otherwise stay until a name repeats.
    RemoveStaleTempZips(TempZipFolder());
    if (const int stale = RemoveStaleSideFiles(DataDirectory()); stale > 0)
      LogText("log.stale_temp_removed", {{"count", std::to_string(stale)}});
    if (const int expired =
            TusStore().Open((std::filesystem::path(DataDirectory()) / ".upload-parts").string());
        expired > 0)
      LogText("log.uploads_expired", {{"count", std::to_string(expired)}});
    const std::string address = ListenAddress(s);
    {
      std::lock_guard lock(FStateLock);
      FBoundAddress = address;
    }
    StartListener(address, s);
    FKeepAlive = true;
    FRunning = true;
    FStartedAt = Now();
    FLastGood = s;
    {
      std::lock_guard lock(FStateLock);
      FRestartNotice.clear();
    }
    LogText("log.server_started", {{"address", address},
                                   {"port", std::to_string(FBoundPort.load())},
                                   {"tls", Text(LogLanguage(), s.UseTLS ? "log.yes" : "log.no")}});
    if (Config().FileUnreadable()) LogText("log.settings_unread");
    StartCounterFlush();
    return true;
  } catch (const std::exception& e) {
    StopListener();
    FSessions.Close();
    FRunning = false;
    {
      std::lock_guard lock(FStateLock);
      FLastError = StartErrorText(e, s);
    }
    LogText("log.start_failed", {{"error", StartErrorText(e, s)}});
    return false;
  }
}

std::string TFileServer::BoundAddress() const {
  std::lock_guard lock(FStateLock);
  return FBoundAddress;
}

void TFileServer::Stop() {
  if (OnOwnWorker()) {
    AskControlToStop();
    return;
  }
  std::lock_guard life(FLifeLock);
  CancelPendingRestart();
  StopLocked();
}

void TFileServer::StopLocked() {
  if (!FRunning) return;
  FStopping = true;
  FKeepAlive = false;
  try {
    // Closes the open connections and waits for their workers.
    StopListener();
  } catch (const std::exception& e) {
    LogText("log.stop_failed", {{"error", e.what()}});
  }
  // After the workers: a login answered while stopping is saved too.
  FSessions.Close();
  // After the last transfer ended, so that its download is in the file too.
  StopCounterFlush();
  FRunning = false;
  FStopping = false;
  LogText("log.server_stopped");
}

bool TFileServer::Restart() {
  if (OnOwnWorker()) {
    RestartLater(std::chrono::milliseconds(0));
    return true;
  }
  std::lock_guard life(FLifeLock);
  CancelPendingRestart();
  return RestartLocked();
}

bool TFileServer::RestartLocked() {
  StopLocked();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return StartLocked() || StartOnLastGood();
}

bool TFileServer::StartOnLastGood() {
  if (!FLastGood || SameListenerSettings(Config().Get(), *FLastGood)) return false;
  const std::string error = LastError();
  const TSettings good = *FLastGood;
  Config().Update([&](TSettings& AValue) { TakeListenerSettings(AValue, good); });
  try {
    // The next start of the process, too, must find settings it can start with.
    Config().Save();
  } catch (const std::exception& e) {
    LogText("log.settings_save_failed", {{"error", e.what()}});
  }
  if (!StartLocked()) return false;
  const std::string notice =
      Text(LogLanguage(), "log.restart_fallback",
           {{"error", error}, {"address", ListenAddress(good)}, {"port", std::to_string(BoundPort())}});
  Log(notice);
  std::lock_guard lock(FStateLock);
  FRestartNotice = notice;
  return true;
}

}  // namespace qv

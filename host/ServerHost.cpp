/*
 * Hands starts, stops and restarts of the server to its control thread and posts their results to
 * the main thread. Hand counts each piece of work as pending until it is done or skipped, and
 * stamps it with the current epoch. Stop raises the epoch, which voids queued work together with
 * its completion. Snapshot uses the pending count to decide whether the listener's counters may be
 * read.
 */
#include "host/ServerHost.h"

#include <cstdint>
#include <memory>

#include "core/Config.h"
#include "core/MainThread.h"
#include "server/Server.h"
#include "server/http/Throttle.h"

namespace qv {

namespace {

// The error text is captured here, on the control thread, before a later operation can replace it.
void Report(const TServerDone& ADone, bool AOk) {
  if (!ADone) return;
  PostToMainThread(
      [ADone, AOk, error = AOk ? std::string() : FileServer().LastError()] { ADone(AOk, error); });
}

}  // namespace

TServerHost& ServerHost() {
  // The server first, so that it outlives the host.
  FileServer();
  static TServerHost host;
  return host;
}

void TServerHost::Hand(std::function<void()> AWork, std::function<void()> ADone) {
  ++FPending;
  FileServer().RunOnControlThread(
      [this, epoch = FEpoch.load(), work = std::move(AWork), done = std::move(ADone)] {
        // Compared when the work's turn comes: handed over at epoch 0, it is dropped if Stop has
        // made the epoch 1 by then.
        const bool current = epoch == FEpoch;
        if (current) work();
        // Lowered for skipped work too, or Busy would stay set; and before done, so the completion
        // no longer counts its own work.
        --FPending;
        if (current && done) done();
      });
}

void TServerHost::StartAsync(TServerDone ADone) {
  auto ok = std::make_shared<bool>(false);
  Hand([ok] { *ok = FileServer().Start(); }, [ok, done = std::move(ADone)] { Report(done, *ok); });
}

void TServerHost::StopAsync(std::function<void()> ADone) {
  Hand([] { FileServer().Stop(); },
       [done = std::move(ADone)] {
         if (done) PostToMainThread(done);
       });
}

void TServerHost::RestartAsync(TServerDone ADone) {
  auto ok = std::make_shared<bool>(false);
  Hand([ok] { *ok = FileServer().Restart(); }, [ok, done = std::move(ADone)] { Report(done, *ok); });
}

void TServerHost::Stop() {
  // Raised before stopping, so a queued Start whose turn comes later finds its epoch stale.
  ++FEpoch;
  FileServer().Stop();
}

bool TServerHost::ApplySettings(bool ARestart, TServerDone ADone) {
  GlobalBucket().SetRate(static_cast<std::int64_t>(Config().Get().SpeedLimitKBps) * 1024);
  if (!ARestart || !FileServer().Running()) return false;
  RestartAsync(std::move(ADone));
  return true;
}

bool TServerHost::Running() const {
  return FileServer().Running();
}

TServerSnapshot TServerHost::Snapshot() const {
  const TFileServer& server = FileServer();
  TServerSnapshot s;
  s.Busy = FPending > 0;
  s.Running = server.Running();
  s.BoundPort = server.BoundPort();
  s.BoundAddress = server.BoundAddress();
  s.LastError = server.LastError();
  s.RestartNotice = server.RestartNotice();
  s.StartedAt = server.StartedAt();
  // The counters read the listener, which a Stop takes down: only while
  // nothing here is stopping it.
  if (s.Running && !s.Busy && !server.Stopping()) {
    s.ActiveConnections = server.ActiveConnections();
    s.BusyConnections = server.BusyConnections();
  }
  return s;
}

void TServerHost::SetOnLog(TServerLogProc AProc) {
  FileServer().SetOnLog(std::move(AProc));
}

}  // namespace qv

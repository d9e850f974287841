// Download counters of the share store wait in memory as increments; this
// thread writes them at least once a minute while the server runs, and Stop
// writes what is left, so a restart, a kill or the other process's save
// loses at most a minute of them. The folder archives' CRC cache is written
// with them.

#include "core/Storage.h"
#include "server/Server.h"
#include "server/share/TusStore.h"
#include "server/share/ZipCrcCache.h"

namespace qv {

namespace {

void SaveCounters(TFileServer& AServer) {
  try {
    Storage().SaveIfDirty();
  } catch (const std::exception& e) {
    AServer.LogText("log.counters_save_failed", {{"error", e.what()}});
  }
  if (const int expired = TusStore().Sweep(); expired > 0)
    AServer.LogText("log.uploads_expired", {{"count", std::to_string(expired)}});
  try {
    ZipCrcCache().SaveIfDirty();
  } catch (const std::exception& e) {
    AServer.LogText("log.checksums_save_failed", {{"error", e.what()}});
  }
}

}  // namespace

void TFileServer::StartCounterFlush() {
  StopCounterFlush();
  {
    std::lock_guard lock(FFlushLock);
    FFlushStop = false;
  }
  FFlushThread = std::thread([this] {
    std::unique_lock lock(FFlushLock);
    while (!FFlushStop) {
      if (FFlushWake.wait_for(lock, FCounterFlushInterval, [this] { return FFlushStop; })) break;
      lock.unlock();
      SaveCounters(*this);
      lock.lock();
    }
  });
}

void TFileServer::StopCounterFlush() {
  if (!FFlushThread.joinable()) return;
  {
    std::lock_guard lock(FFlushLock);
    FFlushStop = true;
  }
  FFlushWake.notify_all();
  FFlushThread.join();
  SaveCounters(*this);
}

}  // namespace qv

#include <pthread.h>

#include <csignal>

#include "host/StopSignal.h"

namespace qv {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignalWatcher::TStopSignalWatcher(std::function<void()> AOnStop) : FOnStop(std::move(AOnStop)) {
  BlockStopSignals();
  FThread = std::thread([this] {
    const sigset_t set = StopSignals();
    int signal = 0;
    sigwait(&set, &signal);
    if (!FClosing && FOnStop) FOnStop();
  });
}

TStopSignalWatcher::~TStopSignalWatcher() {
  FClosing = true;
  // Pending on the watcher alone (blocked everywhere), so only its sigwait takes it;
  // when the watcher already returned, the signal stays pending on a finished thread.
  pthread_kill(FThread.native_handle(), SIGTERM);
  FThread.join();
}

}  // namespace qv

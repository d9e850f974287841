#pragma once

// How the service host learns that it has to stop: SIGTERM (the service
// manager) or SIGINT (a terminal) on POSIX.

#include <atomic>
#include <functional>
#include <thread>

namespace qv {

// Call before the process starts any thread, so that every thread inherits
// the mask and the stop signals reach only the watcher.
void BlockStopSignals();

class TStopSignalWatcher {
 public:
  // AOnStop runs once, on the watcher's own thread, when a stop signal arrives.
  explicit TStopSignalWatcher(std::function<void()> AOnStop);
  // Ends the watch whether or not a signal came.
  ~TStopSignalWatcher();
  TStopSignalWatcher(const TStopSignalWatcher&) = delete;
  TStopSignalWatcher& operator=(const TStopSignalWatcher&) = delete;

 private:
  std::function<void()> FOnStop;
  // Set before the watcher is woken by our own signal, which then is no stop request.
  std::atomic<bool> FClosing{false};
  std::thread FThread;
};

}  // namespace qv

// The server's control thread: the delayed restart of the administration
// panel, the stops that a connection worker hands over (Stop waits for every
// worker, so a worker cannot run it itself) and the tasks of callers that
// must not wait (RunOnControlThread). Made on first need; it
// holds no lock while it restarts or stops, so Stop from anywhere can cancel
// what it has pending.

#include "server/ServerControl.h"

namespace qv {

std::unique_ptr<TFileServer::TControl> TFileServer::MakeControl() {
  return std::make_unique<TControl>();
}

void TFileServer::ControlLoop() {
  TControl& c = *FControl;
  std::unique_lock lock(c.Lock);
  while (!c.Quit) {
    if (c.StopAsked) {
      c.StopAsked = false;
      lock.unlock();
      Stop();
      lock.lock();
    } else if (!FControlTasks.empty()) {
      std::vector<std::function<void()>> tasks;
      tasks.swap(FControlTasks);
      lock.unlock();
      for (auto& task : tasks) task();
      lock.lock();
    } else if (c.RestartAsked && std::chrono::steady_clock::now() >= c.RestartAt) {
      c.RestartAsked = false;
      const unsigned stopCount = c.RestartStopCount;
      lock.unlock();
      RestartUnlessStopped(stopCount);
      lock.lock();
    } else if (c.RestartAsked) {
      c.Wake.wait_until(lock, c.RestartAt);
    } else {
      c.Wake.wait(lock);
    }
  }
}

void TFileServer::RestartUnlessStopped(unsigned AStopCount) {
  std::lock_guard life(FLifeLock);
  // A server its owner stopped meanwhile stays stopped.
  if (FStopCount != AStopCount || !FRunning) return;
  RestartLocked();
}

void TFileServer::RestartLater(std::chrono::milliseconds ADelay) {
  TControl& c = *FControl;
  {
    std::lock_guard lock(c.Lock);
    if (c.Quit || c.RestartAsked) return;  // the pending one serves this request too
    c.RestartAsked = true;
    c.RestartAt = std::chrono::steady_clock::now() + ADelay;
    c.RestartStopCount = FStopCount;
    if (!c.Thread.joinable()) c.Thread = std::thread([this] { ControlLoop(); });
  }
  c.Wake.notify_all();
}

void TFileServer::RunOnControlThread(std::function<void()> ATask) {
  TControl& c = *FControl;
  {
    std::lock_guard lock(c.Lock);
    if (c.Quit) return;
    FControlTasks.push_back(std::move(ATask));
    if (!c.Thread.joinable()) c.Thread = std::thread([this] { ControlLoop(); });
  }
  c.Wake.notify_all();
}

void TFileServer::AskControlToStop() {
  TControl& c = *FControl;
  {
    std::lock_guard lock(c.Lock);
    if (c.Quit) return;
    c.StopAsked = true;
    if (!c.Thread.joinable()) c.Thread = std::thread([this] { ControlLoop(); });
  }
  c.Wake.notify_all();
}

// Called with FLifeLock held by every Stop and Restart.
void TFileServer::CancelPendingRestart() {
  ++FStopCount;
  TControl& c = *FControl;
  {
    std::lock_guard lock(c.Lock);
    c.RestartAsked = false;
  }
  c.Wake.notify_all();
}

void TFileServer::EndControlThread() {
  TControl& c = *FControl;
  {
    std::lock_guard lock(c.Lock);
    c.Quit = true;
    c.RestartAsked = false;
    c.StopAsked = false;
    FControlTasks.clear();
  }
  c.Wake.notify_all();
  if (c.Thread.joinable()) c.Thread.join();
}

}  // namespace qv

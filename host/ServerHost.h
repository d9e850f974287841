#pragma once

// The desktop window's way to the server: ui/ sees only this header, never
// the server's own (nor Asio and Beast through them). Start, Stop and Restart
// run on the server's control thread, one after another in the order asked,
// so the window's loop never waits for the workers; their completions come
// back on the main thread (PostToMainThread).

#include <atomic>
#include <functional>
#include <string>

#include "core/DateTime.h"

namespace qv {

struct TServerSnapshot {
  bool Running = false;
  // A Start, Stop or Restart handed over is waiting or running.
  bool Busy = false;
  int BoundPort = 0;
  std::string BoundAddress;
  // Open client sockets and requests being served; 0 unless running and not Busy.
  int ActiveConnections = 0;
  int BusyConnections = 0;
  std::string LastError;
  // The last restart failed and the server came back on its previous settings.
  std::string RestartNotice;
  TDateTime StartedAt = 0;
};

// AOk: the server runs afterwards; AError: why not.
using TServerDone = std::function<void(bool AOk, const std::string& AError)>;
using TServerLogProc = std::function<void(const std::string&)>;

class TServerHost {
 public:
  void StartAsync(TServerDone ADone = {});
  void StopAsync(std::function<void()> ADone = {});
  void RestartAsync(TServerDone ADone = {});
  // Stops now, waiting for the workers, and drops what was handed over and
  // has not begun: for leaving the program.
  void Stop();
  // After the settings were saved: the server throttles with the new total at
  // once, and with ARestart (port, address or TLS changed) a running server
  // restarts as RestartAsync. False when nothing restarts; ADone is then not called.
  bool ApplySettings(bool ARestart, TServerDone ADone);
  bool Running() const;
  TServerSnapshot Snapshot() const;
  // Log lines of the server, called on its threads.
  void SetOnLog(TServerLogProc AProc);

 private:
  std::atomic<int> FPending{0};
  // Raised by Stop: handed-over work from before it is void.
  std::atomic<unsigned> FEpoch{0};
  void Hand(std::function<void()> AWork, std::function<void()> ADone);
};

TServerHost& ServerHost();

}  // namespace qv

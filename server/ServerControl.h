#pragma once

// The state of the server's control thread (ServerControl.cpp), shared with
// the lifecycle in ServerCore.cpp.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/Server.h"

namespace qv {

struct TFileServer::TControl {
  std::mutex Lock;
  std::condition_variable Wake;
  std::thread Thread;
  bool Quit = false;
  bool StopAsked = false;
  bool RestartAsked = false;
  std::chrono::steady_clock::time_point RestartAt;
  // FStopCount when the restart was asked: a Stop since then voids it.
  unsigned RestartStopCount = 0;
};

}  // namespace qv

#pragma once

// Hand-over of completions from worker threads to the program's main thread
// (the desktop window's or the service's). The main loop installs how it
// takes work (a Qt queued call, for example); until one is installed, posted
// work waits in a queue that the main loop drains with RunMainThreadQueue.

#include <cstddef>
#include <functional>

namespace qv {

using TMainThreadTask = std::function<void()>;
using TMainThreadPoster = std::function<void(TMainThreadTask)>;

// An empty poster goes back to the built-in queue.
void SetMainThreadPoster(TMainThreadPoster APoster);
// Never runs ATask on the calling thread; safe from any thread.
void PostToMainThread(TMainThreadTask ATask);
// Runs the queued tasks on the calling thread; returns how many ran.
std::size_t RunMainThreadQueue();

}  // namespace qv

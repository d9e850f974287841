/*
 * Passes each task to the installed poster, or holds it in a mutex-guarded queue while there is
 * none.
 */
#include "core/MainThread.h"

#include <deque>
#include <mutex>

namespace qv {

namespace {

struct TMainThreadState {
  std::mutex Lock;
  TMainThreadPoster Poster;
  std::deque<TMainThreadTask> Queue;
};

// Never destroyed: workers still finishing at process exit may post.
TMainThreadState& State() {
  static auto* state = new TMainThreadState;
  return *state;
}

}  // namespace

void SetMainThreadPoster(TMainThreadPoster APoster) {
  std::lock_guard lock(State().Lock);
  // Tasks queued earlier stay queued; only RunMainThreadQueue takes them out.
  State().Poster = std::move(APoster);
}

void PostToMainThread(TMainThreadTask ATask) {
  TMainThreadPoster poster;
  {
    std::lock_guard lock(State().Lock);
    if (!State().Poster) {
      State().Queue.push_back(std::move(ATask));
      return;
    }
    // Copied so the call runs outside the lock.
    poster = State().Poster;
  }
  poster(std::move(ATask));
}

std::size_t RunMainThreadQueue() {
  std::deque<TMainThreadTask> tasks;
  {
    std::lock_guard lock(State().Lock);
    // Tasks run unlocked and may post again.
    tasks.swap(State().Queue);
  }
  for (auto& task : tasks) task();
  return tasks.size();
}

}  // namespace qv

#include "server/http/internal/SendPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/http/Throttle.h"

namespace qv {

namespace {

using TClock = std::chrono::steady_clock;

// Progress (and the statistics' lock) once per chunk.
constexpr std::int64_t kChunk = 1048576;
// Bytes one socket may take before the others get their turn. A chunk per
// turn measured best: with 4 chunks per turn 64 downloads ran 5-10 % slower.
constexpr std::int64_t kSlice = kChunk;

struct TJob {
  int Socket = -1;
  TRangeFileStream* Stream = nullptr;
  std::chrono::milliseconds Timeout{0};
  TClock::time_point Deadline;
  std::int64_t ChunkLeft = 0;
  std::int64_t ChunkSent = 0;
  bool InEpoll = false;

  std::mutex Lock;
  std::condition_variable Cv;
  bool Done = false;
  TPoolSendResult Result = TPoolSendResult::psFailed;
};

enum class TPump { pFinished, pBlocked, pSliceUsed };

// Sends until the socket's buffer is full, the range is over or ASlice bytes
// went out; pFinished sets AJob.Result. Progress is reported per whole chunk.
TPump Push(TJob& AJob, std::int64_t ASlice) {
  TRangeFileStream& stream = *AJob.Stream;
  std::int64_t sent = 0;
  auto finish = [&](TPoolSendResult AResult) {
    if (AJob.ChunkSent > 0) stream.Account(AJob.ChunkSent);
    AJob.ChunkSent = 0;
    AJob.Result = AResult;
    return TPump::pFinished;
  };
  for (;;) {
    if (AJob.ChunkLeft == 0) {
      if (AJob.ChunkSent > 0) stream.Account(AJob.ChunkSent);
      AJob.ChunkSent = 0;
      if (stream.Remaining() <= 0) return finish(TPoolSendResult::psComplete);
      if (stream.Aborted()) return finish(TPoolSendResult::psAborted);
      if (stream.IsThrottled()) return finish(TPoolSendResult::psThrottled);
      AJob.ChunkLeft = std::min(kChunk, stream.Remaining());
    }
    if (sent >= ASlice) return TPump::pSliceUsed;
    off_t offset = static_cast<off_t>(stream.FileOffset() + AJob.ChunkSent);
    const ssize_t n =
        ::sendfile(AJob.Socket, stream.Handle(), &offset, static_cast<std::size_t>(AJob.ChunkLeft));
    if (n > 0) {
      AJob.ChunkLeft -= n;
      AJob.ChunkSent += n;
      sent += n;
      AJob.Deadline = TClock::now() + AJob.Timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TPump::pBlocked;
    // An error, or 0: the file is now shorter than the range.
    return finish(TPoolSendResult::psFailed);
  }
}

class TSender {
 public:
  TSender() {
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FEpoll < 0 || FWake < 0) throw std::runtime_error("epoll");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev);
    FThread = std::thread([this] { Run(); });
  }

  ~TSender() {
    FStop.store(true);
    Wake();
    FThread.join();
    ::close(FWake);
    ::close(FEpoll);
  }

  void Submit(TJob& AJob) {
    {
      std::lock_guard lock(FLock);
      FIncoming.push_back(&AJob);
    }
    Wake();
  }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FWake, &one, sizeof one);
  }

  void Run() {
    std::deque<TJob*> ready;
    std::unordered_set<TJob*> waiting;
    epoll_event events[64];
    auto lastScan = TClock::now();
    for (;;) {
      const int n = ::epoll_wait(FEpoll, events, 64, ready.empty() ? 250 : 0);
      for (int i = 0; i < n; ++i) {
        auto* job = static_cast<TJob*>(events[i].data.ptr);
        if (job == nullptr) {
          std::uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(FWake, &count, sizeof count);
          std::lock_guard lock(FLock);
          ready.insert(ready.end(), FIncoming.begin(), FIncoming.end());
          FIncoming.clear();
        } else if (waiting.erase(job) > 0) {
          ready.push_back(job);
        }
      }
      if (FStop.load()) {
        // Only at exit, when no server waits on a transfer any more.
        for (TJob* job : ready) Finish(*job, TPoolSendResult::psFailed);
        for (TJob* job : waiting) Finish(*job, TPoolSendResult::psFailed);
        return;
      }
      for (std::size_t turns = ready.size(); turns > 0; --turns) {
        TJob* job = ready.front();
        ready.pop_front();
        switch (Push(*job, kSlice)) {
          case TPump::pSliceUsed:
            ready.push_back(job);
            break;
          case TPump::pBlocked:
            if (Arm(*job))
              waiting.insert(job);
            else
              Finish(*job, TPoolSendResult::psFailed);
            break;
          case TPump::pFinished:
            Finish(*job, job->Result);
            break;
        }
      }
      const auto now = TClock::now();
      if (now - lastScan >= std::chrono::milliseconds(100)) {
        lastScan = now;
        for (auto it = waiting.begin(); it != waiting.end();) {
          if ((*it)->Deadline <= now) {
            Finish(**it, TPoolSendResult::psFailed);
            it = waiting.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }

  // Waits for room in the socket's send buffer (or its error) once.
  bool Arm(TJob& AJob) {
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.ptr = &AJob;
    if (::epoll_ctl(FEpoll, AJob.InEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, AJob.Socket, &ev) != 0)
      return false;
    AJob.InEpoll = true;
    return true;
  }

  void Finish(TJob& AJob, TPoolSendResult AResult) {
    if (AJob.ChunkSent > 0) AJob.Stream->Account(AJob.ChunkSent);
    AJob.ChunkSent = 0;
    // The caller may close the socket (or hand it to another sender) at once.
    if (AJob.InEpoll) ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, AJob.Socket, nullptr);
    AJob.InEpoll = false;
    // Notified under the lock: once it is released the caller may be gone.
    std::lock_guard lock(AJob.Lock);
    AJob.Result = AResult;
    AJob.Done = true;
    AJob.Cv.notify_one();
  }

  int FEpoll = -1;
  int FWake = -1;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<TJob*> FIncoming;
  std::thread FThread;
};

class TSendPool {
 public:
  TSendPool() {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    for (unsigned i = 0; i < count; ++i) FSenders.push_back(std::make_unique<TSender>());
  }
  TSender& Next() { return *FSenders[FNext.fetch_add(1, std::memory_order_relaxed) % FSenders.size()]; }

 private:
  std::vector<std::unique_ptr<TSender>> FSenders;
  std::atomic<std::size_t> FNext{0};
};

TSendPool& SendPool() {
  static TSendPool pool;
  return pool;
}

}  // namespace

TPoolSendResult PoolSendFile(int ASocket, TRangeFileStream& AStream, std::chrono::milliseconds ATimeout) {
  TJob job;
  job.Socket = ASocket;
  job.Stream = &AStream;
  job.Timeout = ATimeout;
  job.Deadline = TClock::now() + ATimeout;
  // A small body, or the start of a large one, leaves at once from here.
  if (Push(job, kSlice) == TPump::pFinished) return job.Result;
  SendPool().Next().Submit(job);
  std::unique_lock lock(job.Lock);
  job.Cv.wait(lock, [&] { return job.Done; });
  return job.Result;
}

}  // namespace qv

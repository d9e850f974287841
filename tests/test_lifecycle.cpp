// Start, Stop and Restart of one server called at once from several threads,
// from the server's own workers, and against a pending delayed restart.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/Wait.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStarted = "Сервер запущен на ";
constexpr const char* kStopped = "Сервер остановлен";

// The server's log lines, kept in order.
class TLines {
 public:
  explicit TLines(TFileServer& AServer) : FServer(AServer) {
    AServer.SetOnLog([this](const std::string& ALine) {
      std::lock_guard lock(FLock);
      FLines.push_back(ALine);
    });
  }
  ~TLines() { FServer.SetOnLog({}); }
  int Count(const std::string& APrefix) const {
    std::lock_guard lock(FLock);
    int n = 0;
    for (const auto& line : FLines) n += line.rfind(APrefix, 0) == 0;
    return n;
  }
  // Starts and stops strictly take turns, beginning with a start.
  bool Alternate() const {
    std::lock_guard lock(FLock);
    bool running = false;
    for (const auto& line : FLines) {
      const bool start = line.rfind(kStarted, 0) == 0;
      const bool stop = line == kStopped;
      if ((start && running) || (stop && !running)) return false;
      if (start || stop) running = start;
    }
    return true;
  }

 private:
  TFileServer& FServer;
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

bool Listens(int APort) {
  TRawClient probe(APort);
  return probe.Connected();
}

TEST(Lifecycle, OverlappingCallsRunOneAtATime) {
  TServerFixture srv({}, false);
  TLines lines(srv.Server());
  ASSERT_TRUE(srv.Start());
  TFileServer& server = srv.Server();
  std::atomic<bool> done{false};
  // Readers of the state while it changes.
  std::thread reader([&] {
    while (!done) {
      (void)server.BoundPort();
      (void)server.BoundAddress();
      (void)server.StartedAt();
      (void)server.Running();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> owners;
  owners.emplace_back([&] {
    for (int i = 0; i < 4; ++i) server.Restart();
  });
  owners.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      server.Stop();
      server.Start();
    }
  });
  owners.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      server.RestartLater(std::chrono::milliseconds(i * 50));
      std::this_thread::sleep_for(60ms);
    }
  });
  for (auto& t : owners) t.join();
  srv.Stop();
  const int port = server.BoundPort();
  std::this_thread::sleep_for(400ms);  // past any delayed restart still asked
  done = true;
  reader.join();
  EXPECT_FALSE(server.Running());
  EXPECT_FALSE(Listens(port));
  EXPECT_TRUE(lines.Alternate());
  EXPECT_EQ(lines.Count(kStarted), lines.Count(kStopped));
}

TEST(Lifecycle, EveryStopCancelsAPendingRestart) {
  TServerFixture srv({}, false);
  TLines lines(srv.Server());
  ASSERT_TRUE(srv.Start());
  srv.Server().RestartLater(300ms);
  srv.Stop();
  // The owner brings it back before the delay is over: the restart asked
  // before the stop stays void.
  ASSERT_TRUE(srv.Start());
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(srv.Running());
  EXPECT_EQ(lines.Count(kStarted), 2);

  // A restart asked after that runs.
  srv.Server().RestartLater(50ms);
  EXPECT_TRUE(WaitFor([&] { return lines.Count(kStarted) == 3; }, 3s));
  EXPECT_TRUE(srv.Running());
}

TEST(Lifecycle, StopFromAWorkerIsHandedToTheServer) {
  TServerFixture srv({}, false);
  TLines lines(srv.Server());
  std::atomic<bool> stopReturned{false};
  srv.Server().FTestProbe = [&](TRequestContext& ACtx) {
    if (ACtx.Path == "/stop") {
      srv.Server().Stop();
      stopReturned = true;  // at once, not after waiting for this very worker
    }
    if (ACtx.Path == "/restart") {
      EXPECT_TRUE(srv.Server().Restart());
    }
    if (ACtx.Path == "/start") {
      EXPECT_TRUE(srv.Server().Start());
    }
  };
  ASSERT_TRUE(srv.Start());
  THttpClient(srv.BaseUrl()).Get("/start");
  THttpClient(srv.BaseUrl()).Get("/restart");
  ASSERT_TRUE(WaitFor([&] { return lines.Count(kStarted) == 2; }, 5s));
  ASSERT_TRUE(WaitFor([&] { return srv.Running(); }, 5s));
  const int port = srv.Port();
  THttpClient(srv.BaseUrl()).Get("/stop");
  EXPECT_TRUE(WaitFor([&] { return stopReturned.load(); }, 5s));
  ASSERT_TRUE(WaitFor([&] { return !srv.Running() && lines.Count(kStopped) == 2; }, 5s));
  EXPECT_FALSE(Listens(port));
  EXPECT_EQ(srv.Server().ActiveConnections(), 0);
  // The server stays usable.
  ASSERT_TRUE(srv.Start());
  EXPECT_EQ(THttpClient(srv.BaseUrl()).Get("/x").Status, 404);
  EXPECT_TRUE(lines.Alternate());
}

}  // namespace
}  // namespace qv::test

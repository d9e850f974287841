// The connection front over real sockets on 127.0.0.1: waiting clients hold no
// worker, kept-alive and pipelined requests across the hand-over, the limits on
// served requests and open sockets, TLS handshake time-outs, and strict framing.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/Wait.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t CountOf(const std::string& AText, const std::string& APart) {
  std::size_t n = 0;
  for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
  return n;
}

// Requests for "/hold" wait in the handler until Release().
class THold {
 public:
  void Install(TFileServer& AServer) {
    AServer.FTestProbe = [this](TRequestContext& ACtx) {
      if (ACtx.Path != "/hold") return;
      std::unique_lock lock(FLock);
      ++FHeld;
      FWake.notify_all();
      FWake.wait(lock, [this] { return FReleased; });
    };
  }
  bool WaitHeld(int ACount) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, 5s, [&] { return FHeld >= ACount; });
  }
  void Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
    FWake.notify_all();
  }
  // Holds the next requests again.
  void Rearm() {
    std::lock_guard lock(FLock);
    FReleased = false;
    FHeld = 0;
  }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  int FHeld = 0;
  bool FReleased = false;
};

TEST(Front, TricklingAndIdleSocketsHoldNoWorkerAndNeverDelayOthers) {
  TServerFixture srv([](TSettings& s) { s.MaxConnections = 8; });
  ASSERT_TRUE(srv.Running());
  std::vector<std::unique_ptr<TRawClient>> idle, trickle;
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<TRawClient>(srv.Port()));
  for (int i = 0; i < 500; ++i) trickle.push_back(std::make_unique<TRawClient>(srv.Port()));
  ASSERT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 1000; }, 5s));
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  THttpClient client(srv.BaseUrl());
  for (std::size_t sent = 0; sent < 6; ++sent) {
    for (auto& t : trickle) t->Send(request.substr(sent, 1));
    // Far more waiting clients than workers, none of them holding one (the
    // normal client's worker may still wait a moment for its next request).
    EXPECT_LE(srv.Server().BusyConnections(), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Get("/nothing").Status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  EXPECT_EQ(srv.Server().ActiveConnections(), 1001);
  // A trickler that finishes its header is answered like anyone else.
  trickle[0]->Send(request.substr(6));
  EXPECT_EQ(trickle[0]->ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST(Front, KeptAliveConnectionIsReusedAcrossTheHandOver) {
  for (auto wait : {0us, 2000us}) {
    SCOPED_TRACE(wait.count());
    TServerFixture srv({}, false);
    srv.Server().FNextRequestWait = wait;
    ASSERT_TRUE(srv.Start());
    THttpClient client(srv.BaseUrl());
    for (int i = 0; i < 5; ++i) {
      THttpResult r = client.Get("/nothing");
      EXPECT_EQ(r.Status, 404);
      EXPECT_EQ(r.NewConnections, i == 0 ? 1 : 0);
      // Longer than the worker waits: the front has the connection again.
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(srv.Server().ActiveConnections(), 1);
  }
}

// Between requests a connection stays with the workers; any free worker
// serves its next request, one busy with a long request does not hold it up,
// and a client that goes away is closed rather than kept again and again.
TEST(Front, KeptConnectionsAreServedByAnyWorkerAndEndWithTheirClient) {
  TServerFixture srv([](TSettings& s) { s.MaxConnections = 1; }, false);
  srv.Server().FNextRequestWait = 300ms;
  THold hold;
  hold.Install(srv.Server());
  ASSERT_TRUE(srv.Start());
  const std::string get = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  TRawClient kept(srv.Port());
  for (int i = 0; i < 3; ++i) {
    kept.Send(get);
    EXPECT_EQ(kept.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u) << i;
  }
  // The only worker is taken by a request that waits; the kept connection's
  // next request waits its turn and is answered after it.
  TRawClient holder(srv.Port());
  holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(hold.WaitHeld(1));
  kept.Send(get);
  EXPECT_EQ(kept.ReadAll(500ms), "");
  hold.Release();
  EXPECT_EQ(kept.ReadUntil("Не найдено", 3s).rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(holder.ReadUntil("Не найдено", 3s).rfind("HTTP/1.1 404 ", 0), 0u);
  // Both go away while kept: both are closed.
  kept.Close();
  holder.Close();
  EXPECT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 0; }, 2s))
      << srv.Server().ActiveConnections();
  // Stop does not wait for the time of a kept connection.
  TRawClient last(srv.Port());
  last.Send(get);
  EXPECT_EQ(last.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
  const auto started = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_TRUE(last.WaitClosed(1s));
}

// Bytes that come while a worker still has the connection are not missed: the
// next request is answered at once, not when the connection's kept time ends.
TEST(Front, RequestArrivingWhileTheLastIsServedIsAnsweredAtOnce) {
  TServerFixture srv([](TSettings& s) { s.MaxConnections = 4; }, false);
  srv.Server().FNextRequestWait = 10s;
  THold hold;
  hold.Install(srv.Server());
  ASSERT_TRUE(srv.Start());
  const std::string get = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string held = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  // Two workers, two kept connections: the free worker waits on them while
  // the other serves one.
  TRawClient other(srv.Port()), client(srv.Port());
  other.Send(held);
  client.Send(held);
  ASSERT_TRUE(hold.WaitHeld(2));
  hold.Release();
  for (TRawClient* c : {&other, &client})
    EXPECT_EQ(c->ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
  hold.Rearm();
  client.Send(held);
  ASSERT_TRUE(hold.WaitHeld(1));
  client.Send(get);
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  hold.Release();
  std::string answers = client.ReadUntil("Не найдено", 3s);
  if (CountOf(answers, "HTTP/1.1 404 ") < 2) answers += client.ReadUntil("Не найдено", 3s);
  EXPECT_EQ(CountOf(answers, "HTTP/1.1 404 "), 2u) << answers;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // And a later one on the same connection, as usual.
  client.Send(get);
  EXPECT_EQ(client.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST(Front, PipelinedRequestsAreAnsweredInOrder) {
  TServerFixture srv;
  srv.Sandbox().Write("web/assets/a.txt", "first");
  srv.Sandbox().Write("web/assets/b.txt", "second");
  const std::string a = "GET /_ui/assets/a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string b = "GET /_ui/assets/b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
  TRawClient raw(srv.Port());
  // In one write, and then one split inside the header.
  raw.Send(a + post + b + a + b.substr(0, 20));
  std::this_thread::sleep_for(50ms);
  raw.Send(b.substr(20) + "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string all = raw.ReadAll(3s);
  std::vector<std::size_t> at;
  for (const char* part : {"first", "Не найдено", "second", "first", "second", "Не найдено"})
    at.push_back(all.find(part, at.empty() ? 0 : at.back() + 1));
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i << "\n" << all;
    if (i > 0) {
      EXPECT_GT(at[i], at[i - 1]);
    }
  }
  EXPECT_EQ(CountOf(all, "HTTP/1.1 "), 6u);
}

TEST(Front, BusyWorkersQueueThenAnswer503WithRetryAfter) {
  TServerFixture srv([](TSettings& s) { s.MaxConnections = 2; }, false);
  srv.Server().FWaitQueueLimit = 1;
  THold hold;
  hold.Install(srv.Server());
  ASSERT_TRUE(srv.Start());
  std::vector<std::unique_ptr<TRawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TRawClient>(srv.Port()));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(hold.WaitHeld(2));
  TRawClient queued(srv.Port());
  queued.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return srv.Server().BusyConnections() == 3; }, 2s));
  TRawClient refused(srv.Port());
  refused.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = refused.ReadAll(3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: 2\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(answer.find("X-Quenvale-Build: 1.0.0.17\r\n"), std::string::npos);
  EXPECT_TRUE(refused.WaitClosed(1s));
  // The queued request waits for a worker rather than being refused.
  EXPECT_EQ(queued.ReadAll(200ms), "");
  hold.Release();
  EXPECT_EQ(queued.ReadUntil("Не найдено", 3s).rfind("HTTP/1.1 404 ", 0), 0u);
  for (auto& h : held) EXPECT_EQ(h->ReadUntil("Не найдено", 3s).rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST(Front, FullSocketCapClosesTheLongestWaitingConnection) {
  struct TCase {
    const char* Name;
    std::size_t Open, PerAddress;
  } cases[] = {{"open sockets", 20, 100}, {"sockets of one address", 0, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerFixture srv({}, false);
    srv.Server().FMaxOpenSockets = c.Open;
    srv.Server().FMaxSocketsPerAddress = c.PerAddress;
    ASSERT_TRUE(srv.Start());
    std::vector<std::unique_ptr<TRawClient>> waiting;
    for (int i = 0; i < 20; ++i) {
      waiting.push_back(std::make_unique<TRawClient>(srv.Port()));
      if (i == 0) waiting.back()->Send("GET /noth");  // trickling: waits as long as the idle ones
      ASSERT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == i + 1; }, 2s));
    }
    THttpClient client(srv.BaseUrl());
    EXPECT_EQ(client.Get("/nothing").Status, 404);
    EXPECT_TRUE(waiting[0]->WaitClosed(1s));
    EXPECT_FALSE(waiting[1]->WaitClosed(100ms));
    EXPECT_EQ(srv.Server().ActiveConnections(), 20);
  }
}

TEST(Front, TlsHandshakeMustEndWithinTheHeaderTime) {
  TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("server.crt"), certs.Path("server.key")));
  TServerFixture srv(
      [&](TSettings& s) {
        s.UseTLS = true;
        s.CertFile = certs.Path("server.crt").string();
        s.KeyFile = certs.Path("server.key").string();
      },
      false);
  srv.Server().FHeaderTimeout = 800ms;
  srv.Server().FIdleTimeout = 5s;
  ASSERT_TRUE(srv.Start()) << srv.Server().LastError();
  TRawClient silent(srv.Port());
  TRawClient partial(srv.Port());
  partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a ClientHello cut short
  EXPECT_FALSE(silent.WaitClosed(300ms));
  // Kept-alive TLS connections come back to the front and are reused.
  THttpClient client(srv.BaseUrl());
  client.SetCaFile(certs.Path("server.crt").string());
  for (int i = 0; i < 3; ++i) {
    THttpResult r = client.Get("/nothing");
    EXPECT_EQ(r.Status, 404) << r.Error;
    EXPECT_EQ(r.NewConnections, i == 0 ? 1 : 0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(silent.WaitClosed(1500ms));
  EXPECT_TRUE(partial.WaitClosed(500ms));
  EXPECT_EQ(client.Get("/nothing").NewConnections, 0);
}

// Forms that a proxy in front of us might frame differently: each is refused
// and the connection closed, so the request hidden in its body never runs.
TEST(Front, AmbiguousFramingIsRefusedAndNothingElseIsAnswered) {
  TServerFixture srv;
  const std::string hidden = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "0\r\n\r\n" + hidden;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct TCase {
    std::string Headers;
    const char* Status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n" + length, "400"},
      {length + "Transfer-Encoding: xchunked\r\n", "400"},
      {"Transfer-Encoding: chunked\r\n" + length, "400"},
      {length + "Transfer-Encoding: chunked\r\n", "400"},
      {"Transfer-Encoding: xchunked\r\n", "501"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"Transfer-Encoding: chunked, chunked\r\n", "400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "400"},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", "501"},
      {"Transfer-Encoding: chunked,\r\n", "400"},
      {"Transfer-Encoding : chunked\r\n", "400"},
      {"Transfer-Encoding: \"chunked\"\r\n", "400"},
      {"Transfer-Encoding:\r\n chunked\r\n", "400"},
      {"X-Folded: a\r\n\tTransfer-Encoding: chunked\r\n", "400"},
      {"Content-Length: 5\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", "400"},
      {"Content-Length: 5, " + std::to_string(body.size()) + "\r\n", "400"},
      {"Content-Length : " + std::to_string(body.size()) + "\r\n", "400"},
      {"Content-Length: +" + std::to_string(body.size()) + "\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Headers);
    TRawClient raw(srv.Port());
    raw.Send("POST /nothing HTTP/1.1\r\nHost: x\r\n" + c.Headers + "\r\n" + body);
    const std::string answer = raw.ReadAll(3s);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.Status + " ", 0), 0u) << answer;
    EXPECT_EQ(CountOf(answer, "HTTP/1.1 "), 1u) << answer;
    EXPECT_TRUE(raw.WaitClosed(1s));
  }
  // The same refusal for a pipelined request that reaches a worker first.
  TRawClient raw(srv.Port());
  raw.Send(hidden + "POST /nothing HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  const std::string answer = raw.ReadAll(3s);
  EXPECT_EQ(CountOf(answer, "HTTP/1.1 "), 2u) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 400 "), std::string::npos) << answer;
  // Framed plainly, a chunked body and a Content-Length body are served.
  THttpClient client(srv.BaseUrl());
  EXPECT_EQ(client.Post("/nothing", "abc", {"Transfer-Encoding: chunked"}).Status, 404);
  EXPECT_EQ(client.Post("/nothing", "abc").Status, 404);
}

}  // namespace
}  // namespace qv::test

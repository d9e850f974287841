// The connection front over real sockets on 127.0.0.1: waiting clients hold no
// worker, kept-alive and pipelined requests across the hand-over, the limits on
// served requests and open sockets, TLS handshake time-outs, strict framing,
// garbage refused at once, bodies read before a worker is taken, the share of
// workers of one address, and a file cut short under a TLS answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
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

// Bytes that cannot begin a request line are answered 400 and closed at once,
// not when the header time ends; the start of a valid request is waited on.
TEST(Front, GarbageIsRefusedAtOnceAndSlowRequestsAreWaitedOn) {
  TServerFixture srv;
  std::mt19937 random(26);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xff);
  // Random bytes that begin like a method would be waited on; these do not.
  noise[0] = '\x9c';
  const std::string hello =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + noise.substr(0, 64);
  struct TCase {
    const char* Name;
    std::string Bytes;
  } garbage[] = {
      {"TLS ClientHello", hello},
      {"control bytes", std::string("\x00\x01\x02\x03", 4)},
      {"random bytes", noise},
      {"control byte in the method", "GE\x01T / HTTP/1.1\r\n"},
      {"blank first", " GET / HTTP/1.1\r\n"},
      {"control byte in the target", "GET /a\x7f HTTP/1.1\r\n"},
      {"not HTTP after the target", "GET / SSH-2.0\r\n"},
      {"method far too long", std::string(40, 'G')},
  };
  for (const auto& c : garbage) {
    SCOPED_TRACE(c.Name);
    TRawClient raw(srv.Port());
    const auto started = std::chrono::steady_clock::now();
    raw.Send(c.Bytes);
    const std::string answer = raw.ReadUntil("\r\n\r\n", 1s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_TRUE(raw.WaitClosed(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  }
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string start : {"G", "GET", "GET /not", "GET /nothing HT", "GET /nothing HTTP/1."}) {
    SCOPED_TRACE(start);
    TRawClient raw(srv.Port());
    raw.Send(start);
    EXPECT_FALSE(raw.WaitClosed(150ms));
    raw.Send(request.substr(start.size()));
    EXPECT_EQ(raw.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
  }
}

// Request bodies (other than uploads) are read before a worker is taken: many
// slow bodies leave the workers free, each is served once it is all there,
// also a pipelined one and one behind "Expect: 100-continue"; a body below the
// minimum rate is cut off, and one over the size limit refused.
TEST(Front, SlowBodiesAreReadBeforeAWorkerIsTaken) {
  TServerFixture srv([](TSettings& s) { s.MaxConnections = 2; }, false);
  srv.Server().FMinBodyRate = 2000;
  srv.Server().FBodyGrace = 300ms;
  srv.Server().FMaxBodySize = 100000;
  ASSERT_TRUE(srv.Start());
  const std::string post = "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::unique_ptr<TRawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<TRawClient>(srv.Port()));
    slow.back()->Send(post + std::string(10, 'a'));
  }
  // A pipelined request whose body comes later, behind one a worker serves.
  TRawClient pipelined(srv.Port());
  pipelined.Send(std::string("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n") + post + std::string(10, 'b'));
  EXPECT_EQ(pipelined.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
  TRawClient expecting(srv.Port());
  expecting.Send("POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(expecting.ReadUntil("\r\n\r\n", 2s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 52; }, 2s));
  // The pipelined request's worker lets go of it a moment after its answer.
  EXPECT_TRUE(WaitFor([&] { return srv.Server().BusyConnections() == 0; }, 1s));
  THttpClient client(srv.BaseUrl());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Get("/nothing").Status, 404);
  expecting.Send("hello");
  EXPECT_EQ(expecting.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
  pipelined.Send(std::string(990, 'b'));
  EXPECT_EQ(pipelined.ReadUntil("Не найдено", 2s).rfind("HTTP/1.1 404 ", 0), 0u);
  for (auto& c : slow) c->Send(std::string(990, 'a'));
  for (auto& c : slow) EXPECT_EQ(c->ReadUntil("Не найдено", 3s).rfind("HTTP/1.1 404 ", 0), 0u);

  // 100 bytes a second against 2000: closed soon after the grace, though it never pauses long.
  TRawClient trickle(srv.Port());
  trickle.Send(post);
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    trickle.Send(std::string(10, 'c'));
    closed = trickle.WaitClosed(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  TRawClient large(srv.Port());
  large.Send("POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'd') + "\r\n";
  large.Send(chunk + chunk);
  EXPECT_EQ(large.ReadUntil("\r\n\r\n", 2s).rfind("HTTP/1.1 413 ", 0), 0u);
  // A chunk's size line that never ends is not kept growing.
  TRawClient endless(srv.Port());
  endless.Send("POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
               std::string(40000, 'e'));
  EXPECT_EQ(endless.ReadUntil("\r\n\r\n", 2s).rfind("HTTP/1.1 400 ", 0), 0u);
}

// One address holds at most its share of the workers; the rest of its
// requests wait while another address is served as fast as on an idle server.
TEST(Front, OneAddressHoldsOnlyItsShareOfTheWorkers) {
  auto medianLatency = [](THttpClient& AClient) {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 15; ++i) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(AClient.Get("/nothing").Status, 404);
      took.push_back(std::chrono::steady_clock::now() - started);
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  };
  for (const bool slowBodies : {false, true}) {
    SCOPED_TRACE(slowBodies ? "slow bodies" : "requests held by their handler");
    TServerFixture srv([](TSettings& s) { s.MaxConnections = 16; }, false);
    THold hold;
    hold.Install(srv.Server());
    ASSERT_TRUE(srv.Start());
    // Released also when a check fails, or the server's stop would wait for ever.
    const std::shared_ptr<void> release(nullptr, [&](void*) { hold.Release(); });
    THttpClient client(srv.BaseUrl());
    const auto unloaded = medianLatency(client);
    std::vector<std::unique_ptr<TRawClient>> greedy;
    const std::string request = slowBodies ? "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx"
                                           : "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 400; ++i) {
      greedy.push_back(std::make_unique<TRawClient>(srv.Port(), "127.0.0.2"));
      ASSERT_TRUE(greedy.back()->Connected());
      greedy.back()->Send(request);
    }
    ASSERT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 401; }, 5s));
    if (!slowBodies) {
      // max(4, 16 / 8) workers for 127.0.0.2, the rest of its requests wait.
      ASSERT_TRUE(hold.WaitHeld(4));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(srv.Server().BusyConnections(), 4);
    }
    const auto loaded = medianLatency(client);
    EXPECT_LE(loaded, 2 * std::max<std::chrono::steady_clock::duration>(unloaded, 1ms))
        << std::chrono::duration<double, std::milli>(unloaded).count() << " ms unloaded, "
        << std::chrono::duration<double, std::milli>(loaded).count() << " ms loaded";
    hold.Release();
    if (slowBodies)
      for (auto& g : greedy) g->Send(std::string(99, 'x'));
    // Every waiting request of the greedy address is served in the end.
    int answered = 0;
    for (auto& g : greedy) answered += g->ReadUntil("Не найдено", 5s).rfind("HTTP/1.1 404 ", 0) == 0;
    EXPECT_EQ(answered, 400);
  }
}

// A file cut short while it goes out over TLS ends the answer (the client sees
// a cut body and the end of the connection), also when the sending thread's
// last interrupted wait left EINTR behind.
TEST(Front, FileCutShortDuringATlsAnswerEndsIt) {
  TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("server.crt"), certs.Path("server.key")));
  TServerFixture srv([&](TSettings& s) {
    s.UseTLS = true;
    s.CertFile = certs.Path("server.crt").string();
    s.KeyFile = certs.Path("server.key").string();
  });
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  constexpr std::size_t kSize = 16 << 20;
  srv.Sandbox().Write("web/assets/big.bin", std::string(kSize, 'z'));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(srv.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  const std::string get = "GET /_ui/assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(SSL_write(ssl.get(), get.data(), static_cast<int>(get.size())), 0);
  std::size_t got = 0;
  char buf[65536];
  while (got < 256 * 1024) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // The server now waits for the client to read on. The file is cut, and while
  // the client reads the rest every thread's waits are interrupted again and again.
  std::this_thread::sleep_for(200ms);
  fs::resize_file(srv.Sandbox().Path("web/assets/big.bin"), 0);
  struct sigaction quiet {
  }, before{};
  quiet.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &quiet, &before);
  std::atomic<bool> reading{true};
  const pid_t client = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread interrupter([&] {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (reading) {
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::atoi(task.path().filename().c_str());
        if (tid != self && tid != client) ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
      }
      std::this_thread::sleep_for(100us);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  int n = 0;
  while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0 || SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ)
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (std::chrono::steady_clock::now() - started > 3s)
      break;
  reading = false;
  interrupter.join();
  // A signal sent just before the join may still be pending on a blocked
  // thread; with the default action back it would end the whole binary.
  (void)before;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the answer did not end";
  EXPECT_LT(got, kSize);
  ::close(fd);
}

// Out of descriptors with no waiting connection to close, the accept loop
// pauses instead of spinning, and takes the waiting client once there are
// descriptors again.
TEST(Front, AcceptPausesWhileOutOfDescriptors) {
  TServerFixture srv;
  const std::string get = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> spare;
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})) + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
  // The client takes the last free descriptor; the server's accept finds none.
  ASSERT_FALSE(spare.empty());
  ::close(spare.back());
  spare.pop_back();
  TRawClient client(srv.Port());
  ASSERT_TRUE(client.Connected());
  client.Send(get);
  auto cpu = [] {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return std::chrono::seconds(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           std::chrono::microseconds(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  };
  const auto spent = cpu();
  std::this_thread::sleep_for(500ms);
  const auto used = cpu() - spent;
  for (int fd : spare) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // A spinning loop used over 400 ms here; a sanitizer build on a loaded
  // machine needs some room above the few milliseconds of the pauses.
  EXPECT_LT(used, 150ms);
  EXPECT_EQ(client.ReadUntil("Не найдено", 5s).rfind("HTTP/1.1 404 ", 0), 0u);
}

}  // namespace
}  // namespace qv::test

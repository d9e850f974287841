// The server core over real HTTP on 127.0.0.1: routing, common headers,
// answers, keep-alive, TLS, time and size limits and the log (the connection
// front and its limits: test_front.cpp).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "server/access/Access.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/Wait.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Name and expected value of the headers required on each answer. Strict-Transport-Security is
// left out because it depends on the transport and is checked separately.
const char* const kCommonHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "SAMEORIGIN"},
    {"Referrer-Policy", "no-referrer"},    {"X-Robots-Tag", "noindex, nofollow"},
    {"X-Quenvale-Build", "1.0.0.17"},      {"Server", "Quenvale"}};

void ExpectCommonHeaders(const THttpResult& AResult, bool ATls) {
  for (const auto& h : kCommonHeaders) {
    EXPECT_EQ(AResult.Header(h[0]), h[1]) << h[0];
  }
  // Checked in both directions: the header must be present over TLS and absent over plain HTTP.
  EXPECT_EQ(AResult.HasHeader("Strict-Transport-Security"), ATls);
  if (ATls) {
    EXPECT_EQ(AResult.Header("Strict-Transport-Security"), "max-age=31536000");
  }
}

// Binary mode leaves CR LF as stored, which the log tests compare. A file that cannot be opened
// gives an empty string, so a log that does not exist yet simply reads as one without the wanted
// line.
std::string ReadText(const fs::path& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Picks the file by the real current time and not by FLogClock, so a test that sets its own log
// clock has to name its files itself.
std::string TodayLog(TServerFixture& ASrv) {
  return ReadText(TFileServer::LogFileName(ASrv.Sandbox().Path("logs").string(), std::time(nullptr)));
}

// The tests call this after the server has started, so the files must be read per request. The
// page begins with a byte-order mark to check that it is not sent on. The stylesheet is 6 bytes
// long, a number the ETag and Content-Length checks rely on.
void WriteWebClient(TServerFixture& ASrv) {
  ASrv.Sandbox().Write("web/portal.html", std::string("\xEF\xBB\xBF") + "<p>портал</p>");
  ASrv.Sandbox().Write("web/assets/style.css", "body{}");
  ASrv.Sandbox().Write("web/assets/favicon.svg", "<svg/>");
}

// A port nobody listens on right now.
int FreePort() {
  // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
  // back. Closing the socket frees the port again without reserving it, so the number is a good
  // candidate and no guarantee.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The kinds of answer a route can give. ExpectKind holds the status, headers and body belonging to
// each, so a route table needs just one word per row.
enum class TKind {
  Portal,
  Css,
  Svg,
  PlainNotFound,
  JsonNotFound,
  JsonUnknownApi,
  ShareNotFound,
  NoAccess,
  AdminPage,
  AdminApi
};

struct TRouteCase {
  const char* Method;
  const char* Path;
  TKind Kind;
};

// Uses EXPECT throughout, so one call reports each difference, and the caller's SCOPED_TRACE tells
// which route it was.
void ExpectKind(const THttpResult& r, TKind AKind) {
  switch (AKind) {
    case TKind::Portal:
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
      EXPECT_EQ(r.Body, "<p>портал</p>");  // byte-order mark skipped
      break;
    case TKind::Css:
    case TKind::Svg:
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Body, AKind == TKind::Css ? "body{}" : "<svg/>");
      // rfind with position 0 tests for a prefix, so a charset after the type is accepted.
      EXPECT_EQ(r.Header("Content-Type").rfind(AKind == TKind::Css ? "text/css" : "image/svg+xml", 0), 0u);
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache, must-revalidate");
      EXPECT_FALSE(r.Header("Last-Modified").empty());
      EXPECT_EQ(r.Header("ETag").back(), '"');
      break;
    case TKind::PlainNotFound:
      EXPECT_EQ(r.Status, 404);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Body, "Не найдено");
      break;
    case TKind::AdminPage:  // RouteAdmin without a session: to the login page
      EXPECT_EQ(r.Status, 302);
      EXPECT_EQ(r.Header("Location"), "/admin/login");
      break;
    case TKind::AdminApi:  // RouteAdmin's API without a session
      EXPECT_EQ(r.Status, 401);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(json::parse(r.Body),
                json::parse(R"({"ok":false,"error":"Требуется вход","code":"login_required"})"));
      break;
    case TKind::ShareNotFound:  // the share links' own error page
      EXPECT_EQ(r.Status, 404);
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r.Body.find("Ссылка не найдена или отключена владельцем."), std::string::npos);
      break;
    case TKind::NoAccess:  // the thumbnail route with a token of no share
      EXPECT_EQ(r.Status, 403);
      EXPECT_EQ(json::parse(r.Body), json::parse(R"({"ok":false,"error":"Нет доступа","code":"no_access"})"));
      break;
    case TKind::JsonNotFound:
    case TKind::JsonUnknownApi:
      EXPECT_EQ(r.Status, 404);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store");
      // These two kinds share status and headers and differ in error text and code alone: one for
      // a missing file, one for an unknown API call.
      EXPECT_EQ(
          json::parse(r.Body),
          json::parse(AKind == TKind::JsonNotFound
                          ? R"({"ok":false,"error":"Не найдено","code":"not_found"})"
                          : R"({"ok":false,"error":"Неизвестный метод API","code":"unknown_api_method"})"));
      break;
  }
}

TEST(ServerCore, RoutesInOrderWithCaseRulesAndCommonHeaders) {
  TServerFixture srv;
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  WriteWebClient(srv);
  // The rows fix how each path is matched. "/_ui/", "/admin", "/api/" and "/s/" ignore case, while
  // "/index.html" and "/favicon.ico" must match exactly. "/admin" is a bare prefix and so catches
  // "/administrator", but "/api" without its slash is an ordinary unknown path. The start page
  // answers to each method tried, not just GET.
  const TRouteCase cases[] = {
      {"GET", "/", TKind::Portal},
      {"GET", "/index.html", TKind::Portal},
      {"POST", "/", TKind::Portal},
      {"PUT", "/index.html", TKind::Portal},
      {"DELETE", "/", TKind::Portal},
      {"GET", "/INDEX.HTML", TKind::PlainNotFound},
      {"GET", "/_ui/assets/style.css", TKind::Css},
      {"GET", "/_UI/assets/style.css", TKind::Css},
      {"GET", "/_ui/../config.json", TKind::JsonNotFound},
      {"GET", "/_ui/assets/missing.css", TKind::JsonNotFound},
      {"GET", "/favicon.ico", TKind::Svg},
      {"GET", "/administrator", TKind::AdminPage},  // RouteAdmin (prefix /admin)
      {"GET", "/ADMIN/api/x", TKind::AdminApi},
      {"GET", "/api/nothing", TKind::JsonUnknownApi},
      {"POST", "/Api/nothing", TKind::JsonUnknownApi},
      {"GET", "/t/abc", TKind::NoAccess},
      {"GET", "/S/abc", TKind::ShareNotFound},
      {"GET", "/f/abc/x.txt", TKind::ShareNotFound},
      {"GET", "/nothing", TKind::PlainNotFound},
      {"GET", "/api", TKind::PlainNotFound},
      {"GET", "/favicon.ICO", TKind::PlainNotFound},
  };
  THttpClient client(srv.BaseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    THttpResult r = client.Request(c.Method, c.Path);
    // Ends the test on a transport error, since without an answer the checks that follow would say
    // nothing about routing.
    ASSERT_EQ(r.Error, "");
    ExpectKind(r, c.Kind);
    ExpectCommonHeaders(r, false);
  }
}

TEST(ServerCore, UiFileETagIsLocalWallClockSecondsAndSize) {
  TServerFixture srv;
  WriteWebClient(srv);
  const std::time_t stamp = 1767225600;  // 2026-01-01 00:00:00 UTC
  const fs::path css = srv.Sandbox().Path("web/assets/style.css");
  // File times have their own clock in C++20, whose epoch may differ from the system clock's, so
  // the stamp is converted before it is set.
  fs::last_write_time(css, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(stamp)));
  std::tm local{};
  // Fills tm_gmtoff with the zone offset valid at that moment, daylight saving included, so the
  // test holds in any time zone.
  localtime_r(&stamp, &local);
  // "*" matches any existing file, so a server that honoured the condition would answer 304.
  THttpResult r = THttpClient(srv.BaseUrl()).Get("/_ui/assets/style.css", {"If-None-Match: *"});
  EXPECT_EQ(r.Status, 200);  // conditions are not evaluated
  // The seconds are shifted by the zone offset and followed by the size. At UTC+3 that is
  // 1767225600 + 10800, giving "1767236400-6". Last-Modified stays in GMT and does not shift.
  EXPECT_EQ(r.Header("ETag"), "\"" + std::to_string(stamp + local.tm_gmtoff) + "-6\"");
  EXPECT_EQ(r.Header("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
}

TEST(ServerCore, AdminPanelOffKeepsOnlyTheDesktopCalls) {
  // The callback changes the settings the fixture starts its server with.
  TServerFixture srv([](TSettings& s) { s.WebAdminPanel = false; });
  ASSERT_TRUE(srv.Running());
  THttpClient client(srv.BaseUrl());
  // With the panel off these paths look like any unknown page: a plain 404 and neither the login
  // redirect nor a 401.
  for (const char* path : {"/admin", "/admin/api/settings", "/administrator"}) {
    SCOPED_TRACE(path);
    ExpectKind(client.Get(path), TKind::PlainNotFound);
  }
  // These calls are still routed, with or without a query string, and still need a session, hence
  // 401 and not 404.
  for (const char* path : {"/admin/api/groups", "/admin/api/newlink?x=1", "/admin/api/hide"}) {
    SCOPED_TRACE(path);
    ExpectKind(client.Get(path), TKind::AdminApi);
  }
  // Logging out succeeds without a session too.
  EXPECT_EQ(client.Get("/admin/api/logout").Status, 200);
}

TEST(ServerCore, MissingPageAndEscapingErrorAnswer500WithCommonHeaders) {
  TServerFixture srv;
  THttpClient client(srv.BaseUrl());
  // WriteWebClient is not called here, so the page file is missing and the answer names the full
  // path where it was looked for.
  THttpResult r = client.Get("/");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Body, "Не найдены файлы веб-интерфейса: " + srv.Sandbox().Path("web/portal.html").string());
  ExpectCommonHeaders(r, false);

  // Sets a header and then throws, to show that a half-built answer is discarded: X-Half-Done must
  // not reach the client, while the common headers must.
  srv.Server().FTestProbe = [](TRequestContext& ACtx) {
    ACtx.Resp.set("X-Half-Done", "1");
    throw std::runtime_error("секрет");
  };
  r = client.Get("/api/x");
  EXPECT_EQ(r.Status, 500);
  // The client gets a fixed text. The text of the exception goes to the log, as the last check of
  // this test shows.
  EXPECT_EQ(r.Body, "Внутренняя ошибка сервера");
  EXPECT_FALSE(r.HasHeader("X-Half-Done"));
  ExpectCommonHeaders(r, false);
  // A browser opening a page gets one in the client's look, the cause kept to the log.
  r = client.Get("/x", {"Accept: text/html,application/xhtml+xml"});
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.Body.find("<h2>Ошибка сервера</h2>"), std::string::npos) << r.Body;
  EXPECT_NE(r.Body.find(">На главную</a>"), std::string::npos) << r.Body;
  EXPECT_EQ(r.Body.find("секрет"), std::string::npos);
  // The connection survives the failed request.
  srv.Server().FTestProbe = nullptr;
  r = client.Get("/nothing");
  EXPECT_EQ(r.Status, 404);
  // Zero new connections means the client reused the one on which the errors were answered, so a
  // 500 neither closes it nor leaves unread bytes behind.
  EXPECT_EQ(r.NewConnections, 0);
  EXPECT_NE(TodayLog(srv).find("Ошибка обработки /api/x: секрет\r\n"), std::string::npos);
}

TEST(ServerCore, JsonAnswersArePureAscii) {
  TServerFixture srv;
  THttpClient client(srv.BaseUrl());
  THttpResult r = client.Get("/api/nothing");
  ASSERT_EQ(r.Status, 404);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the comparison.
  for (unsigned char c : r.Body) ASSERT_LT(c, 0x80) << r.Body;
  EXPECT_EQ(r.Body.rfind(R"({"ok":false,"error":"\u041d\u0435\u0438)", 0), 0u) << r.Body;
}

TEST(ServerCore, KeepAliveAndConcurrentClients) {
  TServerFixture srv;
  WriteWebClient(srv);
  {
    THttpClient client(srv.BaseUrl());
    for (int i = 0; i < 5; ++i) {
      THttpResult r = client.Get(i % 2 ? "/" : "/_ui/assets/style.css");
      ASSERT_EQ(r.Status, 200);
      // The first request opens the connection and the other four must reuse it, for the page and
      // for a file alike.
      EXPECT_EQ(r.NewConnections, i == 0 ? 1 : 0) << "request " << i;
    }
    THttpResult head = client.Request("HEAD", "/_ui/assets/style.css");
    EXPECT_EQ(head.Status, 200);
    // A HEAD answer states the length of the 6-byte stylesheet but sends no body.
    EXPECT_EQ(head.Header("Content-Length"), "6");
    EXPECT_EQ(client.Get("/").NewConnections, 0);  // HEAD left the stream in step
  }
  // Atomic because all eight threads add to it. Each thread has its own client and so its own
  // connection, and 8 times 25 requests make the 200 expected below.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      THttpClient client(srv.BaseUrl());
      for (int i = 0; i < 25; ++i)
        if (client.Get(i % 2 ? "/" : "/_ui/assets/style.css").Status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 200);
}

TEST(ServerCore, RequestContextParsesPathParamsCookiesAndJsonBody) {
  TServerFixture srv;
  std::mutex lock;
  std::vector<std::string> seen;
  // Runs on a server thread for each request and replaces the whole list. The client reads it
  // after the answer has arrived, when the probe is done. Later checks use positions: 1 is the
  // parameter "a" and 6 is the JSON body.
  srv.Server().FTestProbe = [&](TRequestContext& ACtx) {
    auto body = srv.Server().ReadJsonBody(ACtx);
    std::lock_guard g(lock);
    seen = {ACtx.Path,
            ACtx.Param("a"),
            ACtx.Param("b"),
            ACtx.Cookie("QVSID"),
            ACtx.PeerIP(),
            std::string(ACtx.Method()),
            body ? body->dump() : "none"};
  };
  THttpClient client(srv.BaseUrl());
  client.SetCookie("QVSID", "abc123");
  // Not under /f/: a PUT there is an upload, whose body its handler reads itself.
  client.Request("PUT", "/x/T/%D0%BF%D0%B0%D0%BF%D0%BA%D0%B0/a+b%20c?a=1%2B2+3&b=%D1%8F", R"( {"x":"я"} )",
                 {"Content-Type: application/json"});
  // "+" is decoded by place: in the path it stays a plus, while in the query it becomes a space
  // and %2B gives the plus. So "a+b%20c" becomes "a+b c" and "1%2B2+3" becomes "1+2 3".
  std::vector<std::string> expected = {"/x/T/папка/a+b c", "1+2 3", "я",           "abc123",
                                       "127.0.0.1",        "PUT",   R"({"x":"я"})"};
  EXPECT_EQ(seen, expected);

  client.Post("/api/x", "a=%D0%B4&b=2", {"Content-Type: application/x-www-form-urlencoded"});
  // Param also finds the fields of a form body, not just those of the query.
  EXPECT_EQ(seen[1], "д");
  EXPECT_EQ(seen[6], "none");  // a form is no JSON object
  // An array, broken JSON and blank text each give no body object and raise no error, so a handler
  // has to test the result before using it.
  for (const char* body : {"[1,2]", "{bad", "   "}) {
    client.Post("/api/x", body);
    EXPECT_EQ(seen[6], "none") << body;
  }
}

TEST(ServerCore, IsLocalAddressIsExact) {
  for (const char* a : {"127.0.0.1", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLocalAddress(a)) << a;
  for (const char* a : {"127.0.0.2", "", "localhost", "::ffff:127.0.0.2", "192.168.0.1", " 127.0.0.1"})
    EXPECT_FALSE(IsLocalAddress(a)) << a;
}

TEST(ServerCore, StartStopRestartAndTheirLogLines) {
  // Built without starting, so that the log callback is in place before Start writes its line.
  TServerFixture srv({}, false);
  std::mutex lock;
  std::vector<std::string> lines;
  srv.Server().SetOnLog([&](const std::string& ALine) {
    std::lock_guard g(lock);
    lines.push_back(ALine);
  });
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(srv.Start());  // already running: true, nothing logged
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Сервер запущен на 127.0.0.1:" + std::to_string(srv.Port()) + " (TLS: нет)");
  EXPECT_GT(srv.Server().StartedAt(), 0);
  THttpClient client(srv.BaseUrl());
  EXPECT_EQ(client.Get("/x").Status, 404);
  // A restart writes two lines, one for stopping and one for starting. With the first start and
  // the final stop that makes the four lines counted below.
  EXPECT_TRUE(srv.Server().Restart());
  THttpClient again(srv.BaseUrl());  // port 0: the system picked a new one
  EXPECT_EQ(again.Get("/x").Status, 404);
  srv.Stop();
  // A second Stop must do nothing, and must not log either.
  srv.Stop();
  EXPECT_FALSE(srv.Running());
  // Status 0 means that no answer came at all.
  EXPECT_EQ(again.Get("/x").Status, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Сервер остановлен");
  EXPECT_EQ(lines[3], "Сервер остановлен");
  // The log file has the same lines, each with its time and CR LF.
  std::string log = TodayLog(srv);
  EXPECT_NE(log.find(" Сервер запущен на 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
}

TEST(ServerCore, StopEndsHangingAndKeptAliveConnections) {
  TServerFixture srv;
  TRawClient idle(srv.Port());
  TRawClient half(srv.Port());
  // The empty line that ends the headers is missing, so the server keeps waiting for the rest of
  // this request, while the other client has sent nothing at all.
  half.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  // Both connections must be counted before Stop is called; otherwise the test might stop a server
  // that has not accepted them yet.
  ASSERT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 2; }, 2s));
  auto started = std::chrono::steady_clock::now();
  srv.Stop();
  // Stop has to break off the waiting reads itself, as neither client will send more or close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(srv.Server().ActiveConnections(), 0);
  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_TRUE(half.WaitClosed(1s));
}

TEST(ServerCore, LogFilesPerLocalDayAndLinesNeverInterleave) {
  TServerFixture srv({}, false);
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // Months count from 0, so 2 is March. The value -1 for tm_isdst lets mktime find out whether
  // daylight saving applies.
  tm.tm_mon = 2;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  tm.tm_isdst = -1;
  std::time_t beforeMidnight = std::mktime(&tm);
  // Atomic because the logging threads below read the clock too.
  std::atomic<std::time_t> clock{beforeMidnight};
  srv.Server().FLogClock = [&] { return clock.load(); };
  srv.Server().Log("до полуночи");
  // Two seconds after 23:59:59 is 00:00:01 of the next day. The line must open the new day's file,
  // so the day is chosen per line and not once at the start. The clock then stands still, and the
  // threads below all write to that same file.
  clock = beforeMidnight + 2;
  srv.Server().Log("после");
  const fs::path logs = srv.Sandbox().Path("logs");
  EXPECT_EQ(ReadText(logs / "server-2026-03-31.log"), "23:59:59 до полуночи\r\n");
  EXPECT_EQ(ReadText(logs / "server-2026-04-01.log"), "00:00:01 после\r\n");

  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The thread and line numbers vary while the payload is fixed, so a line broken into by
      // another thread shows up as a damaged tail.
      for (int i = 0; i < 200; ++i) srv.Server().LogFmt("поток %d строка %d %s", t, i, payload);
    });
  for (auto& t : threads) t.join();
  std::istringstream in(ReadText(logs / "server-2026-04-01.log"));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // getline removes the LF and leaves the CR, so each line ends in it. The tail compared below
    // is therefore 301 characters: 300 of payload and the CR.
    ASSERT_EQ(line.back(), '\r');
    if (line.find("поток") != std::string::npos) {
      ++count;
      EXPECT_EQ(line.substr(line.size() - 301), payload + "\r");
    }
  }
  // 8 threads times 200 lines. The earlier line in the same file does not contain the searched
  // word and is not counted.
  EXPECT_EQ(count, 1600);

  // LogEnabled off: OnLog still gets the line, the file does not.
  srv.UpdateSettings([](TSettings& s) { s.LogEnabled = false; });
  std::string received;
  srv.Server().SetOnLog([&](const std::string& ALine) { received = ALine; });
  srv.Server().Log("тихо");
  // The callback gets the bare text; the time in front is added for the file.
  EXPECT_EQ(received, "тихо");
  EXPECT_EQ(ReadText(logs / "server-2026-04-01.log").find("тихо"), std::string::npos);
}

TEST(ServerCoreTls, ServesHttpsWithStrictTransportSecurity) {
  // Declared before the server, and so destroyed after it: the certificate files exist for as long
  // as the server runs.
  TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("server.crt"), certs.Path("server.key")));
  TServerFixture srv([&](TSettings& s) {
    s.UseTLS = true;
    s.CertFile = certs.Path("server.crt").string();
    s.KeyFile = certs.Path("server.key").string();
  });
  ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
  WriteWebClient(srv);
  THttpClient client(srv.BaseUrl());
  // The client is given the server's own certificate to verify against, so the requests do not
  // depend on the system's certificate store.
  client.SetCaFile(certs.Path("server.crt").string());
  for (const char* path : {"/", "/_ui/assets/style.css", "/nothing"}) {
    THttpResult r = client.Get(path);
    ASSERT_EQ(r.Error, "") << path;
    // One handshake serves all three requests; just the first path may open a connection.
    EXPECT_EQ(r.NewConnections, std::string(path) == "/" ? 1 : 0) << path;
    ExpectCommonHeaders(r, true);
  }
  EXPECT_EQ(client.Get("/").Body, "<p>портал</p>");
  // Plain HTTP spoken to the TLS port fails the handshake, which is logged.
  TRawClient plain(srv.Port());
  plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed(3s));
  // Waits because the server writes the line on its own thread, which may come after the client
  // has seen the connection close.
  EXPECT_TRUE(WaitFor([&] { return TodayLog(srv).find("Соединение прервано: ") != std::string::npos; }, 2s));
}

// What the writer does with a file answer: status and headers first, then
// the body straight from the file (sendfile on plain connections, reads on
// TLS), on both transports alike.
TEST(ServerCoreTls, WriterStreamsFileBodiesOnBothTransports) {
  TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("server.crt"), certs.Path("server.key")));
  std::string content;
  // Counting numbers make the content differ from place to place, so a part sent from a wrong
  // offset is noticed. A body of 300000 bytes or more also makes it likely that one write is not
  // enough.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  const fs::path file = certs.Write("data.bin", content);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // The certificate settings are the same in both passes and UseTLS alone decides, so the plain
    // pass also shows that certificate paths do not switch TLS on.
    TServerFixture srv([&](TSettings& s) {
      s.UseTLS = tls;
      s.CertFile = certs.Path("server.crt").string();
      s.KeyFile = certs.Path("server.key").string();
    });
    ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
    std::atomic<bool> sawTls{false};
    srv.Server().FTestProbe = [&](TRequestContext& ACtx) {
      // Other paths go on to the normal routes, which is what lets "/nothing" be answered with 404
      // further down.
      if (ACtx.Path != "/stream") return;
      // True means that IsTls agreed with the mode of this pass, so the check below expects true
      // for plain HTTP as well.
      sawTls = ACtx.IsTls() == tls;
      TDownload download;
      download.Name = download.Resource = "data.bin";
      download.Path = file.string();
      download.Size = static_cast<std::int64_t>(content.size());
      // The probe describes the file and leaves the sending to the writer, which also applies the
      // Range header: the request below gets a 206 without the probe looking at it.
      ACtx.SetDownload(std::move(download));
    };
    THttpClient client(srv.BaseUrl());
    client.SetCaFile(certs.Path("server.crt").string());
    THttpResult r = client.Get("/stream", {"Range: bytes=10-"});
    EXPECT_EQ(r.Status, 206);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two texts of
    // 300000 characters.
    EXPECT_TRUE(r.Body == content.substr(10)) << r.Body.size();
    EXPECT_TRUE(sawTls);
    ExpectCommonHeaders(r, tls);
    r = client.Request("HEAD", "/stream", "", {"Range: bytes=10-"});
    // HEAD with a range reports the length of the part, 10 bytes less than the file, and sends no
    // body.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(content.size() - 10));
    r = client.Get("/nothing");  // the connection is still in step
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.NewConnections, 0);
  }
}

TEST(ServerCoreTls, StartFailsWithoutCertificateOrKey) {
  TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("server.crt"), certs.Path("server.key")));
  // Fixed in advance because a server that fails to start cannot tell which port it was given, and
  // the probe at the end of the loop has to know where to knock.
  const int port = FreePort();
  struct TCase {
    // An empty Error means that the exact text is not fixed here; it must merely not be empty.
    std::string Cert, Key, Error;
  } cases[] = {
      {certs.Path("server.crt").string(), certs.Path("missing.key").string(),
       "Не найдены файлы сертификата или ключа для TLS"},
      {"", certs.Path("server.key").string(), "Не найдены файлы сертификата или ключа для TLS"},
      {certs.Path("server.key").string(), certs.Path("server.key").string(), ""},  // not a certificate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cert + " " + c.Key);
    TServerFixture srv(
        [&](TSettings& s) {
          s.UseTLS = true;
          s.Port = port;
          s.CertFile = c.Cert;
          s.KeyFile = c.Key;
        },
        false);
    EXPECT_FALSE(srv.Start());
    EXPECT_FALSE(srv.Running());
    EXPECT_FALSE(srv.Server().LastError().empty());
    if (!c.Error.empty()) {
      EXPECT_EQ(srv.Server().LastError(), c.Error);
    }
    // The reason for a failed start goes to the log file as well, even though the server never
    // ran.
    EXPECT_NE(TodayLog(srv).find("Ошибка запуска: " + srv.Server().LastError()), std::string::npos);
    TRawClient probe(port);
    // A failed start must not leave a listening socket behind.
    EXPECT_FALSE(probe.Connected());
  }
}

TEST(ServerCore, TakenPortSaysWhyAndWhatToChange) {
  TServerFixture first;
  ASSERT_TRUE(first.Running());
  // The first server stays alive for the whole test and holds the port that each second server
  // then asks for.
  const int port = first.Port();
  const std::string p = std::to_string(port);
  // In the owner's language: the port, the likely cause, the setting to change.
  const std::pair<const char*, std::string> cases[] = {
      {"ru",
       "Порт " + p +
           " уже занят (адрес 127.0.0.1): скорее всего, уже работает другая копия Quenvale или этот порт "
           "заняла другая программа. Закройте её или выберите другой порт в настройках («Порт»)."},
      {"en",
       "Port " + p +
           " is already in use (address 127.0.0.1): most likely another copy of Quenvale is running, or "
           "another program holds this port. Close it or choose another port in the settings (“Port”)."},
  };
  for (const auto& [lang, text] : cases) {
    SCOPED_TRACE(lang);
    TServerFixture second(
        [&](TSettings& s) {
          s.Port = port;
          s.UiLanguage = lang;
        },
        false);
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.Server().LastError(), text);
    // The system's own error text must not be mixed into the message for the owner.
    EXPECT_EQ(second.Server().LastError().find("Address already in use"), std::string::npos);
  }
}

TEST(ServerCoreLimits, IdleAndTricklingClientsNeverLockOutOthers) {
  // The header time is the shorter one, so the moment at which a connection is closed tells which
  // of the two limits ended it.
  const auto headerTime = 2000ms, idleTime = 3000ms;
  TServerFixture srv({}, false);
  // The limits are set before Start, so they apply from the first connection on.
  srv.Server().FHeaderTimeout = headerTime;
  srv.Server().FIdleTimeout = idleTime;
  ASSERT_TRUE(srv.Start());
  std::vector<std::unique_ptr<TRawClient>> idle, trickle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<TRawClient>(srv.Port()));
  for (int i = 0; i < 10; ++i) trickle.push_back(std::make_unique<TRawClient>(srv.Port()));
  // 137 bytes in all. At one byte per 100 ms the whole request would take over 13 seconds, far
  // beyond the header time, so the tricklers cannot finish it.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  // A normal client is served while the others still hold their sockets.
  THttpClient client(srv.BaseUrl());
  EXPECT_EQ(client.Get("/nothing").Status, 404);
  // A wait of 0 ms just looks at the present state: the idle clients are still connected while the
  // normal one is being served.
  EXPECT_FALSE(idle.back()->WaitClosed(0ms));
  // Tricklers send a byte every 100 ms and are still cut off at the header time.
  std::size_t sent = 0;
  // Runs one second past the header time. The limit has to count from the start of the request: if
  // each byte renewed it, the tricklers would still be connected afterwards.
  while (std::chrono::steady_clock::now() - started < headerTime + 1000ms && sent < request.size()) {
    for (auto& t : trickle) t->Send(request.substr(sent, 1));
    ++sent;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(sent, request.size());
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed(1500ms));
  for (auto& c : trickle) EXPECT_TRUE(c->WaitClosed(1500ms));
  // One connection may be left, the kept-alive one of the normal client.
  EXPECT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() <= 1; }, 2s));
  // A kept-alive connection is closed after the idle time, not after the header time.
  TRawClient kept(srv.Port());
  kept.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.ReadUntil("Не найдено", 2s).find("404"), std::string::npos);
  // 2400 ms after the answer lies past the header time of 2000 ms but before the idle time of 3000
  // ms, so the connection must still be open. The 2000 ms of the next check then reach past the
  // idle time.
  EXPECT_FALSE(kept.WaitClosed(headerTime + 400ms));
  EXPECT_TRUE(kept.WaitClosed(2000ms));
}

TEST(ServerCoreLimits, OversizedHeaderAndBodyAreRefused) {
  TServerFixture srv({}, false);
  // Set before Start, and small enough that short requests can exceed it.
  srv.Server().FMaxBodySize = 1000;
  ASSERT_TRUE(srv.Start());
  // The second request is refused on its declared length of 5000 alone, as no body byte is sent.
  // The third declares no length, so its body has to be counted while it arrives: the chunk size
  // 7d0 is hex for 2000, twice the limit.
  struct TCase {
    std::string Request, Status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    TRawClient raw(srv.Port());
    raw.Send(c.Request);
    std::string answer = raw.ReadAll(3s);
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << answer.substr(0, 200);
    // Refusals made before any routing carry the common headers too.
    EXPECT_NE(answer.find("X-Quenvale-Build: 1.0.0.17"), std::string::npos);
    EXPECT_TRUE(raw.WaitClosed(1s));
  }
  THttpClient client(srv.BaseUrl());
  // 900 bytes are within the limit, so the request reaches the routes and gets the ordinary 404 of
  // an unknown API call.
  EXPECT_EQ(client.Post("/api/x", std::string(900, 'a')).Status, 404);
}

TEST(ServerCore, LogLinesBlankControlCharacters) {
  TServerFixture srv({}, false);
  std::vector<std::string> lines;
  srv.Server().SetOnLog([&](const std::string& ALine) { lines.push_back(ALine); });
  // The text imitates a second log line. Each control character becomes one space, so CR LF gives
  // two and the pair 0x7F and tab gives two more, while the quotes stay. Text from outside thus
  // cannot begin a line of its own in the log.
  srv.Server().Log("Вход \"a\r\n12:00:00 Сервер остановлен\x7f\t\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Вход \"a  12:00:00 Сервер остановлен  \"");
  const std::string log = TodayLog(srv);
  // The one LF is the line's own ending, so the file gets the blanked text just as the callback
  // does.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace qv::test

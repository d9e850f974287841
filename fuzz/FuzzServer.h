#pragma once

// Fuzz entry functions for what a client sends the server: the Range header,
// the Cookie header, the request target and JSON request bodies. Like
// FuzzTargets.h they are called by the libFuzzer executables and by
// tests/test_fuzz_replay.cpp with the stored corpora; a broken rule aborts.
// They share one server of the process on 127.0.0.1 (port chosen by the
// system) with one share, one group and an administrator session.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/Storage.h"
#include "fuzz/FuzzTargets.h"
#include "server/Server.h"
#include "server/http/Range.h"

namespace qv::fuzz {

inline std::string Text(const std::uint8_t* AData, size_t ASize) {
  return std::string(reinterpret_cast<const char*>(AData), ASize);
}

// The first byte chooses a file size (0, 1, 1000 or 2^40), the rest is the header.
inline void FuzzRange(const std::uint8_t* AData, size_t ASize) {
  static const std::int64_t kSizes[] = {0, 1, 1000, std::int64_t(1) << 40};
  if (ASize == 0) return;
  const std::int64_t size = kSizes[AData[0] % 4];
  const std::string header = Text(AData + 1, ASize - 1);
  const TByteRange r = ParseByteRange(header, size);
  if (!r.Satisfiable) {
    Check(!header.empty(), "only a Range header makes an answer unsatisfiable");
    return;
  }
  Check(r.Start >= 0 && r.End <= size - 1, "a range lies inside the file");
  Check(r.Length() <= size, "a range is never longer than the file");
  Check(r.Length() > 0 || size == 0, "a satisfiable range of a non-empty file has bytes");
  Check(!r.Partial || (r.Start > 0 || r.End < size - 1), "a partial answer leaves something out");
  Check(r.Partial || r.Length() == size, "a full answer has every byte");
}

// A fresh data directory for a fuzz executable, before anything reads the settings.
inline void UseTempDataDir() {
  char dir[] = "/tmp/quenvale-fuzz-XXXXXX";
  if (::mkdtemp(dir)) SetDataDirectoryOverride(dir);
}

// The process's data directory and server for the targets below.
class TFuzzWorld {
 public:
  static TFuzzWorld& Get() {
    static TFuzzWorld world;
    return world;
  }
  TFileServer& Server() { return FServer; }
  const std::string& AdminCookie() const { return FAdminCookie; }
  const std::string& ShareToken() const { return FShareToken; }
  const std::string& GroupId() const { return FGroupId; }
  // Rules the worker threads found broken, reported by the caller.
  std::atomic<const char*> Broken{nullptr};
  // The raw path of the request under test (up to "?"), for the probe.
  std::string ExpectedPath;
  std::atomic<bool> Probing{false};

 private:
  TFuzzWorld() {
    const std::string root = DataDirectory();
    const std::string shared = root + "/fuzz-share";
    std::filesystem::create_directories(shared);
    std::ofstream(shared + "/a.txt") << "abc";
    Config().Update([&](TSettings& s) {
      s.Port = 0;
      s.BindAddress = "127.0.0.1";
      s.SetupDone = true;
      s.UseTLS = false;
      s.UseUPnP = false;
      s.AutoDetectPublic = false;
      s.LogEnabled = false;
    });
    Config().Save();
    FShareToken = Storage().AddShare(shared, "", "").FToken;
    FGroupId = Storage().AddGroup("fuzz", true, "", RightsFromString("bd")).FId;
    FAdminCookie = std::string(kAdminCookie) + "=" +
                   FServer.Sessions().Create("127.0.0.1", true, "", kLevelAdministrator, "");
    FServer.FTestProbe = [this](TRequestContext& ACtx) { Probe(ACtx); };
    if (!FServer.Start()) Check(false, "the fuzz server starts");
  }

  void Probe(TRequestContext& ACtx) {
    if (!Probing) return;
    if (ACtx.Path.empty()) Broken = "a decoded path is never empty";
    // Without escapes the decoded path is the raw one.
    if (!ExpectedPath.empty() && ExpectedPath.front() == '/' && ExpectedPath.find('%') == std::string::npos &&
        ACtx.Path != ExpectedPath)
      Broken = "a path without escapes is taken as it is";
  }

  TFileServer FServer;
  std::string FAdminCookie;
  std::string FShareToken;
  std::string FGroupId;
};

// The bytes are the value of a Cookie header; every cookie name asked for
// gives a trimmed value without separators, taken from the header.
inline void FuzzCookies(const std::uint8_t* AData, size_t ASize) {
  static const char* const kNames[] = {kUserCookie, kAdminCookie, "a", "", " QVSID"};
  const std::string value = Text(AData, ASize);
  THttpRequest req;
  req.method(http::verb::get);
  req.target("/");
  try {
    req.set(http::field::cookie, value);
  } catch (const std::exception&) {
    return;  // a value Beast refuses never reaches the server
  }
  TDetachedRequest request(req);
  const TRequestContext& ctx = request.Ctx();
  for (const char* name : kNames) {
    const std::string got = ctx.Cookie(name);
    Check(got.find(';') == std::string::npos, "a cookie value holds no separator");
    Check(*name != ' ' || got.empty(), "names are compared without their blanks");
    Check(got.empty() || std::string(req[http::field::cookie]).find(got) != std::string::npos,
          "a cookie value comes from the header");
  }
}

// One request over a new connection; the answer's status, or 0 when the
// server closed without one.
inline int SendRaw(int APort, const std::string& ARequest) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(APort));
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, ARequest.data(), ARequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ARequest.size())) {
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() >= 12) status = std::atoi(answer.c_str() + 9);
    Check(answer.empty() || status >= 100, "an answer starts with a status line");
  }
  ::close(fd);
  return status;
}

// The bytes are the request target of a GET.
inline void FuzzTarget(const std::uint8_t* AData, size_t ASize) {
  TFuzzWorld& world = TFuzzWorld::Get();
  const std::string target = Text(AData, ASize);
  world.ExpectedPath = target.substr(0, target.find('?'));
  world.Broken = nullptr;
  world.Probing = true;
  const int status = SendRaw(world.Server().BoundPort(),
                             "GET " + target + " HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n");
  world.Probing = false;
  if (const char* broken = world.Broken.load()) Check(false, broken);
  Check(status != 500, "no request target makes the server fail");
}

// The first byte picks an endpoint that reads a JSON body, the rest is the body.
inline void FuzzJsonBody(const std::uint8_t* AData, size_t ASize) {
  TFuzzWorld& world = TFuzzWorld::Get();
  const std::string endpoints[] = {"/api/login",
                                   "/api/portal/login",
                                   "/admin/api/login",
                                   "/admin/api/share/" + world.ShareToken() + "/info",
                                   "/admin/api/share/" + world.ShareToken() + "/group",
                                   "/admin/api/group",
                                   "/admin/api/group/" + world.GroupId(),
                                   "/admin/api/newlink",
                                   "/admin/api/hide"};
  if (ASize == 0) return;
  const std::string& path = endpoints[AData[0] % (sizeof endpoints / sizeof endpoints[0])];
  THttpRequest req;
  req.method(http::verb::post);
  req.target(path);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::cookie, world.AdminCookie());
  req.body() = Text(AData + 1, ASize - 1);
  req.prepare_payload();
  TDetachedRequest request(req);
  TRequestContext& ctx = request.Ctx();
  ctx.Path = path;
  world.Server().HandleRequest(ctx);
  const int status = ctx.Resp.result_int();
  Check(status != 500, "no body makes an endpoint fail");
  if (status == 400) {
    const json answer = json::parse(ctx.Resp.body(), nullptr, false);
    Check(answer.is_object() && answer.value("ok", true) == false && answer.contains("error"),
          "a refused body is answered with the error object");
  }
}

}  // namespace qv::fuzz

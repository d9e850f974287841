#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/Sandbox.h"

namespace qv::test {

// A scripted HTTP peer on 127.0.0.1 (tests/fakes/fake_http.py in a process of
// its own): answers by path as the routes say and logs every request.
// Routes: {"/path" or "POST /path": {"status": 200, "reason": "OK", "body": "...",
//          "headers": {...}, "delay": seconds}}.
class TFakeHttp {
 public:
  explicit TFakeHttp(const nlohmann::json& ARoutes = nlohmann::json::object());
  ~TFakeHttp();
  TFakeHttp(const TFakeHttp&) = delete;
  TFakeHttp& operator=(const TFakeHttp&) = delete;

  void SetRoutes(const nlohmann::json& ARoutes);
  int Port() const { return FPort; }
  std::string Url(const std::string& APath) const;
  // Requests so far, oldest first: {method, path, headers: [[name, value]...], body}.
  std::vector<nlohmann::json> Requests() const;
  // Paths (with query) of the requests so far.
  std::vector<std::string> Paths() const;
  void ClearLog();

  // Value of a request's header (name compared without case), "" when absent.
  static std::string Header(const nlohmann::json& ARequest, const std::string& AName);

 private:
  TSandbox FDir;
  pid_t FPid = -1;
  int FPort = 0;
};

// A loopback port with nothing listening on it.
int ClosedLoopbackPort();

}  // namespace qv::test

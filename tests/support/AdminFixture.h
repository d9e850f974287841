#pragma once

// A running server for the administration API tests.
//
//   qv::test::TAdminFixture fx;                      // started, admin password kAdminPassword
//   auto admin = fx.LoginClient();                   // THttpClient holding a QVADM cookie
//   auto r = admin->Get("/admin/api/shares");
//   ordered_json j = JsonOf(r);
//
// The server listens on a fixed free port (a restart comes back on it), address
// detection is faked (no router, LAN address kLanAddress, no address services),
// and the two pages of the panel exist in the web root. Log lines are kept.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DataFile.h"
#include "tests/support/Http.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {

inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPassword = "Пароль админа 1";
inline constexpr const char* kLanAddress = "192.168.50.7";
inline constexpr const char* kAdminPage = "<p>panel</p>";
inline constexpr const char* kAdminLoginPage = "<p>login</p>";

class TAdminFixture {
 public:
  explicit TAdminFixture(std::function<void(TSettings&)> ASetup = {});

  TServerFixture& Srv() { return *FSrv; }
  TFileServer& Server() { return FSrv->Server(); }
  TSandbox& Sandbox() { return FSrv->Sandbox(); }
  int Port() const { return FPort; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort); }

  std::unique_ptr<THttpClient> Client() const { return std::make_unique<THttpClient>(BaseUrl()); }
  // A client logged in to the panel; fails the test when the login does not work.
  std::unique_ptr<THttpClient> LoginClient();
  static THttpResult Login(THttpClient& AClient, const std::string& AUser, const std::string& APassword,
                           const std::vector<std::string>& AHeaders = {});

  std::vector<std::string> LogLines() const;
  bool HasLogLine(const std::string& AText) const;

 private:
  int FPort = 0;
  mutable std::mutex FLogLock;
  std::vector<std::string> FLog;
  std::unique_ptr<TServerFixture> FSrv;  // last: stops before the log goes
};

// The body as JSON keeping the member order; a discarded value when it is not JSON.
ordered_json JsonOf(const THttpResult& AResult);
std::vector<std::string> KeysOf(const ordered_json& AObject);
std::string JsonBody(const ordered_json& AValue);

}  // namespace qv::test

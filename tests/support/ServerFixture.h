#pragma once

// A real TFileServer on 127.0.0.1 for integration tests.
//
//   qv::test::TServerFixture srv([](qv::TSettings& s) { s.WebAdminPanel = false; });
//   ASSERT_TRUE(srv.Running()) << srv.Server().LastError();
//   qv::test::THttpClient client(srv.BaseUrl());          // "http://127.0.0.1:PORT"
//
// The process's data directory is pointed once at a temporary folder of its
// own (before the first use of Config()), so no test touches a real one. Every
// fixture then resets the settings to their defaults with port 0 (the system
// picks a free port), bind address 127.0.0.1, the log in Sandbox()/logs, and
// applies the test's own changes before Start; they are saved to config.json
// so that the per-request reload keeps them. The web root is Sandbox()/web
// (write pages there with Sandbox().Write("web/portal.html", ...)).
// The destructor always stops the server and joins its threads. Pass
// AStart = false to change Server() (time limits, web root) before Start().
// BaseUrl() answers https:// when UseTLS is set.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/Config.h"
#include "server/Server.h"
#include "tests/support/Sandbox.h"

namespace qv::test {

class TServerFixture {
 public:
  explicit TServerFixture(std::function<void(TSettings&)> ASetup = {}, bool AStart = true);
  ~TServerFixture();
  TServerFixture(const TServerFixture&) = delete;
  TServerFixture& operator=(const TServerFixture&) = delete;

  bool Start();
  void Stop();
  bool Running() const { return FServer->Running(); }
  TFileServer& Server() { return *FServer; }
  TSandbox& Sandbox() { return FSandbox; }
  int Port() const { return FServer->BoundPort(); }
  std::string BaseUrl() const;
  // Changes settings of the running server (saved, like the desktop window does).
  void UpdateSettings(const std::function<void(TSettings&)>& AChange);

  // The data directory of the whole test process.
  static std::string DataDir();

 private:
  TSandbox FSandbox;
  std::unique_ptr<TFileServer> FServer;
};

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
bool MakeCertificate(const std::filesystem::path& ACert, const std::filesystem::path& AKey);

}  // namespace qv::test

/*
 * Builds a server over process-wide settings and a private sandbox. Settings are filled and saved
 * before the server object exists, and the server is gone before the sandbox is removed.
 */
#include "tests/support/ServerFixture.h"

#include <cstdlib>
#include <filesystem>

namespace qv::test {

std::string TServerFixture::DataDir() {
  // The test entry gave the process a temporary data directory of its own.
  return DataDirectory();
}

TServerFixture::TServerFixture(std::function<void(TSettings&)> ASetup, bool AStart) {
  DataDir();
  std::filesystem::create_directories(FSandbox.Path("web"));
  const std::string logDir = FSandbox.Path("logs").string();
  Config().Update([&](TSettings& s) {
    // Starting from a fresh object drops whatever an earlier fixture changed; only the data
    // directory and administrator account carry over. ASetup runs last, so it can override any
    // value set here.
    TSettings fresh;
    fresh.DataDir = s.DataDir;
    fresh.AdminUser = s.AdminUser;
    fresh.AdminHash = s.AdminHash;
    fresh.AdminSalt = s.AdminSalt;
    fresh.SetupDone = true;
    fresh.Port = 0;
    fresh.BindAddress = "127.0.0.1";
    fresh.LogDir = logDir;
    if (ASetup) ASetup(fresh);
    s = fresh;
  });
  Config().Save();
  FServer = std::make_unique<TFileServer>();
  FServer->SetWebRoot(FSandbox.Path("web").string());
  if (AStart) Start();
}

TServerFixture::~TServerFixture() {
  // The server must stop and be destroyed while its folders still exist, since FSandbox is removed
  // only after this body ends.
  Stop();
  FServer.reset();
  // The log folder goes with the sandbox: a later line must not make it again.
  Config().Update([](TSettings& s) { s.LogDir.clear(); });
}

bool TServerFixture::Start() {
  return FServer->Start();
}

void TServerFixture::Stop() {
  FServer->Stop();
}

std::string TServerFixture::BaseUrl() const {
  // The port is the one actually bound, as the settings hold 0 by default.
  return std::string(Config().Get().UseTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

void TServerFixture::UpdateSettings(const std::function<void(TSettings&)>& AChange) {
  Config().Update(AChange);
  Config().Save();
}

bool MakeCertificate(const std::filesystem::path& ACert, const std::filesystem::path& AKey) {
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      AKey.string() + "' -out '" + ACert.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace qv::test

/*
 * Builds a server on one fixed loopback port with faked address probes and a hashed admin
 * password, and offers helpers that log in and read answers as JSON. Probes, settings, pages and
 * the log callback are all in place before Start. The callback appends lines under a mutex, and
 * readers take a copy under the same one.
 */
#include "tests/support/AdminFixture.h"

#include <gtest/gtest.h>

#include "core/Security.h"
#include "net/Net.h"
#include "tests/support/FakeHttp.h"

namespace qv::test {

TAdminFixture::TAdminFixture(std::function<void(TSettings&)> ASetup) : FPort(ClosedLoopbackPort()) {
  TAddressProbes probes;
  probes.Router = [] { return std::string(); };
  probes.Lan = [] { return std::string(kLanAddress); };
  AddressResolver().SetProbes(probes);
  AddressResolver().LanAddress(true);  // an earlier test may have cached another one
  const TPasswordHash hash = HashPassword(kAdminPassword);
  FSrv = std::make_unique<TServerFixture>(
      [&](TSettings& s) {
        s.Port = FPort;
        s.AdminUser = kAdminUser;
        s.AdminHash = hash.Hash;
        s.AdminSalt = hash.Salt;
        s.AutoDetectPublic = false;
        s.AddressServices.clear();
        // Runs after the defaults above, so a test can override them; Port() and BaseUrl() keep
        // reporting FPort whatever it sets.
        if (ASetup) ASetup(s);
      },
      false);
  Sandbox().Write("web/admin.html", kAdminPage);
  Sandbox().Write("web/adminlogin.html", kAdminLoginPage);
  Server().SetOnLog([this](const std::string& ALine) {
    std::lock_guard lock(FLogLock);
    FLog.push_back(ALine);
  });
  FSrv->Start();
}

std::unique_ptr<THttpClient> TAdminFixture::LoginClient() {
  auto client = Client();
  const THttpResult r = Login(*client, kAdminUser, kAdminPassword);
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_FALSE(client->Cookie("QVADM").empty());
  return client;
}

THttpResult TAdminFixture::Login(THttpClient& AClient, const std::string& AUser, const std::string& APassword,
                                 const std::vector<std::string>& AHeaders) {
  std::vector<std::string> headers = AHeaders;
  headers.push_back("Content-Type: application/json");
  // Each inner pair starts with a string, so nlohmann builds an object,
  // {"user":...,"password":...}, and not an array of arrays.
  return AClient.Post("/admin/api/login", JsonBody({{"user", AUser}, {"password", APassword}}), headers);
}

std::vector<std::string> TAdminFixture::LogLines() const {
  std::lock_guard lock(FLogLock);
  return FLog;
}

bool TAdminFixture::HasLogLine(const std::string& AText) const {
  // Works on a copy, so the mutex is free while lines are compared; a line must match whole, not
  // in part.
  for (const std::string& line : LogLines())
    if (line == AText) return true;
  return false;
}

ordered_json JsonOf(const THttpResult& AResult) {
  return ordered_json::parse(AResult.Body, nullptr, false);
}

std::vector<std::string> KeysOf(const ordered_json& AObject) {
  std::vector<std::string> keys;
  for (auto it = AObject.begin(); it != AObject.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string JsonBody(const ordered_json& AValue) {
  return AValue.dump();
}

}  // namespace qv::test

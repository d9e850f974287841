// What keeps the owner in and guessers out: a burst of wrong logins gets no
// more checks than the throttle allows, settings that would lock the owner
// out are refused, a new administrator password ends the other sessions, and
// download counters survive restarts and the other process's saves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Storage.h"
#include "net/LocalAddresses.h"
#include "tests/support/AdminFixture.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

// Checks login throttling, the validation of settings, the end of administrator sessions and the
// saving of download counters, mostly through requests to a running server. Where values must
// last, the tests compare the answer with the data file on disk and with a fresh load of it.
// Settings and shares are reached through the global Config and Storage objects, which the server
// under test uses too. The download test also opens a second storage on the same file to act as
// another process.
const std::vector<std::string> kJson = {"Content-Type: application/json"};

THttpResult PostJson(THttpClient& AClient, const std::string& APath, const ordered_json& ABody) {
  return AClient.Post(APath, JsonBody(ABody), kJson);
}

// 40 wrong passwords at the same moment from one address.
std::vector<long> Burst(const std::string& ABaseUrl, const std::string& APath, const ordered_json& ABody) {
  // Threads, clients and result slots all use this one number.
  constexpr int kCount = 40;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<long> statuses(kCount);
  // A starting line: a thread counts itself in once its client is built, then waits until all 40
  // are there. Without it the first requests could be finished before the last thread exists, and
  // the throttle would not be tried by simultaneous logins.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] {
      THttpClient client(ABaseUrl);
      // Waiting logins may be answered late, so a slow answer must not turn into a client timeout.
      client.SetTimeout(std::chrono::seconds(60));
      ++ready;
      while (ready < kCount) std::this_thread::yield();
      statuses[i] = PostJson(client, APath, ABody).Status;
    });
  // The threads use local variables by reference, so they must end before this function returns.
  for (auto& t : threads) t.join();
  return statuses;
}

TEST(LoginBurst, AtMostEightPasswordsAreCheckedTheRestWait) {
  // 0 means no limit on connections, so none of the 40 requests is turned away before it reaches
  // the login.
  TAdminFixture fx([](TSettings& s) { s.MaxConnections = 0; });
  const std::string token = AddTestShare(
      fx.Sandbox().Write("f.txt", "x"), {AddTestGroup("Закрытая", false, "верный", {TGroupRight::grBrowse})});
  struct TCase {
    const char* Path;
    ordered_json Body;
  };
  // Three separate logins: the admin panel, the portal, and the password of a share's group.
  const TCase cases[] = {
      {"/admin/api/login", {{"user", "admin"}, {"password", "wrong"}}},
      {"/api/portal/login", {{"login", "admin"}, {"password", "wrong"}}},
      {"/api/login", {{"token", token}, {"password", "wrong"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::vector<long> statuses = Burst(fx.BaseUrl(), c.Path, c.Body);
    const auto checked = std::count(statuses.begin(), statuses.end(), 403);
    const auto waited = std::count(statuses.begin(), statuses.end(), 429);
    // The number may be lower than 8, as the burst decides how many get through, but at least one
    // password must really be checked.
    EXPECT_LE(checked, 8);
    EXPECT_GE(checked, 1);
    // 403 and 429 together must make 40, which rules out any other status, a failed connection
    // included.
    EXPECT_EQ(checked + waited, 40);
  }
  // The key joins the kind of login with the address, so each kind is blocked on its own.
  for (const char* key : {"admin|127.0.0.1", "portal|127.0.0.1"})
    EXPECT_TRUE(fx.HasLogLine(std::string("Слишком много неудачных попыток входа (8): ") + key +
                              " заблокирован на 300 с"))
        << key;
}

// Every value the server could not start with, or that turns a limit into its
// opposite, is refused with its field named and changes nothing; every other
// value is stored exactly as given and read back the same.
TEST(AdminSettings, OnlyValuesThatStopTheServerAreRefusedTheRestKeptAsGiven) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  // Each refused request is compared with this copy, so a change that slips through shows up at
  // the case that caused it.
  const TSettings before = Config().Get();
  TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("server.crt"), certs.Path("server.key")));
  // A second, complete pair, to get a key that is valid in itself but does not fit the certificate
  // in use.
  ASSERT_TRUE(MakeCertificate(certs.Path("other.crt"), certs.Path("other.key")));
  const std::string cert = certs.Path("server.crt").string();
  const std::string key = certs.Path("server.key").string();
  // A folder: no file to read, whoever runs the test (root reads any file).
  const std::string unreadable = certs.Path("keys.d").string();
  fs::create_directories(unreadable);
  struct TRefused {
    const char* Name;
    const char* Field;
    ordered_json Body;
  };
  // Each body breaks one rule, so the named field is clear. The TLS cases keep the other file
  // correct: when the certificate is at fault the answer must name certFile, otherwise keyFile.
  const TRefused refused[] = {
      {"port 0", "port", {{"port", 0}}},
      {"port above the range", "port", {{"port", 70000}}},
      {"negative port", "port", {{"port", -1}}},
      {"public port above the range", "publicPort", {{"publicPort", 65536}}},
      {"negative total speed", "speedLimitKBps", {{"speedLimitKBps", -5}}},
      {"negative speed of one transfer", "speedLimitPerConnKBps", {{"speedLimitPerConnKBps", -1}}},
      {"negative connections", "maxConnections", {{"maxConnections", -1}}},
      {"negative connections of an address", "maxConnPerIP", {{"maxConnPerIP", -2}}},
      {"negative upload size", "uploadMaxMB", {{"uploadMaxMB", -3}}},
      {"sessions that end at once", "sessionTTL", {{"sessionTTL", 0}}},
      {"negative session time", "sessionTTL", {{"sessionTTL", -10}}},
      {"bind on no address", "bind", {{"bind", "999.1.1.1"}}},
      {"bind on a name", "bind", {{"bind", "localhost"}}},
      {"bind on another computer", "bind", {{"bind", "203.0.113.7"}}},
      {"TLS without certificate", "certFile", {{"tls", true}, {"certFile", ""}, {"keyFile", key}}},
      {"TLS with a missing certificate",
       "certFile",
       {{"tls", true}, {"certFile", certs.Path("missing.crt").string()}, {"keyFile", key}}},
      {"TLS with a key for a certificate", "certFile", {{"tls", true}, {"certFile", key}, {"keyFile", key}}},
      {"TLS without key", "keyFile", {{"tls", true}, {"certFile", cert}, {"keyFile", ""}}},
      {"TLS with a folder for the key",
       "keyFile",
       {{"tls", true}, {"certFile", cert}, {"keyFile", unreadable}}},
      {"TLS with a certificate for a key", "keyFile", {{"tls", true}, {"certFile", cert}, {"keyFile", cert}}},
      {"TLS with the key of another certificate",
       "keyFile",
       {{"tls", true}, {"certFile", cert}, {"keyFile", certs.Path("other.key").string()}}},
  };
  for (const TRefused& c : refused) {
    SCOPED_TRACE(c.Name);
    ordered_json body = c.Body;
    // A valid change next to the bad value. It must not be stored either: a request is taken as a
    // whole or not at all.
    body["serverTitle"] = "новое";
    const THttpResult r = PostJson(*admin, "/admin/api/settings", body);
    EXPECT_EQ(r.Status, 400);
    const ordered_json j = JsonOf(r);
    // The default is true, so an answer without "ok" fails the check.
    EXPECT_EQ(j.value("ok", true), false);
    EXPECT_EQ(j.value("field", ""), c.Field) << r.Body;
    EXPECT_NE(j.value("error", "").find(std::string("Недопустимое значение поля «")), std::string::npos)
        << r.Body;
    EXPECT_NE(j.value("error", "").find(std::string("(") + c.Field + ")"), std::string::npos) << r.Body;
    EXPECT_EQ(Config().Get(), before);
  }

  // Odd but workable values are stored as given and survive a reload from disk.
  struct TAccepted {
    const char* Name;
    ordered_json Body;
  };
  // The cases run in this order on one configuration and add up, as each request changes only the
  // fields it names. The server goes on answering at its old address after port, bind and TLS are
  // saved, and the next requests rely on that. The last case switches TLS off again.
  const TAccepted accepted[] = {
      {"small page", {{"pageSize", 7}}},
      {"page size the listing replaces", {{"pageSize", 0}}},
      {"huge page", {{"pageSize", 100000}}},
      {"one-minute sessions", {{"sessionTTL", 1}}},
      {"no limits", {{"speedLimitKBps", 0}, {"maxConnections", 0}, {"maxConnPerIP", 0}, {"uploadMaxMB", 0}}},
      {"top port", {{"port", 65535}, {"publicPort", 0}}},
      {"any IPv4 address", {{"bind", "0.0.0.0"}}},
      {"any IPv6 address", {{"bind", "::"}}},
      {"all addresses", {{"bind", ""}}},
      {"loopback", {{"bind", "127.0.0.2"}}},
      {"IPv6 loopback", {{"bind", "::1"}}},
      {"TLS with its files", {{"tls", true}, {"certFile", cert}, {"keyFile", key}}},
      {"TLS off with no files", {{"tls", false}, {"certFile", ""}, {"keyFile", ""}}},
  };
  for (const TAccepted& c : accepted) {
    SCOPED_TRACE(c.Name);
    const THttpResult r = PostJson(*admin, "/admin/api/settings", c.Body);
    ASSERT_EQ(r.Status, 200) << r.Body;
    const ordered_json shown = JsonOf(admin->Get("/admin/api/settings"));
    // The value is read three times: from the running settings, from the file, and from the
    // settings again after a load. A value altered while writing or while reading would differ in
    // one of them.
    const ordered_json file = ParseDataFileText(ReadFileBytes(Config().FileName()));
    Config().Load();
    const ordered_json reloaded = JsonOf(admin->Get("/admin/api/settings"));
    // This "key" hides the path of the key file declared above.
    for (const auto& [key, value] : c.Body.items()) {
      EXPECT_EQ(shown[key], value) << key;
      EXPECT_EQ(file[key], value) << key;
      EXPECT_EQ(reloaded[key], value) << key;
    }
  }
  ASSERT_EQ(PostJson(*admin, "/admin/api/settings", {{"pageSize", 7}, {"sessionTTL", 3}}).Status, 200);
  Config().Load();
  EXPECT_EQ(Config().Get().PageSize, 7);
  EXPECT_EQ(Config().Get().SessionTTLMinutes, 3);
  // The panel still works after the saves: the session cookie lives minutes, not 0 s.
  EXPECT_EQ(admin->Get("/admin/api/settings").Status, 200);
}

TEST(AdminSettings, AnAddressOfThisComputerIsABindAddress) {
  // A fixed list instead of the real one, so the results don't depend on the machine that runs the
  // test.
  const std::vector<std::string> own = {"192.168.1.20", "fe80::1c2d:3eff:fe4f:5a6b%eth0", "2001:db8::5"};
  struct TCase {
    const char* Address;
    bool Local;
  };
  // Spaces around an address and the case of hex digits don't matter, and the zone after "%" may
  // be left out. An IPv4 address in its "::ffff:" form counts as the plain one, and the whole 127
  // range is loopback. Names, short forms and addresses with a port are refused.
  const TCase cases[] = {
      {"", true},
      {"  ", true},
      {"0.0.0.0", true},
      {"::", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.20", true},
      {" 192.168.1.20 ", true},
      {"::ffff:192.168.1.20", true},
      {"fe80::1c2d:3eff:fe4f:5a6b", true},
      {"fe80::1c2d:3eff:fe4f:5a6b%eth0", true},
      {"2001:DB8::5", true},
      {"192.168.1.21", false},
      {"2001:db8::6", false},
      {"999.1.1.1", false},
      {"192.168.1", false},
      {"localhost", false},
      {"192.168.1.20:80", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsLocalBindAddress(c.Address, own), c.Local) << c.Address;
  // Every address the system lists for this computer is one.
  for (const std::string& address : LocalAddressList()) EXPECT_TRUE(IsLocalBindAddress(address)) << address;
}

// A hand-edited config.json is read as written, except the values a save
// would refuse: those fall back to their defaults, each named in the log.
TEST(AdminSettings, LoadKeepsOddValuesAndResetsOnlyRefusedOnes) {
  TSettings s;
  s.PageSize = 7;
  s.SessionTTLMinutes = 0;
  s.SpeedLimitKBps = -3;
  s.UploadMaxMB = -3;
  s.MaxConnectionsPerIP = -1;
  s.Port = 123456;
  s.PublicPort = 70000;
  // One entry for each value that was reset: six of the seven set above, as a page size of 7 is
  // kept.
  const std::vector<std::string> changes = ResetRefusedSettings(s);
  EXPECT_EQ(changes.size(), 6u);
  const TSettings defaults;
  EXPECT_EQ(s.PageSize, 7);
  EXPECT_EQ(s.SessionTTLMinutes, defaults.SessionTTLMinutes);
  EXPECT_EQ(s.SpeedLimitKBps, 0);
  EXPECT_EQ(s.UploadMaxMB, 0);
  EXPECT_EQ(s.MaxConnectionsPerIP, defaults.MaxConnectionsPerIP);
  EXPECT_EQ(s.Port, defaults.Port);
  EXPECT_EQ(s.PublicPort, 0);
  // A second pass finds nothing, so the values put in are themselves acceptable.
  EXPECT_TRUE(ResetRefusedSettings(s).empty());
  // Port 0 (the system picks one) and small positive values are kept.
  s.Port = 0;
  s.SessionTTLMinutes = 1;
  s.PageSize = 1;
  EXPECT_TRUE(ResetRefusedSettings(s).empty());
  // Here loading is more lenient than the settings request, which refuses port 0.
  EXPECT_EQ(s.Port, 0);
}

TEST(AdminPassword, ANewPasswordEndsEveryOtherAdministratorSession) {
  TAdminFixture fx;
  auto changer = fx.LoginClient();
  auto other = fx.LoginClient();
  // Shows that the second session worked before the change, so the 401 below can only come from
  // the new password.
  ASSERT_EQ(other->Get("/admin/api/settings").Status, 200);
  ASSERT_EQ(PostJson(*changer, "/admin/api/settings", {{"adminPassword", "Новый пароль 2"}}).Status, 200);
  // The session that made the change goes on; a reset, further down, ends this one too.
  EXPECT_EQ(changer->Get("/admin/api/settings").Status, 200);
  EXPECT_EQ(other->Get("/admin/api/settings").Status, 401);
  EXPECT_TRUE(fx.HasLogLine("Пароль администратора изменён из панели управления"));
  // The change is logged, but the password itself must not appear in any line.
  for (const std::string& line : fx.LogLines()) EXPECT_EQ(line.find("Новый пароль 2"), std::string::npos);

  // A reset (quenvale /resetadmin) ends them all, across a restart too.
  const std::string password = Config().ResetAdminPassword();
  EXPECT_EQ(password.size(), 12u);
  EXPECT_EQ(changer->Get("/admin/api/settings").Status, 401);
  auto fresh = fx.Client();
  // Logs in before the restart, to show that a valid session outlives it while an ended one stays
  // ended.
  ASSERT_EQ(TAdminFixture::Login(*fresh, kAdminUser, password).Status, 200);
  ASSERT_TRUE(fx.Server().Restart());
  EXPECT_EQ(fresh->Get("/admin/api/settings").Status, 200);
  EXPECT_EQ(changer->Get("/admin/api/settings").Status, 401);
  // The new password is left in a text file next to config.json.
  const std::string file = (fs::path(Config().FileName()).parent_path() / "admin-password.txt").string();
  EXPECT_NE(ReadFileBytes(file).find("Пароль: " + password), std::string::npos);
}

// Reads the file and not the storage in memory, so it shows what has really been saved. -1 stands
// for a share that is not in the file and can't be mistaken for a count.
std::int32_t DownloadsInFile(const std::string& AToken) {
  const ordered_json doc = ParseDataFileText(ReadFileBytes(Storage().FileName()));
  for (const auto& share : doc["shares"])
    if (share["token"] == AToken) return share["downloads"].get<std::int32_t>();
  return -1;
}

TEST(DownloadCounters, SurviveRestartsAndTheOtherProcessesSaves) {
  // The second argument keeps the server from starting, so the shorter flush interval is in place
  // before it runs.
  TServerFixture srv({}, false);
  srv.Server().FCounterFlushInterval = std::chrono::milliseconds(300);
  ASSERT_TRUE(srv.Start());
  // 10 bytes, which makes the byte counter easy to check: five downloads give 50.
  const std::string token = AddTestShare(srv.Sandbox().Write("counted.txt", "0123456789"), {});
  THttpClient client(srv.BaseUrl());
  // Three visitors: one visitor's requests of a file within a while are one download.
  for (int i = 0; i < 3; ++i) {
    client.SetCookie(kUserCookie, "visitor-" + std::to_string(i));
    ASSERT_EQ(client.Get("/f/" + token).Status, 200);
  }
  // Written within the flush interval, without any other change.
  for (int i = 0; i < 50 && DownloadsInFile(token) != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above gives the flush up to 50 waits of 100 ms, about 5 seconds for an interval of
  // 300 ms.
  EXPECT_EQ(DownloadsInFile(token), 3);

  // The other process (desktop or service) changes the share meanwhile.
  for (int i = 3; i < 5; ++i) {
    client.SetCookie(kUserCookie, "visitor-" + std::to_string(i));
    ASSERT_EQ(client.Get("/f/" + token).Status, 200);
  }
  // A second storage on the same file plays the other process. What it loads may lack the last two
  // downloads, which the server may still hold only in memory.
  TStorage other(Storage().FileName());
  other.Load();
  ASSERT_TRUE(other.SetShareInfo(token, "Из другого процесса", ""));
  // Stopping must write the counts still in memory and add them to the file as it is now. Writing
  // back its own copy of the share would lose the new title.
  srv.Stop();
  const ordered_json doc = ParseDataFileText(ReadFileBytes(Storage().FileName()));
  for (const auto& share : doc["shares"]) {
    if (share["token"] != token) continue;
    EXPECT_EQ(share["downloads"], 5);
    EXPECT_EQ(share["bytes"], 50);
    EXPECT_EQ(share["title"], "Из другого процесса");
  }
  // And the other process's next change keeps them.
  ASSERT_TRUE(other.SetShareInfo(token, "Ещё раз", ""));
  // The other storage loaded its copy before the server stopped, so a save that wrote its own
  // count could set the number back.
  EXPECT_EQ(DownloadsInFile(token), 5);
  // Finally the first storage reads the file again and must find the same count.
  Storage().Load();
  EXPECT_EQ(Storage().GetShare(token)->FDownloads, 5);
}

}  // namespace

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
#include "tests/support/AdminFixture.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ShareTools.h"

using namespace qv;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kJson = {"Content-Type: application/json"};

THttpResult PostJson(THttpClient& AClient, const std::string& APath, const ordered_json& ABody) {
  return AClient.Post(APath, JsonBody(ABody), kJson);
}

// 40 wrong passwords at the same moment from one address.
std::vector<long> Burst(const std::string& ABaseUrl, const std::string& APath, const ordered_json& ABody) {
  constexpr int kCount = 40;
  std::vector<long> statuses(kCount);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i)
    threads.emplace_back([&, i] {
      THttpClient client(ABaseUrl);
      client.SetTimeout(std::chrono::seconds(60));
      ++ready;
      while (ready < kCount) std::this_thread::yield();
      statuses[i] = PostJson(client, APath, ABody).Status;
    });
  for (auto& t : threads) t.join();
  return statuses;
}

TEST(LoginBurst, AtMostEightPasswordsAreCheckedTheRestWait) {
  TAdminFixture fx([](TSettings& s) { s.MaxConnections = 0; });
  const std::string token = AddTestShare(
      fx.Sandbox().Write("f.txt", "x"), {AddTestGroup("Закрытая", false, "верный", {TGroupRight::grBrowse})});
  struct TCase {
    const char* Path;
    ordered_json Body;
  };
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
    EXPECT_LE(checked, 8);
    EXPECT_GE(checked, 1);
    EXPECT_EQ(checked + waited, 40);
  }
  for (const char* key : {"admin|127.0.0.1", "portal|127.0.0.1"})
    EXPECT_TRUE(fx.HasLogLine(std::string("Слишком много неудачных попыток входа (8): ") + key +
                              " заблокирован на 300 с"))
        << key;
}

TEST(AdminSettings, ValuesThatLockTheOwnerOutAreRefusedOrBroughtIntoRange) {
  TAdminFixture fx;
  auto admin = fx.LoginClient();
  const TSettings before = Config().Get();
  struct TRefused {
    const char* Key;
    std::int64_t Value;
  };
  const TRefused refused[] = {
      {"port", 0},
      {"port", 70000},
      {"port", -1},
      {"publicPort", 65536},
      {"speedLimitKBps", -5},
      {"speedLimitPerConnKBps", -1},
      {"maxConnections", -1},
      {"maxConnPerIP", -2},
  };
  for (const TRefused& c : refused) {
    SCOPED_TRACE(std::string(c.Key) + " = " + std::to_string(c.Value));
    const THttpResult r =
        PostJson(*admin, "/admin/api/settings", {{"serverTitle", "новое"}, {c.Key, c.Value}});
    EXPECT_EQ(r.Status, 400);
    const ordered_json j = JsonOf(r);
    EXPECT_EQ(j.value("ok", true), false);
    EXPECT_NE(j.value("error", "").find(c.Key), std::string::npos) << r.Body;
    EXPECT_NE(j.value("error", "").find("Недопустимое значение"), std::string::npos) << r.Body;
    EXPECT_EQ(Config().Get().ServerTitle, before.ServerTitle);
  }
  // Brought into range as the desktop window's save does.
  ASSERT_EQ(PostJson(*admin, "/admin/api/settings", {{"pageSize", 5}, {"sessionTTL", 0}}).Status, 200);
  EXPECT_EQ(Config().Get().PageSize, 10);
  EXPECT_EQ(Config().Get().SessionTTLMinutes, 5);
  ASSERT_EQ(PostJson(*admin, "/admin/api/settings", {{"pageSize", 1000}, {"followSymlinks", true}}).Status,
            200);
  EXPECT_EQ(Config().Get().PageSize, 500);
  EXPECT_TRUE(Config().Get().FollowSymlinks);
  EXPECT_EQ(JsonOf(admin->Get("/admin/api/settings")).value("followSymlinks", false), true);
  // The panel still works after the save: the session cookie lives minutes, not 0 s.
  EXPECT_EQ(admin->Get("/admin/api/settings").Status, 200);
}

TEST(AdminSettings, LoadedValuesOutOfRangeAreClampedAndReported) {
  TSettings s;
  s.PageSize = 1;
  s.SessionTTLMinutes = 0;
  s.SpeedLimitKBps = -3;
  s.Port = 123456;
  const std::vector<std::string> changes = ClampSettings(s);
  EXPECT_EQ(changes.size(), 4u);
  EXPECT_EQ(s.PageSize, 10);
  EXPECT_EQ(s.SessionTTLMinutes, 5);
  EXPECT_EQ(s.SpeedLimitKBps, 0);
  EXPECT_EQ(s.Port, 8443);
  EXPECT_TRUE(ClampSettings(s).empty());
}

TEST(AdminPassword, ANewPasswordEndsEveryOtherAdministratorSession) {
  TAdminFixture fx;
  auto changer = fx.LoginClient();
  auto other = fx.LoginClient();
  ASSERT_EQ(other->Get("/admin/api/settings").Status, 200);
  ASSERT_EQ(PostJson(*changer, "/admin/api/settings", {{"adminPassword", "Новый пароль 2"}}).Status, 200);
  EXPECT_EQ(changer->Get("/admin/api/settings").Status, 200);
  EXPECT_EQ(other->Get("/admin/api/settings").Status, 401);
  EXPECT_TRUE(fx.HasLogLine("Пароль администратора изменён из панели управления"));
  for (const std::string& line : fx.LogLines()) EXPECT_EQ(line.find("Новый пароль 2"), std::string::npos);

  // A reset (quenvale /resetadmin) ends them all, across a restart too.
  const std::string password = Config().ResetAdminPassword();
  EXPECT_EQ(password.size(), 12u);
  EXPECT_EQ(changer->Get("/admin/api/settings").Status, 401);
  auto fresh = fx.Client();
  ASSERT_EQ(TAdminFixture::Login(*fresh, kAdminUser, password).Status, 200);
  ASSERT_TRUE(fx.Server().Restart());
  EXPECT_EQ(fresh->Get("/admin/api/settings").Status, 200);
  EXPECT_EQ(changer->Get("/admin/api/settings").Status, 401);
  const std::string file = (fs::path(Config().FileName()).parent_path() / "admin-password.txt").string();
  EXPECT_NE(ReadFileBytes(file).find("Пароль: " + password), std::string::npos);
}

std::int32_t DownloadsInFile(const std::string& AToken) {
  const ordered_json doc = ParseDataFileText(ReadFileBytes(Storage().FileName()));
  for (const auto& share : doc["shares"])
    if (share["token"] == AToken) return share["downloads"].get<std::int32_t>();
  return -1;
}

TEST(DownloadCounters, SurviveRestartsAndTheOtherProcessesSaves) {
  TServerFixture srv({}, false);
  srv.Server().FCounterFlushInterval = std::chrono::milliseconds(300);
  ASSERT_TRUE(srv.Start());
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
  EXPECT_EQ(DownloadsInFile(token), 3);

  // The other process (desktop or service) changes the share meanwhile.
  for (int i = 3; i < 5; ++i) {
    client.SetCookie(kUserCookie, "visitor-" + std::to_string(i));
    ASSERT_EQ(client.Get("/f/" + token).Status, 200);
  }
  TStorage other(Storage().FileName());
  other.Load();
  ASSERT_TRUE(other.SetShareInfo(token, "Из другого процесса", ""));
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
  EXPECT_EQ(DownloadsInFile(token), 5);
  Storage().Load();
  EXPECT_EQ(Storage().GetShare(token)->FDownloads, 5);
}

}  // namespace

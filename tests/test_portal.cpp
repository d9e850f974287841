// The portal client against a scripted portal on 127.0.0.1: the request
// forms, the member order and escaping of register, the cert exchange, the
// installed files and every info text.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/MainThread.h"
#include "core/Security.h"
#include "core/Storage.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "tests/support/FakeHttp.h"
#include "tests/support/Sandbox.h"

using namespace qv;
using qv::test::TFakeHttp;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class TDataDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { SetDataDirectoryOverride(FDir.Root().string()); }
  static inline qv::test::TSandbox FDir;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TDataDirEnvironment);

constexpr const char* kRegistered = "Сервер зарегистрирован на портале";
constexpr const char* kPortalPath = "/api/quenvale.php";

json Answer(const std::string& ABody, int AStatus = 200, const std::string& AReason = "OK") {
  return {{"status", AStatus}, {"reason", AReason}, {"body", ABody}};
}

json CertAnswer(const std::string& ASerial, const std::string& ACert, const std::string& AKey) {
  return Answer(json{{"ok", true}, {"serial", ASerial}, {"cert", ACert}, {"key", AKey}}.dump());
}

unsigned ModeOf(const fs::path& APath) {
  struct stat st {};
  EXPECT_EQ(::stat(APath.c_str(), &st), 0) << APath;
  return st.st_mode & 0777;
}

ordered_json SavedConfig() {
  return ParseDataFileText(ReadFileBytes(Config().FileName()));
}

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    AddressResolver().SetProbes(
        {[] { return std::string("198.51.100.5"); }, [] { return std::string("192.168.1.7"); }, {}});
    Config().Update([&](TSettings& s) {
      s.PortalUrl = FFake.Url("/");
      s.PortalToken = "tokenAAAAbbbbCCCCddddEEEEffffGGGG";
      s.PortalCert = true;
      s.UseUPnP = true;  // the (fake) router is asked only when the owner allows UPnP
      s.CertSerial = "";
      s.CertFile = "";
      s.KeyFile = "";
      s.ServerTitle = "";
      s.PublicHost = "";
      s.PublicPort = 0;
      s.PublicHTTPS = false;
      s.UseTLS = false;
      s.Port = 8443;
      s.DetectedHost = "";
      s.AddressServices = {};
    });
    std::error_code ec;
    fs::remove_all(fs::path(Config().Get().DataDir) / "cert", ec);
  }

  void Answers(const json& ARegister, const json& ACert) {
    FFake.SetRoutes(
        {{std::string("POST ") + kPortalPath, ARegister}, {std::string("GET ") + kPortalPath, ACert}});
  }
  void UseTlsHost(const std::string& AHost) {
    Config().Update([&](TSettings& s) {
      s.UseTLS = true;
      s.PublicHost = AHost;
    });
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> result;
    for (const auto& request : FFake.Requests()) {
      const std::string path = request["path"];
      const size_t at = path.find("action=");
      result.push_back(request["method"].get<std::string>() + " " +
                       (at == std::string::npos ? path : path.substr(at + 7, path.find('&', at) - at - 7)));
    }
    return result;
  }

  TFakeHttp FFake;
};

}  // namespace

TEST(PortalUrls, ActionUrlForms) {
  struct TCase {
    const char* Base;
    const char* Expected;
  };
  const TCase cases[] = {
      {"https://portal.example.org", "https://portal.example.org/api/quenvale.php?action=register"},
      {" https://portal.example.org/base/// ",
       "https://portal.example.org/base/api/quenvale.php?action=register"},
      {"https://portal.example.org/x/REG.PHP", "https://portal.example.org/x/REG.PHP?action=register"},
      {"https://portal.example.org/x/index.php/", "https://portal.example.org/x/index.php?action=register"},
      {"https://portal.example.org/php", "https://portal.example.org/php/api/quenvale.php?action=register"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Base);
    EXPECT_EQ(PortalActionUrl(c.Base, "register"), c.Expected);
  }
  Config().Update([](TSettings& s) { s.PortalUrl = "http://127.0.0.1:9/p.php"; });
  EXPECT_EQ(TPortalClient().ActionUrl("cert"), "http://127.0.0.1:9/p.php?action=cert");
}

TEST_F(Portal, OffSendsNothing) {
  Answers(Answer(""), Answer(""));
  Config().Update([](TSettings& s) { s.PortalUrl = "  "; });
  TPortalClient client;
  EXPECT_FALSE(client.Enabled());
  std::string info = "old";
  EXPECT_FALSE(client.Sync(info));
  EXPECT_EQ(info, "");

  bool called = false;
  client.SyncAsync([&](bool, const std::string&) { called = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(RunMainThreadQueue(), 0u);
  EXPECT_FALSE(called);
  EXPECT_TRUE(FFake.Requests().empty());
}

TEST_F(Portal, EnsureTokenMakesOneTokenOnce) {
  Config().Update([](TSettings& s) { s.PortalToken = " "; });
  TPortalClient client;
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (auto& token : tokens) threads.emplace_back([&] { token = client.EnsureToken(); });
  for (auto& thread : threads) thread.join();
  const std::string token = tokens[0];
  EXPECT_EQ(token.size(), kPortalTokenLength);
  EXPECT_EQ(token.find_first_not_of(kRandomAlphabet), std::string::npos);
  for (const auto& other : tokens) EXPECT_EQ(other, token);
  EXPECT_EQ(client.EnsureToken(), token);
  EXPECT_EQ(Config().Get().PortalToken, token);
  EXPECT_EQ(SavedConfig()["portalToken"], token);
}

TEST_F(Portal, EnableTakesTheGivenOrTheDefaultAddress) {
  Config().Update([&](TSettings& s) {
    s.PortalUrl = "";
    s.PortalToken = "";
    s.DefaultPortalUrl = "https://portal.example.org";
  });
  TPortalClient client;
  client.Enable("   ");
  EXPECT_EQ(Config().Get().PortalUrl, "https://portal.example.org");
  EXPECT_TRUE(client.Enabled());
  EXPECT_EQ(Config().Get().PortalToken.size(), kPortalTokenLength);
  EXPECT_EQ(SavedConfig()["portalUrl"], "https://portal.example.org");
  EXPECT_EQ(SavedConfig()["portalToken"], Config().Get().PortalToken);

  const std::string token = Config().Get().PortalToken;
  client.Enable(" https://other.example.org/ ");
  EXPECT_EQ(Config().Get().PortalUrl, "https://other.example.org/");
  client.Enable("");
  EXPECT_EQ(Config().Get().PortalUrl, "https://other.example.org/");
  EXPECT_EQ(Config().Get().PortalToken, token);
  EXPECT_TRUE(FFake.Requests().empty());
}

TEST_F(Portal, RegisterSendsMembersInOrderAsAsciiJson) {
  Answers(Answer("ignored, not even JSON"), Answer(""));
  fs::create_directories(TDataDirEnvironment::FDir.Path("shared"));
  TDataDirEnvironment::FDir.Write("shared/a.txt", "a");
  const int shares = Storage().ShareCount();
  Storage().AddShare(TDataDirEnvironment::FDir.Path("shared").string(), Storage().DefaultGroupId(), "");
  Storage().AddShare(TDataDirEnvironment::FDir.Path("shared/a.txt").string(), Storage().DefaultGroupId(), "");
  Config().Update([](TSettings& s) {
    s.ServerTitle = " Дом \"Ёлка\"\t1 ";
    s.PublicPort = 9443;
    s.PublicHTTPS = true;
    s.CertSerial = "SER-1";
  });

  TPortalClient client;
  std::string info;
  EXPECT_FALSE(client.Sync(info));
  EXPECT_EQ(info, kRegistered);
  EXPECT_GT(client.LastSuccess(), Now() - 1.0 / 24);
  EXPECT_EQ(client.CertSerial(), "SER-1");

  const auto requests = FFake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& request = requests[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/api/quenvale.php?action=register");
  EXPECT_EQ(TFakeHttp::Header(request, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(TFakeHttp::Header(request, "User-Agent"), "Quenvale");
  EXPECT_EQ(request["body"],
            "{\"token\":\"tokenAAAAbbbbCCCCddddEEEEffffGGGG\","
            "\"name\":\" \\u0414\\u043e\\u043c \\\"\\u0401\\u043b\\u043a\\u0430\\\"\\u00091 \","
            "\"host\":\"\",\"ip\":\"198.51.100.5\",\"port\":9443,\"tls\":true,\"shares\":" +
                std::to_string(shares + 2) + ",\"certSerial\":\"SER-1\"}");

  // A blank title gives the program's name; the host is sent trimmed, and
  // the address is then the public host itself.
  Config().Update([](TSettings& s) {
    s.ServerTitle = "   ";
    s.PublicHost = " files.example.org ";
    s.PublicPort = 0;
    s.PublicHTTPS = false;
  });
  FFake.ClearLog();
  EXPECT_FALSE(client.Sync(info));
  const json body = json::parse(FFake.Requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["name"], "Quenvale");
  EXPECT_EQ(body["host"], "files.example.org");
  EXPECT_EQ(body["ip"], "files.example.org");
  EXPECT_EQ(body["port"], 8443);
  EXPECT_EQ(body["tls"], false);
}

TEST_F(Portal, RegisterFailures) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(qv::test::ClosedLoopbackPort()) + "/";
  struct TCase {
    const char* Name;
    json Register;
    std::string Url;
    std::string ExpectedError;  // empty: any transport error text
  };
  const TCase cases[] = {
      {"503", Answer("down", 503, "Service Unavailable"), FFake.Url("/"), "503 Service Unavailable"},
      {"404", Answer("", 404, "Not Found"), FFake.Url("/"), "404 Not Found"},
      {"refused", Answer(""), closed, ""},
  };
  UseTlsHost("files.example.org");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Answers(c.Register, CertAnswer("S", "C", "K"));
    Config().Update([&](TSettings& s) { s.PortalUrl = c.Url; });
    FFake.ClearLog();
    TPortalClient client;
    std::string info;
    EXPECT_FALSE(client.Sync(info));
    EXPECT_EQ(client.LastSuccess(), 0);
    EXPECT_FALSE(client.LastError().empty());
    if (!c.ExpectedError.empty()) {
      EXPECT_EQ(client.LastError(), c.ExpectedError);
    }
    EXPECT_EQ(info, "Портал недоступен: " + client.LastError());
    // No certificate is asked for after a failed registration.
    for (const auto& action : Actions()) EXPECT_EQ(action, "POST register");
  }
}

TEST_F(Portal, CertificateIsAskedForOnlyWithTlsHostAndPortalCert) {
  Answers(Answer(""), CertAnswer("S1", "CERT", "KEY"));
  struct TCase {
    const char* Name;
    bool UseTLS;
    const char* Host;
    bool PortalCert;
    bool Asked;
  };
  const TCase cases[] = {
      {"tls off", false, "files.example.org", true, false},
      {"blank host", true, "  ", true, false},
      {"portalCert off", true, "files.example.org", false, false},
      {"all set", true, "files.example.org", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Config().Update([&](TSettings& s) {
      s.UseTLS = c.UseTLS;
      s.PublicHost = c.Host;
      s.PortalCert = c.PortalCert;
      s.CertSerial = "";
    });
    FFake.ClearLog();
    TPortalClient client;
    std::string info;
    EXPECT_EQ(client.Sync(info), c.Asked);
    const std::vector<std::string> expected = c.Asked ? std::vector<std::string>{"POST register", "GET cert"}
                                                      : std::vector<std::string>{"POST register"};
    EXPECT_EQ(Actions(), expected);
    EXPECT_EQ(info, c.Asked ? "Получен новый сертификат для files.example.org" : kRegistered);
  }
}

TEST_F(Portal, CertAnswersGiveTheirInfoTexts) {
  UseTlsHost("files.example.org");
  struct TCase {
    const char* Name;
    json Cert;
    std::string Suffix;
  };
  const TCase cases[] = {
      {"status", Answer("", 500, "Internal Server Error"),
       "; сертификат получить не удалось: 500 Internal Server Error"},
      {"ok false", Answer(R"({"ok": false})"), "; портал: нет сертификата"},
      {"ok missing", Answer(R"({"serial": "S"})"), "; портал: нет сертификата"},
      {"ok not boolean", Answer(R"({"ok": "true", "error": "Хост не подтверждён"})"),
       "; портал: Хост не подтверждён"},
      {"error given", Answer(R"({"ok": false, "error": "Хост не подтверждён"})"),
       "; портал: Хост не подтверждён"},
      {"not JSON", Answer("<html>"), ""},
      {"array", Answer("[1, 2]"), ""},
      {"ok without key", Answer(R"({"ok": true, "serial": "S", "cert": "CERT", "key": ""})"), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Answers(Answer(""), c.Cert);
    TPortalClient client;
    std::string info;
    EXPECT_FALSE(client.Sync(info));
    EXPECT_EQ(info, kRegistered + c.Suffix);
  }
  EXPECT_FALSE(fs::exists(fs::path(Config().Get().DataDir) / "cert"));
  EXPECT_EQ(Config().Get().CertFile, "");
}

TEST_F(Portal, NewCertificateIsInstalledOnceAndTheKeyKeptPrivate) {
  UseTlsHost("хост.example.org");
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  Answers(Answer(""), CertAnswer("AB12", cert, key));

  TPortalClient client;
  std::string info;
  EXPECT_TRUE(client.Sync(info));
  EXPECT_EQ(info, "Получен новый сертификат для хост.example.org");
  const auto requests = FFake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["path"],
            "/api/quenvale.php?action=cert&token=tokenAAAAbbbbCCCCddddEEEEffffGGGG"
            "&host=%D1%85%D0%BE%D1%81%D1%82.example.org");
  EXPECT_EQ(TFakeHttp::Header(requests[1], "User-Agent"), "Quenvale");

  const fs::path folder = fs::path(Config().Get().DataDir) / "cert";
  EXPECT_EQ(qv::test::TSandbox::ReadAll(folder / "server.crt"), cert);
  EXPECT_EQ(qv::test::TSandbox::ReadAll(folder / "server.key"), key);
  EXPECT_EQ(ModeOf(folder / "server.key"), 0600u);
  EXPECT_EQ(Config().Get().CertFile, (folder / "server.crt").string());
  EXPECT_EQ(Config().Get().KeyFile, (folder / "server.key").string());
  EXPECT_EQ(Config().Get().CertSerial, "AB12");
  EXPECT_EQ(client.CertSerial(), "AB12");
  const ordered_json saved = SavedConfig();
  EXPECT_EQ(saved["certSerial"], "AB12");
  EXPECT_EQ(saved["keyFile"], (folder / "server.key").string());

  // The same serial in other letter case changes nothing; the register
  // request now carries it.
  Answers(Answer(""), CertAnswer("ab12", "OTHER CERT", "OTHER KEY"));
  FFake.ClearLog();
  TPortalClient later;
  EXPECT_FALSE(later.Sync(info));
  EXPECT_EQ(info, kRegistered);
  EXPECT_EQ(json::parse(FFake.Requests().at(0)["body"].get<std::string>())["certSerial"], "AB12");
  EXPECT_EQ(qv::test::TSandbox::ReadAll(folder / "server.key"), key);

  // An answer without serial always installs.
  Answers(Answer(""), CertAnswer("", "NEW CERT", "NEW KEY"));
  EXPECT_TRUE(later.Sync(info));
  EXPECT_EQ(qv::test::TSandbox::ReadAll(folder / "server.crt"), "NEW CERT");
  EXPECT_EQ(Config().Get().CertSerial, "");
}

TEST_F(Portal, WriteErrorIsRaisedAndTheBusyFlagCleared) {
  UseTlsHost("files.example.org");
  Answers(Answer(""), CertAnswer("S9", "CERT", "KEY"));
  // A file where the cert folder should be.
  TDataDirEnvironment::FDir.Write("cert", "not a folder");
  TPortalClient client;
  std::string info;
  EXPECT_ANY_THROW(client.Sync(info));
  EXPECT_FALSE(client.Busy());
  fs::remove(TDataDirEnvironment::FDir.Path("cert"));
  EXPECT_TRUE(client.Sync(info));
}

TEST_F(Portal, SecondSyncWhileOneRunsDoesNothing) {
  Answers({{"status", 200}, {"body", ""}, {"delay", 1.5}}, Answer(""));
  TPortalClient client;
  std::vector<std::pair<bool, std::string>> results;
  std::vector<std::thread::id> threads;
  auto onDone = [&](bool AChanged, const std::string& AInfo) {
    results.emplace_back(AChanged, AInfo);
    threads.push_back(std::this_thread::get_id());
  };
  client.SyncAsync(onDone);
  for (int i = 0; i < 250 && !client.Busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(client.Busy());
  client.SyncAsync(onDone);
  std::string info = "old";
  EXPECT_FALSE(client.Sync(info));
  EXPECT_EQ(info, "");

  for (int i = 0; i < 1000 && results.size() < 2; ++i) {
    RunMainThreadQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], std::make_pair(false, std::string()));
  EXPECT_EQ(results[1], std::make_pair(false, std::string(kRegistered)));
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(Actions(), (std::vector<std::string>{"POST register"}));
  EXPECT_FALSE(client.Busy());
}

TEST_F(Portal, SilentPortalTimesOut) {
  Answers({{"status", 200}, {"body", ""}, {"delay", 25}}, Answer(""));
  TPortalClient client;
  std::string info;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Sync(info));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(info, "Портал недоступен: Read timed out");
}

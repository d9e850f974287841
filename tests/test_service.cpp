// The service host in this process: its event-log entries, the portal timer
// against a scripted portal on 127.0.0.1, a failed start, and a portal
// synchronisation that is still under way when the service stops.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/Config.h"
#include "core/DataFile.h"
#include "host/SvcMain.h"
#include "host/WebDeploy.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "tests/support/DataDir.h"
#include "tests/support/FakeHttp.h"
#include "tests/support/Http.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"

using namespace qv;
using qv::test::TFakeHttp;
using qv::test::WaitFor;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The web root is unpacked once here, so the services below have nothing to say about it.
const auto* const kDataDir = qv::test::UseDataDirEnvironment([] { DeployWebRoot(); });

constexpr const char* kPortalPath = "/api/quenvale.php";
// Compared with whole event-log entries, so the service's own text has to match it exactly.
constexpr const char* kRegistered = "Сервер зарегистрирован на портале";

struct TEntry {
  TEventType Type;
  std::string Text;
};

// What the service writes: its event-log entries and the server's log lines.
class TCapture {
 public:
  // The returned callback keeps a pointer to this object, so the capture has to outlive the
  // service that holds it. Entries can come from the event-loop thread while the test reads them,
  // hence the lock.
  TEventLog EventLog() {
    return [this](TEventType AType, const std::string& AText) {
      std::lock_guard lock(FLock);
      FEntries.push_back({AType, AText});
    };
  }
  TLogProc ServerLog() {
    return [this](const std::string& ALine) {
      std::lock_guard lock(FLock);
      FServerLines.push_back(ALine);
    };
  }
  // Returns a copy in the order of writing, so front() and back() in the tests are the first and
  // last entry of that type.
  std::vector<std::string> Texts(TEventType AType) const {
    std::lock_guard lock(FLock);
    std::vector<std::string> result;
    for (const TEntry& e : FEntries)
      if (e.Type == AType) result.push_back(e.Text);
    return result;
  }
  // Counts lines equal to the whole text, not lines that contain it; tests use the count to tell
  // how often the listener was started.
  int ServerLines(const std::string& AText) const {
    std::lock_guard lock(FLock);
    return static_cast<int>(std::count(FServerLines.begin(), FServerLines.end(), AText));
  }

 private:
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
  std::vector<std::string> FServerLines;
};

// A self-signed certificate made with the openssl tool.
bool MakeCertificate(const std::filesystem::path& ACert, const std::filesystem::path& AKey) {
  // -nodes leaves the key without a passphrase, so nothing prompts. The single quotes let the
  // paths hold spaces, but a quote inside a path would end them early.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=files.example.test -keyout '" +
      AKey.string() + "' -out '" + ACert.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed answers in place of real address lookups: the first probe, which the tests below count
    // as a call to the router, finds nothing, and the second gives a local address.
    AddressResolver().SetProbes(
        {[] { return std::string(); }, [] { return std::string("192.168.1.7"); }, {}});
    FPort = qv::test::ClosedLoopbackPort();
    Settings([&](TSettings& s) {
      s.Port = FPort;
      s.BindAddress = "127.0.0.1";
      s.PortalUrl = FPortal.Url("/");
      s.PortalToken = "tokenAAAAbbbbCCCCddddEEEEffffGGGG";
      s.UseTLS = false;
      s.UseUPnP = false;
      s.PublicHost = "";
      s.CertSerial = "";
      s.AddressServices = {};
    });
    // Registration succeeds with an empty body. No GET is scripted here; the certificate test adds
    // one.
    FPortal.SetRoutes({{std::string("POST ") + kPortalPath, {{"status", 200}, {"body", ""}}}});
    // Has to be set before ServiceStart, or the line that reports the listener's start would be
    // missing from the capture.
    FService.FServerLog = FCapture.ServerLog();
  }
  // Also runs after a failed ASSERT, when the loop may still be running. The loop is joined before
  // the service is stopped, and the joinable() check covers tests that ran no loop or already
  // joined it in StopEvents.
  void TearDown() override {
    FService.RequestStop();
    if (FLoop.joinable()) FLoop.join();
    FService.ServiceStop();
  }

  // Saved, because the service loads config.json when it starts.
  static void Settings(const std::function<void(TSettings&)>& AChange) {
    Config().Update(AChange);
    Config().Save();
  }
  // Events posted to the service and its timer ticks are handled on this thread until RequestStop.
  void RunEvents() {
    FLoop = std::thread([this] { FService.ProcessEvents(); });
  }
  // Needs RunEvents before it, since joining a thread that was not started throws.
  void StopEvents() {
    FService.RequestStop();
    FLoop.join();
  }
  int Registrations() const {
    int count = 0;
    // The comparison adds 1 or 0, so the GET requests that fetch a certificate are left out.
    for (const json& request : FPortal.Requests()) count += request["method"] == "POST";
    return count;
  }

  int FPort = 0;
  TFakeHttp FPortal;
  TCapture FCapture;
  // Declared after FCapture and FPortal, so it is destroyed before them and its callbacks do not
  // outlive the capture they point to.
  TQuenvaleService FService{FCapture.EventLog()};
  std::thread FLoop;
};

}  // namespace

TEST_F(Service, StartSyncsAtOnceAndThenOnEveryTimerTick) {
  // Longer than the 250ms allowed for the first registration below, so that one cannot be the work
  // of a timer tick.
  FService.FPortalInterval = 300ms;
  ASSERT_TRUE(FService.ServiceStart());
  EXPECT_TRUE(FService.PortalTimerEnabled());
  EXPECT_TRUE(FileServer().Running());
  // The first synchronisation does not wait for the timer.
  ASSERT_TRUE(WaitFor([&] { return Registrations() >= 1; }, 250ms));
  RunEvents();
  // One registration belongs to the start, so reaching three takes at least two more from the
  // running loop.
  ASSERT_TRUE(WaitFor([&] { return Registrations() >= 3; }));
  StopEvents();
  EXPECT_TRUE(FService.ServiceStop());
  EXPECT_FALSE(FileServer().Running());
  EXPECT_FALSE(FService.HasPortalTimer());

  const auto info = FCapture.Texts(TEventType::Information);
  // One start entry, at least two registrations and one stop entry make four. Three requests were
  // seen, but a request reaching the portal does not prove that its entry was written before the
  // stop.
  ASSERT_GE(info.size(), 4u);
  EXPECT_EQ(info.front(), "Quenvale запущен на порту " + std::to_string(FPort));
  EXPECT_GE(std::count(info.begin(), info.end(), kRegistered), 2);
  EXPECT_EQ(info.back(), "Quenvale остановлен");
  EXPECT_TRUE(FCapture.Texts(TEventType::Error).empty());
  // Exactly one line: the repeated synchronisations did not restart the listener.
  EXPECT_EQ(FCapture.ServerLines("Сервер запущен на 127.0.0.1:" + std::to_string(FPort) + " (TLS: нет)"), 1);
}

TEST_F(Service, BlankPortalUrlKeepsTheTimerDisabled) {
  // Spaces instead of an empty string, so a plain empty() check on the address would not be
  // enough.
  Settings([](TSettings& s) { s.PortalUrl = "  "; });
  FService.FPortalInterval = 100ms;
  ASSERT_TRUE(FService.ServiceStart());
  // The timer exists but is off, unlike after a failed start, where there is no timer at all.
  EXPECT_TRUE(FService.HasPortalTimer());
  EXPECT_FALSE(FService.PortalTimerEnabled());
  RunEvents();
  // Five times the interval, so an enabled timer would have had time to reach the portal.
  std::this_thread::sleep_for(500ms);
  StopEvents();
  FService.ServiceStop();
  EXPECT_TRUE(FPortal.Requests().empty());
  // The whole list is compared, so an entry about the portal being skipped would fail the test
  // too.
  EXPECT_EQ(FCapture.Texts(TEventType::Information),
            (std::vector<std::string>{"Quenvale запущен на порту " + std::to_string(FPort),
                                      "Quenvale остановлен"}));
}

TEST_F(Service, FailedStartWritesTheErrorEntryAndStartsNothing) {
  // Someone else holds the port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(FPort));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // Switched on so that the missing UPnP object below is the result of the failed start and not of
  // the settings.
  Settings([](TSettings& s) { s.UseUPnP = true; });

  EXPECT_FALSE(FService.ServiceStart());
  close(holder);
  EXPECT_FALSE(FService.Started());
  EXPECT_FALSE(FService.HasPortalTimer());
  EXPECT_FALSE(FService.HasUPnP());
  const auto errors = FCapture.Texts(TEventType::Error);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The next check wants the text to be longer than that
  // prefix, so the entry has to give a reason as well.
  EXPECT_EQ(errors[0].rfind("Не удалось запустить сервер: ", 0), 0u) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("Не удалось запустить сервер: ").size());
  EXPECT_TRUE(FCapture.Texts(TEventType::Information).empty());
  // Gives a stray background synchronisation time to show up before the portal is found untouched.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(FPortal.Requests().empty());
}

// Before, every start asked the router for the external address (four SSDP
// searches on the network) whatever the settings said.
TEST_F(Service, UPnPOffSendsNothingToTheRouter) {
  // Atomic because the probe may run on a resolver worker while the test thread reads the count.
  std::atomic<int> routerCalls = 0;
  AddressResolver().SetProbes({[&] {
                                 ++routerCalls;
                                 return std::string();
                               },
                               [] { return std::string("192.168.1.7"); },
                               {}});
  ASSERT_TRUE(FService.ServiceStart());
  // Without this wait a zero could merely mean that a worker had not reached the probe yet.
  AddressResolver().WaitForWorkers();
  EXPECT_EQ(routerCalls, 0);
  EXPECT_FALSE(FService.HasUPnP());
  FService.ServiceStop();
  // The earlier probe refers to the local counter, so it has to be replaced before the test
  // returns.
  AddressResolver().SetProbes({[] { return std::string(); }, {}, {}});
}

// A config.json that cannot be read is kept aside; the server starts, but
// nothing is asked of the router, the address services or the portal until
// the settings are saved again.
TEST_F(Service, UnreadableSettingsStartWithNothingAskedOutside) {
  std::atomic<int> routerCalls = 0;
  AddressResolver().SetProbes({[&] {
                                 ++routerCalls;
                                 return std::string();
                               },
                               [] { return std::string("192.168.1.7"); },
                               {}});
  // Everything that would go outside is switched on, so the silence below comes from the
  // unreadable file. The address service is the scripted portal itself, so one look at its
  // requests covers both address lookups and registrations.
  Settings([&](TSettings& s) {
    s.UseUPnP = true;
    s.AutoDetectPublic = true;
    s.AddressServices = {FPortal.Url("/ip")};
  });
  const std::string file = Config().FileName();
  // Cut off in the middle of an object, so it does not parse. It replaces the file just saved, and
  // the service meets it when it loads the settings at start.
  ReplaceDataFile(file, file + ".ext", "{\"port\": 1, broken");

  ASSERT_TRUE(FService.ServiceStart());
  AddressResolver().WaitForWorkers();
  EXPECT_TRUE(Config().FileUnreadable());
  EXPECT_TRUE(FileServer().Running());
  EXPECT_FALSE(FService.PortalTimerEnabled());
  EXPECT_FALSE(FService.HasUPnP());
  EXPECT_EQ(routerCalls, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(FPortal.Requests().empty());
  EXPECT_EQ(FCapture.ServerLines("Настройки из config.json не прочитаны: определение внешнего адреса, UPnP "
                                 "и портал выключены, пока настройки не будут сохранены заново"),
            1);
  bool kept = false;
  // Matches by prefix, whatever follows it in the name of the copy kept beside config.json.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    kept = kept || entry.path().filename().string().rfind("config.json.bad-", 0) == 0;
  EXPECT_TRUE(kept);
  FService.ServiceStop();

  // Saved by the owner: the settings count again.
  Config().Save();
  EXPECT_FALSE(Config().FileUnreadable());
  // The service is already stopped here, so the portal is enabled by the saved settings alone.
  EXPECT_TRUE(PortalClient().Enabled());
  AddressResolver().SetProbes({[] { return std::string(); }, {}, {}});
}

TEST_F(Service, NewCertificateRestartsTheServerButNotAfterStop) {
  qv::test::TSandbox certs;
  ASSERT_TRUE(MakeCertificate(certs.Path("old.crt"), certs.Path("old.key")));
  ASSERT_TRUE(MakeCertificate(certs.Path("new.crt"), certs.Path("new.key")));
  Settings([&](TSettings& s) {
    s.UseTLS = true;
    s.PublicHost = "files.example.test";
    s.PortalCert = true;
    s.CertFile = certs.Path("old.crt").string();
    s.KeyFile = certs.Path("old.key").string();
  });
  // Both answers carry the same certificate and key and differ in the serial, so S2 counts as new
  // because of its serial. The delay is in seconds and holds back the GET alone; the POST is
  // answered at once.
  const auto certAnswer = [&](const std::string& ASerial, double ADelay) {
    const json body = {{"ok", true},
                       {"serial", ASerial},
                       {"cert", qv::test::TSandbox::ReadAll(certs.Path("new.crt"))},
                       {"key", qv::test::TSandbox::ReadAll(certs.Path("new.key"))}};
    FPortal.SetRoutes(
        {{std::string("POST ") + kPortalPath, {{"status", 200}, {"body", ""}}},
         {std::string("GET ") + kPortalPath, {{"status", 200}, {"body", body.dump()}, {"delay", ADelay}}}});
  };
  const std::string started = "Сервер запущен на 127.0.0.1:" + std::to_string(FPort) + " (TLS: да)";

  // While the service runs, a new certificate restarts the listener.
  certAnswer("S1", 0);
  ASSERT_TRUE(FService.ServiceStart());
  RunEvents();
  // One line from the start and a second from the restart with the fetched certificate.
  ASSERT_TRUE(WaitFor([&] { return FCapture.ServerLines(started) == 2; }));
  EXPECT_TRUE(FileServer().Running());

  // The next one is still being fetched when the service stops.
  certAnswer("S2", 1.5);
  // Posted so that the tick runs on the loop thread, as the timer's own would.
  FService.Post([&] { FService.PortalTick(); });
  // Each synchronisation sends a POST and a GET, so the fourth request is the second GET, now held
  // by the portal for 1.5 seconds.
  ASSERT_TRUE(WaitFor([&] { return FPortal.Requests().size() == 4; }));
  StopEvents();
  const auto before = std::chrono::steady_clock::now();
  FService.ServiceStop();
  // Stop waited for the synchronisation, whose certificate is installed ...
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(Config().Get().CertSerial, "S2");
  // ... and started no server again.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(FileServer().Running());
  EXPECT_EQ(FCapture.ServerLines(started), 2);
  const auto info = FCapture.Texts(TEventType::Information);
  // One entry for S1 and one for S2: the late certificate is reported although no restart follows
  // it.
  EXPECT_EQ(std::count(info.begin(), info.end(), "Получен новый сертификат для files.example.test"), 2);
  EXPECT_EQ(info.back(), "Quenvale остановлен");
}

TEST_F(Service, StopCancelsThePanelsPendingRestart) {
  ASSERT_TRUE(FService.ServiceStart());
  const std::string started = "Сервер запущен на 127.0.0.1:" + std::to_string(FPort) + " (TLS: нет)";
  // The panel asked for a restart; the service stops before it is due.
  FileServer().RestartLater(300ms);
  FService.ServiceStop();
  // Twice the restart delay, so a restart that was not cancelled would have happened by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(FileServer().Running());
  EXPECT_EQ(FCapture.ServerLines(started), 1);
  // Asks the port itself, so the result does not rest on what the server reports about its own
  // state.
  EXPECT_FALSE(qv::test::TRawClient(FPort).Connected());
}

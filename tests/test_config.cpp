/*
 * Exercises TServerConfig against real files and checks what it reads, repairs, saves and derives.
 * The usual path is that a test writes a config file, calls Load or ReloadIfChanged, inspects the
 * settings through Get, and parses the saved file again to compare keys and values. The fixture
 * gives each test its own sandbox and points the data directory into it before any config is
 * built, because the constructor already derives paths from it. Update changes memory alone and
 * Save writes the file, and several tests rely on the two differing. The later tests cover killed
 * saves, the choice of data directory and the shared instance behind Config().
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/Config.h"
#include "core/DataFile.h"
#include "core/Security.h"
#include "tests/support/Sandbox.h"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// Compared as a whole with the keys of a saved file, so a missing, extra or moved key fails. A
// member added to the saved document has to be added here at the position where Save writes it.
const std::vector<std::string> kKeysInOrder = {"port",
                                               "bind",
                                               "tls",
                                               "certFile",
                                               "keyFile",
                                               "rootCertFile",
                                               "publicHost",
                                               "publicPort",
                                               "publicHttps",
                                               "upnp",
                                               "autoDetectPublic",
                                               "detectedHost",
                                               "defaultLinkKind",
                                               "maxConnections",
                                               "maxConnPerIP",
                                               "speedLimitKBps",
                                               "speedLimitPerConnKBps",
                                               "adminUser",
                                               "adminHash",
                                               "adminSalt",
                                               "adminLocalOnly",
                                               "sessionTTL",
                                               "pageSize",
                                               "enableUpload",
                                               "uploadMaxMB",
                                               "logEnabled",
                                               "logDir",
                                               "autoStart",
                                               "minimizeToTray",
                                               "setupDone",
                                               "portalUrl",
                                               "portalToken",
                                               "portalCert",
                                               "certSerial",
                                               "serverTitle",
                                               "webAdminPanel",
                                               "followSymlinks",
                                               "hideUnknownTypes",
                                               "uiLanguage",
                                               "thumbCacheMB",
                                               "maxWorkersPerAddress",
                                               "uploadExpiryHours",
                                               "guestFixMinutes",
                                               "trustedProxies",
                                               "addressServices",
                                               "defaultPortalUrl"};

// ordered_json iterates members in insertion order, so after parsing the result is the order in
// the file. The document must be an object: key() throws on the elements of an array.
std::vector<std::string> KeysOf(const ordered_json& ADoc) {
  std::vector<std::string> keys;
  for (auto it = ADoc.begin(); it != ADoc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The mask drops the file type and the setuid, setgid and sticky bits, leaving for example 0600.
// If stat fails the struct stays zeroed and the function returns 0, so a comparison with 0600
// fails as well.
unsigned ModeOf(const fs::path& APath) {
  struct stat st {};
  EXPECT_EQ(::stat(APath.c_str(), &st), 0) << APath;
  return st.st_mode & 0777;
}

// The config file lies in cfg and the data directory in data, so a test can tell which paths
// follow the file and which follow the directory. The password file is expected beside the config
// file, the logs under the data directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Has to run before a TServerConfig exists: FirstRunCreatesFileAndCredentials finds DataDir and
  // LogDir filled in before it calls Load.
  void SetUp() override { SetDataDirectoryOverride(Box.Path("data").string()); }

  // Writes the file as another process would: a whole new file.
  void WriteExternally(const std::string& AText) { ReplaceDataFile(File(), File().string() + ".ext", AText); }
  // Parses with the program's own reader, which accepts the byte order mark that a saved file
  // starts with.
  ordered_json ReadDoc() { return ParseDataFileText(test::TSandbox::ReadAll(File())); }
  fs::path File() const { return Box.Path("cfg/config.json"); }

  // googletest builds a new fixture object for every test, so no file carries over from one test
  // to the next.
  test::TSandbox Box;
};

}  // namespace

// With no file present, Load makes an administrator, writes the full config and leaves the
// password in a text file. The second instance at the end then takes the path where the file
// exists.
TEST_F(ConfigTest, FirstRunCreatesFileAndCredentials) {
  TServerConfig cfg(File().string());
  EXPECT_EQ(cfg.Get().DataDir, Box.Path("data").string());
  EXPECT_EQ(cfg.Get().LogDir, Box.Path("data/logs").string());
  cfg.Load();

  const std::string password = cfg.InitialPassword();
  // Fatal on a wrong length because the checks below are built on this password. The next check
  // passes when no character lies outside kRandomAlphabet.
  ASSERT_EQ(password.size(), 12u);
  EXPECT_EQ(password.find_first_not_of(kRandomAlphabet), std::string::npos) << password;

  std::string raw = test::TSandbox::ReadAll(File());
  // rfind with position 0 can match at the very start only, so this is a "begins with" test. The
  // line after it pins the layout: two spaces of indentation and a space after the colon.
  EXPECT_EQ(raw.rfind(kUtf8Bom, 0), 0u);
  EXPECT_NE(raw.find("\n  \"port\": 8443,"), std::string::npos) << raw;
  ordered_json doc = ReadDoc();
  EXPECT_EQ(KeysOf(doc), kKeysInOrder);
  EXPECT_EQ(doc["adminHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(doc["adminSalt"].get<std::string>().size(), 32u);
  EXPECT_EQ(doc["adminUser"], "admin");
  EXPECT_EQ(ModeOf(File()), 0600u);

  fs::path credentials = Box.Path("cfg/admin-password.txt");
  // The whole text is compared, including the byte order mark and the CRLF line ends, so any
  // change of wording must be made here too. The password in it must be the one InitialPassword
  // returned.
  EXPECT_EQ(test::TSandbox::ReadAll(credentials),
            std::string(kUtf8Bom) +
                "Quenvale — учётные данные администратора\r\n"
                "Логин:  admin\r\n"
                "Пароль: " +
                password +
                "\r\n"
                "\r\n"
                "Смените пароль на вкладке «Настройки» и удалите этот файл.\r\n");
  EXPECT_EQ(ModeOf(credentials), 0600u);

  // The login is matched without regard to case, the password exactly: one character more is
  // refused.
  EXPECT_TRUE(cfg.CheckAdminPassword("ADMIN", password));
  EXPECT_FALSE(cfg.CheckAdminPassword("admin", password + "x"));
  EXPECT_FALSE(cfg.CheckAdminPassword("admin2", password));

  // Any later process finds the file: no new password, same credentials.
  TServerConfig second(File().string());
  second.Load();
  EXPECT_EQ(second.InitialPassword(), "");
  EXPECT_TRUE(second.CheckAdminPassword("admin", password));
}

// Three kinds of gap are mixed here: absent members, a null, and a key the program does not know.
// Null counts as absent, so bind gets its default, and the unknown key raises no error.
TEST_F(ConfigTest, PartialFileTakesDefaultsAndSaveWritesEveryMember) {
  WriteExternally(R"({"port": 9000, "unknown": [1, 2], "bind": null, "serverTitle": "Дом"})");
  TServerConfig cfg(File().string());
  cfg.Load();
  TSettings s = cfg.Get();
  // A default-constructed TSettings supplies the expected bind address, while the literals 200 and
  // 240 below pin those defaults themselves. Changing them has to be done here as well.
  TSettings defaults;
  EXPECT_EQ(s.Port, 9000);
  EXPECT_EQ(s.BindAddress, defaults.BindAddress);
  EXPECT_EQ(s.ServerTitle, "Дом");
  EXPECT_EQ(s.MaxConnections, 200);
  EXPECT_EQ(s.SessionTTLMinutes, 240);
  EXPECT_TRUE(s.WebAdminPanel);
  // A file written by hand without administrator gets one, as on the first start.
  EXPECT_FALSE(s.AdminHash.empty());
  EXPECT_EQ(cfg.InitialPassword().size(), 12u);
  EXPECT_TRUE(cfg.CheckAdminPassword("admin", cfg.InitialPassword()));
  EXPECT_NE(ReadFileBytes(File().parent_path() / "admin-password.txt").find(cfg.InitialPassword()),
            std::string::npos);

  // Save writes from memory, not from the old text: the result has exactly the known keys, so
  // "unknown" is gone, and logDir holds the derived path although the file never named it.
  cfg.Save();
  ordered_json doc = ReadDoc();
  EXPECT_EQ(KeysOf(doc), kKeysInOrder);
  EXPECT_EQ(doc["port"], 9000);
  EXPECT_EQ(doc["serverTitle"], "Дом");
  EXPECT_EQ(doc["logDir"], Box.Path("data/logs").string());
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_FALSE(cfg.CheckAdminPassword("admin", ""));
}

// Load takes members one after another and throws at the first with a wrong type, without rolling
// back. In the first row port 9001 is already taken when the string for tls throws, and keyFile
// behind it is never reached, so it stays empty.
TEST_F(ConfigTest, WrongMemberTypeRaisesAfterTakingEarlierMembers) {
  struct TCase {
    std::string Text;
    int PortAfter;
  };
  // A port of 8443 means the default survived. 3000000000 is above the int maximum of 2147483647
  // and must raise instead of wrapping, 1.5 has a fraction, and the number 1 is not accepted as a
  // boolean.
  const TCase cases[] = {
      {R"({"port": 9001, "tls": "yes", "keyFile": "k"})", 9001},
      {R"({"port": "80"})", 8443},
      {R"({"port": 1.5})", 8443},
      {R"({"port": 3000000000})", 8443},
      {R"({"port": 9002, "bind": 5})", 9002},
      {R"({"webAdminPanel": 1})", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    WriteExternally(c.Text);
    // Built anew for each row, otherwise a port taken in an earlier row would hide the default
    // that later rows expect.
    TServerConfig cfg(File().string());
    EXPECT_THROW(cfg.Load(), EDataFileError);
    EXPECT_EQ(cfg.Get().Port, c.PortAfter);
    EXPECT_EQ(cfg.Get().KeyFile, "");
  }
  // A number written with a decimal point is accepted for an integer member as long as its value
  // is whole: 9003.0 passes where 1.5 above raised.
  WriteExternally(R"({"port": 9003.0})");
  TServerConfig cfg(File().string());
  cfg.Load();
  EXPECT_EQ(cfg.Get().Port, 9003);
}

// Text that is no JSON object is treated differently from a member of the wrong type: nothing is
// thrown, the settings in memory stay, and FileUnreadable reports the state.
TEST_F(ConfigTest, NonJsonIsIgnoredAndRetriedByReload) {
  WriteExternally(R"({"port": 7000})");
  TServerConfig cfg(File().string());
  cfg.Load();
  const std::string made = cfg.InitialPassword();
  // The four texts are plain words, valid JSON that is not an object, an object cut off before its
  // brace, and an empty file. The cut one names port 7001, which must not reach the settings.
  for (const std::string text : {"not json", "[1, 2]", "{\"port\": 7001", ""}) {
    SCOPED_TRACE(text);
    WriteExternally(text);
    EXPECT_NO_THROW(cfg.Load());
    EXPECT_NO_THROW(cfg.ReloadIfChanged());
    EXPECT_EQ(cfg.Get().Port, 7000);
    EXPECT_TRUE(cfg.FileUnreadable());
  }
  // The stamp was not taken from the broken file, so the repaired one is read.
  WriteExternally(std::string(kUtf8Bom) + R"({"port": 7002})");
  // The repaired file starts with a byte order mark, which must not make it unreadable.
  cfg.ReloadIfChanged();
  EXPECT_EQ(cfg.Get().Port, 7002);
  EXPECT_FALSE(cfg.FileUnreadable());
  // A save repairs it too.
  WriteExternally("not json");
  cfg.ReloadIfChanged();
  EXPECT_TRUE(cfg.FileUnreadable());
  // The port written is 7002, the last value read successfully, since the broken text never
  // replaced it in memory.
  cfg.Save();
  EXPECT_FALSE(cfg.FileUnreadable());
  EXPECT_EQ(ReadDoc()["port"], 7002);
  // The administrator made for the first file is kept, not made again.
  EXPECT_NE(made, "");
  EXPECT_EQ(cfg.InitialPassword(), made);
}

// Values are read as written; only those no save would take (a limit below
// zero, a session that ends at once, a port no socket has) go back to their
// defaults, and the file keeps what the owner wrote until the next save.
TEST_F(ConfigTest, OddValuesAreReadAsWritten) {
  WriteExternally(R"({"port": 0, "pageSize": 7, "sessionTTL": 3, "maxConnections": 0,
                      "uploadMaxMB": -3, "speedLimitKBps": -1, "publicPort": 99999})");
  std::vector<std::string> reports;
  // The callback holds a reference to the local vector, so it has to be removed again before
  // reports goes out of scope. It is installed before Load because that is where the odd values
  // are reported.
  SetDataFileReporter([&](const std::string& AText) { reports.push_back(AText); });
  TServerConfig cfg(File().string());
  cfg.Load();
  SetDataFileReporter({});
  const TSettings s = cfg.Get();
  // Zero and small values pass through unchanged. The two negative limits and port 99999, above
  // the highest port 65535, become 0.
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.PageSize, 7);
  EXPECT_EQ(s.SessionTTLMinutes, 3);
  EXPECT_EQ(s.MaxConnections, 0);
  EXPECT_EQ(s.UploadMaxMB, 0);
  EXPECT_EQ(s.SpeedLimitKBps, 0);
  EXPECT_EQ(s.PublicPort, 0);
  // Each match adds 1, so the sum is 3 when every replaced value is named once together with what
  // the file held. One report naming all three would do as well as three reports.
  int named = 0;
  for (const std::string& text : reports)
    for (const char* key : {"uploadMaxMB = -3", "speedLimitKBps = -1", "publicPort = 99999"})
      named += text.find(key) != std::string::npos;
  EXPECT_EQ(named, 3);
  cfg.Save();
  EXPECT_EQ(ReadDoc()["pageSize"], 7);
  EXPECT_EQ(ReadDoc()["sessionTTL"], 3);
}

TEST_F(ConfigTest, OwnSaveDoesNotReloadButForeignChangeDoes) {
  TServerConfig cfg(File().string());
  cfg.Load();
  cfg.Update([](TSettings& s) { s.Port = 9100; });
  cfg.Save();
  // Makes memory and file differ on purpose: if the config took its own save for a foreign change,
  // the reload would bring back 9100.
  cfg.Update([](TSettings& s) { s.Port = 1; });  // in memory only
  cfg.ReloadIfChanged();
  EXPECT_EQ(cfg.Get().Port, 1);

  // Another process replaces the file right away, within the same clock tick.
  for (int round = 0; round < 20; ++round) {
    // Saving right before the foreign write brings the two so close that their modification times
    // may be equal, so a change has to be noticed by more than the time. The port differs in every
    // round, from 2000 to 2019, so a missed reload shows at once.
    cfg.Save();
    WriteExternally("{\"port\": " + std::to_string(2000 + round) + "}");
    cfg.ReloadIfChanged();
    ASSERT_EQ(cfg.Get().Port, 2000 + round);
  }
}

// The scheme and port inside publicHost win over the separate members: https replaces the false,
// 8443 replaces the 0, and the path is dropped.
TEST_F(ConfigTest, PublicHostWithSchemeIsSplitOnLoad) {
  WriteExternally(R"({"publicHost": "https://files.example.org:8443/some/path", "publicHttps": false,
                      "publicPort": 0})");
  TServerConfig cfg(File().string());
  cfg.Load();
  TSettings s = cfg.Get();
  EXPECT_EQ(s.PublicHost, "files.example.org");
  EXPECT_EQ(s.PublicPort, 8443);
  EXPECT_TRUE(s.PublicHTTPS);
}

TEST_F(ConfigTest, ApplyPublicEndpointTable) {
  // Port 1234 in a row means the input gave no usable port. The last colon separates the port, so
  // "a:b:7" gives host "a:b" and port 7, but "example.com:abc" and "host:-1" stay whole. A
  // bracketed IPv6 address also keeps its port as part of the host. Without a scheme https is left
  // alone, even for port 443.
  struct TCase {
    std::string Input;
    std::string Host;
    int Port;
    bool Https;
  };
  // Every case starts from host "old", port 1234, https off.
  const TCase cases[] = {
      {"https://example.com:8443/path", "example.com", 8443, true},
      {"HTTPS://Host.Example", "Host.Example", 1234, true},
      {"http://example.com:80", "example.com", 80, false},
      {"  example.org:443/x/y ", "example.org", 443, false},
      {"1.2.3.4:80", "1.2.3.4", 80, false},
      {"example.com:abc", "example.com:abc", 1234, false},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443", 1234, false},
      {"https://[::1]:9443/", "[::1]:9443", 1234, true},
      {":8080", ":8080", 1234, false},
      {"host:", "host:", 1234, false},
      {"host:-1", "host:-1", 1234, false},
      {"a:b:7", "a:b", 7, false},
      {"https://", "", 1234, true},
      {"   ", "", 1234, false},
  };
  TServerConfig cfg(File().string());
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.Input + "'");
    // One config serves all rows, so each starts by resetting the three fields; otherwise a port
    // left from the row before could pass for a parsed one.
    cfg.Update([](TSettings& s) {
      s.PublicHost = "old";
      s.PublicPort = 1234;
      s.PublicHTTPS = false;
    });
    cfg.ApplyPublicEndpoint(c.Input);
    TSettings s = cfg.Get();
    EXPECT_EQ(s.PublicHost, c.Host);
    EXPECT_EQ(s.PublicPort, c.Port);
    EXPECT_EQ(s.PublicHTTPS, c.Https);
  }
  // Blanks leave https as it was.
  cfg.Update([](TSettings& s) { s.PublicHTTPS = true; });
  cfg.ApplyPublicEndpoint(" ");
  EXPECT_TRUE(cfg.Get().PublicHTTPS);
}

// The host is the public one, else the detected one, else localhost. The port is PublicPort if
// set, else 443 when PublicHTTPS is on, else the listening port. With PublicHTTPS on and Port 8080
// the result is therefore 443, not 8080. The URL leaves the port out only where it is the scheme's
// default, so http on 443 keeps it.
TEST_F(ConfigTest, PublicBaseUrlTable) {
  struct TCase {
    const char* Name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*Change)(TSettings&);
    std::string Url;
    int EffectivePort;
  };
  const TCase cases[] = {
      {"defaults", [](TSettings&) {}, "http://localhost:8443", 8443},
      {"https, no port",
       [](TSettings& s) {
         s.PublicHTTPS = true;
         s.Port = 8080;
       },
       "https://localhost", 443},
      {"tls on 443",
       [](TSettings& s) {
         s.UseTLS = true;
         s.Port = 443;
       },
       "https://localhost", 443},
      {"tls on 8443", [](TSettings& s) { s.UseTLS = true; }, "https://localhost:8443", 8443},
      {"detected", [](TSettings& s) { s.DetectedHost = " 203.0.113.5 "; }, "http://203.0.113.5:8443", 8443},
      {"public host wins",
       [](TSettings& s) {
         s.DetectedHost = "203.0.113.5";
         s.PublicHost = "files.example";
         s.PublicPort = 80;
       },
       "http://files.example", 80},
      {"http on 443 keeps port",
       [](TSettings& s) {
         s.PublicHost = "h";
         s.PublicPort = 443;
       },
       "http://h:443", 443},
      {"scheme in host", [](TSettings& s) { s.PublicHost = "https://x.example:9443/abc"; },
       "https://x.example:9443", 9443},
      {"scheme only", [](TSettings& s) { s.DetectedHost = "http://"; }, "http://localhost:8443", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new config per row keeps the changes of one row out of the next. Load is not called, so
    // the rows start from the built-in defaults.
    TServerConfig cfg(File().string());
    cfg.Update(c.Change);
    EXPECT_EQ(cfg.PublicBaseUrl(), c.Url);
    EXPECT_EQ(cfg.EffectivePublicPort(), c.EffectivePort);
    EXPECT_EQ(cfg.ShareUrl("tok22"), c.Url + "/s/tok22");
  }
  TServerConfig cfg(File().string());
  cfg.Update([](TSettings& s) { s.PublicHost = "https://x.example:9443/abc"; });
  // The returned URL is not needed here. Afterwards the settings themselves must hold the bare
  // host, with the scheme moved out of it.
  cfg.PublicBaseUrl();
  EXPECT_EQ(cfg.Get().PublicHost, "x.example");
  EXPECT_EQ(cfg.PublicScheme(), "https");
}

// SaveWebAdminPanel edits the one member in the file as it stands on disk instead of writing the
// settings from memory. That is why port 9100 and the foreign object survive, while memory keeps
// its own port.
TEST_F(ConfigTest, SaveWebAdminPanelKeepsForeignMembers) {
  TServerConfig cfg(File().string());
  cfg.Load();
  const int memoryPort = cfg.Get().Port;
  WriteExternally(R"({"webAdminPanel": true, "port": 9100, "foreign": {"a": 1}, "bind": "127.0.0.1"})");
  cfg.SaveWebAdminPanel(false);

  ordered_json doc = ReadDoc();
  // webAdminPanel came first in the file and is last now: the member is set at the end and the
  // others keep their order.
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"port", "foreign", "bind", "webAdminPanel"}));
  EXPECT_EQ(doc["port"], 9100);
  EXPECT_EQ(doc["foreign"]["a"], 1);
  EXPECT_EQ(doc["webAdminPanel"], false);
  EXPECT_FALSE(cfg.Get().WebAdminPanel);
  EXPECT_EQ(cfg.Get().Port, memoryPort);
  EXPECT_EQ(ModeOf(File()), 0600u);
  // Its own write is not taken for a foreign change.
  cfg.ReloadIfChanged();
  EXPECT_EQ(cfg.Get().Port, memoryPort);

  WriteExternally("[true]");
  // Caught by hand because the message is checked too. FAIL leaves the test if nothing was thrown.
  try {
    cfg.SaveWebAdminPanel(true);
    FAIL() << "no error for a file that is not an object";
  } catch (const EDataFileError& e) {
    EXPECT_STREQ(e.what(), "Некорректный файл config.json");
  }
  // A refused save must leave both sides alone: the file keeps its text and the flag in memory
  // stays false.
  EXPECT_EQ(test::TSandbox::ReadAll(File()), "[true]");
  EXPECT_FALSE(cfg.Get().WebAdminPanel);

  // With no file there is nothing to preserve, so the call writes the complete document from
  // memory, with all keys in the usual order.
  fs::remove(File());
  cfg.SaveWebAdminPanel(true);
  EXPECT_EQ(KeysOf(ReadDoc()), kKeysInOrder);
  EXPECT_EQ(ReadDoc()["webAdminPanel"], true);
}

// A save killed at any moment leaves the old or the new file, never a torn or
// missing one.
TEST_F(ConfigTest, ReplacementSurvivesKillAtRandomMoments) {
  {
    // Puts a complete file in place first, so even a kill during a child's first steps has an old
    // version to fall back on.
    TServerConfig cfg(File().string());
    cfg.Load();
  }
  // The fixed seed repeats the same series of delays in every run; where a kill lands within a
  // save still depends on scheduling.
  std::mt19937 rng(12345);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child leaves through _exit on every path. Returning or letting an exception out would
      // run the rest of the test, and the fixture's cleanup of the shared sandbox, in a second
      // process.
      try {
        TServerConfig cfg(File().string());
        // The time limit makes the child end by itself if the parent stops at an assertion before
        // killing it.
        auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; std::chrono::steady_clock::now() < stop; ++i) {
          // The title length changes with every save, from 0 to 2999 characters, so old and new
          // file differ in size and a mixture of them would not parse.
          cfg.Update([&](TSettings& s) {
            s.Port = i;
            s.ServerTitle.assign(static_cast<size_t>(i % 3000), 'x');
          });
          cfg.Save();
          // Tells the parent that one save is complete and the loop is running. The odd cast
          // discards the result of write without a compiler warning.
          if (i == 0) (void)!::write(ready[1], "r", 1);
        }
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child's first save. The parent has closed its own write end, so a child
    // that dies early makes read return 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Waits between 0 and 19999 microseconds, so the kill falls at varying points of the save
    // loop.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended before it was killed";

    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(fs::exists(File()));
    ordered_json doc = ReadDoc();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(KeysOf(doc), kKeysInOrder);
  }
}

TEST_F(ConfigTest, DataDirectoryChoice) {
  fs::path fresh = Box.Path("new/sub");
  // The check creates missing parent folders and tries a real file, which it must remove again;
  // hence the emptiness test below.
  EXPECT_TRUE(IsDirectoryWritable(fresh.string()));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh)) << "the probe file remained";

  Box.Write("plainfile", "x");
  // A path below a regular file cannot be created by anyone, so the case also holds when the tests
  // run as root, where permission bits would not stop the write.
  const std::string unwritable = Box.Path("plainfile/bin").string();
  EXPECT_FALSE(IsDirectoryWritable(unwritable));
  EXPECT_EQ(ChooseDataDirectory(fresh.string()), fresh.string());

  // Copied into strings because setenv may invalidate what getenv returned. The checks up to the
  // restore are EXPECT, not ASSERT, so a failure does not skip it.
  std::string oldXdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", Box.Path("xdg").c_str(), 1);
  // An unwritable preference falls back to XDG_DATA_HOME, and the chosen folder is created. If
  // that variable holds a relative path it is passed over for .local/share under HOME.
  EXPECT_EQ(ChooseDataDirectory(unwritable), Box.Path("xdg/Quenvale").string());
  EXPECT_TRUE(fs::is_directory(Box.Path("xdg/Quenvale")));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", Box.Path("home").c_str(), 1);
  EXPECT_EQ(ChooseDataDirectory(unwritable), Box.Path("home/.local/share/Quenvale").string());
  EXPECT_TRUE(fs::is_directory(Box.Path("home/.local/share/Quenvale")));
  if (oldXdg.empty())
    ::unsetenv("XDG_DATA_HOME");
  else
    ::setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
  ::setenv("HOME", oldHome.c_str(), 1);

  // Expects the test binary to be called test_config, so renaming the target breaks this line.
  EXPECT_TRUE(fs::exists(ProgramFolder() + "/test_config"));
}

// Config() builds the instance on first use, from the data directory set at that moment. No other
// test here calls it directly; one that did so earlier in the same process would bind the instance
// to its own sandbox and make the paths below fail.
TEST_F(ConfigTest, AccessorCreatesTheInstanceOnce) {
  TServerConfig& first = Config();
  EXPECT_EQ(&first, &Config());
  EXPECT_EQ(first.FileName(), Box.Path("data/config.json").string());
  EXPECT_TRUE(fs::exists(first.FileName()));
  EXPECT_EQ(first.InitialPassword().size(), 12u);
  EXPECT_TRUE(fs::exists(Box.Path("data/admin-password.txt")));
}

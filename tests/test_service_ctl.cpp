// Service control and the firewall rule against fake systemctl, loginctl,
// ufw and firewall-cmd on PATH (recording their calls, answering scripted
// output and exit codes) in a temporary HOME; one test drives the real user
// systemd when the machine has one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/ServiceCtl.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using namespace qv;
using qv::test::TSandbox;

namespace {

// Every fake logs "<tool> <args>" and answers from <tool>-<verb>.out/.rc,
// where verb is the first argument that is not --user, --force or
// --permanent, cut at "=". Builtins only: PATH holds nothing else.
const char* kFakeTool = R"(#!/bin/sh
dir='@DIR@'
tool=${0##*/}
echo "$tool $*" >>"$dir/calls.log"
verb=""
for a in "$@"; do
  case "$a" in --user|--force|--permanent) ;; *) verb=$a; break ;; esac
done
key="$tool-${verb%%=*}"
if [ -f "$dir/$key.out" ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"$dir/$key.out"
fi
if [ -f "$dir/$key.rc" ]; then read -r rc <"$dir/$key.rc"; exit "$rc"; fi
exit 0
)";

// The code under test finds its tools through PATH and its unit through HOME, so the fixture
// points both into a sandbox. A test scripts answers with Answer or State, calls the function,
// then reads the recorded command lines.
class ServiceCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FOldHome = Env("HOME");
    FOldPath = Env("PATH");
    // XDG_CONFIG_HOME would take precedence over ~/.config for user units, so it is saved here and
    // unset below; otherwise the unit could land outside the sandbox, away from UnitFile().
    FOldConfig = Env("XDG_CONFIG_HOME");
    fs::create_directories(FBox.Path("home"));
    fs::create_directories(FBox.Path("bin"));
    ::setenv("HOME", FBox.Path("home").c_str(), 1);
    ::setenv("PATH", FBox.Path("bin").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // ufw and firewall-cmd are left out, so each firewall test adds the one it wants and the rest
    // see a machine without a firewall tool.
    for (const char* tool : {"systemctl", "loginctl"}) AddTool(tool);
    // A unit nobody has written reads as absent until a test says otherwise.
    Answer("systemctl-show", "LoadState=not-found\nActiveState=inactive\nUnitFileState=\n");
  }
  void TearDown() override {
    Restore("HOME", FOldHome);
    Restore("PATH", FOldPath);
    Restore("XDG_CONFIG_HOME", FOldConfig);
  }

  // The "\x01" marks a variable that was not set, which is different from one set to an empty
  // string. Restore turns the mark back into unsetenv.
  static std::string Env(const char* AName) {
    const char* value = std::getenv(AName);
    return value ? value : "\x01";
  }
  static void Restore(const char* AName, const std::string& AValue) {
    if (AValue == "\x01")
      ::unsetenv(AName);
    else
      ::setenv(AName, AValue.c_str(), 1);
  }

  void AddTool(const std::string& AName) {
    std::string script = kFakeTool;
    // The 5 is the length of "@DIR@". The fake needs the absolute sandbox path, because it finds
    // its answers and calls.log there whatever the current directory is.
    script.replace(script.find("@DIR@"), 5, FBox.Root().string());
    const fs::path path = FBox.Write("bin/" + AName, script);
    // A written file is not executable by itself, and a tool that cannot be executed would look
    // like a missing one.
    fs::permissions(path, fs::perms::owner_all);
  }
  // The key is the tool and its verb: "systemctl --user start x" reads systemctl-start, and "ufw
  // --force delete 4" reads ufw-delete. An answer stays until it is overwritten, and both files
  // are written each time, so a call without ACode also clears an earlier failure.
  void Answer(const std::string& AKey, const std::string& AOutput, int ACode = 0) {
    FBox.Write(AKey + ".out", AOutput);
    FBox.Write(AKey + ".rc", std::to_string(ACode) + "\n");
  }
  // Fixes what the state query will answer. The fakes keep no state, so a start or stop does not
  // change it and a test has to set the next state itself.
  void State(const std::string& ALoad, const std::string& AActive, const std::string& AFile) {
    Answer("systemctl-show",
           "LoadState=" + ALoad + "\nActiveState=" + AActive + "\nUnitFileState=" + AFile + "\n");
  }
  // Lines are in call order, and a missing log gives an empty list. The fake joins its arguments
  // with spaces, so a line does not show where one argument ends and the next begins.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(FBox.Path("calls.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  // The calls apart from the state queries and the reachability probe.
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    // The leading space makes this match the verbs show, show-environment and show-user, and drops
    // all of them.
    for (const std::string& call : Calls())
      if (call.find(" show") == std::string::npos) actions.push_back(call);
    return actions;
  }
  // Removing a log that does not exist is no error, so this may be called before the first
  // command.
  void ClearCalls() { fs::remove(FBox.Path("calls.log")); }
  fs::path UnitFile() const { return FBox.Path("home/.config/systemd/user/quenvalesvc.service"); }

  TSandbox FBox;
  std::string FOldHome, FOldPath, FOldConfig;
};

TEST_F(ServiceCtlTest, InstallWritesTheUnitThenReloadsEnablesAndAsksForLingering) {
  // Starts with old text so that the check for an empty string proves that success clears it.
  std::string error = "old";
  // A space needs the quotes around ExecStart, a percent sign has to be doubled, and the dollar
  // sign has to come through unchanged.
  const std::string exe = "/opt/my apps/50% $HOME/quenvale";
  ASSERT_TRUE(InstallService(exe, error)) << error;
  EXPECT_EQ(error, "");
  const std::string unit = TSandbox::ReadAll(UnitFile());
  EXPECT_NE(unit.find("Description=Quenvale — файловый сервер\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("# Файловый сервер Quenvale: раздача файлов и папок по ссылкам.\n"), std::string::npos);
  // In the program path systemd expands % specifiers only ($ stays literal there).
  EXPECT_NE(unit.find("ExecStart=\"/opt/my apps/50%% $HOME/quenvale\" /service\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("[Install]\nWantedBy=default.target\n"), std::string::npos);
  // The user manager is probed first, before anything is changed.
  EXPECT_EQ(Calls().front(), "systemctl --user show-environment");
  // The order matters: systemd has to reread its units before it can enable the new one. Lingering
  // comes last, and a refusal of it does not undo the install.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"systemctl --user daemon-reload",
                                                 "systemctl --user enable quenvalesvc.service",
                                                 "loginctl enable-linger"}));

  ClearCalls();
  // The fake still answers not-found after the install, and StartInstalledService refuses a
  // service that is not installed.
  State("loaded", "inactive", "enabled");
  ASSERT_TRUE(StartInstalledService(error)) << error;
  EXPECT_EQ(Actions(), (std::vector<std::string>{"systemctl --user start quenvalesvc.service"}));
}

TEST_F(ServiceCtlTest, StatesMapToTheFiveWindowStates) {
  struct TCase {
    const char* Load;
    const char* Active;
    const char* FileState;
    // Whether the user's own unit file exists. It decides the disabled and inactive case: with no
    // own unit that means a packaged template nobody uses, so not installed.
    bool OwnUnit;
    TServiceState Expected;
  };
  // The first six rows vary the active state for an own unit, where failed is unknown rather than
  // stopped. The later ones have no own unit, so there the enabled or active state decides whether
  // the service counts as installed.
  const TCase cases[] = {
      {"loaded", "active", "enabled", true, TServiceState::ssRunning},
      {"loaded", "inactive", "enabled", true, TServiceState::ssStopped},
      {"loaded", "activating", "enabled", true, TServiceState::ssPending},
      {"loaded", "deactivating", "enabled", true, TServiceState::ssPending},
      {"loaded", "reloading", "enabled", true, TServiceState::ssPending},
      {"loaded", "failed", "enabled", true, TServiceState::ssUnknown},
      {"not-found", "inactive", "", false, TServiceState::ssNotInstalled},
      // The packaged template alone, neither enabled nor running: not installed.
      {"loaded", "inactive", "disabled", false, TServiceState::ssNotInstalled},
      // ... but enabled by hand, or started by hand, it is the service.
      {"loaded", "inactive", "enabled", false, TServiceState::ssStopped},
      {"loaded", "active", "disabled", false, TServiceState::ssRunning},
  };
  for (const TCase& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT.
    SCOPED_TRACE(std::string(c.Load) + "/" + c.Active + "/" + c.FileState);
    // Both branches are needed, because the file written for one row is still there for the next.
    if (c.OwnUnit)
      FBox.Write("home/.config/systemd/user/quenvalesvc.service", "[Unit]\n");
    else
      fs::remove(UnitFile());
    State(c.Load, c.Active, c.FileState);
    EXPECT_EQ(QueryServiceState(), c.Expected);
  }
  // No user manager to ask.
  Answer("systemctl-show", "Failed to connect to bus: No medium found\n", 1);
  // A failed query is unknown, not absent, so a missing user manager is not shown as a missing
  // service.
  EXPECT_EQ(QueryServiceState(), TServiceState::ssUnknown);
  EXPECT_EQ(ServiceStateText(TServiceState::ssNotInstalled), "не установлена");
  EXPECT_EQ(ServiceStateText(TServiceState::ssStopped), "остановлена");
  EXPECT_EQ(ServiceStateText(TServiceState::ssRunning), "работает");
  EXPECT_EQ(ServiceStateText(TServiceState::ssPending), "выполняется операция…");
  EXPECT_EQ(ServiceStateText(TServiceState::ssUnknown), "состояние неизвестно");
}

TEST_F(ServiceCtlTest, RemoveStopsDisablesAndDeletesTheUnit) {
  std::string error;
  FBox.Write("home/.config/systemd/user/quenvalesvc.service", "[Unit]\n");
  // The fake reports the unit as active, so a stop has to come before the rest.
  State("loaded", "active", "enabled");
  ASSERT_TRUE(UninstallService(error)) << error;
  EXPECT_FALSE(fs::exists(UnitFile()));
  // The unit is stopped and disabled while systemd still knows it, and the reload comes last so
  // that systemd forgets the deleted file.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"systemctl --user stop quenvalesvc.service",
                                                 "systemctl --user disable quenvalesvc.service",
                                                 "systemctl --user daemon-reload"}));
}

TEST_F(ServiceCtlTest, EveryFailureHasItsText) {
  std::string error;
  // Not installed.
  EXPECT_FALSE(StartInstalledService(error));
  EXPECT_EQ(error, "Служба не установлена.");
  // Stopping fails without a message, and the old text proves that it is cleared rather than left
  // over. The same holds further down when there is no user manager.
  error = "old";
  EXPECT_FALSE(StopInstalledService(error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(UninstallService(error));
  EXPECT_EQ(error, "Служба не установлена.");

  // The tools' own words when they refuse.
  FBox.Write("home/.config/systemd/user/quenvalesvc.service", "[Unit]\n");
  State("loaded", "inactive", "enabled");
  // The tool's output becomes the error, without its trailing newline.
  Answer("systemctl-start", "Job for quenvalesvc.service failed.\n", 1);
  EXPECT_FALSE(StartInstalledService(error));
  EXPECT_EQ(error, "Job for quenvalesvc.service failed.");
  // With no output to quote, the message falls back to the tool's name and exit code.
  Answer("systemctl-stop", "", 5);
  EXPECT_FALSE(StopInstalledService(error));
  EXPECT_EQ(error, "systemctl: код выхода 5");
  Answer("systemctl-enable", "Failed to enable unit: boom\n", 1);
  EXPECT_FALSE(InstallService("/usr/bin/quenvale", error));
  EXPECT_EQ(error, "Failed to enable unit: boom");
  // Characters systemd refuses in a program path, whatever the quoting.
  for (const char* bad : {"/usr/bin/que\nnvale", "/opt/a \"b\"/quenvale", "/opt/a\\b/q", "q"}) {
    // The four cases are a line break, a double quote, a backslash and a relative path.
    // systemctl-enable still answers "boom" here, so getting the path message shows that the path
    // is refused before that step.
    EXPECT_FALSE(InstallService(bad, error));
    EXPECT_EQ(error, std::string("Недопустимый путь к программе: ") + bad);
  }

  // No user manager at all.
  Answer("systemctl-show-environment", "Failed to connect to bus\n", 1);
  EXPECT_FALSE(InstallService("/usr/bin/quenvale", error));
  // Install adds advice to run as administrator, while start and uninstall give the short
  // sentence. The unit file still exists at this point, so the missing manager is what gets
  // reported.
  EXPECT_EQ(error, "Нет прав на управление службами. Запустите программу от имени администратора.");
  EXPECT_FALSE(StartInstalledService(error));
  EXPECT_EQ(error, "Нет прав на управление службами.");
  EXPECT_FALSE(UninstallService(error));
  EXPECT_EQ(error, "Нет прав на управление службами.");
  EXPECT_FALSE(StopInstalledService(error));
  EXPECT_EQ(error, "");

  // No systemctl at all.
  fs::remove(FBox.Path("bin/systemctl"));
  // PATH holds no other systemctl, so the program cannot be started at all. The result is the same
  // as for a manager that does not answer.
  EXPECT_EQ(QueryServiceState(), TServiceState::ssUnknown);
  EXPECT_FALSE(InstallService("/usr/bin/quenvale", error));
  EXPECT_EQ(error, "Нет прав на управление службами. Запустите программу от имени администратора.");
}

TEST_F(ServiceCtlTest, LingeringIsAskedForAndReadBack) {
  std::string error;
  Answer("loginctl-show-user", "Linger=no\n");
  EXPECT_FALSE(LingerEnabled());
  Answer("loginctl-show-user", "Linger=yes\n");
  EXPECT_TRUE(LingerEnabled());
  // The query names the user by numeric id, so it does not depend on a USER variable or a login
  // name.
  EXPECT_NE(Calls().back().find("loginctl show-user " + std::to_string(::getuid())), std::string::npos);
  Answer("loginctl-enable-linger", "Could not enable linger: Access denied\n", 1);
  EXPECT_FALSE(EnableLinger(error));
  EXPECT_EQ(error, "Could not enable linger: Access denied");
  // A refused lingering does not fail the install.
  EXPECT_TRUE(InstallService("/usr/bin/quenvale", error)) << error;
  // EnableLinger left its refusal in this string, so an empty value shows that the install cleared
  // it and did not pass the refusal on.
  EXPECT_EQ(error, "");
}

TEST_F(ServiceCtlTest, FirewallRuleThroughUfwReplacesEveryRuleOfOurName) {
  AddTool("ufw");
  // Rules 2 and 4 carry our name in the comment column and have to go; 1 and 3 belong to someone
  // else and have to stay, although they look alike otherwise.
  Answer("ufw-status",
         "Status: active\n\n     To                         Action      From\n"
         "     --                         ------      ----\n"
         "[ 1] 22/tcp                     ALLOW IN    Anywhere\n"
         "[ 2] 8080/tcp                   ALLOW IN    Anywhere                   # Quenvale Server\n"
         "[ 3] 22/tcp (v6)                ALLOW IN    Anywhere (v6)\n"
         "[ 4] 8080/tcp (v6)              ALLOW IN    Anywhere (v6)              # Quenvale Server\n");
  std::string error = "old";
  // Deletion goes from the highest number down, because ufw renumbers after each one. Deleting 2
  // first would turn rule 4 into 3, and the second delete would miss it.
  ASSERT_TRUE(AddFirewallRule(8443, error)) << error;
  EXPECT_EQ(error, "");
  // Our IPv6 twin goes with the IPv4 rule; the new rule names no address, so
  // ufw makes both again and the IPv6 listener is covered.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"ufw status numbered", "ufw --force delete 4", "ufw --force delete 2",
                                      "ufw allow 8443/tcp comment Quenvale Server"}));
  ClearCalls();
  // The listing is scripted, so it still shows both rules and there is something to delete again.
  EXPECT_TRUE(DeleteFirewallRule(error));
  EXPECT_EQ(error, "");

  // A refusal is no open port: the fixed text and the tool's reason.
  Answer("ufw-allow", "ERROR: You need to be root to run this script\n", 1);
  EXPECT_FALSE(AddFirewallRule(8443, error));
  EXPECT_EQ(error,
            "Не удалось создать правило брандмауэра. Нужны права администратора. ERROR: You need to "
            "be root to run this script");
}

TEST_F(ServiceCtlTest, FirewallRuleThroughFirewalldIsAServiceOfOurName) {
  // No ufw is added here, so firewall-cmd is the tool that gets chosen.
  AddTool("firewall-cmd");
  std::string error;
  ASSERT_TRUE(AddFirewallRule(8443, error)) << error;
  // The old service is removed from the zone and deleted before it is created again, so a repeated
  // call replaces the port instead of adding to it. The changes are permanent ones, which
  // firewalld applies to the running firewall at the reload.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "firewall-cmd --permanent --remove-service=quenvale",
                         "firewall-cmd --permanent --delete-service=quenvale",
                         "firewall-cmd --permanent --new-service=quenvale",
                         "firewall-cmd --permanent --service=quenvale --set-short=Quenvale Server",
                         "firewall-cmd --permanent --service=quenvale --add-port=8443/tcp",
                         "firewall-cmd --permanent --add-service=quenvale", "firewall-cmd --reload"}));
  // The key has three dashes because --reload is itself the verb: "firewall-cmd", a dash, then
  // "--reload".
  Answer("firewall-cmd---reload", "", 13);
  // A failed reload fails the whole call although the steps before it succeeded, since the port is
  // not open until then.
  EXPECT_FALSE(AddFirewallRule(8443, error));
  EXPECT_EQ(error,
            "Не удалось создать правило брандмауэра. Нужны права администратора. firewall-cmd: код "
            "выхода 13");
}

TEST_F(ServiceCtlTest, FirewallWithoutAnyToolSaysWhy) {
  std::string error;
  EXPECT_FALSE(AddFirewallRule(8443, error));
  EXPECT_EQ(error,
            "Не удалось создать правило брандмауэра. Нужны права администратора. Не найден ни "
            "ufw, ни firewall-cmd.");
  // Deleting fails as well but leaves the text empty, unlike adding, which has to explain itself.
  EXPECT_FALSE(DeleteFirewallRule(error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServiceCtlTest, HiddenRunsAreBoundedAndCaptured) {
  // Writes to both streams and ends with its own code, so one run shows that stderr is captured
  // together with stdout and that the code is passed through.
  FBox.Write("bin/talk", "#!/bin/sh\necho out; echo err >&2; exit 3\n");
  // Left running by design once the wait ends, so it sleeps rather than spins and ends by itself.
  FBox.Write("bin/hang", "#!/bin/sh\nexec /bin/sleep 20\n");
  // Written straight into bin and not through AddTool, so they need the execute permission set
  // here.
  fs::permissions(FBox.Path("bin/talk"), fs::perms::owner_all);
  fs::permissions(FBox.Path("bin/hang"), fs::perms::owner_all);

  THiddenRun run = RunHiddenCaptured({"talk"});
  EXPECT_TRUE(run.Started && run.Finished);
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.Output, "out\nerr\n");

  // A program that cannot be found is reported as a failure and not as an exception.
  EXPECT_FALSE(RunHidden({"no-such-tool"}));

  const auto begin = std::chrono::steady_clock::now();
  // Waits at most 300ms for a program that sleeps 20 seconds. The bound of 3 seconds leaves room
  // for a slow machine and still proves that the wait was cut short.
  run = RunHiddenCaptured({"hang"}, 300);
  const auto spent = std::chrono::steady_clock::now() - begin;
  // Started without Finished is how a timeout is told apart from a program that could not be run.
  EXPECT_TRUE(run.Started);
  EXPECT_FALSE(run.Finished);
  EXPECT_LT(spent, std::chrono::seconds(3));
  EXPECT_EQ(kHiddenCommandWaitMs, 15000);
  EXPECT_EQ(FirewallElevatedParams(8443), "/firewall 8443");
  EXPECT_FALSE(ServiceControlNeedsElevation());
}

// The real user manager: install, start, query, stop and remove a unit that
// runs a stand-in program (the service host itself would need settings).
TEST(ServiceCtlRealSystemd, InstallStartQueryRemove) {
  // This test does not use the fixture, so HOME and PATH are the real ones. Running a trivial unit
  // shows that the user manager works before anything is installed.
  if (std::system("systemd-run --user --quiet --wait true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user systemd here: `systemd-run --user` does not work (no user manager "
                    "or session bus)";
  // The test would overwrite and then remove a unit of this name, so it goes no further unless
  // there is none.
  if (QueryServiceState() != TServiceState::ssNotInstalled)
    GTEST_SKIP() << "a quenvalesvc unit already exists for this user; left alone";
  TSandbox box;
  // The space in the name puts the quoting of ExecStart to a real test. The long sleep keeps the
  // unit active while its state is queried.
  const fs::path exe = box.Write("fake quenvale", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(exe, fs::perms::owner_all);
  // Leave the machine as it was: no unit, and lingering only if it was on.
  const bool lingered = LingerEnabled();
  // A destructor, because a failed ASSERT returns from the test at once. It is declared after the
  // sandbox and so runs before the program file is deleted.
  struct TCleanup {
    bool Lingered;
    ~TCleanup() {
      std::string ignored;
      // After a complete run the unit is already gone, so this acts when the test stopped halfway.
      if (QueryServiceState() != TServiceState::ssNotInstalled) UninstallService(ignored);
      if (!Lingered) RunHidden({"loginctl", "disable-linger"});
    }
  } cleanup{lingered};
  std::string error;
  ASSERT_TRUE(InstallService(exe.string(), error)) << error;
  // Install enables the unit without starting it, so it is stopped until StartInstalledService
  // runs.
  EXPECT_EQ(QueryServiceState(), TServiceState::ssStopped);
  EXPECT_TRUE(StartInstalledService(error)) << error;
  EXPECT_EQ(QueryServiceState(), TServiceState::ssRunning);
  EXPECT_TRUE(StopInstalledService(error)) << error;
  EXPECT_EQ(QueryServiceState(), TServiceState::ssStopped);
  EXPECT_TRUE(UninstallService(error)) << error;
  EXPECT_EQ(QueryServiceState(), TServiceState::ssNotInstalled);
}

}  // namespace

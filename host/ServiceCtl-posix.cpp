// The service as a systemd user unit driven through `systemctl --user`, and
// the firewall rule through ufw or firewalld.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/Catalogue.h"
#include "core/Lang.h"
#include "host/ServiceCtl.h"
#include "host/SvcMain.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr const char* kUnitName = "quenvalesvc.service";
// The one-shot commands run before any settings are read: their texts follow
// the system locale.
std::string Message(const char* AKey, const TTextArgs& AArgs = {}) {
  return Text(SystemLanguage(), AKey, AArgs);
}
// firewalld keeps no comments on ports; a service of our own carries the name.
constexpr const char* kFirewalldService = "quenvale";

// An unset or empty HOME falls back to the account's password entry. The result is empty when
// neither names a folder.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// XDG_CONFIG_HOME counts only when it is absolute. Without it, HOME=/home/u gives
// /home/u/.config/systemd/user/quenvalesvc.service.
std::string UnitPath() {
  std::string base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    base = config;
  else
    base = HomeFolder() + "/.config";
  return base + "/systemd/user/" + kUnitName;
}

// For text of nothing but whitespace the first search finds no character, everything is erased,
// and the second search then returns the empty string.
std::string Stripped(std::string AText) {
  const auto last = AText.find_last_not_of(" \t\r\n");
  AText.erase(last == std::string::npos ? 0 : last + 1);
  const auto first = AText.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? "" : AText.substr(first);
}

// What a command said when it failed: its own words, else what happened.
std::string FailureText(const std::string& ATool, const THiddenRun& ARun) {
  if (!ARun.Started) return Message("service.tool_missing", {{"tool", ATool}});
  if (!ARun.Finished) return Message("service.tool_timeout", {{"tool", ATool}});
  std::string text = Stripped(ARun.Output);
  return text.empty()
             ? Message("service.tool_exit_code", {{"tool", ATool}, {"code", std::to_string(ARun.ExitCode)}})
             : text;
}

// ExitCode is -1 until the command has finished, so all three conditions are needed to tell
// success from a tool that is missing or timed out.
bool Succeeded(const THiddenRun& ARun) {
  return ARun.Started && ARun.Finished && ARun.ExitCode == 0;
}

THiddenRun Systemctl(std::vector<std::string> AArgs) {
  AArgs.insert(AArgs.begin(), {"systemctl", "--user"});
  return RunHiddenCaptured(AArgs);
}

// The user's service manager answers: the equivalent of connecting to the
// service control manager.
bool ManagerReachable() {
  return Succeeded(Systemctl({"show-environment"}));
}

// systemd expands % specifiers inside the program path; it refuses quotes,
// backslashes and control characters there, whatever the quoting.
bool ExecPathAcceptable(const std::string& APath) {
  if (APath.empty() || APath.front() != '/') return false;
  // Taken as unsigned char, so the bytes of a UTF-8 name (0x80 and up) do not turn negative and
  // fail the test for control characters.
  for (unsigned char c : APath)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'') return false;
  return true;
}

// Quotes keep a path with spaces in one piece and percent signs are doubled: /opt/50% off/qv
// becomes "/opt/50%% off/qv". Quotes and backslashes are not escaped here, so the path must have
// passed ExecPathAcceptable first.
std::string QuoteExecPath(const std::string& APath) {
  std::string out = "\"";
  for (char c : APath) {
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Restart=on-failure brings the server back after a crash or a non-zero exit but leaves it down
// after a clean one. WantedBy is what gives `enable` a target to link the unit into; without it
// the unit would not start by itself.
std::string UnitText(const std::string& AExePath) {
  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=" << kServiceDisplayName << "\n"
       << "# " << kServiceDescription << "\n\n"
       << "[Service]\n"
       << "Type=simple\n"
       << "ExecStart=" << QuoteExecPath(AExePath) << " /service\n"
       << "Restart=on-failure\n"
       << "RestartSec=5s\n\n"
       << "[Install]\n"
       << "WantedBy=default.target\n";
  return unit.str();
}

// The text goes to a temporary file in the same folder, which is then renamed over the unit, so
// the manager finds either the old unit or the whole new one. AError is set whenever the result is
// false.
bool WriteUnit(const std::string& AExePath, std::string& AError) {
  const fs::path path = UnitPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    AError = ec.message();
    return false;
  }
  const fs::path temp = path.string() + ".tmp";
  {
    // This block closes the stream before the rename. The flush makes a full disk show in the
    // stream's state, where the check below can see it.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << UnitText(AExePath);
    out.flush();
    if (!out) {
      AError = Message("service.write_failed", {{"path", temp.string()}});
      return false;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    AError = ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// One entry per "Key=value" line: "ActiveState=active" gives props["ActiveState"] = "active". An
// empty map means that systemctl did not answer, which QueryServiceState reports as unknown.
std::map<std::string, std::string> UnitProperties() {
  std::map<std::string, std::string> props;
  const THiddenRun run = Systemctl({"show", kUnitName, "--property=LoadState,ActiveState,UnitFileState"});
  if (!Succeeded(run)) return props;
  std::istringstream lines(run.Output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = Stripped(line.substr(eq + 1));
  }
  return props;
}

// Matching by prefix takes in the runtime forms as well, such as "enabled-runtime" and
// "linked-runtime".
bool IsEnabledState(const std::string& AUnitFileState) {
  return AUnitFileState.starts_with("enabled") || AUnitFileState.starts_with("linked");
}

// Returns the first executable match in PATH order, or an empty string. Empty PATH entries, which
// a shell would take as the current folder, are skipped.
std::string FindInPath(const std::string& AName) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + AName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Numbers of the ufw rules carrying our comment, highest first, so deleting
// one does not renumber the next.
std::vector<int> UfwRuleNumbers(bool& AStarted) {
  const THiddenRun run = RunHiddenCaptured({"ufw", "status", "numbered"});
  AStarted = run.Started;
  std::vector<int> numbers;
  std::istringstream lines(run.Output);
  const std::string tag = std::string("# ") + kFirewallRuleName;
  for (std::string line; std::getline(lines, line);) {
    line = Stripped(line);
    if (!line.starts_with("[") || !line.ends_with(tag)) continue;
    // Starts after the bracket, and atoi skips the padding: "[ 3] 8080/tcp ..." gives 3. A line
    // without a number gives 0 and is left out.
    const int number = std::atoi(line.c_str() + 1);
    if (number > 0) numbers.push_back(number);
  }
  // Sorting through reverse iterators gives descending order: 2 and 5 become 5, 2. Deleted the
  // other way round, rule 5 would have become 4 once rule 2 was gone.
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

// The result says only whether ufw could be started for the listing. --force is needed because ufw
// otherwise asks for confirmation, which nobody could answer here.
bool UfwDelete() {
  bool started = false;
  for (int number : UfwRuleNumbers(started))
    RunHiddenCaptured({"ufw", "--force", "delete", std::to_string(number)});
  return started;
}

// Takes the service out of the zone first, then deletes its definition. Exit codes are not
// examined, so a service that was never added is no error. Both commands change only the permanent
// configuration; the callers reload to make it effective.
bool FirewalldDelete() {
  const std::string service = kFirewalldService;
  const THiddenRun run = RunHiddenCaptured({"firewall-cmd", "--permanent", "--remove-service=" + service});
  RunHiddenCaptured({"firewall-cmd", "--permanent", "--delete-service=" + service});
  return run.Started;
}

// Each step must be accepted: a refused rule is no open port.
bool RunSteps(const std::string& ATool, const std::vector<std::vector<std::string>>& ASteps,
              std::string& AError) {
  for (const auto& step : ASteps) {
    const THiddenRun run = RunHiddenCaptured(step);
    if (!Succeeded(run)) {
      AError = Message("service.firewall_failed") + " " + FailureText(ATool, run);
      return false;
    }
  }
  return true;
}

}  // namespace

// Turns systemd's three properties into one state. The unit file's presence alone does not decide,
// since a unit may be enabled or running from another folder.
TServiceState QueryServiceState() {
  const auto props = UnitProperties();
  if (props.empty()) return TServiceState::ssUnknown;
  const auto get = [&](const char* AKey) {
    const auto it = props.find(AKey);
    return it == props.end() ? std::string() : it->second;
  };
  const std::string load = get("LoadState"), active = get("ActiveState");
  if (load == "not-found") return TServiceState::ssNotInstalled;
  // The packaged template under /usr/lib is there for everybody; only our
  // own unit, an enabled one or one that runs counts as installed.
  std::error_code ec;
  // All three must hold: a unit without our file and not enabled still counts as installed while
  // it is anything but inactive, so it can be stopped and removed.
  if (!fs::exists(UnitPath(), ec) && !IsEnabledState(get("UnitFileState")) && active == "inactive")
    return TServiceState::ssNotInstalled;
  if (active == "active") return TServiceState::ssRunning;
  if (active == "inactive") return TServiceState::ssStopped;
  if (active == "activating" || active == "deactivating" || active == "reloading")
    return TServiceState::ssPending;
  // A unit in the "failed" state ends here as well.
  return TServiceState::ssUnknown;
}

// The manager and the path are checked before anything is written, so either refusal leaves an
// existing unit as it was. Installing over an earlier unit replaces its file.
bool InstallService(const std::string& AExePath, std::string& AError) {
  AError.clear();
  if (!ManagerReachable()) {
    AError = Message("service.no_rights");
    return false;
  }
  if (!ExecPathAcceptable(AExePath)) {
    AError = Message("service.bad_program_path", {{"path", AExePath}});
    return false;
  }
  if (!WriteUnit(AExePath, AError)) return false;
  // The reload comes first, so that the manager knows the file just written when `enable` asks for
  // it. Only `enable` takes the unit's name.
  for (const char* verb : {"daemon-reload", "enable"}) {
    std::vector<std::string> args{verb};
    if (std::string(verb) == "enable") args.emplace_back(kUnitName);
    const THiddenRun run = Systemctl(args);
    if (!Succeeded(run)) {
      AError = FailureText("systemctl", run);
      return false;
    }
  }
  std::string ignored;
  EnableLinger(ignored);
  return true;
}

bool UninstallService(std::string& AError) {
  AError.clear();
  std::string ignored;
  StopInstalledService(ignored);
  if (!ManagerReachable()) {
    AError = Message("service.no_rights_short");
    return false;
  }
  if (QueryServiceState() == TServiceState::ssNotInstalled) {
    AError = Message("service.not_installed");
    return false;
  }
  // Disabled while the unit file is still there, so no links to a missing unit stay behind.
  const THiddenRun run = Systemctl({"disable", kUnitName});
  if (!Succeeded(run)) {
    AError = FailureText("systemctl", run);
    return false;
  }
  std::error_code ec;
  // A file that does not exist is no error for remove, so a unit enabled from another folder gets
  // through here too.
  fs::remove(UnitPath(), ec);
  if (ec) {
    AError = ec.message();
    return false;
  }
  // Makes the manager forget the deleted file. Its result does not matter to the caller, as the
  // unit is already disabled and gone.
  Systemctl({"daemon-reload"});
  return true;
}

// The unit is Type=simple, so success means that the process was launched, not that the server is
// already listening.
bool StartInstalledService(std::string& AError) {
  AError.clear();
  if (!ManagerReachable()) {
    AError = Message("service.no_rights_short");
    return false;
  }
  if (QueryServiceState() == TServiceState::ssNotInstalled) {
    AError = Message("service.not_installed");
    return false;
  }
  const THiddenRun run = Systemctl({"start", kUnitName});
  if (Succeeded(run)) return true;
  AError = FailureText("systemctl", run);
  return false;
}

bool StopInstalledService(std::string& AError) {
  AError.clear();
  // A manager that does not answer gives the same silent false as a missing service. An unknown
  // state goes on to `stop`, which then reports for itself.
  if (!ManagerReachable() || QueryServiceState() == TServiceState::ssNotInstalled) return false;
  const THiddenRun run = Systemctl({"stop", kUnitName});
  if (Succeeded(run)) return true;
  AError = FailureText("systemctl", run);
  return false;
}

bool ServiceControlNeedsElevation() {
  return false;
}

bool IsElevated() {
  return ::geteuid() == 0;
}

bool EnableLinger(std::string& AError) {
  AError.clear();
  const THiddenRun run = RunHiddenCaptured({"loginctl", "enable-linger"});
  if (Succeeded(run)) return true;
  AError = FailureText("loginctl", run);
  return false;
}

bool LingerEnabled() {
  const THiddenRun run =
      RunHiddenCaptured({"loginctl", "show-user", std::to_string(::getuid()), "--property=Linger"});
  return Succeeded(run) && Stripped(run.Output) == "Linger=yes";
}

// The old rule goes first, so moving from port 8080 to 9090 does not leave 8080 allowed by it.
// With both tools present ufw is the one used, here and in DeleteFirewallRule, so that a rule is
// looked for where it was made.
bool AddFirewallRule(int APort, std::string& AError) {
  AError.clear();
  // No address in either rule: ufw adds it for IPv4 and IPv6 alike (IPV6=yes,
  // its default) and a firewalld service's ports hold for both families, so
  // the IPv6 listener beside the IPv4 one, on the same port, is open too.
  const std::string port = std::to_string(APort) + "/tcp";
  if (!FindInPath("ufw").empty()) {
    UfwDelete();
    return RunSteps("ufw", {{"ufw", "allow", port, "comment", kFirewallRuleName}}, AError);
  }
  if (!FindInPath("firewall-cmd").empty()) {
    FirewalldDelete();
    const std::string service = kFirewalldService;
    // The order matters: the service must exist before it can get a name and a port, and it joins
    // the zone last. The --permanent steps touch only the stored configuration, so the port opens
    // with the reload.
    return RunSteps("firewall-cmd",
                    {{"firewall-cmd", "--permanent", "--new-service=" + service},
                     {"firewall-cmd", "--permanent", "--service=" + service,
                      std::string("--set-short=") + kFirewallRuleName},
                     {"firewall-cmd", "--permanent", "--service=" + service, "--add-port=" + port},
                     {"firewall-cmd", "--permanent", "--add-service=" + service},
                     {"firewall-cmd", "--reload"}},
                    AError);
  }
  AError = Message("service.no_firewall_tool");
  return false;
}

bool DeleteFirewallRule(std::string& AError) {
  AError.clear();
  if (!FindInPath("ufw").empty()) return UfwDelete();
  if (!FindInPath("firewall-cmd").empty()) {
    const bool started = FirewalldDelete();
    // Without the reload the running firewall would keep the port open, because FirewalldDelete
    // changes only the permanent configuration.
    RunHiddenCaptured({"firewall-cmd", "--reload"});
    return started;
  }
  return false;
}

}  // namespace qv

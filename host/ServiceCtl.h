#pragma once

// Service control, the firewall rule and the privileged re-run, as free
// functions that return a Boolean and an error text and never throw.
//
// On Linux the service is a systemd *user* unit (quenvalesvc.service in
// ~/.config/systemd/user) driven through `systemctl --user`; lingering keeps it
// running without a login session. A user unit needs no elevation, so the
// service operations never ask for it (ServiceControlNeedsElevation() is
// false); IsElevated (effective uid 0) and RunElevated (pkexec) serve the
// firewall rule only. The firewall rule goes through ufw, else firewall-cmd.

#include <string>
#include <vector>

#include "core/Lang.h"

namespace qv {

enum class TServiceState {
  ssNotInstalled = 0,
  ssStopped = 1,
  ssRunning = 2,
  ssPending = 3,
  ssUnknown = 4,
};

inline constexpr const char* kServiceDescription =
    "Файловый сервер Quenvale: раздача файлов и папок по ссылкам.";
inline constexpr const char* kFirewallRuleName = "Quenvale Server";
// The bound on every hidden command, in milliseconds.
inline constexpr int kHiddenCommandWaitMs = 15000;

// "не установлена", "остановлена", "работает", "выполняется операция…",
// "состояние неизвестно" (the catalogue's "service.state_*" in ALang).
std::string ServiceStateText(TServiceState AState, const std::string& ALang = SystemLanguage());

TServiceState QueryServiceState();
// Writes the unit for AExePath ("<exe>" /service), reloads the manager and
// enables the unit; does not start it.
bool InstallService(const std::string& AExePath, std::string& AError);
// Stops (result ignored), disables and deletes the unit.
bool UninstallService(std::string& AError);
bool StartInstalledService(std::string& AError);
// Not installed: false with an empty error text.
bool StopInstalledService(std::string& AError);

// Keeps the user's services running without a login session (loginctl
// enable-linger). InstallService asks for it; a refusal does not fail the
// install, so callers that want to say so check LingerEnabled afterwards.
bool EnableLinger(std::string& AError);
bool LingerEnabled();

// Whether installing, removing, starting and stopping the service want a
// privileged run on this platform (Windows: yes; Linux user unit: no).
bool ServiceControlNeedsElevation();

// The process runs with full administrator rights (Linux: effective uid 0).
bool IsElevated();
// Starts AExePath with AParams through the system's elevation prompt
// (pkexec) and does not wait for it. True when the request was started.
bool RunElevated(const std::string& AExePath, const std::string& AParams);

// The parameters for RunElevated that open the firewall port: the port
// travels on the command line, so the privileged run reads no settings.
std::string FirewallElevatedParams(int APort);

// A command run without a window, bounded by kHiddenCommandWaitMs.
struct THiddenRun {
  bool Started = false;   // the program could be started
  bool Finished = false;  // it ended within the bound
  int ExitCode = -1;      // its exit code when it finished
  std::string Output;     // standard output and error together
};
// AArgs[0] is looked up in PATH; no shell is involved.
THiddenRun RunHiddenCaptured(const std::vector<std::string>& AArgs, int ATimeoutMs = kHiddenCommandWaitMs);
// Result: the program could be started; its exit code is not examined.
bool RunHidden(const std::vector<std::string>& AArgs);

// Replaces the inbound TCP allow rule "Quenvale Server" for APort.
bool AddFirewallRule(int APort, std::string& AError);
// AError stays empty; the result says whether the delete command ran.
bool DeleteFirewallRule(std::string& AError);

}  // namespace qv

// Stand-ins for service control and the file-manager menu until the host
// library provides them; removed when it does.

#include "host/ServiceCtl.h"
#include "host/ShellMenu.h"

namespace qv {

// ssUnknown and any other value share the default text. The words are fixed in Russian; the window
// translates the same states in ServiceStateCaption.
std::string ServiceStateText(TServiceState AState) {
  switch (AState) {
    case TServiceState::ssNotInstalled:
      return "не установлена";
    case TServiceState::ssStopped:
      return "остановлена";
    case TServiceState::ssRunning:
      return "работает";
    case TServiceState::ssPending:
      return "выполняется операция…";
    default:
      return "состояние неизвестно";
  }
}
// The answer is constant, so the settings tab adds no reminder to restart a service after saving.
TServiceState QueryServiceState() {
  return TServiceState::ssNotInstalled;
}
bool InstallService(const std::string&, std::string& AError) {
  AError = "not available";
  return false;
}
// With no service installed there is nothing to remove, which counts as success.
bool UninstallService(std::string&) {
  return true;
}
bool StartInstalledService(std::string& AError) {
  AError = "not available";
  return false;
}
bool StopInstalledService(std::string&) {
  return false;
}
// With false here, the install and remove handlers call their functions directly instead of going
// through RunElevated.
bool ServiceControlNeedsElevation() {
  return false;
}
bool IsElevated() {
  return false;
}
bool RunElevated(const std::string&, const std::string&) {
  return false;
}
bool AddFirewallRule(int, std::string& AError) {
  AError = "not available";
  return false;
}
bool InstallShellMenu(const std::string&, std::string& AError) {
  AError = "not available";
  return false;
}
// Success for the same reason as in UninstallService.
bool RemoveShellMenu(std::string&) {
  return true;
}
bool ShellMenuInstalled() {
  return false;
}
std::string ShellMenuIcon() {
  return "";
}
void RefreshShellMenu(const std::string&) {}
bool SetAutoRun(const std::string&, bool) {
  return false;
}
// RefreshServiceTab reads this, so the autostart box returns to unchecked at each refresh.
bool AutoRunEnabled() {
  return false;
}

}  // namespace qv

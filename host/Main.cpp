#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Catalogue.h"
#include "core/Config.h"
#include "core/Lang.h"
#include "core/Types.h"
#include "host/CommandLine.h"
#include "host/ProgramPath.h"
#include "host/ResetAdmin.h"
#include "host/ServiceCtl.h"
#include "host/StopSignal.h"
#include "host/SvcMain.h"
#include "host/UiEntry.h"
#include "host/WebDeploy.h"
#include "server/Server.h"

namespace {

using qv::TArgs;

// The file server and the web client it serves; the start-up notice is what
// the deployment had to say.
std::string PrepareServer() {
  qv::TFileServer& server = qv::FileServer();
  const qv::TWebDeployResult web = qv::DeployWebRoot();
  if (!web.Folder.empty()) server.SetWebRoot(web.Folder);
  return web.Message;
}

int RunService(const TArgs&) {
  // Before the server or any worker exists, so no thread but the watcher sees the signals.
  qv::BlockStopSignals();
  return qv::RunServiceHost(PrepareServer());
}

// The one-shot modes report nothing through the exit code: the window that
// started them queries the state again. Their texts go to stderr for a
// person at a terminal.
void Report(const std::string& AText) {
  if (!AText.empty()) std::fprintf(stderr, "%s\n", AText.c_str());
}

int InstallSvc(const TArgs&) {
  std::string error;
  qv::InstallService(qv::ProgramPath(), error);
  if (error.empty()) qv::StartInstalledService(error);
  Report(error);
  if (error.empty() && !qv::LingerEnabled()) Report(qv::Text(qv::SystemLanguage(), "cli.linger_refused"));
  return 0;
}

int RemoveSvc(const TArgs&) {
  std::string error;
  qv::UninstallService(error);
  Report(error);
  return 0;
}

// `/firewall 8080` takes the port from the command line, so an elevated
// re-run never reads or creates settings beside a system-wide executable.
int Firewall(const TArgs& AArgs) {
  int port = 0;
  for (std::size_t i = 0; i + 1 < AArgs.size(); ++i)
    if (qv::SameTextAscii(AArgs[i], "/firewall")) port = std::atoi(AArgs[i + 1].c_str());
  if (port <= 0 || port > 65535) port = qv::Config().Get().Port;
  std::string error;
  qv::AddFirewallRule(port, error);
  Report(error);
  return 0;
}

int ExtractWeb(const TArgs&) {
  std::string folder, error;
  qv::ExtractWebNextToProgram(folder, error);
  Report(error);
  return 0;
}

int Help(const TArgs&) {
  std::fputs(qv::UsageText(qv::SystemLanguage()).c_str(), stdout);
  return 0;
}

using TModeProc = int (*)(const TArgs&);

struct TMode {
  const char* Switch;
  TModeProc Run;
};

// Tried in this order; the first switch present wins and ends the program.
const TMode kModes[] = {
    {"/service", RunService},
    {"/installsvc", InstallSvc},
    {"/removesvc", RemoveSvc},
    {"/firewall", Firewall},
    {"/extractweb", ExtractWeb},
    {"/resetadmin", [](const TArgs&) { return qv::RunResetAdmin(); }},
    {"--help", Help},
    {"-h", Help},
};

}  // namespace

int main(int argc, char** argv) try {
  const TArgs args = qv::ArgsOf(argc, argv);
  for (const TMode& mode : kModes)
    if (qv::HasSwitch(args, mode.Switch)) return mode.Run(args);
  qv::SetStartupNotice(PrepareServer());
  return qv::RunDesktop(argc, argv);
} catch (const std::exception& e) {
  // A damaged data file or a wrong setting: a message and exit code 1, never an abort.
  qv::ReportStartupFailure(qv::Text(qv::SystemLanguage(), "cli.start_failed", {{"error", e.what()}}));
  return 1;
}

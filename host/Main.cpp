#include <cstdio>
#include <cstring>
#include <string>

#include "core/Types.h"
#include "host/StopSignal.h"
#include "host/SvcMain.h"
#include "host/UiEntry.h"
#include "host/WebDeploy.h"
#include "server/Server.h"

namespace {

// Switches are whole arguments at any position, letter case ignored.
bool HasSwitch(int argc, char** argv, const char* ASwitch) {
  for (int i = 1; i < argc; ++i)
    if (qv::SameTextAscii(argv[i], ASwitch)) return true;
  return false;
}

int RunService() {
  // Before the server or any worker exists, so no thread but the watcher sees the signals.
  qv::BlockStopSignals();
  qv::TFileServer& server = qv::FileServer();
  const qv::TWebDeployResult web = qv::DeployWebRoot();
  if (!web.Folder.empty()) server.SetWebRoot(web.Folder);
  return qv::RunServiceHost(web.Message);
}

}  // namespace

int main(int argc, char** argv) {
  if (HasSwitch(argc, argv, "/service")) return RunService();
  if (HasSwitch(argc, argv, "/extractweb")) {
    std::string folder, error;
    if (!qv::ExtractWebNextToProgram(folder, error)) std::fprintf(stderr, "%s\n", error.c_str());
    return 0;
  }
  return qv::RunDesktop(argc, argv);
}

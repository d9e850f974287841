#include "host/SvcMain.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "core/Config.h"
#include "core/Stats.h"
#include "server/Server.h"
#include "server/WebDeploy.h"

namespace qv {

namespace {

void PrintLine(std::FILE* AStream, const std::string& AText) {
  std::fprintf(AStream, "%s\n", AText.c_str());
  std::fflush(AStream);
}

std::string ServerUrl(const TFileServer& AServer, const TSettings& ASettings) {
  std::string host = AServer.BoundAddress();
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(ASettings.UseTLS ? "https" : "http") + "://" + host + ":" +
         std::to_string(AServer.BoundPort()) + "/";
}

}  // namespace

int RunServiceHost() {
  // Blocked before any thread starts, so every worker inherits the mask and
  // the signals arrive only at sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TServerConfig& config = Config();
  TFileServer& server = FileServer();
  server.SetOnLog([](const std::string& ALine) { PrintLine(stderr, ALine); });
  TWebDeployResult web = DeployWebRoot();
  if (!web.Folder.empty()) server.SetWebRoot(web.Folder);
  if (!web.Message.empty()) server.Log(web.Message);

  if (!server.Start()) {
    PrintLine(stderr, "Не удалось запустить сервер: " + server.LastError());
    return 1;
  }
  const TSettings settings = config.Get();
  PrintLine(stdout, ServerUrl(server, settings));
  if (!config.InitialPassword().empty()) {
    PrintLine(stdout, "Логин: " + settings.AdminUser);
    PrintLine(stdout, "Пароль: " + config.InitialPassword());
  }
  server.LogFmt("Quenvale запущен на порту %d", server.BoundPort());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  server.Log("Quenvale остановлен");
  SaveStatsAtShutdown();
  return 0;
}

}  // namespace qv

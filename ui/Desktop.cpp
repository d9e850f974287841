// The desktop mode of the program: one instance per user, the first-run gate,
// the main window in the tray, and a path handed over by the file manager.

#include <QApplication>
#include <QTimer>
#include <optional>

#include "core/Config.h"
#include "core/MainThread.h"
#include "core/Types.h"
#include "host/UiEntry.h"
#include "host/WebDeploy.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "server/Server.h"
#include "ui/Dialogs.h"
#include "ui/MainWindow.h"
#include "ui/SingleInstance.h"
#include "ui/Strings.h"

namespace qv {

namespace {

bool HasSwitch(int argc, char** argv, const char* ASwitch) {
  for (int i = 1; i < argc; ++i)
    if (SameTextAscii(argv[i], ASwitch)) return true;
  return false;
}

// The argument after the first /add or -add; a trailing /add names nothing.
QString AddPath(int argc, char** argv) {
  for (int i = 1; i < argc - 1; ++i)
    if (SameTextAscii(argv[i], "/add") || SameTextAscii(argv[i], "-add"))
      return QString::fromLocal8Bit(argv[i + 1]);
  return QString();
}

}  // namespace

int RunDesktop(int argc, char** argv) {
  TFileServer& server = FileServer();
  const TWebDeployResult web = DeployWebRoot();
  if (!web.Folder.empty()) server.SetWebRoot(web.Folder);

  const QString addPath = AddPath(argc, argv);
  ui::TInstanceLock instance;
  if (!instance.Acquire()) {
    ui::HandOverToRunningInstance(addPath);
    return 0;
  }
  const bool startHidden = HasSwitch(argc, argv, "/tray") || !addPath.isEmpty();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quenvale"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quenvale"));
  QApplication::setQuitOnLastWindowClosed(false);
  SetMainThreadPoster(
      [](TMainThreadTask ATask) { QMetaObject::invokeMethod(qApp, std::move(ATask), Qt::QueuedConnection); });

  int result = 0;
  if (Config().Get().SetupDone || ui::OpenSetupDialog()) {
    std::optional<ui::TFormMain> form;
    form.emplace();
    QObject::connect(&instance, &ui::TInstanceLock::PathReceived, &*form, &ui::TFormMain::AddPathFromShell);
    QObject::connect(&instance, &ui::TInstanceLock::RestoreRequested, &*form, &ui::TFormMain::miShowClick);
    instance.Listen();
    if (!startHidden) form->show();
    if (!web.Message.empty()) form->ShowInfo(ui::Q(web.Message));
    if (!addPath.isEmpty()) form->AddPathFromShell(addPath);
    result = app.exec();
    form.reset();
  }
  (void)result;
  AddressResolver().WaitForWorkers();
  PortalClient().WaitForWorkers();
  SetMainThreadPoster({});
  return 0;
}

}  // namespace qv

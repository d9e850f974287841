// The desktop mode of the program: one instance per user, the first-run gate,
// the main window in the tray, and a path handed over by the file manager.

#include <QApplication>
#include <optional>

#include "core/Config.h"
#include "host/CommandLine.h"
#include "host/UiEntry.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "ui/Dialogs.h"
#include "ui/Language.h"
#include "ui/MainWindow.h"
#include "ui/QtMainThread.h"
#include "ui/SingleInstance.h"
#include "ui/Strings.h"

namespace qv {

int RunDesktop(int argc, char** argv) {
  const TDesktopStart start = DesktopStartOf(ArgsOf(argc, argv));
  const QString addPath = QString::fromStdString(start.AddPath);
  ui::TInstanceLock instance;
  if (!instance.Acquire()) {
    ui::HandOverToRunningInstance(addPath);
    return 0;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quenvale"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quenvale"));
  QApplication::setQuitOnLastWindowClosed(false);
  ui::InstallQtMainThreadPoster();
  // Chosen once: a new choice in the settings applies at the next start.
  ui::UseLanguage(ui::OwnerUiLanguage());
  ui::PassShellTexts();

  if (Config().Get().SetupDone || ui::OpenSetupDialog()) {
    std::optional<ui::TFormMain> form;
    form.emplace();
    QObject::connect(&instance, &ui::TInstanceLock::PathReceived, &*form, &ui::TFormMain::AddPathFromShell);
    QObject::connect(&instance, &ui::TInstanceLock::RestoreRequested, &*form, &ui::TFormMain::miShowClick);
    instance.Listen();
    if (!start.StartHidden) form->show();
    const std::string notice = StartupNotice();
    if (!notice.empty()) form->ShowInfo(ui::Q(notice));
    if (!addPath.isEmpty()) form->AddPathFromShell(addPath);
    QApplication::exec();
    form.reset();
  }
  AddressResolver().WaitForWorkers();
  PortalClient().WaitForWorkers();
  ui::RemoveQtMainThreadPoster();
  return 0;
}

}  // namespace qv

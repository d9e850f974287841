// Header state, the refresh timer, the tray icon and its menu, the server's log line.

#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QUrl>
#include <cmath>

#include "core/Config.h"
#include "core/Mime.h"
#include "core/Stats.h"
#include "host/ServerHost.h"
#include "host/ServiceCtl.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "ui/Language.h"
#include "ui/MainWindow.h"
#include "ui/Strings.h"

namespace qv::ui {

namespace {

// Common start of the tray tip; UpdateTrayIcon adds the state of the server to it.
const QString kTrayTip = QStringLiteral("Quenvale Server");

// Changes a copy of the label's palette and sets it back, so the other colour roles keep their
// values.
void SetLabelColour(QLabel* ALabel, const QColor& AColour) {
  QPalette palette = ALabel->palette();
  palette.setColor(QPalette::WindowText, AColour);
  ALabel->setPalette(palette);
}

}  // namespace

// Asks for the service state once and keeps the answer in FServiceRunning. ShowServerState and
// UpdateTrayIcon read that field, so they can be called between timer ticks without another query.
void TFormMain::UpdateHeader() {
  FServiceRunning = QueryServiceState() == TServiceState::ssRunning;
  ShowServerState();
}

void TFormMain::ShowServerState() {
  // Tested before the other states, because during a restart the server may be stopped or running
  // and the header would otherwise jump between the two.
  if (FRestarting) {
    lblState->setText(tr("Перезапуск…"));
    SetLabelColour(lblState, clMutedText);
    UpdateTrayIcon();
    return;
  }
  const bool service = FServiceRunning;
  const int active = Stats().ActiveCount();
  // The service takes precedence over a server in this process, and the caption set here matches
  // what btnStartStopClick does in that case.
  if (service) {
    lblState->setText(
        tr("Работает как служба · %1 · %2 активных").arg(Q(Config().PublicBaseUrl())).arg(active));
    SetLabelColour(lblState, clRunning);
    btnStartStop->SetCaption(tr("Остановить службу"));
  } else if (ServerHost().Running()) {
    // The speed is rounded to whole bytes for SizeText: 1536.6 becomes 1537.
    const auto speed = static_cast<std::int64_t>(std::llround(Stats().CurrentSpeed()));
    lblState->setText(tr("Работает · %1 · %2 активных · %3/с")
                          .arg(Q(Config().PublicBaseUrl()))
                          .arg(active)
                          .arg(SizeText(speed)));
    SetLabelColour(lblState, clRunning);
    btnStartStop->SetCaption(tr("Остановить"));
  } else {
    lblState->setText(tr("Сервер остановлен"));
    SetLabelColour(lblState, clDanger);
    btnStartStop->SetCaption(tr("Запустить"));
  }
  btnStartStop->update();
  UpdateTrayIcon();
}

void TFormMain::btnStartStopClick() {
  // The caption says "Остановить службу" while the service serves: do that
  // rather than start a second server on the same port.
  if (!ServerHost().Running() && QueryServiceState() == TServiceState::ssRunning) {
    btnSvcStopClick();
    return;
  }
  // Until the server answers, a second click would only queue the opposite.
  btnStartStop->setEnabled(false);
  if (ServerHost().Running()) {
    ServerHost().StopAsync(Guarded([this] {
      btnStartStop->setEnabled(true);
      SetStatus(tr("Сервер остановлен"));
      ShowServerState();
    }));
  } else {
    ServerHost().StartAsync(GuardedDone([this](bool AOk, const QString& AError) {
      // Enabled before the result is looked at, so that a failed start can be tried again.
      btnStartStop->setEnabled(true);
      if (AOk)
        SetStatus(tr("Сервер запущен на порту ") + QString::number(Config().Get().Port));
      else
        SetStatus(tr("Ошибка запуска: ") + AError);
      ShowServerState();
    }));
  }
}

// Each tick rereads the configuration before the header is drawn, as the header shows the public
// address from it.
void TFormMain::tmrRefreshTimer() {
  try {
    Config().ReloadIfChanged();
  } catch (const std::exception&) {
    // A half-written file from another writer: the next tick reads it again.
  }
  UpdateHeader();
  // The counter advances only while the portal is enabled, because && stops at the first false.
  // The sync runs on the 450th such tick and counting starts over.
  if (PortalClient().Enabled() && ++FPortalTick >= 450) {
    FPortalTick = 0;
    SyncPortal();
  }
  // The header above is updated even for a hidden window, since the tray icon depends on it. The
  // list and the service tab are refreshed only when visible and in front.
  if (isVisible()) {
    if (FTabs->currentIndex() == 0) RefreshShares();
    if (FTabs->currentIndex() == 2) RefreshServiceTab();
  }
}

// The reply may come after the window is gone, so the callback holds only a weak reference to
// FAlive and checks it before touching any member.
void TFormMain::SyncPortal() {
  PortalClient().SyncAsync([this, guard = std::weak_ptr<bool>(FAlive)](bool AChanged,
                                                                       const std::string& AInfo) {
    const auto alive = guard.lock();
    if (!alive || !*alive) return;
    if (!AInfo.empty()) SetStatus(Q(AInfo));
    // Nothing to restart if the sync changed nothing or no server runs in this process.
    if (!AChanged || !ServerHost().Running()) return;
    // A new certificate: the server takes it up on a restart off this thread.
    ShowRestarting();
    ServerHost().RestartAsync(GuardedDone([this](bool AOk, const QString& AError) {
      RestartDone();
      SetStatus(AOk ? tr("Сервер перезапущен с новым сертификатом") : tr("Ошибка перезапуска: ") + AError);
    }));
  });
}

// Opens the restart state that RestartDone closes. Each call needs that counterpart on success and
// on failure alike, or the button stays disabled and the header keeps saying that a restart is
// under way.
void TFormMain::ShowRestarting() {
  FRestarting = true;
  btnStartStop->setEnabled(false);
  SetStatus(tr("Перезапуск…"));
  ShowServerState();
}

void TFormMain::RestartDone() {
  // Cleared before ShowServerState, which would otherwise return early with the restart text.
  FRestarting = false;
  btnStartStop->setEnabled(true);
  ShowServerState();
}

// ADone usually refers to the window, so it is called only if FAlive still exists and is true;
// otherwise the result is dropped. The lambda itself does not capture this.
void TFormMain::StartAddressRefresh(std::function<void(const std::string&, const std::string&)> ADone) {
  AddressResolver().RefreshAsync([guard = std::weak_ptr<bool>(FAlive), done = std::move(ADone)](
                                     const std::string& AExt, const std::string& ALan) {
    const auto alive = guard.lock();
    if (alive && *alive) done(AExt, ALan);
  });
}

void TFormMain::ServerLog(const std::string& ALine) {
  // From the server's threads: the queued call carries its own copy and is
  // dropped by Qt when the window is gone.
  QMetaObject::invokeMethod(
      this,
      [this, line = Q(ALine)] {
        // A line queued earlier can still be delivered while the window is closing; it is then
        // ignored.
        if (FClosing || QCoreApplication::closingDown()) return;
        FLastLog = line;
        SetStatus(line);
      },
      Qt::QueuedConnection);
}

void TFormMain::AddTrayIcon() {
  FTrayMenu = new QMenu(this);
  FTrayMenu->setFont(UIFont(TUIFontStyle::Regular, 12));  // a popup takes no font from its parent
  QAction* show = FTrayMenu->addAction(tr("Открыть окно"), this, &TFormMain::miShowClick);
  FTrayMenu->setDefaultAction(show);
  FTrayMenu->addAction(tr("Добавить файл…"), this, &TFormMain::btnAddFileClick);
  FTrayMenu->addAction(tr("Добавить папку…"), this, &TFormMain::btnAddFolderClick);
  FTrayMenu->addSeparator();
  FTrayMenu->addAction(tr("Веб-панель управления"), this, &TFormMain::miOpenWebClick);
  FTrayMenu->addSeparator();
  FTrayMenu->addAction(tr("Выход"), this, &TFormMain::miExitClick);

  FTray = new QSystemTrayIcon(FIcon, this);
  FTray->setToolTip(kTrayTip);
  FTray->setContextMenu(FTrayMenu);
  connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason AReason) {
    // Reacts to a single or a double click. The context click is left out because it opens the
    // menu set above.
    if (AReason == QSystemTrayIcon::Trigger || AReason == QSystemTrayIcon::DoubleClick) miShowClick();
  });
  FTray->show();
  // Set last: UpdateTrayIcon uses FTray without a null check and relies on this flag to know that
  // the icon exists.
  FTrayActive = true;
}

void TFormMain::UpdateTrayIcon() {
  if (!FTrayActive) return;
  // A restart counts as serving, so the icon does not switch to the "off" picture for its
  // duration.
  const bool serving = ServerHost().Running() || FServiceRunning || FRestarting;
  const QIcon& icon = serving ? FIcon : FIconOff;
  // Copies of one QIcon share a cache key, so the icon is set only when it really changes and not
  // on each timer tick.
  if (icon.cacheKey() != FTray->icon().cacheKey()) FTray->setIcon(icon);
  // The restart is tested first because serving is true then as well.
  const QString tip = FRestarting ? kTrayTip + tr(" — перезапуск…")
                      : serving ? tr("%1 — работает, %2 соед.").arg(kTrayTip).arg(Stats().ActiveCount())
                                : kTrayTip + tr(" — остановлен");
  FTray->setToolTip(tip.left(127));
}

// Hides the icon but keeps the object. With the flag cleared, later calls of UpdateTrayIcon return
// at once, and a second call here changes nothing.
void TFormMain::RemoveTrayIcon() {
  if (FTrayActive) FTray->hide();
  FTrayActive = false;
}

void TFormMain::miShowClick() {
  // Read before show(), which makes the window visible and would hide the difference.
  const bool wasHidden = !isVisible();
  // Clears only the minimized bit, so a maximized window comes back maximized.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  // Back where it was: a withdrawn window is placed anew by the window manager.
  if (wasHidden && FRestoreAt.isValid()) setGeometry(FRestoreAt);
  raise();
  activateWindow();
  // The timer skips both refreshes while the window is hidden, so they are caught up here.
  RefreshShares();
  RefreshServiceTab();
}

void TFormMain::miOpenWebClick() {
  OpenInBrowser(Q(Config().PublicBaseUrl()) + QStringLiteral("/admin"));
}

void TFormMain::miExitClick() {
  // Set before close(), which delivers the close event before it returns, so the flag is already
  // true when that event is handled.
  FAllowClose = true;
  close();
  QApplication::quit();
}

}  // namespace qv::ui

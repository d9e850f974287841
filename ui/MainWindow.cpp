/*
 * Builds the program's main window and runs its life from startup to shutdown. The constructor
 * creates the header, the tabs and the status line in turn, then FormCreate loads the settings,
 * starts the server unless it already runs as a service, and starts the refresh timer. Positions
 * are fixed pixels for a 1060 x 640 window; resizeEvent later stretches the panels to the real
 * size. Server completions come back through GuardedDone, which drops them once the destructor has
 * cleared FAlive. Closing or minimising may only hide the window, depending on MinimizeToTray.
 */
#include "ui/MainWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "core/Config.h"
#include "host/ProgramPath.h"
#include "host/ServerHost.h"
#include "host/ServiceCtl.h"
#include "host/ShellMenu.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "ui/AppIcon.h"
#include "ui/Panel.h"
#include "ui/Reach.h"
#include "ui/Strings.h"

namespace qv::ui {

namespace {

constexpr int kClientWidth = 1060, kClientHeight = 640;
constexpr int kHeaderHeight = 72, kStatusHeight = 28, kTabHeight = 40, kTabWidth = 190;

// The logo box of the header.
class TLogo : public QWidget {
 public:
  // The top offset of 16 centres the 40-pixel box in the 72-pixel header: (72 - 40) / 2.
  explicit TLogo(QWidget* AParent) : QWidget(AParent) { setGeometry(20, 16, 40, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter canvas(this);
    PaintLogo(canvas, rect());
  }
};

}  // namespace

TPaintedTabBar::TPaintedTabBar(QWidget* AParent) : QTabBar(AParent) {
  // Without tracking, Qt sends mouse moves only while a button is held, and the hover highlight
  // would not follow the pointer.
  setMouseTracking(true);
  setExpanding(false);
  setDrawBase(false);
  setFont(UIFont(TUIFontStyle::Bold, 14));
}

// The size does not depend on the caption. A long caption is painted in a smaller font instead,
// see CaptionPixelSize.
QSize TPaintedTabBar::tabSizeHint(int) const {
  return QSize(kTabWidth, kTabHeight);
}

// The inset has to match the one PaintTab applies: a 190-pixel tab leaves 184 for the caption,
// before the margins.
int TPaintedTabBar::CaptionPixelSize(int AIndex) const {
  // The caption sits in the tab shrunk by 3 pixels on every side.
  return FittingPixelSize(tabText(AIndex), TUIFontStyle::Bold, kTabCaptionSize, tabRect(AIndex).width() - 6,
                          kCaptionMargin);
}

void TPaintedTabBar::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  canvas.fillRect(rect(), clWhite);
  for (int i = 0; i < count(); ++i)
    PaintTab(canvas, tabRect(i), tabText(i), i == currentIndex(), i == FHotTab, CaptionPixelSize(i));
}

void TPaintedTabBar::mouseMoveEvent(QMouseEvent* AEvent) {
  SetHotTab(tabAt(AEvent->position().toPoint()));
  QTabBar::mouseMoveEvent(AEvent);
}

void TPaintedTabBar::leaveEvent(QEvent* AEvent) {
  SetHotTab(-1);
  QTabBar::leaveEvent(AEvent);
}

// Moves within one tab return early, so a repaint is asked for only when the highlight changes.
// The value -1 means no hot tab, which is also what tabAt gives for a point outside the tabs.
void TPaintedTabBar::SetHotTab(int AIndex) {
  if (AIndex == FHotTab) return;
  FHotTab = AIndex;
  update();
}

TPaintedTabs::TPaintedTabs(QWidget* AParent) : QTabWidget(AParent), FBar(new TPaintedTabBar(this)) {
  // Qt requires a custom bar to be set before the first page is added.
  setTabBar(FBar);
  setDocumentMode(true);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, clWhite);
  setPalette(palette);
}

TFormMain::TFormMain(const TFormOptions& AOptions, QWidget* AParent) : QWidget(AParent), FOptions(AOptions) {
  setObjectName(QStringLiteral("TFormMain"));
  setWindowTitle(QStringLiteral("Quenvale"));
  setFont(UIFont(TUIFontStyle::Regular, 12));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, clWindow);
  palette.setColor(QPalette::WindowText, clWindowText);
  setPalette(palette);
  setAutoFillBackground(true);
  setMinimumSize(940, 560);
  // Qt holds back the resize event of a hidden widget until it is shown, so resizeEvent first runs
  // when the panels it moves have been created.
  resize(kClientWidth, kClientHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(kClientWidth / 2, kClientHeight / 2));

  BuildHeader();
  FTabs = new TPaintedTabs(this);
  BuildSharesTab();
  BuildSettingsTab();
  BuildServiceTab();
  BuildStatus();
  // Connected after the tabs are built, so a change of the current page during building does not
  // call tabChanged.
  connect(FTabs, &QTabWidget::currentChanged, this, &TFormMain::tabChanged);
  FormCreate();
}

void TFormMain::BuildHeader() {
  auto* header = new TPanel(this, clWhite, QSize(kClientWidth, kHeaderHeight));
  FHeader = header;
  new TLogo(header);
  MakeLabel(header, QStringLiteral("Quenvale"), 74, 15, 19, clText, true);
  lblState = MakeLabel(header, tr("Сервер не запущен"), 76, 42, 12, clMutedText);
  // The label ends at 76 + 780 = 856, short of the button that starts at 892.
  lblState->setFixedWidth(780);
  // The right edge is 892 + 148 = 1040, which leaves 20 pixels of the 1060 design width, the same
  // margin as the logo has on the left.
  btnStartStop = new TPaintedButton(header, tr("Запустить"), bsPrimary, QRect(892, 20, 148, 34));
  header->AnchorRight(btnStartStop);
  connect(btnStartStop, &QAbstractButton::clicked, this, &TFormMain::btnStartStopClick);
}

void TFormMain::BuildStatus() {
  FStatusPanel = new TPanel(this, clWhite, QSize(kClientWidth, kStatusHeight));
  FStatus = MakeLabel(FStatusPanel, tr("Готово"), 18, 6, 12, clMutedText);
  FStatus->setGeometry(18, 6, kClientWidth - 36, 17);
  static_cast<TPanel*>(FStatusPanel)->AnchorWidth(FStatus);
}

void TFormMain::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  FHeader->setGeometry(0, 0, width(), kHeaderHeight);
  // The tabs take what the two fixed strips leave: 640 - 72 - 28 = 540 pixels at the initial
  // height.
  FTabs->setGeometry(0, kHeaderHeight, width(), height() - kHeaderHeight - kStatusHeight);
  FStatusPanel->setGeometry(0, height() - kStatusHeight, width(), kStatusHeight);
}

void TFormMain::FormCreate() {
  for (QWidget* page : {FSharesPage, FSettingsPage, FServicePage}) {
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, clPage);
    page->setPalette(palette);
    page->setAutoFillBackground(true);
  }
  {
    // Filling an empty combo box selects its first item, which would otherwise emit a change
    // signal before the index is set below.
    const QSignalBlocker quiet(cbLinkKind);
    // LinkKindName's names, in the window's language.
    cbLinkKind->addItems({tr("Автоматически"), tr("Внешняя (интернет)"), tr("Локальная сеть"),
                          tr("Этот компьютер"), tr("Ссылка IPv6")});
    cbLinkKind->setCurrentIndex(std::clamp(Config().Get().DefaultLinkKind, 0, kLinkKindIPv6));
  }
  FIcon = MakeAppIcon(32, true);
  FIconOff = MakeAppIcon(32, false);
  setWindowIcon(FIcon);
  QApplication::setWindowIcon(FIcon);

  ServerHost().SetOnLog([this](const std::string& ALine) { ServerLog(ALine); });
  Config().Load();
  LoadSettingsToForm();
  RefreshShares();
  RefreshServiceTab();
  RefreshShellMenu(ProgramPath());
  AddTrayIcon();

  // A running service takes precedence: the server is then not started in this process, whatever
  // FOptions.StartServer says.
  if (QueryServiceState() == TServiceState::ssRunning) {
    SetStatus(tr("Сервер работает как служба"));
  } else if (FOptions.StartServer) {
    // The result arrives later, so startup goes on without it. Success changes only the header and
    // tray; a failure also puts its error text in the status line.
    ServerHost().StartAsync(GuardedDone([this](bool AOk, const QString& AError) {
      if (!AOk) SetStatus(tr("Не удалось запустить сервер: ") + AError);
      ShowServerState();
    }));
  }

  UpdateHeader();
  // The first tick comes two seconds after the start, which is why the header is updated directly
  // before this.
  tmrRefresh = new QTimer(this);
  tmrRefresh->setInterval(2000);
  connect(tmrRefresh, &QTimer::timeout, this, &TFormMain::tmrRefreshTimer);
  tmrRefresh->start();
  FPortalTick = 0;
  if (PortalClient().Enabled()) SyncPortal();

  const TSettings s = Config().Get();
  const std::string password = Config().InitialPassword();
  // Shown only while setup is not marked done and an initial password exists. The message box runs
  // its own event loop until it is dismissed, so timer ticks can arrive meanwhile, while the
  // address refresh below has to wait.
  if (FOptions.ShowInitialPassword && !password.empty() && !s.SetupDone) {
    CopyToClipboard(Q(password));
    QMessageBox::information(
        this, QStringLiteral("Quenvale"),
        tr("Создана учётная запись администратора.\r\n\r\nЛогин:  ") + Q(s.AdminUser) + tr("\r\nПароль: ") +
            Q(password) +
            tr("\r\n\r\nПароль скопирован в буфер обмена и сохранён в файле admin-password.txt "
               "рядом с программой. Смените его на вкладке «Настройки» и удалите файл."));
    SetStatus(tr("Пароль администратора: ") + Q(password) + tr(" (смените его на вкладке «Настройки»)"));
  }

  if (FOptions.RefreshAddresses)
    StartAddressRefresh([this](const std::string& AExternal, const std::string& ALan) {
      // An empty external address is passed on as an empty text, which makes ShowAddressStatus
      // choose between the second text and the reachability line.
      ShowAddressStatus(AExternal.empty()
                            ? QString()
                            : tr("Внешний адрес: %1 · в локальной сети: %2").arg(Q(AExternal), Q(ALan)),
                        tr("Внешний адрес не определён. Сеть за NAT? Настройте проброс порта или UPnP."));
      RefreshShares();
      RefreshServiceTab();
    });
}

TFormMain::~TFormMain() {
  // The flags change first, so a completion that arrives during the rest of the shutdown finds
  // false and does nothing.
  FClosing = true;
  *FAlive = false;
  if (tmrRefresh) tmrRefresh->stop();
  RemoveTrayIcon();
  // The log handler captures this window, so it is detached before Stop, which may still log.
  ServerHost().SetOnLog({});
  ServerHost().Stop();
}

void TFormMain::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  RefreshShares();
  RefreshServiceTab();
  UpdateHeader();
}

void TFormMain::SetStatus(const QString& AText) {
  FStatus->setText(AText);
}

void TFormMain::ShowAddressStatus(const QString& AFound, const QString& ANotFound) {
  // A known state says more than the guess about NAT; beside a found address
  // it tells whether the outside really gets through.
  const QString reach = ReachLine(WindowReachability());
  if (!AFound.isEmpty())
    SetStatus(reach.isEmpty() ? AFound : AFound + QStringLiteral(" · ") + reach);
  else
    SetStatus(reach.isEmpty() ? ANotFound : reach);
}

void TFormMain::ShowInfo(const QString& AText) {
  SetStatus(AText);
}

// The indexes follow the order in which the constructor builds the tabs: 0 shares, 1 settings, 2
// service. A change of that order has to be made here too.
void TFormMain::tabChanged(int AIndex) {
  if (AIndex == 0) RefreshShares();
  if (AIndex == 2) RefreshServiceTab();
}

void TFormMain::CopyToClipboard(const QString& AText) {
  QGuiApplication::clipboard()->setText(AText);
}

void TFormMain::OpenInBrowser(const QString& AUrl) {
  QDesktopServices::openUrl(QUrl(AUrl));
}

// The closure holds the flag weakly, so a pending one does not keep it alive. Both checks matter:
// lock fails once the window is gone, and a false flag covers the time its destructor is running.
// The closure does not switch threads itself; the work runs wherever it is called.
std::function<void()> TFormMain::Guarded(std::function<void()> AWork) {
  return [alive = std::weak_ptr<bool>(FAlive), work = std::move(AWork)] {
    const auto flag = alive.lock();
    if (flag && *flag) work();
  };
}

std::function<void(bool, const std::string&)> TFormMain::GuardedDone(
    std::function<void(bool, const QString&)> AWork) {
  return [alive = std::weak_ptr<bool>(FAlive), work = std::move(AWork)](bool AOk, const std::string& AError) {
    const auto flag = alive.lock();
    if (flag && *flag) work(AOk, Q(AError));
  };
}

void TFormMain::HideToTray() {
  // Withdrawn, not left iconified: a plain window manager would keep an
  // icon or an empty frame. The minimised state stays until the window is
  // shown again; clearing it now would have the platform map it at once.
  FRestoreAt = geometry();
  hide();
}

void TFormMain::closeEvent(QCloseEvent* AEvent) {
  // FAllowClose lets a real exit through even when closing normally hides the window.
  if (!FAllowClose && Config().Get().MinimizeToTray) {
    AEvent->ignore();
    HideToTray();
    return;
  }
  FClosing = true;
  AEvent->accept();
  QApplication::quit();
}

void TFormMain::changeEvent(QEvent* AEvent) {
  QWidget::changeEvent(AEvent);
  // The hide is queued, so it runs from the event loop and not inside the state change still being
  // handled. With this window as its context, the call is dropped if the window is destroyed
  // first.
  if (AEvent->type() == QEvent::WindowStateChange && isMinimized() && Config().Get().MinimizeToTray)
    QTimer::singleShot(0, this, [this] { HideToTray(); });
}

}  // namespace qv::ui

// The settings tab and the service and integration tab.

#include <QApplication>
#include <QThread>
#include <chrono>
#include <thread>

#include "core/Config.h"
#include "core/Lang.h"
#include "host/ProgramPath.h"
#include "host/ServerHost.h"
#include "host/ServiceCtl.h"
#include "host/ShellMenu.h"
#include "net/Net.h"
#include "ui/DialogKit.h"
#include "ui/Dialogs.h"
#include "ui/Language.h"
#include "ui/MainWindow.h"
#include "ui/Panel.h"
#include "ui/Reach.h"
#include "ui/Strings.h"

namespace qv::ui {

namespace {

// A decimal number, or nothing when the text is not one.
std::optional<int> ReadInt(const QLineEdit* AEdit) {
  // Blanks around the number are allowed. Empty text, "80a" or a number too large for int gives
  // nothing, and the callers put their own default in its place with value_or. The sign and range
  // are not checked here.
  bool ok = false;
  const int value = AEdit->text().trimmed().toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

// X and Y are the field's corner; its caption sits 18 px higher, so a field at 42 has its caption
// at 24. A new row has to leave that room.
QLineEdit* Field(QWidget* APage, const QString& ALabel, int X, int Y, int AWidth) {
  MakeLabel(APage, ALabel, X, Y - 18, 11, clMutedText);
  auto* edit = new QLineEdit(APage);
  edit->setGeometry(X, Y, AWidth, 24);
  return edit;
}

QCheckBox* Check(QWidget* APage, const QString& ACaption, int X, int Y) {
  auto* box = new QCheckBox(ACaption, APage);
  box->adjustSize();
  box->move(X, Y);
  return box;
}

// ServiceStateText's words, in the window's language.
QString ServiceStateCaption(TServiceState AState) {
  // ssUnknown leaves the switch and shares the final text with a value outside the enumeration.
  switch (AState) {
    case TServiceState::ssNotInstalled:
      return TFormMain::tr("не установлена");
    case TServiceState::ssStopped:
      return TFormMain::tr("остановлена");
    case TServiceState::ssRunning:
      return TFormMain::tr("работает");
    case TServiceState::ssPending:
      return TFormMain::tr("выполняется операция…");
    case TServiceState::ssUnknown:
      break;
  }
  return TFormMain::tr("состояние неизвестно");
}

// The path of the running executable, which the service, the menu entry, the autostart entry and
// the elevated call are given. It needs the QApplication to exist.
std::string ProgramPath() {
  return S(QCoreApplication::applicationFilePath());
}

}  // namespace

// Only creates the widgets, owned by the page. LoadSettingsToForm fills them and
// btnSaveSettingsClick reads them back, so a new setting needs a line in all three.
void TFormMain::BuildSettingsTab() {
  auto* page = new TPanel(FTabs, clPage, QSize(1060, 500));
  page->setObjectName(QStringLiteral("pageSettings"));
  FSettingsPage = page;
  FTabs->addTab(page, tr("Настройки"));
  edPort = Field(page, tr("Порт сервера"), 28, 42, 140);
  edBind = Field(page, tr("Адрес привязки"), 184, 42, 180);
  edHost = Field(page, tr("Внешний адрес (DNS-имя или белый IP)"), 380, 42, 250);
  edPubPort = Field(page, tr("Внешний порт (проброс на роутере)"), 646, 42, 110);
  chkPublicHTTPS = Check(page,
                         tr("Внешние ссылки по HTTPS (например https://files.example.com). "
                            "Без галочки — как раньше"),
                         380, 72);
  edLimit = Field(page, tr("Общий лимит, КБ/с (0 — без лимита)"), 28, 110, 210);
  edLimitConn = Field(page, tr("Лимит на соединение, КБ/с"), 254, 110, 210);
  edMaxConn = Field(page, tr("Максимум соединений"), 480, 110, 210);
  edMaxIP = Field(page, tr("Максимум соединений с одного IP"), 706, 110, 210);
  // The same help as the web panel's: the limit counts requests being served.
  edMaxConn->setToolTip(tr(
      "Сколько запросов сервер обрабатывает одновременно (0 — без ограничения). Открытые соединения, которые "
      "ждут запроса, сюда не входят и никого не блокируют. Сверх предела запросы ждут в очереди, а при "
      "полной "
      "очереди получают ответ 503 с предложением повторить позже."));
  edMaxIP->setToolTip(tr("Сколько скачиваний одновременно разрешено одному адресу."));
  edPageSize = Field(page, tr("Записей на странице"), 28, 168, 210);
  edSessionTTL = Field(page, tr("Время жизни сессии, мин"), 254, 168, 210);
  chkTLS = Check(page, tr("Использовать HTTPS (TLS)"), 480, 168);
  edCert = Field(page, tr("Файл сертификата"), 28, 230, 436);
  edKey = Field(page, tr("Файл приватного ключа"), 480, 230, 436);
  chkUPnP = Check(page, tr("Пробрасывать порт на роутере через UPnP"), 28, 274);
  chkAutoDetect =
      Check(page, tr("Определять внешний адрес автоматически (запрос к сервису определения IP)"), 28, 300);
  chkAdminLocal = Check(page, tr("Панель управления только с этого компьютера"), 28, 326);
  chkFollowLinks = Check(page, tr("Открывать ссылки (symlink), ведущие за пределы папки"), 480, 326);
  chkUpload = Check(page, tr("Разрешить загрузку файлов на сервер"), 480, 274);
  chkUpload->setToolTip(tr(
      "Загружать файлы на сервер могут группы с правом «Отправка» и администратор, только в ресурсы-папки."));
  edAdminPwd = Field(page, tr("Новый пароль администратора (пусто — не менять)"), 28, 370, 300);
  // Typed characters are hidden. LoadSettingsToForm does not touch this field, and an empty one
  // means no change at saving.
  edAdminPwd->setEchoMode(QLineEdit::Password);
  MakeLabel(page, tr("Язык интерфейса (после перезапуска)"), 344, 352, 11, clMutedText);
  cbUiLanguage = new QComboBox(page);
  cbUiLanguage->setObjectName(QStringLiteral("cbUiLanguage"));
  cbUiLanguage->setGeometry(344, 370, 220, 24);
  // Each item carries the setting's value as its data, "auto" or a language code. Loading and
  // saving go by that data, so the captions can be translated freely.
  cbUiLanguage->addItem(tr("Автоматически (язык системы)"), QStringLiteral("auto"));
  // Languages with a desktop catalogue that the settings also accept.
  for (const QString& code : UiLanguages())
    if (IsLanguage(S(code))) cbUiLanguage->addItem(LanguageName(code), code);
  // Done after the items are added, because the size hint depends on the longest caption; the box
  // grows past 220 if needed but does not shrink.
  cbUiLanguage->resize(std::max(cbUiLanguage->width(), cbUiLanguage->sizeHint().width()), 24);

  btnDetectIP = new TPaintedButton(page, tr("Определить адрес"), bsSecondary, {772, 41, 132, 25});
  btnSaveSettings = new TPaintedButton(page, tr("Сохранить настройки"), bsPrimary, {28, 420, 200, 36});
  btnPortal = new TPaintedButton(page, tr("Центральный портал…"), bsSecondary, {244, 420, 200, 36});
  connect(btnDetectIP, &QAbstractButton::clicked, this, &TFormMain::btnDetectIPClick);
  connect(btnSaveSettings, &QAbstractButton::clicked, this, &TFormMain::btnSaveSettingsClick);
  connect(btnPortal, &QAbstractButton::clicked, this, &TFormMain::btnPortalClick);
}

// Builds the tab with placeholder states; the service line, the check boxes and the reach line get
// their real values in RefreshServiceTab.
void TFormMain::BuildServiceTab() {
  auto* page = new TPanel(FTabs, clPage, QSize(1060, 500));
  page->setObjectName(QStringLiteral("pageService"));
  FServicePage = page;
  FTabs->addTab(page, tr("Служба и интеграция"));
  lblSvcState = MakeLabel(page, tr("Состояние службы: не определено"), 28, 22, 12, clWindowText);
  // The text changes with the state, so the width is fixed in advance for longer ones.
  lblSvcState->setFixedWidth(900);
  // Creates a button and connects it in one step; AClick must be a member without parameters, as
  // all handlers of this tab are.
  auto button = [&](const QString& ACaption, int AStyle, QRect AAt, void (TFormMain::*AClick)()) {
    auto* b = new TPaintedButton(page, ACaption, AStyle, AAt);
    connect(b, &QAbstractButton::clicked, this, AClick);
    return b;
  };
  btnSvcInstall =
      button(tr("Установить службу"), bsPrimary, {28, 52, 176, 34}, &TFormMain::btnSvcInstallClick);
  btnSvcRemove = button(tr("Удалить службу"), bsSecondary, {212, 52, 176, 34}, &TFormMain::btnSvcRemoveClick);
  btnSvcStart = button(tr("Запустить службу"), bsSecondary, {396, 52, 176, 34}, &TFormMain::btnSvcStartClick);
  btnSvcStop = button(tr("Остановить службу"), bsSecondary, {580, 52, 176, 34}, &TFormMain::btnSvcStopClick);
  MakeLabel(page, tr("Интеграция с рабочим столом"), 28, 118, 13, clWindowText, true);
  chkShellMenu = Check(page, tr("Пункт «Поделиться через Quenvale» в меню файлового менеджера"), 28, 150);
  chkAutoRun = Check(page, tr("Запускать приложение при входе в систему"), 28, 176);
  btnFirewall =
      button(tr("Открыть порт в брандмауэре"), bsSecondary, {28, 206, 240, 34}, &TFormMain::btnFirewallClick);
  // Beside the firewall button: whether the outside reaches this computer at all.
  lblReach = MakeLabel(page, QString(), 284, 204, 11, clMutedText);
  lblReach->setObjectName(QStringLiteral("lblReach"));
  // The fixed box is what FitWrappedText measures the text against. It ends at 284 + 734 = 1018,
  // level with the help text's right edge, 28 + 990.
  lblReach->setGeometry(284, 204, 734, 32);
  lblReach->setWordWrap(true);
  lblReach->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Stays hidden until RefreshServiceTab has a line to show, so an empty label takes no part in
  // the page.
  lblReach->hide();
  chkWebAdmin =
      Check(page, tr("Панель управления доступна в браузере (иначе только просмотр и ссылки)"), 28, 236);
  // The clicked signal comes from the user's action and not from setChecked, so refreshing the
  // boxes from code does not install or remove anything.
  connect(chkShellMenu, &QCheckBox::clicked, this, &TFormMain::chkShellMenuClick);
  connect(chkAutoRun, &QCheckBox::clicked, this, &TFormMain::chkAutoRunClick);
  connect(chkWebAdmin, &QCheckBox::clicked, this, &TFormMain::chkWebAdminClick);

  FHelp = new QPlainTextEdit(page);
  FHelp->setGeometry(28, 266, 990, 200);
  FHelp->setReadOnly(true);
  FHelp->setFrameShape(QFrame::NoFrame);
  FHelp->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette palette = FHelp->palette();
  palette.setColor(QPalette::Base, clWindow);
  palette.setColor(QPalette::Text, clMutedText);
  FHelp->setPalette(palette);
  FHelp->setFont(UIFont(TUIFontStyle::Regular, 12));
  FHelp->setPlainText(
      tr("Как раздать файл или папку:\n"
         "  • нажмите «Добавить файл…» или «Добавить папку…» — ссылка сразу копируется в буфер обмена;\n"
         "  • либо щёлкните правой кнопкой по файлу или папке в файловом менеджере (Nautilus, Dolphin, Nemo) "
         "и выберите «Поделиться через Quenvale».\n"
         "\n"
         "Уровни доступа (задаются группам в веб-панели):\n"
         "  1. Гость — только скачивание и просмотр по прямой ссылке.\n"
         "  2. Авторизованный — вход с корня сервера и список доступных ему ресурсов.\n"
         "  3. Администратор — просмотр всех ресурсов и панель управления.\n"
         "\n"
         "Работа через интернет (за NAT):\n"
         "  1. Пробросьте на роутере внешний порт на этот компьютер или включите UPnP.\n"
         "  2. Внешний адрес определяется автоматически; при желании задайте его вручную.\n"
         "  3. Откройте порт в брандмауэре (ufw/firewalld) кнопкой выше.\n"
         "\n"
         "Безопасность: пароли хранятся в виде PBKDF2-хеша, пути проверяются на выход за пределы\n"
         "расшаренной папки, действует защита от перебора паролей и лимит одновременных соединений\n"
         "с одного адреса. Для доступа из интернета включите HTTPS."));
  page->AnchorAll(FHelp);
}

// Takes one copy of the settings, so all fields show the same moment. Texts typed but not saved
// are overwritten.
void TFormMain::LoadSettingsToForm() {
  const TSettings s = Config().Get();
  edPort->setText(QString::number(s.Port));
  edBind->setText(Q(s.BindAddress));
  edHost->setText(Q(s.PublicHost));
  edPubPort->setText(QString::number(s.PublicPort));
  chkPublicHTTPS->setChecked(s.PublicHTTPS);
  edLimit->setText(QString::number(s.SpeedLimitKBps));
  edLimitConn->setText(QString::number(s.SpeedLimitPerConnKBps));
  edMaxConn->setText(QString::number(s.MaxConnections));
  edMaxIP->setText(QString::number(s.MaxConnectionsPerIP));
  edPageSize->setText(QString::number(s.PageSize));
  edSessionTTL->setText(QString::number(s.SessionTTLMinutes));
  chkTLS->setChecked(s.UseTLS);
  edCert->setText(Q(s.CertFile));
  edKey->setText(Q(s.KeyFile));
  chkUPnP->setChecked(s.UseUPnP);
  chkAutoDetect->setChecked(s.AutoDetectPublic);
  chkAdminLocal->setChecked(s.AdminLocalOnly);
  chkFollowLinks->setChecked(s.FollowSymlinks);
  chkUpload->setChecked(s.EnableUpload);
  // findData gives -1 for a language that is not in the list; index 0, the automatic choice, is
  // then shown, and the next save stores it.
  cbUiLanguage->setCurrentIndex(std::max(0, cbUiLanguage->findData(Q(s.UiLanguage))));
}

// Writes the form to the settings in stages: the address fields first, as they can be rewritten
// from a pasted address, then the rest, then the password. Save follows once everything is in
// place, and the server is told last. The status line is set several times on the way, and the
// latest message is the one that stays.
void TFormMain::btnSaveSettingsClick() {
  // Copied before the first Update, because the restart and language decisions compare the old
  // values with the new.
  const TSettings before = Config().Get();
  // An unreadable port keeps the current one, so a typing slip does not move the server.
  const int port = ReadInt(edPort).value_or(before.Port);
  const QString bind = edBind->text().trimmed();
  // Only a changed port, bind address or TLS switch asks for a restart; the other settings are
  // passed on without one.
  const bool restart = port != before.Port || Q(before.BindAddress).compare(bind, Qt::CaseInsensitive) != 0 ||
                       chkTLS->isChecked() != before.UseTLS;

  Config().Update([&](TSettings& s) {
    s.Port = port;
    // An empty address means all IPv4 interfaces.
    s.BindAddress = bind.isEmpty() ? "0.0.0.0" : S(bind);
    s.PublicHost = S(edHost->text().trimmed());
    s.PublicPort = ReadInt(edPubPort).value_or(0);
    s.PublicHTTPS = chkPublicHTTPS->isChecked();
  });
  // A host holding "://" is a whole address rather than a name. ApplyPublicEndpoint takes it over,
  // and the three fields are then filled again from the settings, so the form shows what is really
  // stored.
  if (Config().Get().PublicHost.find("://") != std::string::npos) {
    Config().ApplyPublicEndpoint(Config().Get().PublicHost);
    const TSettings s = Config().Get();
    edHost->setText(Q(s.PublicHost));
    edPubPort->setText(QString::number(s.PublicPort));
    chkPublicHTTPS->setChecked(s.PublicHTTPS);
  }
  // HTTPS links without a port get the protocol's usual one: an empty or unreadable port field was
  // stored as 0 and becomes 443. This has to follow the address step, whose result it tests. A
  // negative port is replaced as well.
  if (Config().Get().PublicHTTPS && Config().Get().PublicPort <= 0) {
    Config().Update([](TSettings& s) { s.PublicPort = 443; });
    edPubPort->setText(QStringLiteral("443"));
  }
  Config().Update([&](TSettings& s) {
    // For both speed limits, 0 is the value for no limit, so an unreadable field lifts the limit.
    s.SpeedLimitKBps = ReadInt(edLimit).value_or(0);
    s.SpeedLimitPerConnKBps = ReadInt(edLimitConn).value_or(0);
    s.MaxConnections = ReadInt(edMaxConn).value_or(200);
    s.MaxConnectionsPerIP = ReadInt(edMaxIP).value_or(16);
    // The default is chosen before the range is applied: "abc" gives 100, "3" gives 10 and "1000"
    // gives 500.
    s.PageSize = std::clamp(ReadInt(edPageSize).value_or(100), 10, 500);
    // At least 5 minutes, without an upper bound: "2" is stored as 5, and an empty field as 60.
    s.SessionTTLMinutes = std::max(ReadInt(edSessionTTL).value_or(60), 5);
    s.UseTLS = chkTLS->isChecked();
    s.CertFile = S(edCert->text().trimmed());
    s.KeyFile = S(edKey->text().trimmed());
    s.UseUPnP = chkUPnP->isChecked();
    s.AutoDetectPublic = chkAutoDetect->isChecked();
    s.AdminLocalOnly = chkAdminLocal->isChecked();
    s.FollowSymlinks = chkFollowLinks->isChecked();
    s.EnableUpload = chkUpload->isChecked();
    s.UiLanguage = S(cbUiLanguage->currentData().toString());
  });
  const bool languageChanged = Config().Get().UiLanguage != before.UiLanguage;
  // A field with only blanks counts as empty and keeps the current password.
  const QString password = edAdminPwd->text().trimmed();
  if (!password.isEmpty()) {
    Config().SetAdminPassword(S(password));
    // Emptied so that the next press of the save button does not set the same password again.
    edAdminPwd->clear();
    SetStatus(tr("Пароль администратора изменён"));
  }
  // One write after all the changes, so the file gets the settings and the new password together.
  Config().Save();
  RefreshShares();

  // The running server throttles with the new total at once; a restart waits
  // for the workers, so the window hears of it when it is done.
  const auto restarted = GuardedDone([this](bool AOk, const QString& AError) {
    // Runs when the restart has ended, by which time this handler has long returned; it ends the
    // restarting display before giving the result.
    RestartDone();
    if (AOk)
      SetStatus(tr("Настройки сохранены, сервер перезапущен"));
    else
      SetStatus(tr("Ошибка перезапуска: ") + AError);
  });
  // True means a restart is under way and its outcome comes through the callback; false means
  // there is nothing to wait for and the result can be shown now.
  if (ServerHost().ApplySettings(restart, restarted))
    ShowRestarting();
  else
    SetStatus(tr("Настройки сохранены"));
  // An installed service runs as its own process and is not reached by ApplySettings, so this
  // message replaces the one above.
  if (QueryServiceState() == TServiceState::ssRunning)
    SetStatus(tr("Настройки сохранены. Перезапустите службу, чтобы применить их."));
  // Added to the text already shown instead of replacing it, so the result of the save stays
  // readable.
  if (languageChanged)
    SetStatus(FStatus->text() + QLatin1Char(' ') +
              tr("Язык интерфейса сменится после перезапуска программы."));
}

void TFormMain::btnDetectIPClick() {
  SetStatus(tr("Определяю адреса…"));
  // Disabled until the answer arrives, so a second request cannot be started from this button
  // meanwhile.
  btnDetectIP->setEnabled(false);
  StartAddressRefresh([this](const std::string& AExternal, const std::string& ALan) {
    btnDetectIP->setEnabled(true);
    // Both messages are prepared here, the first left empty when no outside address was found; the
    // second carries the resolver's last error.
    ShowAddressStatus(
        AExternal.empty()
            ? QString()
            : tr("Внешний адрес: %1 · в локальной сети: %2 · ссылки уже формируются по внешнему адресу")
                  .arg(Q(AExternal), Q(ALan)),
        tr("Внешний адрес определить не удалось (") + Q(AddressResolver().LastError()) +
            tr("). Укажите белый IP или DDNS-имя вручную."));
    // The shares are shown again only when there is an outside address for their links.
    if (!AExternal.empty()) RefreshShares();
    RefreshServiceTab();
  });
}

void TFormMain::btnPortalClick() {
  if (OpenPortalDialog(this)) {
    SetStatus(tr("Настройки портала сохранены"));
    // Runs only after a save; a cancelled dialog leaves the portal state alone.
    SyncPortal();
  }
}

// Shows the system's present state instead of a remembered one, so a box the user clicked returns
// to its old state here if the change did not take effect. WaitServiceState calls it in a loop, so
// it must not start an action.
void TFormMain::RefreshServiceTab() {
  lblSvcState->setText(tr("Состояние службы: ") + ServiceStateCaption(QueryServiceState()));
  const QString reach = ReachLine(WindowReachability());
  // The label is touched only for a new text. The font goes back to 11 px first, because
  // FitWrappedText starts from the current size: without that, 11 could become 9 and at the next
  // text 7.
  if (reach != lblReach->text()) {
    lblReach->setText(reach);
    lblReach->setFont(UIFont(TUIFontStyle::Regular, 11));
    FitWrappedText(lblReach);
  }
  lblReach->setVisible(!reach.isEmpty());
  // The blockers last to the end of the method and silence the boxes while their states are set.
  const QSignalBlocker a(chkShellMenu), b(chkAutoRun), c(chkWebAdmin);
  chkShellMenu->setChecked(ShellMenuInstalled());
  chkAutoRun->setChecked(AutoRunEnabled());
  chkWebAdmin->setChecked(Config().Get().WebAdminPanel);
}

// Polls the service until it reaches AWanted, a TServiceState value passed as an int, or the time
// runs out. The state is asked for at least once, even with zero seconds. With 200 ms between
// rounds, 15 seconds allow about 75 of them at most.
bool TFormMain::WaitServiceState(int AWanted, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  do {
    if (static_cast<int>(QueryServiceState()) == AWanted) return true;
    // Keeps the window painting and answering during the wait. Other handlers can run here too, so
    // callers must not expect the window's state to be unchanged afterwards.
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RefreshServiceTab();
  } while (std::chrono::steady_clock::now() <= deadline);
  return false;
}

void TFormMain::btnSvcInstallClick() {
  std::string error;
  // Without the needed rights a second, elevated start of the program is asked to do the work, and
  // this handler ends without knowing the outcome.
  if (ServiceControlNeedsElevation() && !IsElevated()) {
    SetStatus(tr("Нужны права администратора — запрашиваю повышение…"));
    RunElevated(ProgramPath(), "/installsvc");
    return;
  }
  if (InstallService(ProgramPath(), error)) {
    SetStatus(tr("Служба установлена. Теперь сервер стартует вместе с системой."));
    // The service takes over the port once the window's own server let it go.
    ServerHost().StopAsync(Guarded([this] {
      // A failed start gives no message of its own; the refreshed state line shows what came of
      // it.
      std::string ignored;
      StartInstalledService(ignored);
      RefreshServiceTab();
    }));
  } else {
    SetStatus(tr("Ошибка установки службы: ") + Q(error));
  }
  RefreshServiceTab();
}

void TFormMain::btnSvcRemoveClick() {
  if (ServiceControlNeedsElevation() && !IsElevated()) {
    RunElevated(ProgramPath(), "/removesvc");
    return;
  }
  // Filled by UninstallService on failure and shown after the prefix.
  std::string error;
  if (UninstallService(error))
    SetStatus(tr("Служба удалена"));
  else
    SetStatus(tr("Ошибка удаления: ") + Q(error));
  RefreshServiceTab();
}

void TFormMain::btnSvcStartClick() {
  // The window's own server and the service use the same port, so the service is started only from
  // the callback, after the server has stopped.
  ServerHost().StopAsync(Guarded([this] { StartServiceAfterStop(); }));
}

// Continues btnSvcStartClick. A successful start call means only that the start was accepted, so
// the method then waits for the running state before reporting success.
void TFormMain::StartServiceAfterStop() {
  std::string error;
  if (!StartInstalledService(error)) {
    SetStatus(tr("Ошибка запуска службы: ") + Q(error));
    RefreshServiceTab();
    return;
  }
  // Set before the wait, whose event processing lets the window paint it.
  SetStatus(tr("Служба запускается…"));
  if (WaitServiceState(static_cast<int>(TServiceState::ssRunning), 15))
    SetStatus(tr("Служба запущена, сервер работает на порту ") + QString::number(Config().Get().Port));
  else
    SetStatus(tr("Служба не перешла в состояние «работает»: ") + ServiceStateCaption(QueryServiceState()));
  // Both calls follow success and timeout alike, as the state may have changed in either case.
  RefreshServiceTab();
  UpdateHeader();
}

// The mirror of starting: the request comes first, then up to 15 seconds of waiting for the
// stopped state. A refused request returns at once, without the wait.
void TFormMain::btnSvcStopClick() {
  std::string error;
  if (!StopInstalledService(error)) {
    SetStatus(tr("Ошибка остановки: ") + Q(error));
    RefreshServiceTab();
    return;
  }
  SetStatus(tr("Служба останавливается…"));
  if (WaitServiceState(static_cast<int>(TServiceState::ssStopped), 15))
    SetStatus(tr("Служба остановлена"));
  else
    SetStatus(tr("Служба не остановилась: ") + ServiceStateCaption(QueryServiceState()));
  RefreshServiceTab();
  UpdateHeader();
}

void TFormMain::btnFirewallClick() {
  // The stored port, not the text in the field: a port typed but not saved is not opened.
  const int port = Config().Get().Port;
  if (!IsElevated()) {
    // The elevated start gets the port in its parameters, and the rule is added there, not here.
    RunElevated(ProgramPath(), FirewallElevatedParams(port));
    return;
  }
  std::string error;
  if (AddFirewallRule(port, error))
    SetStatus(tr("Порт %1 открыт в брандмауэре (ufw/firewalld)").arg(port));
  else
    SetStatus(Q(error));
}

void TFormMain::chkShellMenuClick() {
  std::string error;
  // By the time of this signal the box already has its new state, so it tells what the user wants.
  const bool on = chkShellMenu->isChecked();
  // Both calls report failure through the same text, which the first branch below shows. After a
  // successful install the entry is looked up once more, and the icon is named only if it is
  // found.
  const bool ok = on ? InstallShellMenu(ProgramPath(), error) : RemoveShellMenu(error);
  if (!ok)
    SetStatus(tr("Ошибка настройки меню: ") + Q(error));
  else if (!on)
    SetStatus(tr("Пункт меню файлового менеджера удалён"));
  else if (ShellMenuInstalled())
    SetStatus(tr("Пункт меню добавлен, иконка: ") + Q(ShellMenuIcon()));
  else
    SetStatus(tr("Пункт меню записать не удалось — проверьте права на папку ~/.local/share"));
}

void TFormMain::chkAutoRunClick() {
  // Read after the click, so it is the new choice; the same value picks the message.
  const bool on = chkAutoRun->isChecked();
  SetAutoRun(ProgramPath(), on);
  SetStatus(on ? tr("Автозапуск включён") : tr("Автозапуск выключен"));
}

void TFormMain::chkWebAdminClick() {
  const bool wanted = chkWebAdmin->isChecked();
  // Saves the choice, reads the settings back and compares, so success is reported only for a
  // value that survived the round trip. A mismatch is thrown into the same handler as a failed
  // save, which gives both one way out.
  try {
    Config().SaveWebAdminPanel(wanted);
    Config().Load();
    if (Config().Get().WebAdminPanel != wanted)
      throw std::runtime_error(S(tr("config.json содержит прежнее значение")));
    SetStatus(wanted ? tr("Панель управления в браузере включена")
                     : tr("Панель управления в браузере отключена; сервер применит настройку сразу"));
  } catch (const std::exception& e) {
    const QSignalBlocker quiet(chkWebAdmin);
    // Puts the box back to the value in force, so it does not show a choice that was not stored.
    chkWebAdmin->setChecked(Config().Get().WebAdminPanel);
    SetStatus(tr("Не удалось сохранить настройку веб-панели: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace qv::ui

#include "ui/SetupForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <algorithm>

#include "core/Config.h"
#include "core/Security.h"
#include "core/Types.h"
#include "host/ProgramPath.h"
#include "host/ServiceCtl.h"
#include "host/ShellMenu.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "ui/DialogKit.h"
#include "ui/Paint.h"
#include "ui/PaintedButton.h"
#include "ui/Reach.h"

namespace qv::ui {

namespace {

QLabel* AddMutedText(QWidget* AParent, const char* AName, const QRect& AGeometry, const QString& AText) {
  auto* label = new QLabel(AText, AParent);
  label->setObjectName(AName);
  label->setGeometry(AGeometry);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFont(UIFont(TUIFontStyle::Regular, 11));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, clMutedText);
  label->setPalette(palette);
  return label;
}

QLabel* AddHeading(QWidget* AParent, int AX, int AY, int APixelSize, const QString& AText) {
  auto* label = new QLabel(AText, AParent);
  label->setFont(UIFont(TUIFontStyle::Semibold, APixelSize));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, clText);
  label->setPalette(palette);
  label->move(AX, AY);
  label->adjustSize();
  return label;
}

}  // namespace

QString PortalListAddress() {
  const TSettings settings = Config().Get();
  QString base = Q(Trim(settings.PortalUrl));
  if (base.isEmpty()) base = Q(Trim(settings.DefaultPortalUrl));
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/my.php");
}

TFormSetup::TFormSetup(QWidget* AParent) : QDialog(AParent) {
  SetupDialogFrame(this, 560, 468, tr("Quenvale — первый запуск"));

  AddHeading(this, 28, 24, 19, tr("Добро пожаловать в Quenvale"));
  AddMutedText(this, "lblIntro", QRect(28, 56, 504, 34),
               tr("Программа готова к работе. Проверьте порт и пароль администратора, а также "
                  "выберите, что настроить в системе. Всё это можно изменить позже."));
  AddLabel(this, 28, 104, tr("Порт сервера"));
  edPort = AddEdit(this, "edPort", 28, 124, 120);
  AddLabel(this, 172, 104, tr("Пароль администратора (логин: admin)"));
  edPassword = AddEdit(this, "edPassword", 172, 124, 360);
  // Wrapped within the password field's width: a fallback font wider than
  // Segoe UI would otherwise run past the dialog's edge.
  AddMutedText(this, "lblPasswordHint", QRect(172, 150, 360, 32),
               tr("Пароль сгенерирован случайно и будет скопирован в буфер обмена."));
  AddHeading(this, 28, 190, 13, tr("Интеграция с рабочим столом"));
  chkShellMenu = AddCheck(this, "chkShellMenu", 28, 216,
                          tr("Пункт «Поделиться через Quenvale» в меню файлового менеджера"));
  chkAutoRun = AddCheck(this, "chkAutoRun", 28, 242, tr("Запускать приложение при входе в систему"));
  chkService = AddCheck(this, "chkService", 28, 268,
                        tr("Установить службу — раздача работает без входа пользователя"));
  chkFirewall = AddCheck(this, "chkFirewall", 28, 294, tr("Открыть порт в брандмауэре (ufw/firewalld)"));
  chkPortal = AddCheck(this, "chkPortal", 28, 316, tr("Показывать сервер в общем списке на портале"));
  lblState = AddMutedText(this, "lblState", QRect(28, 342, 504, 46), QString());
  // What is known about reaching this computer from outside, left of the buttons.
  lblReach = AddMutedText(this, "lblReach", QRect(28, 398, 230, 58), QString());
  pbApply = AddButton(this, "pbApply", QRect(268, 408, 150, 34), bsPrimary, tr("Применить и запустить"));
  pbSkip = AddButton(this, "pbSkip", QRect(428, 408, 104, 34), bsSecondary, tr("Пропустить"));

  const bool elevated = IsElevated();
  edPort->setText(QString::number(Config().Get().Port));
  edPassword->setText(Q(RandomString(12)));
  // Ticked when it needs no rights prompt: a user service never does here.
  chkService->setChecked(!ServiceControlNeedsElevation() || elevated);
  chkFirewall->setChecked(elevated);
  chkAutoRun->setChecked(true);
  chkShellMenu->setChecked(true);
  chkPortal->setChecked(true);
  lblState->setText(tr("Портал ") + PortalListAddress() +
                    tr(" ведёт общий список серверов: ключ доступа создаётся автоматически, вводить "
                       "ничего не нужно. Все параметры можно изменить позже на вкладке «Настройки»."));
  for (QLabel* label : findChildren<QLabel*>())
    if (label->wordWrap()) FitWrappedText(label);
  ShowReach();

  connect(pbApply, &QAbstractButton::clicked, this, &TFormSetup::pbApplyClick);
  connect(pbSkip, &QAbstractButton::clicked, this, &TFormSetup::pbSkipClick);
}

bool TFormSetup::NeedSetup() {
  return !Config().Get().SetupDone;
}

bool TFormSetup::Execute() {
  TFormSetup form;
  // No owner window: it has its own taskbar entry and sits in the screen's middle.
  form.setWindowFlag(Qt::Window);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    form.move(screen->availableGeometry().center() - form.rect().center());
  return form.exec() == QDialog::Accepted;
}

void TFormSetup::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  raise();
  activateWindow();
  edPassword->setFocus();
  // Only what the owner lets the program ask: the router and the address services.
  const TSettings s = Config().Get();
  if (!FAskedAddresses && (s.UseUPnP || s.AutoDetectPublic)) {
    FAskedAddresses = true;
    AddressResolver().RefreshAsync(
        [form = QPointer<TFormSetup>(this)](const std::string&, const std::string&) {
          if (form) form->ShowReach();
        });
  }
}

void TFormSetup::ShowReach() {
  const QString line = ReachLine(WindowReachability());
  lblReach->setText(line);
  lblReach->setVisible(!line.isEmpty());
  lblReach->setFont(UIFont(TUIFontStyle::Regular, 11));
  FitWrappedText(lblReach);
}

bool TFormSetup::ServiceWantsElevation() const {
  return ServiceControlNeedsElevation() && !IsElevated();
}

QString TFormSetup::PlanText() const {
  QStringList lines;
  const QString needsRights = tr(" (потребуется подтверждение прав)");
  lines << tr("• порт сервера: ") + edPort->text().trimmed();
  if (!edPassword->text().trimmed().isEmpty()) lines << tr("• будет задан пароль администратора");
  if (chkShellMenu->isChecked()) lines << tr("• пункт в меню файлового менеджера");
  if (chkAutoRun->isChecked()) lines << tr("• автозапуск при входе в систему");
  if (chkService->isChecked())
    lines << tr("• установка и запуск службы") + (ServiceWantsElevation() ? needsRights : QString());
  if (chkPortal->isChecked()) lines << tr("• регистрация в общем списке на ") + PortalListAddress();
  if (chkFirewall->isChecked())
    lines << tr("• правило брандмауэра для порта") + (IsElevated() ? QString() : needsRights);
  return lines.join(QStringLiteral("\r\n"));
}

bool TFormSetup::ApplyPlan() {
  if (!AskYesNo(this,
                tr("Будет выполнено:\r\n\r\n") + PlanText() + QStringLiteral("\r\n") + tr("Продолжить?")))
    return false;
  QStringList results;
  const std::string exe = ProgramPath();

  bool isNumber = false;
  const int port = edPort->text().trimmed().toInt(&isNumber);
  if (isNumber && port >= 1 && port <= 65535) Config().Update([&](TSettings& s) { s.Port = port; });
  const QString password = edPassword->text().trimmed();
  if (!password.isEmpty()) {
    Config().SetAdminPassword(S(password));
    QApplication::clipboard()->setText(password);
    results << tr("пароль администратора задан и скопирован в буфер обмена");
  }
  Config().Save();

  std::string error;
  if (chkShellMenu->isChecked()) {
    if (InstallShellMenu(exe, error))
      results << tr("пункт «Поделиться через Quenvale» добавлен в меню файлового менеджера");
    else
      results << tr("меню файлового менеджера: ") + Q(error);
  }
  if (chkAutoRun->isChecked()) {
    SetAutoRun(exe, true);
    results << tr("приложение будет запускаться при входе в систему");
  }
  if (chkService->isChecked()) {
    if (ServiceWantsElevation()) {
      RunElevated(exe, "/installsvc");
    } else if (InstallService(exe, error)) {
      std::string ignored;
      StartInstalledService(ignored);
      results << tr("служба установлена и запущена");
    } else {
      results << tr("служба: ") + Q(error);
    }
  }
  if (chkFirewall->isChecked()) {
    if (!IsElevated()) {
      RunElevated(exe, FirewallElevatedParams(Config().Get().Port));
    } else {
      const int configured = Config().Get().Port;
      if (AddFirewallRule(configured, error))
        results << tr("порт %1 открыт в брандмауэре").arg(configured);
      else
        results << tr("брандмауэр: ") + Q(error);
    }
  }
  if (chkPortal->isChecked()) {
    PortalClient().Enable("");
    PortalClient().SyncAsync(nullptr);
    results << tr("сервер будет показан в общем списке на ") + PortalListAddress();
  }

  Config().Update([](TSettings& s) { s.SetupDone = true; });
  Config().Save();
  FApplied = true;
  if (!results.isEmpty()) ShowInformation(this, tr("Готово:\r\n\r\n") + results.join(QStringLiteral("\r\n")));
  return true;
}

void TFormSetup::pbApplyClick() {
  if (ApplyPlan()) accept();
}

void TFormSetup::pbSkipClick() {
  const QString password = edPassword->text().trimmed();
  if (!password.isEmpty()) Config().SetAdminPassword(S(password));
  Config().Update([](TSettings& s) { s.SetupDone = true; });
  Config().Save();
  FApplied = true;
  accept();
}

bool TFormSetup::CloseQuery() {
  if (FApplied) return true;
  return AskYesNo(this, tr("Прервать первичную настройку и выйти?\r\n\r\nНичего не будет изменено, "
                           "мастер откроется при следующем запуске."));
}

void TFormSetup::reject() {
  if (CloseQuery()) QDialog::reject();
}

}  // namespace qv::ui

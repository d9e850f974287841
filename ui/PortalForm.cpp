#include "ui/PortalForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include "core/Config.h"
#include "core/DateTime.h"
#include "core/Security.h"
#include "core/Types.h"
#include "net/Portal.h"
#include "ui/DialogKit.h"
#include "ui/Paint.h"
#include "ui/PaintedButton.h"

namespace qv::ui {

QString FormatLocalDateTime(double ADateTime) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(FromDateTime(ADateTime)))
      .toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

TFormPortal::TFormPortal(QWidget* AParent) : QDialog(AParent) {
  SetupDialogFrame(this, 620, 420, tr("Центральный портал"));

  auto* intro = new QLabel(tr("Портал ведёт общий список серверов и раздаёт сертификат. Сервер "
                              "появляется в списке автоматически и отмечается каждые 15 минут."),
                           this);
  intro->setGeometry(24, 20, 572, 32);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  FitWrappedText(intro);
  AddLabel(this, 24, 64, tr("Адрес портала (пусто — не показывать сервер в общем списке)"));
  edUrl = AddEdit(this, "edUrl", 24, 84, 572);
  AddLabel(this, 24, 118, tr("Ключ этого сервера (создаётся автоматически)"));
  edToken = AddEdit(this, "edToken", 24, 138, 430);
  edToken->setReadOnly(true);
  QPalette tokenPalette = edToken->palette();
  tokenPalette.setColor(QPalette::Base, clPage);
  edToken->setPalette(tokenPalette);
  pbGenerate = AddButton(this, "pbGenerate", QRect(466, 137, 130, 25), bsSecondary, tr("Сменить ключ"));
  AddLabel(this, 24, 172, tr("Имя сервера в общем списке"));
  edTitle = AddEdit(this, "edTitle", 24, 192, 280);
  AddLabel(this, 320, 172, tr("Поддомен этого сервера"));
  edHost = AddEdit(this, "edHost", 320, 192, 276);
  chkCert =
      AddCheck(this, "chkCert", 24, 232, tr("Получать сертификат TLS с портала и обновлять автоматически"));
  lblCertInfo = new QLabel(this);
  lblCertInfo->setObjectName("lblCertInfo");
  lblCertInfo->setGeometry(44, 254, 552, 18);
  lblState = new QLabel(this);
  lblState->setObjectName("lblState");
  lblState->setGeometry(24, 300, 572, 46);
  lblState->setWordWrap(true);
  lblState->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  pbTest = AddButton(this, "pbTest", QRect(24, 366, 170, 32), bsSecondary, tr("Проверить связь"));
  pbSave = AddButton(this, "pbSave", QRect(350, 366, 130, 32), bsPrimary, tr("Сохранить"));
  pbCancel = AddButton(this, "pbCancel", QRect(492, 366, 104, 32), bsSecondary, tr("Отмена"));

  const TSettings settings = Config().Get();
  edUrl->setText(Q(settings.PortalUrl));
  ShowToken();
  edTitle->setText(Q(settings.ServerTitle));
  edHost->setText(Q(settings.PublicHost));
  chkCert->setChecked(settings.PortalCert);
  lblCertInfo->setText(settings.CertSerial.empty() ? tr("Сертификат с портала ещё не получен")
                                                   : tr("Установлен сертификат: ") + Q(settings.CertSerial));
  if (!Trim(settings.PortalUrl).empty()) {
    const TDateTime last = PortalClient().LastSuccess();
    lblState->setText(tr("Последняя связь: ") + (last > 0 ? FormatLocalDateTime(last) : tr("ещё не было")));
  } else {
    lblState->setText(
        tr("Портал не настроен: сервер не появляется в общем списке. Достаточно "
           "указать адрес — ключ создастся сам."));
  }

  connect(pbGenerate, &QAbstractButton::clicked, this, &TFormPortal::pbGenerateClick);
  connect(pbTest, &QAbstractButton::clicked, this, &TFormPortal::pbTestClick);
  connect(pbSave, &QAbstractButton::clicked, this, &TFormPortal::pbSaveClick);
  connect(pbCancel, &QAbstractButton::clicked, this, &TFormPortal::pbCancelClick);
}

bool TFormPortal::Execute(QWidget* AParent) {
  TFormPortal form(AParent);
  return form.exec() == QDialog::Accepted;
}

void TFormPortal::ShowToken() {
  const std::string token = Config().Get().PortalToken;
  edToken->setText(token.empty() ? tr("(создастся автоматически при первой связи)") : Q(token));
}

void TFormPortal::ApplyFields() {
  const std::string host = S(edHost->text().trimmed());
  Config().Update([&](TSettings& s) {
    s.PortalUrl = S(edUrl->text().trimmed());
    s.ServerTitle = S(edTitle->text().trimmed());
    s.PublicHost = host;
    s.PortalCert = chkCert->isChecked();
  });
  if (host.find("://") != std::string::npos) {
    Config().ApplyPublicEndpoint(host);
    edHost->setText(Q(Config().Get().PublicHost));
  }
}

void TFormPortal::pbGenerateClick() {
  if (!AskYesNo(this, tr("Сменить ключ этого сервера?\r\n\r\nНа портале появится новая запись, "
                         "прежняя со временем исчезнет из общего списка.")))
    return;
  const std::string token = RandomString(kPortalTokenLength);
  Config().Update([&](TSettings& s) { s.PortalToken = token; });
  Config().Save();
  ShowToken();
  lblState->setText(tr("Ключ заменён."));
}

void TFormPortal::pbTestClick() {
  if (FTesting) return;
  if (edUrl->text().trimmed().isEmpty()) {
    lblState->setText(tr("Укажите адрес портала."));
    return;
  }
  ApplyFields();
  if (!PortalClient().Enabled()) {
    TestDone("");
    return;
  }
  lblState->setText(tr("Связываюсь с порталом…"));
  // The exchange may take the portal's full time-outs: it runs on the portal
  // client's own thread, so the window keeps answering meanwhile.
  FTesting = true;
  pbTest->setEnabled(false);
  QPointer<TFormPortal> self(this);
  PortalClient().SyncAsync([self](bool, const std::string& AInfo) {
    if (self) self->TestDone(AInfo);
  });
}

void TFormPortal::TestDone(const std::string& AInfo) {
  FTesting = false;
  pbTest->setEnabled(true);
  ShowToken();
  lblState->setText(AInfo.empty() ? tr("Ответ не получен: ") + Q(PortalClient().LastError()) : Q(AInfo));
}

void TFormPortal::pbSaveClick() {
  ApplyFields();
  Config().Save();
  if (PortalClient().Enabled()) PortalClient().EnsureToken();
  accept();
}

void TFormPortal::pbCancelClick() {
  reject();
}

}  // namespace qv::ui

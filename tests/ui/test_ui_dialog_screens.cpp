// Renders every dialog with sample data and writes the pictures to
// build/screenshots/desktop/ (QV_SCREENSHOTS overrides), checking on the
// pixels that each one is laid out on the page colour with its painted
// buttons in place.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>

#include "core/Config.h"
#include "core/Storage.h"
#include "net/Net.h"
#include "support/DialogTestKit.h"
#include "support/ModalDriver.h"
#include "ui/GroupsForm.h"
#include "ui/Paint.h"
#include "ui/PortalForm.h"
#include "ui/SetupForm.h"
#include "ui/ShareCard.h"

using namespace qv;
using namespace qv::test;
using namespace qv::uitest;

namespace {

QString OutputFolder() {
  const QByteArray custom = qgetenv("QV_SCREENSHOTS");
  const QString folder =
      custom.isEmpty() ? QStringLiteral(QV_BINARY_DIR "/screenshots/desktop") : QString::fromUtf8(custom);
  QDir().mkpath(folder);
  return folder;
}

// Saves the dialog's picture; checks the page colour in its corner and the
// painted button's fill at its centre.
void Shoot(QWidget* AForm, const QString& AName, const char* AButton, const QColor& AFill) {
  AForm->show();
  QTest::qWait(50);
  const QImage image = AForm->grab().toImage();
  QVERIFY(image.save(OutputFolder() + "/" + AName + ".png"));
  QCOMPARE(QColor(image.pixel(2, image.height() - 3)), ui::clPage);
  auto* button = Child<ui::TPaintedButton>(AForm, AButton);
  const QPoint centre = button->geometry().center();
  // Left of the caption, inside the rounded body (a primary fill is a
  // gradient, hence the tolerance).
  const QColor seen(image.pixel(button->geometry().left() + 6, centre.y()));
  QVERIFY2(std::abs(seen.red() - AFill.red()) < 30 && std::abs(seen.green() - AFill.green()) < 30 &&
               std::abs(seen.blue() - AFill.blue()) < 30,
           qPrintable(AName + ": " + seen.name()));
}

}  // namespace

class TDialogScreens : public QObject {
  Q_OBJECT

  TSandboxInUse FSandbox;

 private slots:
  void initTestCase() {
    AddressResolver().SetProbes(
        {[] { return std::string(); }, [] { return std::string("192.168.1.7"); }, {}});
    Config().Update([](TSettings& s) {
      s.Port = 8443;
      s.PublicHost = "files.example.org";
      s.PortalUrl = "https://portal.quenvale.net";
      s.PortalToken = "k7PqR2mXw9ZsT4vNc8HjL3aYe6GdF5bU";
      s.ServerTitle = "Домашний архив";
      s.CertSerial = "";
    });
    const TGroup family =
        Storage().AddGroup("Семья", true, "пароль", {TGroupRight::grBrowse, TGroupRight::grDownload});
    Storage().SetGroupAccount(family.FId, "family", 2);
    Storage().UpdateGroup(family.FId, "Семья", "", {TGroupRight::grBrowse, TGroupRight::grDownload},
                          {"192.168.1.0/24", "10.8.0.5"}, false);
    Storage().AddGroup("Коллеги", true, "", {TGroupRight::grBrowse});
  }

  void Groups() {
    ui::TFormGroups form;
    auto* list = Child<QListWidget>(&form, "lbGroups");
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().startsWith(QStringLiteral("Семья"))) list->setCurrentRow(i);
    Shoot(&form, "dialog-groups", "pbSave", ui::clAccent);
  }

  void ShareCard() {
    const QString folder = FSandbox.Write("Фотографии с дачи/IMG_0001.jpg", "x");
    const TShare share =
        Storage().AddShare(QFileInfo(folder).path().toStdString(), kPublicGroupId, "Фотографии с дачи");
    Storage().SetShareInfo(share.FToken, "Фотографии с дачи", "Лето 2026, всё в одной папке.");
    OnNextModal("qv::ui::TFormShareCard", [](QWidget* AForm) {
      Shoot(AForm, "dialog-share-card", "pbCancel", ui::clWhite);
      AForm->close();
    });
    ui::TFormShareCard::EditShare(nullptr, share.FToken, "https://files.example.org:8443/s/" + share.FToken);
    OnNextModal("qv::ui::TFormShareCard", [](QWidget* AForm) {
      Shoot(AForm, "dialog-share-card-many", "pbCancel", ui::clWhite);
      AForm->close();
    });
    ui::TFormShareCard::EditMany(nullptr, {share.FToken, "other-token"});
  }

  void Setup() {
    ui::TFormSetup form;
    Shoot(&form, "dialog-setup", "pbSkip", ui::clWhite);
  }

  void Portal() {
    ui::TFormPortal form;
    Shoot(&form, "dialog-portal", "pbSave", ui::clAccent);
  }
};

QTEST_MAIN(TDialogScreens)
#include "test_ui_dialog_screens.moc"

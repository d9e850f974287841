// Renders the main window, its tray menu and every dialog with sample data in
// every language of the window and writes the pictures to
// build/screenshots/desktop/ (QV_SCREENSHOTS overrides) as <name>-<language>.png,
// checking on the pixels that each one is laid out on the page colour with
// its painted buttons in place, and on the widgets that no text is cut off,
// runs past the window or into a neighbour, and that a language other than
// Russian shows no Russian beside the owner's own data.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <optional>

#include "core/Config.h"
#include "core/Storage.h"
#include "net/Net.h"
#include "support/DialogTestKit.h"
#include "support/ModalDriver.h"
#include "ui/GroupsForm.h"
#include "ui/Language.h"
#include "ui/MainWindow.h"
#include "ui/Paint.h"
#include "ui/PortalForm.h"
#include "ui/QtMainThread.h"
#include "ui/Reach.h"
#include "ui/SetupForm.h"
#include "ui/ShareCard.h"
#include "ui/Strings.h"

using namespace qv;
using namespace qv::test;
using namespace qv::uitest;

namespace {

// The owner's data the sample uses: shown as written in every language.
const QStringList kOwnerData = {QStringLiteral("Домашний архив"),
                                QStringLiteral("Фотографии с дачи"),
                                QStringLiteral("Лето 2026, всё в одной папке."),
                                QStringLiteral("Семья"),
                                QStringLiteral("Коллеги"),
                                QStringLiteral("Отчёт за квартал"),
                                QStringLiteral("черновик")};

QString OutputFolder() {
  const QByteArray custom = qgetenv("QV_SCREENSHOTS");
  const QString folder =
      custom.isEmpty() ? QStringLiteral(QV_BINARY_DIR "/screenshots/desktop") : QString::fromUtf8(custom);
  QDir().mkpath(folder);
  return folder;
}

QRect InWindow(QWidget* AWidget, QWidget* ARoot) {
  return QRect(AWidget->mapTo(ARoot, QPoint(0, 0)), AWidget->size());
}

// Where a widget's text actually is, in the window's coordinates; empty for
// widgets without a caption.
QRect InkRect(QWidget* AWidget, QWidget* ARoot) {
  const QRect box = InWindow(AWidget, ARoot);
  if (auto* label = qobject_cast<QLabel*>(AWidget)) {
    if (label->text().isEmpty() || label->wordWrap() ||
        label->alignment() & ~(Qt::AlignLeft | Qt::AlignVCenter))
      return box;
    const int width = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin();
    return QRect(box.topLeft(), QSize(width, box.height()));
  }
  if (auto* check = qobject_cast<QCheckBox*>(AWidget))
    return QRect(box.topLeft(), QSize(check->sizeHint().width(), box.height()));
  return box;
}

// The texts a window shows, each with the widget showing it.
QList<QPair<QWidget*, QString>> ShownTexts(QWidget* ARoot) {
  QList<QPair<QWidget*, QString>> texts{{ARoot, ARoot->windowTitle()}};
  for (QWidget* w : ARoot->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(ARoot)) continue;
    if (!w->toolTip().isEmpty()) texts.append({w, w->toolTip()});
    if (auto* label = qobject_cast<QLabel*>(w)) texts.append({w, label->text()});
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts.append({w, button->text()});
    if (auto* painted = qobject_cast<ui::TPaintedButton*>(w)) texts.append({w, painted->Caption()});
    if (auto* edit = qobject_cast<QLineEdit*>(w)) texts.append({w, edit->text()});
    if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) texts.append({w, memo->toPlainText()});
    if (auto* combo = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < combo->count(); ++i) texts.append({w, combo->itemText(i)});
    if (auto* list = qobject_cast<QListWidget*>(w))
      for (int i = 0; i < list->count(); ++i) texts.append({w, list->item(i)->text()});
    if (auto* tabs = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < tabs->count(); ++i) texts.append({w, tabs->tabText(i)});
  }
  return texts;
}

QString Describe(QWidget* AWidget) {
  return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(AWidget->metaObject()->className()),
                                       AWidget->objectName());
}

// Every way a text of the window is cut off or covered.
QStringList LayoutFaults(QWidget* ARoot) {
  QStringList faults;
  QList<QPair<QWidget*, QRect>> inks;
  for (QWidget* w : ARoot->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(ARoot)) continue;
    QString text;
    bool cut = false;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      text = label->text();
      if (text.isEmpty()) continue;
      cut = label->wordWrap() ? label->heightForWidth(label->contentsRect().width()) > label->height()
                              : InkRect(w, ARoot).width() > label->contentsRect().width();
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
      text = check->text();
      cut = check->sizeHint().width() > check->width();
    } else if (auto* button = qobject_cast<ui::TPaintedButton*>(w)) {
      // At the size the caption is painted in: a smaller step is fine, an ellipsis is not.
      text = button->Caption();
      cut = button->ShownCaption() != text ||
            ui::UITextWidth(text, ui::TUIFontStyle::Bold, button->CaptionPixelSize()) > button->width();
    } else if (auto* tabs = qobject_cast<ui::TPaintedTabBar*>(w)) {
      for (int i = 0; i < tabs->count(); ++i)
        if (ui::UITextWidth(tabs->tabText(i), ui::TUIFontStyle::Bold, tabs->CaptionPixelSize(i)) >
            tabs->tabRect(i).width() - 6)
          faults << Describe(w) + QStringLiteral(": tab \"%1\" does not fit").arg(tabs->tabText(i));
      continue;
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      // Wide enough for its longest item.
      cut = combo->sizeHint().width() > combo->width();
      text = combo->currentText();
    } else if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QPlainTextEdit*>(w) &&
               !qobject_cast<QListWidget*>(w)) {
      continue;
    }
    if (cut) faults << Describe(w) + QStringLiteral(": \"%1\" does not fit").arg(text);
    const QRect ink = InkRect(w, ARoot);
    if (!ARoot->rect().contains(ink))
      faults << Describe(w) + QStringLiteral(": \"%1\" runs past the window's edge").arg(text);
    inks.append({w, ink});
  }
  // Texts and fields of one parent do not cover each other.
  for (int i = 0; i < inks.size(); ++i)
    for (int j = i + 1; j < inks.size(); ++j) {
      QWidget *a = inks[i].first, *b = inks[j].first;
      if (a->parentWidget() != b->parentWidget() || a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      // A few pixels of padding may touch.
      if (inks[i].second.adjusted(0, 3, 0, -3).intersects(inks[j].second.adjusted(0, 3, 0, -3)))
        faults << Describe(a) + QStringLiteral(" and ") + Describe(b) + QStringLiteral(" overlap");
    }
  return faults;
}

// A Russian text left in a window of another language, the owner's data aside.
QStringList RussianLeft(QWidget* ARoot) {
  static const QRegularExpression kCyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
  QStringList left;
  for (const auto& [widget, shown] : ShownTexts(ARoot)) {
    QString text = shown;
    for (const QString& data : kOwnerData) text.remove(data);
    // The language selector names each language in itself.
    for (const QString& code : ui::UiLanguages())
      if (text == ui::LanguageName(code)) text.clear();
    if (text.contains(kCyrillic)) left << Describe(widget) + QStringLiteral(": ") + shown;
  }
  return left;
}

void CheckTexts(QWidget* AForm, const QString& AName) {
  const QStringList faults = LayoutFaults(AForm);
  QVERIFY2(faults.isEmpty(), qPrintable(AName + ":\n" + faults.join('\n')));
  if (ui::CurrentLanguage() != QLatin1String("ru")) {
    const QStringList left = RussianLeft(AForm);
    QVERIFY2(left.isEmpty(), qPrintable(AName + ":\n" + left.join('\n')));
  }
}

QString FileName(const QString& AName) {
  return OutputFolder() + "/" + AName + "-" + ui::CurrentLanguage() + ".png";
}

// Saves the dialog's picture; checks the page colour in its corner and the
// painted button's fill at its centre, then the texts.
void Shoot(QWidget* AForm, const QString& AName, const char* AButton, const QColor& AFill) {
  AForm->show();
  QTest::qWait(50);
  const QImage image = AForm->grab().toImage();
  QVERIFY(image.save(FileName(AName)));
  QCOMPARE(QColor(image.pixel(2, image.height() - 3)), ui::clPage);
  auto* button = Child<ui::TPaintedButton>(AForm, AButton);
  const QPoint centre = button->geometry().center();
  // Left of the caption, inside the rounded body (a primary fill is a
  // gradient, hence the tolerance).
  const QColor seen(image.pixel(button->geometry().left() + 6, centre.y()));
  QVERIFY2(std::abs(seen.red() - AFill.red()) < 30 && std::abs(seen.green() - AFill.green()) < 30 &&
               std::abs(seen.blue() - AFill.blue()) < 30,
           qPrintable(AName + ": " + seen.name()));
  CheckTexts(AForm, AName);
}

// The painted buttons at the rectangles the layout gives them, whatever the
// face and the language: a caption that would not fit gets smaller instead.
struct TButtonAt {
  const char* Name;
  QRect At;
};

void CheckButtons(QWidget* AForm, const QString& AName, std::initializer_list<TButtonAt> AButtons) {
  for (const TButtonAt& b : AButtons) {
    const QRect seen = Child<ui::TPaintedButton>(AForm, b.Name)->geometry();
    QVERIFY2(seen == b.At, qPrintable(QStringLiteral("%1: %2 at %3,%4 %5x%6")
                                          .arg(AName, QString::fromLatin1(b.Name))
                                          .arg(seen.x())
                                          .arg(seen.y())
                                          .arg(seen.width())
                                          .arg(seen.height())));
  }
}

// Reachability as the net side would report it, in the window's language.
TReachReport FakeReach(const std::string& ALang) {
  TReachReport r;
  r.State = TReachState::rsCarrierNatIPv6;
  if (ALang == "ru") {
    r.Text = "Провайдер не даёт входящие подключения по IPv4 (CGNAT); ссылка IPv6 работает.";
    r.Hint = "Отправляйте ссылку IPv6 или настройте VPN/туннель для IPv4.";
  } else {
    r.Text = "Your provider lets no connections in over IPv4 (CGNAT); the IPv6 link works.";
    r.Hint = "Send the IPv6 link, or set up a VPN or a tunnel for IPv4.";
  }
  return r;
}

}  // namespace

class TDialogScreens : public QObject {
  Q_OBJECT

  TSandboxInUse FSandbox;
  std::string FToken;

  static void Languages() {
    QTest::addColumn<QString>("language");
    for (const QString& code : ui::UiLanguages()) QTest::newRow(qPrintable(code)) << code;
  }
  static void UseRowLanguage() {
    QFETCH(QString, language);
    QVERIFY(ui::UseLanguage(language));
  }

 private slots:
  void initTestCase() {
    QVERIFY2(ui::UiLanguages().contains(QStringLiteral("en")), "the English catalogue is embedded");
    ui::InstallQtMainThreadPoster();  // address refreshes report back to the window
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
    const QString folder = FSandbox.Write("Фотографии с дачи/IMG_0001.jpg", "x");
    const TShare share =
        Storage().AddShare(QFileInfo(folder).path().toStdString(), kPublicGroupId, "Фотографии с дачи");
    Storage().SetShareInfo(share.FToken, "Фотографии с дачи", "Лето 2026, всё в одной папке.");
    FToken = share.FToken;
    Storage().AddShare(FSandbox.Write("docs/Отчёт за квартал.txt", "x").toStdString(), kPublicGroupId, "");
  }
  void cleanupTestCase() {
    ui::UseLanguage(QStringLiteral("ru"));
    AddressResolver().WaitForWorkers();
    ui::RemoveQtMainThreadPoster();
  }

  void Groups_data() { Languages(); }
  void Groups() {
    UseRowLanguage();
    ui::TFormGroups form;
    auto* list = Child<QListWidget>(&form, "lbGroups");
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().startsWith(QStringLiteral("Семья"))) list->setCurrentRow(i);
    Shoot(&form, "dialog-groups", "pbSave", ui::clAccent);
    CheckButtons(
        &form, "dialog-groups",
        {{"pbAdd", {20, 424, 130, 32}}, {"pbDelete", {158, 424, 130, 32}}, {"pbSave", {448, 424, 130, 32}}});
  }

  void ShareCard_data() { Languages(); }
  void ShareCard() {
    UseRowLanguage();
    const std::string token = FToken;
    OnNextModal("qv::ui::TFormShareCard", [](QWidget* AForm) {
      Shoot(AForm, "dialog-share-card", "pbCancel", ui::clWhite);
      CheckButtons(AForm, "dialog-share-card",
                   {{"pbOk", {300, 424, 120, 32}}, {"pbCancel", {428, 424, 108, 32}}});
      AForm->close();
    });
    ui::TFormShareCard::EditShare(nullptr, token, "https://files.example.org:8443/s/" + token);
    OnNextModal("qv::ui::TFormShareCard", [](QWidget* AForm) {
      Shoot(AForm, "dialog-share-card-many", "pbCancel", ui::clWhite);
      AForm->close();
    });
    ui::TFormShareCard::EditMany(nullptr, {token, "other-token"});
  }

  void Setup_data() { Languages(); }
  void Setup() {
    UseRowLanguage();
    ui::TFormSetup form;
    Shoot(&form, "dialog-setup", "pbSkip", ui::clWhite);
    CheckButtons(&form, "dialog-setup", {{"pbApply", {268, 408, 150, 34}}, {"pbSkip", {428, 408, 104, 34}}});
  }

  void Portal_data() { Languages(); }
  void Portal() {
    UseRowLanguage();
    ui::TFormPortal form;
    Shoot(&form, "dialog-portal", "pbSave", ui::clAccent);
    CheckButtons(&form, "dialog-portal",
                 {{"pbGenerate", {466, 137, 130, 25}},
                  {"pbTest", {24, 366, 170, 32}},
                  {"pbSave", {350, 366, 130, 32}},
                  {"pbCancel", {492, 366, 104, 32}}});
  }

  // The main window's three tabs and the tray menu.
  void Window_data() { Languages(); }
  void Window() {
    UseRowLanguage();
    ui::TFormOptions options;
    options.StartServer = false;
    options.RefreshAddresses = false;
    options.ShowInitialPassword = false;
    std::optional<ui::TFormMain> form;
    form.emplace(options);
    form->show();
    // The window's own buttons, in their panels.
    const std::pair<ui::TPaintedButton*, QRect> buttons[] = {
        {form->btnStartStop, {892, 20, 148, 34}},    {form->btnAddFile, {18, 14, 168, 32}},
        {form->btnAddFolder, {194, 14, 168, 32}},    {form->btnCopy, {370, 14, 176, 32}},
        {form->btnOpen, {554, 14, 160, 32}},         {form->btnDescribe, {722, 14, 160, 32}},
        {form->btnDelete, {916, 14, 118, 32}},       {form->btnGroups, {18, 56, 200, 28}},
        {form->btnEditGroups, {900, 56, 134, 28}},   {form->btnDetectIP, {772, 41, 132, 25}},
        {form->btnSaveSettings, {28, 420, 200, 36}}, {form->btnPortal, {244, 420, 200, 36}},
        {form->btnSvcInstall, {28, 52, 176, 34}},    {form->btnSvcRemove, {212, 52, 176, 34}},
        {form->btnSvcStart, {396, 52, 176, 34}},     {form->btnSvcStop, {580, 52, 176, 34}},
        {form->btnFirewall, {28, 206, 240, 34}},
    };
    for (const auto& [button, at] : buttons)
      QVERIFY2(button->geometry() == at, qPrintable(button->Caption()));
    for (int tab = 0; tab < 3; ++tab) QCOMPARE(form->Tabs()->tabBar()->tabRect(tab).size(), QSize(190, 40));
    const char* names[] = {"window-shares", "window-settings", "window-service"};
    for (int tab = 0; tab < 3; ++tab) {
      form->Tabs()->setCurrentIndex(tab);
      QTest::qWait(50);
      QVERIFY(form->grab().save(FileName(QString::fromLatin1(names[tab]))));
      CheckTexts(&*form, QString::fromLatin1(names[tab]));
    }
    QMenu* menu = form->TrayMenu();
    menu->popup(QPoint(40, 40));
    QTest::qWait(50);
    QVERIFY(menu->grab().save(FileName(QStringLiteral("window-tray-menu"))));
    for (QAction* action : menu->actions())
      if (ui::CurrentLanguage() != QLatin1String("ru"))
        QVERIFY2(!action->text().contains(QRegularExpression(QStringLiteral("[\\x{0400}-\\x{04FF}]"))),
                 qPrintable(action->text()));
    menu->hide();
    form.reset();
  }

  // The IPv6 links in the list and the card, what is known about reaching
  // this computer in the status line, the service tab and the first run;
  // then the same without an IPv6 address: a note, not a broken link.
  void ReachAndIPv6_data() { Languages(); }
  void ReachAndIPv6() {
    UseRowLanguage();
    ui::SetReachProvider(FakeReach);
    const TSettings saved = Config().Get();
    Config().Update([](TSettings& s) {
      s.BindAddress = "2001:db8:5::20";
      s.DefaultLinkKind = kLinkKindIPv6;
    });
    Config().Save();  // the window loads the settings from disk
    const QString reach = ui::ReachLine(FakeReach(ui::S(ui::CurrentLanguage())));
    ui::TFormOptions options;
    options.StartServer = false;
    options.RefreshAddresses = false;
    options.ShowInitialPassword = false;
    {
      ui::TFormMain form(options);
      form.show();
      QCOMPARE(form.cbLinkKind->currentIndex(), kLinkKindIPv6);
      QCOMPARE(form.cbLinkKind->currentText(),
               ui::CurrentLanguage() == "ru" ? QStringLiteral("Ссылка IPv6") : QStringLiteral("IPv6 link"));
      QVERIFY(!form.Rows().empty());
      for (const ui::TRowInfo& row : form.Rows())
        QVERIFY2(row.Url.startsWith(QStringLiteral("http://[2001:db8:5::20]:%1/s/").arg(Config().Get().Port)),
                 qPrintable(row.Url));
      // The address refresh's completion tells what it found and whether that reaches.
      form.btnDetectIPClick();
      QTRY_VERIFY_WITH_TIMEOUT(form.btnDetectIP->isEnabled(), 10000);
      QVERIFY2(form.StatusText().endsWith(reach), qPrintable(form.StatusText()));
      QTest::qWait(50);
      QVERIFY(form.grab().save(FileName(QStringLiteral("window-ipv6-links"))));
      CheckTexts(&form, QStringLiteral("window-ipv6-links"));
      form.Tabs()->setCurrentIndex(2);
      auto* label = form.findChild<QLabel*>(QStringLiteral("lblReach"));
      QVERIFY(label && label->isVisible());
      QCOMPARE(label->text(), reach);
      QTest::qWait(50);
      QVERIFY(form.grab().save(FileName(QStringLiteral("window-service-reach"))));
      CheckTexts(&form, QStringLiteral("window-service-reach"));
    }
    {
      ui::TFormSetup setup;
      auto* label = Child<QLabel>(&setup, "lblReach");
      QCOMPARE(label->text(), reach);
      Shoot(&setup, "dialog-setup-reach", "pbSkip", ui::clWhite);
      QVERIFY(label->isVisible());
    }

    // No global IPv6 address: the list and the card say so.
    Config().Update([](TSettings& s) { s.BindAddress = "127.0.0.1"; });
    Config().Save();
    ui::SetReachProvider([](const std::string&) { return TReachReport(); });
    {
      ui::TFormMain form(options);
      form.show();
      const QString note = ui::TFormMain::NoIPv6Note();
      for (const ui::TRowInfo& row : form.Rows()) {
        QVERIFY(row.Url.isEmpty());
        QCOMPARE(row.LinkNote, note);
      }
      form.Tabs()->setCurrentIndex(2);
      QVERIFY(!form.findChild<QLabel*>(QStringLiteral("lblReach"))->isVisible());
      form.Tabs()->setCurrentIndex(0);
      form.List()->SelectRow(0);
      OnNextModal("qv::ui::TFormShareCard", [note](QWidget* ACard) {
        QCOMPARE(Child<QPlainTextEdit>(ACard, "mmoLink")->toPlainText(), note);
        QVERIFY(!Child<ui::TPaintedButton>(ACard, "pbCopyLink")->isEnabled());
        Shoot(ACard, "dialog-share-card-no-ipv6", "pbCancel", ui::clWhite);
        ACard->close();
      });
      form.btnDescribeClick();
      QTest::qWait(50);
      QVERIFY(form.grab().save(FileName(QStringLiteral("window-no-ipv6"))));
      // Copying falls back to the local network link.
      form.btnCopyClick();
      QVERIFY2(
          form.LastLink().startsWith(QStringLiteral("http://192.168.1.7:%1/s/").arg(Config().Get().Port)),
          qPrintable(form.LastLink()));
      // Choosing the kind says at once that there is no address for it.
      form.cbLinkKind->setCurrentIndex(2);
      form.cbLinkKind->setCurrentIndex(kLinkKindIPv6);
      QCOMPARE(form.StatusText(), note);
    }
    ui::SetReachProvider({});
    Config().Update([&](TSettings& s) {
      s.BindAddress = saved.BindAddress;
      s.DefaultLinkKind = saved.DefaultLinkKind;
    });
    Config().Save();
  }
};

QTEST_MAIN(TDialogScreens)
#include "test_ui_dialog_screens.moc"

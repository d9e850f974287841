// The main window against a real share store and settings in a sandbox.

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <optional>

#include "UiSandbox.h"
#include "core/Config.h"
#include "core/Storage.h"
#include "host/ShellMenu.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "server/Server.h"
#include "ui/Language.h"
#include "ui/MainWindow.h"
#include "ui/Paint.h"
#include "ui/QtMainThread.h"

using namespace qv;
using namespace qv::ui;

namespace {

// Answers the next modal message box with AButton.
void AnswerNextBox(QMessageBox::StandardButton AButton) {
  // Message boxes run a nested event loop inside the call that opens them, so the answer has to
  // come from a timer armed before that call. Call this once for each expected box: the timer
  // keeps polling until a box turns up. Parenting it to qApp keeps it alive after this function
  // returns.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [timer, AButton] {
    // With no modal widget up, or one of another type, the cast gives null and the next tick tries
    // again.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      // The timer goes before the click, so one call answers one box. Deletion is deferred because
      // this lambda is still running on that timer.
      timer->deleteLater();
      // AButton must be one of the box's standard buttons, as button() returns null for any other.
      box->button(AButton)->click();
    }
  });
  timer->start(20);
}

// Compares the whole text, including any "…" at the end. Callers trigger the result directly, so
// the text has to exist in the menu.
QAction* MenuAction(QMenu* AMenu, const QString& AText) {
  for (QAction* a : AMenu->actions())
    if (a->text() == AText) return a;
  return nullptr;
}

}  // namespace

// Qt Test runs the private slots in declaration order on this one object. They share one form,
// store and settings, so shares, ticks and settings left by one slot are seen by the next. Slots
// that change the filter, the portal address or the public host therefore put them back at the
// end.
class TWindowTest : public QObject {
  Q_OBJECT

 private:
  // Declared before FForm so that it is destroyed after it; the form uses files below the sandbox.
  uitest::TUiSandbox FBox;
  // Optional because the form may only be built once initTestCase has redirected the process to
  // the sandbox and replaced the address probes.
  std::optional<TFormMain> FForm;
  // Valid only between initTestCase and cleanupTestCase, while the optional holds a form.
  TFormMain& Form() { return *FForm; }

  // Searches the rows shown now, so a share hidden by the group filter gives -1 just like a
  // deleted one. The index doubles as the row in the list's model, and it has to be looked up
  // again once the rows change.
  int RowOf(const QString& APath) const {
    const auto& rows = FForm->Rows();
    for (int i = 0; i < static_cast<int>(rows.size()); ++i)
      if (rows[i].Path == APath) return i;
    return -1;
  }

 private slots:
  void initTestCase() {
    // Has to come first: everything below may touch the settings or the store.
    FBox.UseForThisProcess();
    // No router or network probes: the link kinds that detect addresses find none.
    TAddressProbes probes;
    probes.Router = [] { return std::string(); };
    // A fixed address makes LAN links the same on every machine that runs the tests.
    probes.Lan = [] { return std::string("192.168.77.10"); };
    // Set before the form exists, so that the form never asks the real probes.
    AddressResolver().SetProbes(probes);
    InstallQtMainThreadPoster();
    TFormOptions options;
    // The server stays off until SavingABindChangeRestartsTheServer starts it itself.
    options.StartServer = false;
    options.RefreshAddresses = false;
    options.ShowInitialPassword = false;
    FForm.emplace(options);
    Form().show();
    // The geometry and mouse tests need a window that is really laid out on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&Form()));
  }

  // The order matters: the form goes first, then both sets of workers are waited for, and the
  // poster installed in initTestCase is removed only when no worker is left to use it.
  void cleanupTestCase() {
    FForm.reset();
    AddressResolver().WaitForWorkers();
    PortalClient().WaitForWorkers();
    RemoveQtMainThreadPoster();
  }

  void RowLayoutAndHitTest() {
    // The card is the row inset by 10 px at the sides and 4 px above and below: 1060 - 20 = 1040
    // and 84 - 8 = 76.
    const TRowLayout l = LayoutRow(QRect(0, 0, 1060, 84), QString());
    QCOMPARE(l.Card, QRect(10, 4, 1040, 76));
    // Check box and badge are centred on the card's middle line, y = 42: 33 + 18 / 2 and 22 + 40 /
    // 2.
    QCOMPARE(l.Check, QRect(24, 33, 18, 18));
    QCOMPARE(l.Badge, QRect(54, 22, 40, 40));
    QCOMPARE(l.Link, QRect(1032, 11, 2, 20));  // empty link: 2 px wide at the right
    // The title stops 14 px before the link, so it shrinks as the link grows, while the
    // description below runs on to the right edge at 1034.
    QCOMPARE(l.Title, QRect(108, 10, 1032 - 14 - 108, 22));
    QCOMPARE(l.Description, QRect(108, 34, 1034 - 108, 18));
    // Stats are right-aligned, 844 + 190 = 1034, and the path ends 16 px before them at 828.
    QCOMPARE(l.Stats, QRect(844, 56, 190, 19));
    QCOMPARE(l.Path, QRect(108, 56, 828 - 108, 19));
    // A very long link takes at most three fifths of the card.
    const TRowLayout wide = LayoutRow(QRect(0, 84, 1060, 84), QString(400, QLatin1Char('x')));
    // 1040 * 3 / 5 = 624 px, far less than 400 characters would need.
    QCOMPARE(wide.Link.width(), 1040 * 3 / 5);
    // Positions follow the row's own offset: this row starts at y = 84 and the link sits 11 px
    // below that, as in the first row.
    QCOMPARE(wide.Link.top(), 84 + 11);

    const QString a = FBox.Write("hit/a.txt", "a"), b = FBox.Write("hit/b.txt", "b");
    Form().PublishPath(a);
    Form().PublishPath(b);
    TShareListView* list = Form().List();
    const int row = RowOf(b);
    QVERIFY(row >= 0);
    const QRect item = list->visualRect(list->Model()->index(row));
    QCOMPARE(item.height(), kRowHeight);
    // Rebuilds the layout from the row's rectangle and link, so the points below are taken from
    // the real positions of its parts.
    const TRowLayout rl = LayoutRow(item, Form().Rows()[row].Url);
    // The check box reacts a little outside its drawn square: 3 px up and left of the corner still
    // counts.
    TRowHit hit = list->HitTestRow(rl.Check.left() - 3, rl.Check.top() - 3);
    QCOMPARE(hit.Row, row);
    QVERIFY(hit.OverCheck);
    // The link has a margin as well: 2 px above its top edge is still a hit.
    hit = list->HitTestRow(rl.Link.center().x(), rl.Link.top() - 2);
    QVERIFY(hit.OverLink && !hit.OverCheck);
    hit = list->HitTestRow(rl.Title.center().x(), rl.Title.center().y());
    QVERIFY(!hit.OverLink && !hit.OverCheck);
    QCOMPARE(hit.Row, row);
    QCOMPARE(list->HitTestRow(3, item.center().y()).Row, row);  // the margin left of the card
    // A point below the last row belongs to no row.
    QCOMPARE(list->HitTestRow(3, item.bottom() + 5000).Row, -1);
  }

  void PublishRules() {
    const QString before = Form().StatusText();
    const size_t rows = Form().Rows().size();
    // A path of blanks is ignored silently: neither the status line nor the list changes.
    Form().PublishPath(QStringLiteral("   "));
    QCOMPARE(Form().StatusText(), before);
    QCOMPARE(Form().Rows().size(), rows);

    const QString nowhere = FBox.Path("no/such/file.txt");
    Form().PublishPath(nowhere);
    QCOMPARE(Form().StatusText(), QStringLiteral("Путь не найден: ") + nowhere);

    const QString folder = FBox.Path("Папка с файлами");
    QDir().mkpath(folder);
    Form().PublishPath(folder);
    const int row = RowOf(folder);
    QVERIFY(row >= 0);
    // A copy, so it stays valid if the form rebuilds its rows.
    const TRowInfo info = Form().Rows()[row];
    QVERIFY(info.IsFolder && info.Enabled && !info.Missing);
    QVERIFY(info.Stats.startsWith(QStringLiteral("0 скачиваний  ·  ")));
    // Publishing puts the link on the clipboard by itself, without a press of the copy button.
    QCOMPARE(QGuiApplication::clipboard()->text(), Form().LastLink());
    QCOMPARE(Form().StatusText(), QStringLiteral("Ссылка скопирована в буфер обмена: ") + Form().LastLink());
    QVERIFY(Form().LastLink().contains(info.Token));
    // With no group chosen in the filter, a new share joins the default group.
    // GroupFilterAndPublishingIntoIt covers the other case.
    QVERIFY(Storage().GetShare(info.Token.toStdString())->InGroup(Storage().DefaultGroupId()));
  }

  void MissingShareKeepsItsLink() {
    const QString file = FBox.Write("gone.txt", "x");
    Form().PublishPath(file);
    // The file disappears without the form being told, so RefreshShares has to notice it. The row
    // must stay, marked as missing, and keep its link.
    QFile::remove(file);
    Form().RefreshShares();
    const TRowInfo row = Form().Rows()[RowOf(file)];
    QVERIFY(row.Missing);
    QVERIFY(!row.Url.isEmpty());
  }

  void TicksSurviveDeletionAndRefresh() {
    const QString x = FBox.Write("tick/x.txt", "x"), y = FBox.Write("tick/y.txt", "y");
    Form().PublishPath(x);
    Form().PublishPath(y);
    QVERIFY(Form().btnGroups->isEnabled());  // before any tick
    // With nothing ticked the button stays enabled and only tells the user what to do.
    Form().btnGroupsClick();
    QCOMPARE(Form().StatusText(), QStringLiteral("Отметьте ресурсы галочками слева"));

    // Tick through the mouse, over the check box of each row.
    TShareListView* list = Form().List();
    for (const QString& path : {x, y}) {
      const int row = RowOf(path);
      // visualRect gives viewport coordinates, so the row has to be scrolled into view first or
      // the click would land outside the viewport.
      list->scrollTo(list->Model()->index(row));
      const QRect item = list->visualRect(list->Model()->index(row));
      const QPoint box = LayoutRow(item, Form().Rows()[row].Url).Check.center();
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box);
    }
    // The exact count relies on no earlier slot having ticked a row.
    QCOMPARE(Form().CheckedTokens().size(), 2);
    QCOMPARE(Form().StatusText(),
             QStringLiteral("Отмечено ресурсов: 2 — можно задать им общие группы доступа"));

    const int row = RowOf(x);
    // Deletion acts on the selected row, not on the ticked ones: x and y are both ticked here, yet
    // only x goes.
    list->SelectRow(row);
    // Armed before the click, because btnDeleteClick does not return until its confirmation box is
    // answered.
    AnswerNextBox(QMessageBox::Yes);
    Form().btnDeleteClick();
    QCOMPARE(Form().StatusText(), QStringLiteral("Ссылка удалена"));
    QCOMPARE(RowOf(x), -1);
    Form().RefreshShares();
    QCOMPARE(Form().CheckedTokens().size(), 2);  // the deleted token stays ticked

    // Answering No keeps the share.
    list->SelectRow(RowOf(y));
    AnswerNextBox(QMessageBox::No);
    Form().btnDeleteClick();
    QVERIFY(RowOf(y) >= 0);

    // Untick: click the box again.
    const QRect item = list->visualRect(list->Model()->index(RowOf(y)));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      LayoutRow(item, Form().Rows()[RowOf(y)].Url).Check.center());
    // What remains is the token of the deleted x; only y was unticked.
    QCOMPARE(Form().CheckedTokens().size(), 1);
  }

  void LinkClickCopiesTheRowLink() {
    const QString file = FBox.Write("link.txt", "l");
    Form().PublishPath(file);
    // PublishPath has already copied this link, so without clearing the clipboard the check below
    // would pass even if the click did nothing.
    QGuiApplication::clipboard()->clear();
    TShareListView* list = Form().List();
    const int row = RowOf(file);
    list->scrollTo(list->Model()->index(row));
    const QRect item = list->visualRect(list->Model()->index(row));
    const QPoint at = LayoutRow(item, Form().Rows()[row].Url).Link.center();
    // The hover state is set by mouse movement, so the pointer moves onto the link before HotRow
    // and HotLink are read.
    QTest::mouseMove(list->viewport(), at);
    QCOMPARE(list->HotRow(), row);
    QVERIFY(list->HotLink());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(QGuiApplication::clipboard()->text(), Form().Rows()[row].Url);
    QCOMPARE(Form().StatusText(), QStringLiteral("Ссылка скопирована: ") + Form().Rows()[row].Url);
  }

  void CopyWithoutExternalAddressGivesLanLink() {
    const QString file = FBox.Write("lan.txt", "l");
    Form().PublishPath(file);
    // The result of the address lookup does not arrive at once, hence the polling compare on the
    // status line.
    Form().cbLinkKind->setCurrentIndex(1);  // external; detection is off and no host is set
    QTRY_COMPARE(Form().StatusText(),
                 QStringLiteral("Внешний адрес определить не удалось — проверьте проброс порта и UPnP"));
    const int row = RowOf(file);
    QVERIFY(Form().Rows()[row].Url.isEmpty());
    Form().List()->SelectRow(row);
    Form().btnCopyClick();
    // Kind 2 is the LAN link. The row has no link of its own while the external address is
    // unknown, so the copy button falls back to this one instead of copying an empty string.
    const QString lan = QString::fromStdString(ShareLinkUrl(Form().Rows()[row].Token.toStdString(), 2));
    QCOMPARE(QGuiApplication::clipboard()->text(), lan);
    QCOMPARE(Form().StatusText(), QStringLiteral("Ссылка скопирована: ") + lan);
    // The choice is stored as the default kind straight away, and the rows get links again.
    Form().cbLinkKind->setCurrentIndex(3);
    QCOMPARE(Config().Get().DefaultLinkKind, 3);
    QVERIFY(!Form().Rows()[RowOf(file)].Url.isEmpty());
  }

  void GroupFilterAndPublishingIntoIt() {
    // Added to the store behind the form's back, so RefreshShares is needed before the filter
    // offers it.
    const TGroup g = Storage().AddGroup("Семья", false, "pw", TGroupRights{TGroupRight::grDownload});
    Form().RefreshShares();
    QComboBox* filter = Form().cbGroup;
    // One entry more than there are groups, for "Все группы" at index 0.
    QCOMPARE(filter->count(), static_cast<int>(Storage().GroupList().size()) + 1);
    QCOMPARE(filter->itemText(0), QStringLiteral("Все группы"));
    filter->setCurrentIndex(filter->findText(QStringLiteral("Семья")));
    QCOMPARE(Form().StatusText(), QStringLiteral("Группа «Семья»: ресурсов — 0"));
    const QString file = FBox.Write("family.txt", "f");
    Form().PublishPath(file);
    // The filter hides the shares of earlier tests, so the new one is the only row. It is listed
    // because publishing under a filter puts the share into the filtered group.
    QCOMPARE(Form().Rows().size(), size_t(1));
    QVERIFY(Storage().GetShare(Form().Rows()[0].Token.toStdString())->InGroup(g.FId));
    // Back to all groups; otherwise RowOf in later tests would miss shares outside this one.
    filter->setCurrentIndex(0);
    QCOMPARE(Form().StatusText(), QStringLiteral("Показаны все ресурсы: %1").arg(Form().Rows().size()));
    // The describe button needs a selected row; without one it only reports that.
    Form().List()->clearSelection();
    Form().btnDescribeClick();
    QCOMPARE(Form().StatusText(), QStringLiteral("Выберите ресурс в списке"));
  }

  void DropPublishesEachPath() {
    const QString a = FBox.Write("drop/один.txt", "1");
    const QString b = FBox.Path("drop/folder");
    QDir().mkpath(b);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
    TShareListView* list = Form().List();
    // Both events go to the viewport, where an item view receives drags. They keep only a pointer
    // to the mime data, so data has to outlive them.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(list->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(list->viewport(), &drop);
    QVERIFY(RowOf(a) >= 0);
    QVERIFY(RowOf(b) >= 0);
  }

  // Each data row types one text into one field, saves, and names the setting to read back with
  // the value expected there.
  void SettingsSaveRules_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    // Numbers out of range are moved to the nearest limit: a page size of 5 becomes 10 and 1000
    // becomes 500.
    QTest::newRow("page size low") << "edPageSize"
                                   << "5"
                                   << "PageSize"
                                   << "10";
    QTest::newRow("page size high") << "edPageSize"
                                    << "1000"
                                    << "PageSize"
                                    << "500";
    // Text that is no number gives the field's default instead of a limit: 100 here, not 10.
    QTest::newRow("page size text") << "edPageSize"
                                    << "abc"
                                    << "PageSize"
                                    << "100";
    // Same split for the session time: 2 is raised to the minimum of 5 minutes, while "abc" gives
    // 60.
    QTest::newRow("session short") << "edSessionTTL"
                                   << "2"
                                   << "SessionTTLMinutes"
                                   << "5";
    QTest::newRow("session text") << "edSessionTTL"
                                  << "abc"
                                  << "SessionTTLMinutes"
                                  << "60";
    QTest::newRow("max conn text") << "edMaxConn"
                                   << "x"
                                   << "MaxConnections"
                                   << "200";
    // An empty field is treated like unreadable text.
    QTest::newRow("per ip text") << "edMaxIP"
                                 << ""
                                 << "MaxConnectionsPerIP"
                                 << "16";
    QTest::newRow("limit text") << "edLimit"
                                << "?"
                                << "SpeedLimitKBps"
                                << "0";
    QTest::newRow("limit") << "edLimit"
                           << "512"
                           << "SpeedLimitKBps"
                           << "512";
    // Blanks count as empty, and an empty bind address is stored as 0.0.0.0.
    QTest::newRow("bind empty") << "edBind"
                                << "  "
                                << "BindAddress"
                                << "0.0.0.0";
    QTest::newRow("pub port text") << "edPubPort"
                                   << "z"
                                   << "PublicPort"
                                   << "0";
  }

  void SettingsSaveRules() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    // Reloads the stored settings first, so text typed for the previous data row does not linger
    // in the other fields.
    Form().LoadSettingsToForm();
    // Has to precede the setText below, because the "bind empty" row edits this same field.
    Form().edBind->setText(QStringLiteral("127.0.0.1"));
    // A name not listed falls through to edPubPort, so a new data row for another field needs a
    // branch here and one in the key chain below.
    QLineEdit* edit = field == "edPageSize"     ? Form().edPageSize
                      : field == "edSessionTTL" ? Form().edSessionTTL
                      : field == "edMaxConn"    ? Form().edMaxConn
                      : field == "edMaxIP"      ? Form().edMaxIP
                      : field == "edLimit"      ? Form().edLimit
                      : field == "edBind"       ? Form().edBind
                                                : Form().edPubPort;
    edit->setText(text);
    Form().btnSaveSettingsClick();
    const TSettings s = Config().Get();
    const QString got = key == "PageSize"              ? QString::number(s.PageSize)
                        : key == "SessionTTLMinutes"   ? QString::number(s.SessionTTLMinutes)
                        : key == "MaxConnections"      ? QString::number(s.MaxConnections)
                        : key == "MaxConnectionsPerIP" ? QString::number(s.MaxConnectionsPerIP)
                        : key == "SpeedLimitKBps"      ? QString::number(s.SpeedLimitKBps)
                        : key == "BindAddress"         ? QString::fromStdString(s.BindAddress)
                                                       : QString::number(s.PublicPort);
    QCOMPARE(got, stored);
    // What was saved is on disk too.
    TServerConfig reread(Config().FileName());
    reread.Load();
    QCOMPARE(reread.Get().PageSize, s.PageSize);
    QCOMPARE(reread.Get().BindAddress, s.BindAddress);
  }

  void SettingsEndpointSplitAndHttpsPort() {
    Form().LoadSettingsToForm();
    Form().edBind->setText(QStringLiteral("127.0.0.1"));
    // A full URL typed as the host is taken apart on saving: https ticks the HTTPS box, 8443 moves
    // to the port field, and the host field keeps the bare name.
    Form().edHost->setText(QStringLiteral("https://files.example.org:8443/"));
    Form().btnSaveSettingsClick();
    QCOMPARE(Form().edHost->text(), QStringLiteral("files.example.org"));
    QCOMPARE(Form().edPubPort->text(), QStringLiteral("8443"));
    QVERIFY(Form().chkPublicHTTPS->isChecked());
    QCOMPARE(Config().Get().PublicPort, 8443);

    Form().edHost->setText(QStringLiteral("files.example.org"));
    // An empty port with HTTPS ticked becomes 443, and the form shows the number it stored.
    Form().edPubPort->clear();
    Form().chkPublicHTTPS->setChecked(true);
    Form().btnSaveSettingsClick();
    QCOMPARE(Config().Get().PublicPort, 443);
    QCOMPARE(Form().edPubPort->text(), QStringLiteral("443"));

    // The password is trimmed before it is stored, so the check below uses it without the blanks.
    // The field is emptied after saving so that the password does not stay on screen.
    Form().edAdminPwd->setText(QStringLiteral(" новый-пароль "));
    Form().btnSaveSettingsClick();
    QVERIFY(Form().edAdminPwd->text().isEmpty());
    QVERIFY(Config().CheckAdminPassword(Config().Get().AdminUser, "новый-пароль"));

    // Links leaving a shared folder: off unless the owner ticks it, and kept on disk.
    QVERIFY(!Form().chkFollowLinks->isChecked());
    Form().chkFollowLinks->setChecked(true);
    Form().btnSaveSettingsClick();
    // A second config object on the same file sees only what reached the disk, not the values held
    // in memory.
    TServerConfig reread(Config().FileName());
    reread.Load();
    QVERIFY(reread.Get().FollowSymlinks);
    Form().chkFollowLinks->setChecked(false);
    Form().btnSaveSettingsClick();
    QVERIFY(!Config().Get().FollowSymlinks);
    // Uploads likewise.
    QVERIFY(!Form().chkUpload->isChecked());
    Form().chkUpload->setChecked(true);
    Form().btnSaveSettingsClick();
    QVERIFY(Config().Get().EnableUpload);
    Form().chkUpload->setChecked(false);
    Form().btnSaveSettingsClick();
    QVERIFY(!Config().Get().EnableUpload);
    // Removes the public address so that links in later tests are not built from it.
    Config().Update([](TSettings& s) {
      s.PublicHost.clear();
      s.PublicPort = 0;
      s.PublicHTTPS = false;
    });
    Config().Save();
  }

  // The language selector: its own name for each language, saved for the next start.
  void InterfaceLanguageChoice() {
    QComboBox* box = Form().cbUiLanguage;
    QCOMPARE(box->itemData(0).toString(), QStringLiteral("auto"));
    // Languages are found by their code, not by position; only "auto" has a fixed place, index 0.
    QCOMPARE(box->itemText(box->findData(QStringLiteral("ru"))), QStringLiteral("Русский"));
    QCOMPARE(box->itemText(box->findData(QStringLiteral("en"))), QStringLiteral("English"));
    Form().LoadSettingsToForm();
    QCOMPARE(box->currentData().toString(), QStringLiteral("auto"));

    const QString note = QStringLiteral("Язык интерфейса сменится после перезапуска программы.");
    box->setCurrentIndex(box->findData(QStringLiteral("en")));
    Form().btnSaveSettingsClick();
    QCOMPARE(QString::fromStdString(Config().Get().UiLanguage), QStringLiteral("en"));
    // The restart note comes at the end of the status text, and only when the saved language
    // differs from the one before.
    QVERIFY2(Form().StatusText().endsWith(note), qPrintable(Form().StatusText()));
    TServerConfig reread(Config().FileName());
    reread.Load();
    QCOMPARE(QString::fromStdString(reread.Get().UiLanguage), QStringLiteral("en"));
    QCOMPARE(ui::OwnerUiLanguage(), QStringLiteral("en"));
    Form().btnSaveSettingsClick();
    QVERIFY2(!Form().StatusText().endsWith(note), "saved again unchanged: no note");
    Form().LoadSettingsToForm();
    QCOMPARE(box->currentData().toString(), QStringLiteral("en"));

    // "auto" follows the locale: LC_ALL before LANG, Russian for a locale without a catalogue.
    box->setCurrentIndex(0);
    // OwnerUiLanguage reads the saved setting, so "auto" has to be saved before the locale can
    // matter.
    Form().btnSaveSettingsClick();
    // A null array means the variable was not set, which is not the same as set but empty; the end
    // of the test restores either state.
    const QByteArray oldAll = qgetenv("LC_ALL");
    for (const auto& [locale, wanted] :
         {std::pair{"en_GB.UTF-8", "en"}, {"de_DE.UTF-8", "ru"}, {"C", "ru"}}) {
      qputenv("LC_ALL", locale);
      QCOMPARE(ui::OwnerUiLanguage(), QString::fromLatin1(wanted));
    }
    if (oldAll.isNull())
      qunsetenv("LC_ALL");
    else
      qputenv("LC_ALL", oldAll);
  }

  void SavingABindChangeRestartsTheServer() {
    Config().Update([](TSettings& s) { s.BindAddress = "0.0.0.0"; });
    Form().LoadSettingsToForm();
    QVERIFY(FileServer().Start());
    Form().edBind->clear();  // stored "0.0.0.0" against an empty field counts as a change
    Form().btnSaveSettingsClick();
    // The restart runs in the background: this text is there as soon as the click returns, the
    // final one only later, hence the polling.
    QCOMPARE(Form().StatusText(), QStringLiteral("Перезапуск…"));
    QTRY_COMPARE(Form().StatusText(), QStringLiteral("Настройки сохранены, сервер перезапущен"));
    QVERIFY(FileServer().Running());
    Form().edBind->setText(QStringLiteral("127.0.0.1"));
    Form().btnSaveSettingsClick();
    QTRY_COMPARE(Form().StatusText(), QStringLiteral("Настройки сохранены, сервер перезапущен"));
    // Nothing has changed since the last save, so the server is left running and the status is the
    // plain message.
    Form().btnSaveSettingsClick();
    QCOMPARE(Form().StatusText(), QStringLiteral("Настройки сохранены"));
    // Brings the state label and the button up to date now, before they are compared.
    Form().UpdateHeader();
    QVERIFY(Form().lblState->text().startsWith(QStringLiteral("Работает · ")));
    QCOMPARE(Form().btnStartStop->Caption(), QStringLiteral("Остановить"));
    Form().btnStartStopClick();
    // Stopping is asynchronous too. The label, button and tray tip are compared without polling,
    // so they must already be updated when this text appears.
    QTRY_COMPARE(Form().StatusText(), QStringLiteral("Сервер остановлен"));
    QVERIFY(!FileServer().Running());
    QCOMPARE(Form().lblState->text(), QStringLiteral("Сервер остановлен"));
    QCOMPARE(Form().btnStartStop->Caption(), QStringLiteral("Запустить"));
    QCOMPARE(Form().Tray()->toolTip(), QStringLiteral("Quenvale Server — остановлен"));
  }

  void WebAdminBox() {
    Form().RefreshServiceTab();
    // The test works from whatever value is stored: the first click inverts it, the second
    // restores it.
    const bool was = Config().Get().WebAdminPanel;
    Form().chkWebAdmin->click();
    // This box takes effect on the click itself, without the save button.
    QCOMPARE(Config().Get().WebAdminPanel, !was);
    QCOMPARE(Form().StatusText(),
             was ? QStringLiteral("Панель управления в браузере отключена; сервер применит настройку сразу")
                 : QStringLiteral("Панель управления в браузере включена"));
    Form().chkWebAdmin->click();
    QCOMPARE(Config().Get().WebAdminPanel, was);
  }

  void MenuAndAutostartBoxes() {
    // Both write below the sandbox's home only.
    Form().RefreshServiceTab();
    QVERIFY(!Form().chkShellMenu->isChecked() && !Form().chkAutoRun->isChecked());
    Form().chkShellMenu->click();
    QVERIFY(ShellMenuInstalled());
    // Checks the location as well, so a run can't go unnoticed if it writes to the user's real
    // home.
    QVERIFY(QString::fromStdString(ShellMenuFiles().front()).startsWith(FBox.Path("home")));
    QCOMPARE(Form().StatusText(),
             QStringLiteral("Пункт меню добавлен, иконка: ") + QString::fromStdString(ShellMenuIcon()));
    Form().chkShellMenu->click();
    QVERIFY(!ShellMenuInstalled());
    QCOMPARE(Form().StatusText(), QStringLiteral("Пункт меню файлового менеджера удалён"));

    Form().chkAutoRun->click();
    QVERIFY(AutoRunEnabled());
    QVERIFY(QString::fromStdString(AutoRunFile()).startsWith(FBox.Path("home")));
    QCOMPARE(Form().StatusText(), QStringLiteral("Автозапуск включён"));
    // Reloads the tab to see that the tick also survives a fresh read of the state.
    Form().RefreshServiceTab();
    QVERIFY(Form().chkAutoRun->isChecked());
    Form().chkAutoRun->click();
    QVERIFY(!AutoRunEnabled());
    QCOMPARE(Form().StatusText(), QStringLiteral("Автозапуск выключен"));
  }

  void PortalSyncEvery450Ticks() {
    Form().hide();
    for (int i = 0; i < 3; ++i) Form().tmrRefreshTimer();
    QCOMPARE(Form().PortalTick(), 0);  // no portal address: the counter stands still

    // A portal nobody listens at: the synchronisation fails fast and says so.
    Config().Update(
        [](TSettings& s) { s.PortalUrl = "http://127.0.0.1:" + std::to_string(uitest::FreePort()); });
    Config().Save();
    QTest::qWait(100);  // log lines of earlier tests reach the status line first
    // A marker: any other text later means the synchronisation has reported something.
    Form().ShowInfo(QStringLiteral("-"));
    // No events run inside the loop, so the window's own timer adds nothing.
    const int from = Form().PortalTick();
    for (int i = from; i < 449; ++i) Form().tmrRefreshTimer();
    QCOMPARE(Form().PortalTick(), 449);
    QCOMPARE(Form().StatusText(), QStringLiteral("-"));
    // The 450th tick starts the synchronisation and sets the counter back to 0.
    Form().tmrRefreshTimer();
    QCOMPARE(Form().PortalTick(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(Form().StatusText() != QStringLiteral("-"), 15000);
    // Lets the worker finish before its address is cleared.
    PortalClient().WaitForWorkers();
    Config().Update([](TSettings& s) { s.PortalUrl.clear(); });
    Config().Save();
    // Undoes the hide() at the start; the next test expects a visible window.
    Form().miShowClick();
  }

  void TrayMenuAndHiding() {
    QMenu* menu = Form().TrayMenu();
    QStringList texts;
    // Separators become "-", so one comparison checks the entries, their order and their grouping.
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(texts, QStringList({"Открыть окно", "Добавить файл…", "Добавить папку…", "-",
                                 "Веб-панель управления", "-", "Выход"}));
    QCOMPARE(menu->defaultAction(), MenuAction(menu, "Открыть окно"));

    // Closing with minimise-to-tray hides; "Открыть окно" brings the window back.
    QVERIFY(Form().isVisible());
    Form().close();
    QVERIFY(!Form().isVisible());
    MenuAction(menu, "Открыть окно")->trigger();
    QVERIFY(Form().isVisible());
    Form().showMinimized();
    // Minimising reaches the window as an event, so hiding may take a moment.
    QTRY_VERIFY(!Form().isVisible());
    Form().miShowClick();
    QVERIFY(Form().isVisible());

    // A hidden window shows the notification after a hand-over.
    Form().hide();
    const QString file = FBox.Write("tray.txt", "t");
    // Publishes and copies the link as PublishPath does, but must not bring the window to the
    // front.
    Form().AddPathFromShell(file);
    QCOMPARE(QGuiApplication::clipboard()->text(), Form().LastLink());
    QVERIFY(!Form().isVisible());

    // "Выход" closes for real.
    Form().miShowClick();
    MenuAction(menu, "Выход")->trigger();
    QVERIFY(!Form().isVisible());
  }

  void TabsArePaintedAndRefresh() {
    TPaintedTabs* tabs = Form().Tabs();
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(2), QStringLiteral("Служба и интеграция"));
    QCOMPARE(tabs->tabBar()->tabRect(1).size(), QSize(190, 40));
    // The previous test leaves the window closed.
    Form().miShowClick();
    tabs->setCurrentIndex(2);
    QVERIFY(Form().lblSvcState->text().startsWith(QStringLiteral("Состояние службы: ")));
    // The tab bar is drawn into an image instead of being read from the screen, so windows lying
    // over it can't disturb the pixel check.
    QImage shot(tabs->tabBar()->size(), QImage::Format_RGB32);
    tabs->tabBar()->render(&shot);
    const QRect active = tabs->tabBar()->tabRect(2);
    // 4 px above the lower edge lies inside the accent bar that marks the current tab.
    QCOMPARE(shot.pixelColor(active.center().x(), active.bottom() - 4), clAccent);  // the active bar
    tabs->setCurrentIndex(0);
  }
};

// Creates the QApplication before the test object, which the form and the timers on qApp need.
QTEST_MAIN(TWindowTest)
#include "test_ui_window.moc"

// The first-run dialog against a private data directory and home, with fake
// systemctl, loginctl, ufw and pkexec on PATH and a scripted portal: the
// plan, its confirmation, what applying does, skipping, and the close
// question that leaves SetupDone untouched. Run as root the firewall rule is
// added directly; otherwise (and in the unprivileged re-run ctest makes
// when it runs as root) it goes through pkexec.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include "core/Config.h"
#include "host/ProgramPath.h"
#include "host/ServiceCtl.h"
#include "host/ShellMenu.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "support/DialogTestKit.h"
#include "support/FakeTools.h"
#include "support/ModalDriver.h"
#include "tests/support/FakeHttp.h"
#include "ui/PaintedButton.h"
#include "ui/SetupForm.h"

using namespace qv;
using namespace qv::test;
using namespace qv::uitest;
using qv::ui::TFormSetup;

namespace {

// Runs the first-run dialog and compares what it announces with what it leaves behind: the
// settings on disk, the administrator password, the menu entry, autostart, the commands logged by
// the fake tools and the requests logged by the portal. init() takes these back to the state
// before setup, with port 8443 and the password before-setup, so an unchanged value is easy to
// recognise. Tests usually set the five boxes together with TickAll and then adjust the ones they
// need. Answers to message boxes are armed before the click that opens them.
void TickAll(QWidget* AForm, bool AOn) {
  for (const char* name : {"chkShellMenu", "chkAutoRun", "chkService", "chkFirewall", "chkPortal"})
    Child<QCheckBox>(AForm, name)->setChecked(AOn);
}

// The settings as the file has them (what the next start sees).
TSettings Stored() {
  // A second TServerConfig on the same file, so changes that exist only in the memory of Config()
  // do not count.
  TServerConfig fresh(Config().FileName());
  fresh.Load();
  return fresh.Get();
}

// Starts with a space because PlanListsTheTickedSteps appends it directly to the firewall line,
// and only when the process is not elevated.
const QString kRights = QStringLiteral(" (потребуется подтверждение прав)");

}  // namespace

// Members are built in the order of declaration: FTools takes its directory from FSandbox.Root(),
// so the sandbox has to come first.
class TSetupTest : public QObject {
  Q_OBJECT

  TSandboxInUse FSandbox;
  // The route is given once and serves the whole run; init() clears the log but leaves the route
  // alone.
  TFakeHttp FPortal{nlohmann::json{{"POST /api/quenvale.php", {{"status", 200}, {"body", "{\"ok\":true}"}}}}};
  // After the portal: its script needs the real PATH to start.
  TFakeTools FTools{FSandbox.Root() + "/tools", {"systemctl", "loginctl", "ufw", "pkexec"}};

 private slots:
  void initTestCase() {
    InstallQtMainThreadPoster();
    AddressResolver().SetProbes(
        {[] { return std::string("198.51.100.5"); }, [] { return std::string("192.168.1.7"); }, {}});
    // The default portal is the scripted one, so a registration started by chkPortal ends up
    // there. init() empties PortalUrl but not this default.
    Config().Update([&](TSettings& s) {
      s.AutoDetectPublic = false;
      s.UseUPnP = false;
      s.AddressServices = {};
      s.DefaultPortalUrl = FPortal.Url("/");
    });
  }

  void init() {
    Config().Update([](TSettings& s) {
      s.SetupDone = false;
      s.Port = 8443;
      s.PortalUrl = "";
      s.PortalToken = "";
    });
    // A known password lets a test show that setup left the old one alone. It is set before Save
    // so that the file has it too.
    Config().SetAdminPassword("before-setup");
    Config().Save();
    std::string ignored;
    RemoveShellMenu(ignored);
    SetAutoRun(ProgramPath(), false);
    QFile::remove(FSandbox.Path("home") + "/.config/systemd/user/quenvalesvc.service");
    // Cleared after the cleanup above, so tool calls made by the cleanup are not blamed on the
    // dialog by tests that expect none.
    FTools.ClearCalls();
    // The answer is keyed by tool and subcommand: systemctl show reports a unit that is loaded and
    // enabled but not running.
    FTools.Answer("systemctl-show", "LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n");
    FPortal.ClearLog();
    // The skip test expects an empty clipboard, while applying copies the password there.
    QApplication::clipboard()->clear();
  }

  void OpensWithAPortAPasswordAndTheTicks() {
    TFormSetup form;
    form.show();
    QCOMPARE(form.size(), QSize(560, 468));
    QCOMPARE(form.windowTitle(), QStringLiteral("Quenvale — первый запуск"));
    QCOMPARE(Child<QLineEdit>(&form, "edPort")->text(), QStringLiteral("8443"));
    const QString password = Child<QLineEdit>(&form, "edPassword")->text();
    // The proposed password has 12 characters and is shown in plain text, since the user has to be
    // able to note it down.
    QCOMPARE(password.size(), 12);
    QCOMPARE(Child<QLineEdit>(&form, "edPassword")->echoMode(), QLineEdit::Normal);
    QVERIFY(Child<QCheckBox>(&form, "chkShellMenu")->isChecked());
    QVERIFY(Child<QCheckBox>(&form, "chkAutoRun")->isChecked());
    QVERIFY(Child<QCheckBox>(&form, "chkPortal")->isChecked());
    // A user service asks for no rights here; the firewall does unless root.
    QVERIFY(Child<QCheckBox>(&form, "chkService")->isChecked());
    QCOMPARE(Child<QCheckBox>(&form, "chkFirewall")->isChecked(), IsElevated());
    const QString list = QString::fromStdString(FPortal.Url("")) + "/my.php";
    // The space after the address makes sure it ends there and is not just the beginning of a
    // longer one.
    QVERIFY(Child<QLabel>(&form, "lblState")->text().startsWith(QStringLiteral("Портал ") + list + " "));
    QCOMPARE(ui::PortalListAddress(), list);
    // Another dialog proposes another password.
    TFormSetup other;
    QVERIFY(Child<QLineEdit>(&other, "edPassword")->text() != password);
  }

  void PlanListsTheTickedSteps() {
    TFormSetup form;
    TickAll(&form, true);
    // The plan shows the port as typed apart from the outer spaces: " 70000 " becomes 70000
    // although no such port exists. The range matters only when the plan is applied.
    Child<QLineEdit>(&form, "edPort")->setText(QStringLiteral(" 70000 "));
    const QString firewall =
        QStringLiteral("• правило брандмауэра для порта") + (IsElevated() ? "" : kRights);
    // The lines come in a fixed order, with the portal before the firewall, and are joined by CR
    // LF.
    QCOMPARE(
        form.PlanText(),
        QStringList({QStringLiteral("• порт сервера: 70000"),
                     QStringLiteral("• будет задан пароль администратора"),
                     QStringLiteral("• пункт в меню файлового менеджера"),
                     QStringLiteral("• автозапуск при входе в систему"),
                     QStringLiteral("• установка и запуск службы"),
                     QStringLiteral("• регистрация в общем списке на ") + ui::PortalListAddress(), firewall})
            .join("\r\n"));
    TickAll(&form, false);
    // A password of spaces counts as none, so its line disappears and the port line, which has no
    // box of its own, is what remains.
    Child<QLineEdit>(&form, "edPassword")->setText(QStringLiteral("   "));
    QCOMPARE(form.PlanText(), QStringLiteral("• порт сервера: 70000"));
  }

  void DecliningThePlanChangesNothing() {
    TFormSetup form;
    form.show();
    auto log = std::make_shared<TModalLog>();
    AnswerNextBox(QMessageBox::No, log);
    Click(&form, "pbApply");
    QCOMPARE(log->Count(), 1);
    // PlanText() separates lines with CR LF, but the message box gets plain line feeds.
    QVERIFY(log->Texts[0].startsWith(QStringLiteral("Будет выполнено:\n\n• порт сервера: 8443\n")));
    QVERIFY(log->Texts[0].endsWith(QStringLiteral("\nПродолжить?")));
    QVERIFY(form.isVisible());
    QVERIFY(!form.Applied());
    QVERIFY(!Stored().SetupDone);
    QVERIFY(Config().CheckAdminPassword("admin", "before-setup"));
    QVERIFY(!ShellMenuInstalled());
    // The log was cleared before the dialog was made, so this also shows that opening it runs none
    // of the fake tools.
    QVERIFY(FTools.Calls().isEmpty());
  }

  void ApplyingCarriesOutEveryStep() {
    TFormSetup form;
    form.show();
    TickAll(&form, true);
    Child<QLineEdit>(&form, "edPort")->setText(QStringLiteral("8090"));
    // The outer spaces are dropped: both the stored password and the clipboard get s3cret-pass.
    Child<QLineEdit>(&form, "edPassword")->setText(QStringLiteral(" s3cret-pass "));
    auto log = std::make_shared<TModalLog>();
    AnswerEveryBox(QMessageBox::Yes, log);  // the plan; the results box takes Ok
    Click(&form, "pbApply");
    // Two boxes are expected, the plan and then the results. Answering has to go on until the
    // second has been seen.
    WaitUntil([&] { return log->Count() == 2; });
    StopAnswering();
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Accepted));

    const TSettings stored = Stored();
    QVERIFY(stored.SetupDone);
    QCOMPARE(stored.Port, 8090);
    // PortalUrl was empty before, so this value was taken from DefaultPortalUrl.
    QCOMPARE(stored.PortalUrl, FPortal.Url("/"));
    QCOMPARE(stored.PortalToken.size(), std::size_t(32));
    QVERIFY(Config().CheckAdminPassword("admin", "s3cret-pass"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("s3cret-pass"));
    QVERIFY(ShellMenuInstalled());
    QVERIFY(AutoRunEnabled());
    QVERIFY(QFile::exists(FSandbox.Path("home") + "/.config/systemd/user/quenvalesvc.service"));

    // The results follow their own order: unlike in the plan, the firewall comes before the
    // portal.
    QStringList expected{
        QStringLiteral("пароль администратора задан и скопирован в буфер обмена"),
        QStringLiteral("пункт «Поделиться через Quenvale» добавлен в меню файлового менеджера"),
        QStringLiteral("приложение будет запускаться при входе в систему"),
        QStringLiteral("служба установлена и запущена")};
    // Without root the rule is handed to pkexec, so the results do not claim that the port is
    // open.
    if (IsElevated()) expected << QStringLiteral("порт 8090 открыт в брандмауэре");
    expected << QStringLiteral("сервер будет показан в общем списке на ") + ui::PortalListAddress();
    QCOMPARE(log->Texts[1], QStringLiteral("Готово:\n\n") + expected.join("\n"));

    // The tools: the user unit enabled and started, lingering asked for, and
    // the firewall rule either added here or left to the privileged re-run.
    const QString exe = QString::fromStdString(ProgramPath());
    // The pkexec call may be logged after the results box has closed, so it is waited for. As root
    // the expected count is zero.
    QVERIFY(WaitUntil([&] { return FTools.Calls().filter("pkexec").size() == (IsElevated() ? 0 : 1); }));
    const QStringList calls = FTools.Calls();
    QVERIFY(calls.contains("systemctl --user enable quenvalesvc.service"));
    QVERIFY(calls.contains("systemctl --user start quenvalesvc.service"));
    QVERIFY(calls.contains("loginctl enable-linger"));
    if (IsElevated()) {
      QVERIFY(!calls.filter(QRegularExpression("^ufw allow 8090")).isEmpty());
    } else {
      QVERIFY(calls.filter("ufw").isEmpty());
      QVERIFY(calls.contains("pkexec " + exe + " /firewall 8090"));
    }
    // The portal heard about the server.
    QVERIFY(WaitUntil([&] { return !FPortal.Paths().empty(); }));
    QCOMPARE(FPortal.Paths().front(), std::string("/api/quenvale.php?action=register"));
    PortalClient().WaitForWorkers();
  }

  void AFailedStepIsReportedAndTheRestStillRuns() {
    // The fake enable command prints this text and exits with 1; the same text must appear in the
    // results after the word for the service.
    FTools.Answer("systemctl-enable", "Failed to enable unit: Access denied", 1);
    TFormSetup form;
    form.show();
    TickAll(&form, false);
    Child<QCheckBox>(&form, "chkService")->setChecked(true);
    Child<QCheckBox>(&form, "chkAutoRun")->setChecked(true);
    Child<QLineEdit>(&form, "edPassword")->clear();
    auto log = std::make_shared<TModalLog>();
    AnswerEveryBox(QMessageBox::Yes, log);
    Click(&form, "pbApply");
    WaitUntil([&] { return log->Count() == 2; });
    StopAnswering();
    // value(1) gives an empty string when there was no second box, so the comparison fails instead
    // of reading past the end of the list.
    QCOMPARE(log->Texts.value(1),
             QStringLiteral("Готово:\n\nприложение будет запускаться при входе в систему\n"
                            "служба: Failed to enable unit: Access denied"));
    QVERIFY(Stored().SetupDone);
    QVERIFY(Config().CheckAdminPassword("admin", "before-setup"));
    // init() does not reset this answer, so it is put back here for the tests that follow.
    FTools.Answer("systemctl-enable", "", 0);
  }

  void NothingTickedStoresThePortOnlyWithoutAResultsBox() {
    TFormSetup form;
    form.show();
    TickAll(&form, false);
    Child<QLineEdit>(&form, "edPassword")->clear();
    Child<QLineEdit>(&form, "edPort")->setText(QStringLiteral("9000"));
    auto log = std::make_shared<TModalLog>();
    AnswerEveryBox(QMessageBox::Yes, log);
    Click(&form, "pbApply");
    // A fixed wait, because the point is that no second box appears; there is no event to wait
    // for.
    QTest::qWait(100);
    StopAnswering();
    QCOMPARE(log->Count(), 1);  // the plan only
    QVERIFY(form.Applied());
    QCOMPARE(Stored().Port, 9000);
    QVERIFY(Stored().SetupDone);
    QVERIFY(FTools.Calls().isEmpty());
    QVERIFY(Config().CheckAdminPassword("admin", "before-setup"));
  }

  void APortOutOfRangeKeepsTheOldOne() {
    // One port above 65535, one zero and one that is no number. For 70000 the plan still shows
    // 70000, while the file keeps 8443.
    for (const char* port : {"70000", "0", "abc"}) {
      // Without this reset the SetupDone check would pass from the second round on because of the
      // round before.
      Config().Update([](TSettings& s) { s.SetupDone = false; });
      TFormSetup form;
      form.show();
      TickAll(&form, false);
      Child<QLineEdit>(&form, "edPort")->setText(QString::fromLatin1(port));
      auto log = std::make_shared<TModalLog>();
      AnswerEveryBox(QMessageBox::Yes, log);
      Click(&form, "pbApply");
      StopAnswering();
      QVERIFY2(log->Texts.value(0).contains(QStringLiteral("• порт сервера: ") + port), port);
      QCOMPARE(Stored().Port, 8443);
      QVERIFY(Stored().SetupDone);
    }
  }

  void SkipStoresThePasswordOnly() {
    TFormSetup form;
    form.show();
    Child<QLineEdit>(&form, "edPassword")->setText(QStringLiteral("skip-pass"));
    Child<QLineEdit>(&form, "edPort")->setText(QStringLiteral("9100"));
    Click(&form, "pbSkip");
    QVERIFY(form.Applied());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QVERIFY(Stored().SetupDone);
    // The typed 9100 is dropped: skipping takes over the password field but not the port.
    QCOMPARE(Stored().Port, 8443);
    QVERIFY(Config().CheckAdminPassword("admin", "skip-pass"));
    QVERIFY(QApplication::clipboard()->text().isEmpty());
    QVERIFY(!ShellMenuInstalled());
    QVERIFY(FTools.Calls().isEmpty());
  }

  void LeavingAsksAndMarksNothing() {
    auto log = std::make_shared<TModalLog>();
    OnNextModal("qv::ui::TFormSetup", [&](QWidget* AForm) {
      AnswerNextBox(QMessageBox::No, log);
      AForm->close();
      QVERIFY(AForm->isVisible());
      AnswerNextBox(QMessageBox::No, log);
      // Escape must ask the same question as closing the window; after No the dialog stays open
      // either way.
      QTest::keyClick(AForm, Qt::Key_Escape);
      QVERIFY(AForm->isVisible());
      AnswerNextBox(QMessageBox::Yes, log);
      AForm->close();
    });
    QVERIFY(!TFormSetup::Execute());
    QCOMPARE(log->Count(), 3);
    QCOMPARE(log->Texts[0],
             QStringLiteral("Прервать первичную настройку и выйти?\n\nНичего не будет изменено, "
                            "мастер откроется при следующем запуске."));
    // SetupDone is still false, so the next start offers the setup again.
    QVERIFY(TFormSetup::NeedSetup());
    QVERIFY(!Stored().SetupDone);
    QVERIFY(Config().CheckAdminPassword("admin", "before-setup"));
    QVERIFY(FTools.Calls().isEmpty());
  }
};

QTEST_MAIN(TSetupTest)
#include "test_ui_setup.moc"

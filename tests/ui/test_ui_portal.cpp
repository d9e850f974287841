// The portal dialog against a private data directory and a scripted portal
// on 127.0.0.1: what it shows, the save rules, the key replacement and the
// connection test, which runs while the window keeps answering.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "core/Config.h"
#include "net/Net.h"
#include "net/Portal.h"
#include "support/DialogTestKit.h"
#include "support/ModalDriver.h"
#include "tests/support/FakeHttp.h"
#include "ui/PaintedButton.h"
#include "ui/PortalForm.h"

using namespace qv;
using namespace qv::test;
using namespace qv::uitest;
using nlohmann::json;
using qv::ui::TFormPortal;

namespace {

// Drives the portal dialog through child widgets found by object name and checks the outcome in
// three places: the text in the window, the settings read back from disk, and the requests a
// scripted portal logged. init() returns the shared configuration to no portal and no key before
// each test and gives the portal a plain 200 answer, so a test may change either. Where the dialog
// runs through Execute, the user's part is armed with OnNextModal beforehand, because Execute
// returns once the dialog has closed.
QString State(QWidget* AForm) {
  return Child<QLabel>(AForm, "lblState")->text();
}

// Loads the settings file into a separate TServerConfig, so a value that Config() holds in memory
// but has not written does not pass for a saved one.
TSettings Stored() {
  TServerConfig fresh(Config().FileName());
  fresh.Load();
  return fresh.Get();
}

// The route key leaves out the query, while the request log keeps it: the same call is logged as
// /api/quenvale.php?action=register. AReason follows the status in the dialog's error line, as in
// "503 Service Unavailable".
json Register(int AStatus, const std::string& AReason, double ADelay = 0) {
  return json{{"POST /api/quenvale.php",
               {{"status", AStatus}, {"reason", AReason}, {"body", ""}, {"delay", ADelay}}}};
}

}  // namespace

// FSandbox is declared first, so it exists before the portal and outlives it. What initTestCase()
// sets holds for the whole run; init() resets the rest.
class TPortalTest : public QObject {
  Q_OBJECT

  TSandboxInUse FSandbox;
  TFakeHttp FPortal;

 private slots:
  void initTestCase() {
    InstallQtMainThreadPoster();
    // Fixed answers replace the address lookups, so results do not depend on the network of the
    // machine.
    AddressResolver().SetProbes(
        {[] { return std::string("198.51.100.5"); }, [] { return std::string("192.168.1.7"); }, {}});
    Config().Update([](TSettings& s) {
      s.AutoDetectPublic = false;
      s.UseUPnP = false;
      s.AddressServices = {};
    });
  }

  void init() {
    Config().Update([](TSettings& s) {
      s.PortalUrl = "";
      s.PortalToken = "";
      s.ServerTitle = "";
      s.PublicHost = "";
      s.PublicPort = 0;
      s.PublicHTTPS = false;
      s.PortalCert = true;
      s.CertSerial = "";
      s.UseTLS = false;
    });
    // Stored() reads the file, so the reset has to reach the disk as well as memory.
    Config().Save();
    FPortal.SetRoutes(Register(200, "OK"));
    // Some tests expect an empty request log, which an earlier test's requests would spoil.
    FPortal.ClearLog();
  }

  void WithoutAPortalItSaysSo() {
    TFormPortal form;
    QCOMPARE(form.size(), QSize(620, 420));
    QCOMPARE(form.windowTitle(), QStringLiteral("Центральный портал"));
    QCOMPARE(State(&form),
             QStringLiteral("Портал не настроен: сервер не появляется в общем списке. Достаточно "
                            "указать адрес — ключ создастся сам."));
    // The notice is the field's real text, not a Qt placeholder, so code reading edToken must not
    // take it for a key.
    QCOMPARE(Child<QLineEdit>(&form, "edToken")->text(),
             QStringLiteral("(создастся автоматически при первой связи)"));
    QVERIFY(Child<QLineEdit>(&form, "edToken")->isReadOnly());
    QCOMPARE(Child<QLabel>(&form, "lblCertInfo")->text(),
             QStringLiteral("Сертификат с портала ещё не получен"));
    QVERIFY(Child<QCheckBox>(&form, "chkCert")->isChecked());

    // A test with no address contacts nothing.
    Click(&form, "pbTest");
    QCOMPARE(State(&form), QStringLiteral("Укажите адрес портала."));
    // Gives a stray request time to arrive; checked at once, the log could be empty merely because
    // it was too early.
    QTest::qWait(100);
    QVERIFY(FPortal.Paths().empty());
  }

  void WithAPortalItShowsTheKeyCertificateAndLastContact() {
    Config().Update([&](TSettings& s) {
      s.PortalUrl = FPortal.Url("/");
      s.PortalToken = "tokenAAAAbbbbCCCCddddEEEEffffGGGG";
      s.CertSerial = "0A1B2C";
    });
    TFormPortal form;
    QCOMPARE(Child<QLineEdit>(&form, "edToken")->text(), QStringLiteral("tokenAAAAbbbbCCCCddddEEEEffffGGGG"));
    QCOMPARE(Child<QLabel>(&form, "lblCertInfo")->text(), QStringLiteral("Установлен сертификат: 0A1B2C"));
    // The client outlives this dialog and init() does not reset it, so the "not yet" text is
    // expected only while no contact is recorded.
    if (PortalClient().LastSuccess() <= 0)
      QCOMPARE(State(&form), QStringLiteral("Последняя связь: ещё не было"));
  }

  void TestRunsOffTheWindowThreadAndReports() {
    // The delay holds the answer back long enough for the checks right after the click to see the
    // busy state.
    FPortal.SetRoutes(Register(200, "OK", 1.0));
    TFormPortal form;
    form.show();
    Child<QLineEdit>(&form, "edUrl")->setText(QString::fromStdString(" " + FPortal.Url("/") + " "));
    Child<QLineEdit>(&form, "edTitle")->setText(QStringLiteral(" Мой сервер "));
    // A whole address goes into the host field: files.example.org stays there and 9443 moves to
    // PublicPort.
    Child<QLineEdit>(&form, "edHost")->setText(QStringLiteral("https://files.example.org:9443"));
    Click(&form, "pbTest");
    // The window answers while the portal takes its time.
    QCOMPARE(State(&form), QStringLiteral("Связываюсь с порталом…"));
    QVERIFY(!Child<ui::TPaintedButton>(&form, "pbTest")->isEnabled());
    QVERIFY(form.Testing());
    QVERIFY(WaitUntil([&] { return !form.Testing(); }, 20000));
    QCOMPARE(State(&form), QStringLiteral("Сервер зарегистрирован на портале"));
    QVERIFY(Child<ui::TPaintedButton>(&form, "pbTest")->isEnabled());
    // The key the portal client made is shown; the host was split off the address.
    const std::string token = Config().Get().PortalToken;
    QCOMPARE(token.size(), std::size_t(32));
    QCOMPARE(Child<QLineEdit>(&form, "edToken")->text(), QString::fromStdString(token));
    QCOMPARE(Child<QLineEdit>(&form, "edHost")->text(), QStringLiteral("files.example.org"));
    // pbSave was never clicked: starting a connection test already puts the trimmed fields into
    // the running configuration.
    QCOMPARE(Config().Get().PublicPort, 9443);
    QCOMPARE(Config().Get().ServerTitle, std::string("Мой сервер"));
    const json request = FPortal.Requests().at(0);
    QCOMPARE(request["path"].get<std::string>(), std::string("/api/quenvale.php?action=register"));
    QCOMPARE(json::parse(request["body"].get<std::string>())["name"].get<std::string>(),
             std::string("Мой сервер"));

    // A failing portal: its status in the state line.
    FPortal.SetRoutes(Register(503, "Service Unavailable"));
    Click(&form, "pbTest");
    // Testing() is already true when Click returns, as checked above, so this wait cannot end
    // before the second attempt has run.
    QVERIFY(WaitUntil([&] { return !form.Testing(); }, 20000));
    QCOMPARE(State(&form), QStringLiteral("Портал недоступен: 503 Service Unavailable"));
    PortalClient().WaitForWorkers();
  }

  void NoAnswerShowsTheError() {
    TFormPortal form;
    form.show();
    // Nothing listens on this port, so the connection fails without any HTTP status. The error
    // text after the prefix can vary, hence the startsWith below.
    Child<QLineEdit>(&form, "edUrl")
        ->setText(QStringLiteral("http://127.0.0.1:%1/").arg(ClosedLoopbackPort()));
    Click(&form, "pbTest");
    QVERIFY(WaitUntil([&] { return !form.Testing(); }, 30000));
    QVERIFY2(State(&form).startsWith(QStringLiteral("Портал недоступен: ")), qPrintable(State(&form)));
    PortalClient().WaitForWorkers();
  }

  void ClosingDuringATestIsSafe() {
    FPortal.SetRoutes(Register(200, "OK", 1.0));
    {
      TFormPortal form;
      form.show();
      Child<QLineEdit>(&form, "edUrl")->setText(QString::fromStdString(FPortal.Url("/")));
      Click(&form, "pbTest");
      QVERIFY(form.Testing());
    }
    // The worker must finish before the event loop turns again, otherwise there would be no
    // completion to deliver yet.
    PortalClient().WaitForWorkers();
    QTest::qWait(50);  // the completion finds no window
  }

  void ReplacingTheKeyAsksAndSavesAtOnce() {
    // The old key also has 32 characters, so the length check at the end proves nothing by itself
    // and the new key is compared with this one too.
    Config().Update([](TSettings& s) { s.PortalToken = "oldKEYoldKEYoldKEYoldKEYoldKEY12"; });
    Config().Save();
    auto log = std::make_shared<TModalLog>();
    OnNextModal("qv::ui::TFormPortal", [&](QWidget* AForm) {
      // The answer is armed before the click, because the click opens the question and waits
      // there.
      AnswerNextBox(QMessageBox::No, log);
      Click(AForm, "pbGenerate");
      QCOMPARE(Child<QLineEdit>(AForm, "edToken")->text(),
               QStringLiteral("oldKEYoldKEYoldKEYoldKEYoldKEY12"));
      AnswerNextBox(QMessageBox::Yes, log);
      Click(AForm, "pbGenerate");
      QCOMPARE(State(AForm), QStringLiteral("Ключ заменён."));
      QCOMPARE(Child<QLineEdit>(AForm, "edToken")->text(),
               QString::fromStdString(Config().Get().PortalToken));
      Click(AForm, "pbCancel");
    });
    // Cancel makes Execute return false, yet the new key is on disk: answering Yes stores it
    // without pbSave.
    QVERIFY(!TFormPortal::Execute(nullptr));
    QCOMPARE(log->Count(), 2);
    QCOMPARE(log->Texts[0],
             QStringLiteral("Сменить ключ этого сервера?\n\nНа портале появится новая запись, прежняя "
                            "со временем исчезнет из общего списка."));
    const std::string key = Stored().PortalToken;
    QCOMPARE(key.size(), std::size_t(32));
    QVERIFY(key != "oldKEYoldKEYoldKEYoldKEYoldKEY12");
  }

  void SaveStoresTheFieldsAndMakesAKey() {
    OnNextModal("qv::ui::TFormPortal", [&](QWidget* AForm) {
      Child<QLineEdit>(AForm, "edUrl")->setText(QStringLiteral("  https://portal.example.net/  "));
      Child<QLineEdit>(AForm, "edTitle")->setText(QStringLiteral(" Дом "));
      Child<QLineEdit>(AForm, "edHost")->setText(QStringLiteral(" http://home.example.net:8080 "));
      Child<QCheckBox>(AForm, "chkCert")->setChecked(false);
      Click(AForm, "pbSave");
    });
    QVERIFY(TFormPortal::Execute(nullptr));
    const TSettings stored = Stored();
    QCOMPARE(stored.PortalUrl, std::string("https://portal.example.net/"));
    QCOMPARE(stored.ServerTitle, std::string("Дом"));
    QCOMPARE(stored.PublicHost, std::string("home.example.net"));
    QCOMPARE(stored.PublicPort, 8080);
    QVERIFY(!stored.PortalCert);
    // init() emptied the key, so this one was made by saving.
    QCOMPARE(stored.PortalToken.size(), std::size_t(32));
    QVERIFY(FPortal.Paths().empty());

    // An empty address switches the portal off and makes no key.
    Config().Update([](TSettings& s) { s.PortalToken = ""; });
    OnNextModal("qv::ui::TFormPortal", [&](QWidget* AForm) {
      Child<QLineEdit>(AForm, "edUrl")->clear();
      Click(AForm, "pbSave");
    });
    QVERIFY(TFormPortal::Execute(nullptr));
    QVERIFY(Stored().PortalUrl.empty());
    QVERIFY(Stored().PortalToken.empty());
  }
};

QTEST_MAIN(TPortalTest)
#include "test_ui_portal.moc"

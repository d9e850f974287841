// The window stays responsive while the real server restarts or stops: the
// server waits there for a request in progress, the Qt event loop must not.

#include <QApplication>
#include <QElapsedTimer>
#include <QSet>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "UiSandbox.h"
#include "core/Config.h"
#include "host/ServerHost.h"
#include "net/Net.h"
#include "server/Server.h"
#include "tests/support/Http.h"
#include "ui/MainWindow.h"
#include "ui/QtMainThread.h"

using namespace qv;
using namespace qv::ui;
using namespace std::chrono_literals;

namespace {

// Ticks every 10 ms and keeps the longest wait between two ticks, and every
// status line it saw. The click's own handler is timed apart: saving the
// settings writes them to disk and asks systemd for the service, which on a
// loaded machine alone can take most of 100 ms.
class TLoopWatch {
 public:
  explicit TLoopWatch(const TFormMain& AForm) : FForm(AForm) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
    FTimer.setTimerType(Qt::PreciseTimer);
  }
  void Start() {
    FClock.start();
    FLast = 0;
    FLongest = 0;
    FTimer.start(10);
  }
  void Stop() { FTimer.stop(); }
  // The handler's time is not a gap of the loop.
  void Skip() { FLast = FClock.elapsed(); }
  qint64 LongestGap() const { return FLongest; }
  const QSet<QString>& Statuses() const { return FStatuses; }
  const QSet<QString>& Headers() const { return FHeaders; }
  const QSet<QString>& TrayTips() const { return FTips; }

 private:
  const TFormMain& FForm;
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0, FLongest = 0;
  QSet<QString> FStatuses, FHeaders, FTips;

  void Tick() {
    const qint64 now = FClock.elapsed();
    FLongest = std::max(FLongest, now - FLast);
    FLast = now;
    FStatuses.insert(FForm.StatusText());
    FHeaders.insert(FForm.lblState->text());
    if (FForm.Tray()) FTips.insert(FForm.Tray()->toolTip());
  }
};

}  // namespace

class TRestartTest : public QObject {
  Q_OBJECT

 private:
  uitest::TUiSandbox FBox;
  std::optional<TFormMain> FForm;
  TFormMain& Form() { return *FForm; }
  // Set by the server's probe when a worker holds the slow request.
  static inline std::atomic<bool> GHeld{false};

 private slots:
  void initTestCase() {
    FBox.UseForThisProcess();
    TAddressProbes probes;
    probes.Router = [] { return std::string(); };
    probes.Lan = [] { return std::string("192.168.77.10"); };
    AddressResolver().SetProbes(probes);
    // A request that keeps its worker busy: a stop waits for it.
    FileServer().FTestProbe = [](TRequestContext& ACtx) {
      if (ACtx.Path != "/slow") return;
      GHeld = true;
      std::this_thread::sleep_for(700ms);
    };
    InstallQtMainThreadPoster();
    TFormOptions options;
    options.RefreshAddresses = false;
    options.ShowInitialPassword = false;
    FForm.emplace(options);  // starts the server through the host
    Form().show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form()));
    QTRY_VERIFY_WITH_TIMEOUT(ServerHost().Snapshot().Running, 10000);
    QCOMPARE(ServerHost().Snapshot().BoundPort, FBox.Port());
  }

  void cleanupTestCase() {
    FForm.reset();
    QVERIFY(!ServerHost().Running());
    FileServer().FTestProbe = {};
    AddressResolver().WaitForWorkers();
    RemoveQtMainThreadPoster();
  }

  void LoopKeepsTurningWhileTheServerWaitsForAWorker_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("transient");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("running");
    QTest::newRow("settings restart") << "restart" << QStringLiteral("Перезапуск…")
                                      << QStringLiteral("Настройки сохранены, сервер перезапущен") << true;
    QTest::newRow("header stop") << "stop" << QString() << QStringLiteral("Сервер остановлен") << false;
    QTest::newRow("header start") << "start" << QString() << QStringLiteral("Сервер запущен на порту %1")
                                  << true;
  }

  void LoopKeepsTurningWhileTheServerWaitsForAWorker() {
    QFETCH(QString, action);
    QFETCH(QString, transient);
    QFETCH(QString, outcome);
    QFETCH(bool, running);

    std::optional<test::TRawClient> slow;
    if (ServerHost().Running()) {
      GHeld = false;
      slow.emplace(ServerHost().Snapshot().BoundPort);
      QVERIFY(slow->Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      QTRY_VERIFY_WITH_TIMEOUT(GHeld.load(), 5000);
    }

    const int newPort = uitest::FreePort();
    TLoopWatch watch(Form());
    watch.Start();
    QTest::qWait(50);
    QElapsedTimer took;
    took.start();
    qint64 handler = -1;
    // Queued, as a click would come: the handler runs inside the event loop.
    QTimer::singleShot(0, &Form(), [&] {
      QElapsedTimer own;
      own.start();
      if (action == "restart") {
        Form().LoadSettingsToForm();
        Form().edPort->setText(QString::number(newPort));
        Form().btnSaveSettingsClick();
      } else {
        Form().btnStartStopClick();
      }
      handler = own.elapsed();
      watch.Skip();
    });
    // A click on another tab while the server works: the window answers it at once.
    QTabBar* tabs = Form().Tabs()->tabBar();
    const int tabBefore = Form().Tabs()->currentIndex(), tabWanted = tabBefore == 1 ? 2 : 1;
    bool clicked = false, clickedWhileBusy = false, tabFollowed = false;
    QTimer::singleShot(150, &Form(), [&] {
      clicked = true;
      clickedWhileBusy = ServerHost().Snapshot().Busy;
      QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(tabWanted).center());
      tabFollowed = Form().Tabs()->currentIndex() == tabWanted;
    });
    const QString expected = outcome.contains("%1") ? outcome.arg(Config().Get().Port) : outcome;
    QTRY_COMPARE_WITH_TIMEOUT(Form().StatusText(), expected, 15000);
    watch.Stop();
    // Long enough that a window waiting for it would have stood still: a
    // handler that waited for the server took at least as long as the request.
    if (slow) QVERIFY(took.elapsed() >= 500);
    QVERIFY2(handler >= 0 && handler < 400, qPrintable(QStringLiteral("the click took %1 ms").arg(handler)));

    QVERIFY2(watch.LongestGap() <= 100,
             qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(watch.LongestGap())));
    if (!transient.isEmpty()) {
      QVERIFY(watch.Statuses().contains(transient));
      // The header and the tray say it too, not the stopped state passed through.
      QVERIFY(watch.Headers().contains(transient));
      QVERIFY(!watch.Headers().contains(QStringLiteral("Сервер остановлен")));
      QVERIFY(watch.TrayTips().contains(QStringLiteral("Quenvale Server — перезапуск…")));
      QVERIFY(!Form().Restarting());
    }
    if (slow) QVERIFY2(clickedWhileBusy, "the click came after the server was done");
    QVERIFY(!clicked || tabFollowed);
    Form().Tabs()->setCurrentIndex(tabBefore);
    const TServerSnapshot s = ServerHost().Snapshot();
    QCOMPARE(s.Running, running);
    QVERIFY(!s.Busy);
    if (action == "restart") QCOMPARE(s.BoundPort, newPort);
    Form().UpdateHeader();
    QCOMPARE(Form().btnStartStop->Caption(),
             running ? QStringLiteral("Остановить") : QStringLiteral("Запустить"));
    QVERIFY(Form().btnStartStop->isEnabled());
  }
};

QTEST_MAIN(TRestartTest)
#include "test_ui_restart.moc"

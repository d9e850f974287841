// One desktop instance per user: the real executable as the second instance
// against a first instance in this process, and two real processes.

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "UiSandbox.h"
#include "ui/SingleInstance.h"

using namespace qv;
using namespace qv::ui;

class TInstanceTest : public QObject {
  Q_OBJECT

 private:
  uitest::TUiSandbox FBox;
  QString FExe;

  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", FBox.Path("home"));
    env.insert("XDG_RUNTIME_DIR", FBox.Path("run"));
    env.insert("XDG_CONFIG_HOME", FBox.Path("home/.config"));
    env.insert("XDG_DATA_HOME", FBox.Path("home/.local/share"));
    return env;
  }

  // Starts the copy of the program that lives in the sandbox (its data directory).
  QProcess* Start(const QStringList& AArgs) {
    auto* process = new QProcess(this);
    process->setProcessEnvironment(Env());
    process->setProgram(FExe);
    process->setArguments(AArgs);
    process->start();
    return process;
  }

  static void Stop(QProcess* AProcess) {
    if (AProcess->state() != QProcess::NotRunning) {
      AProcess->kill();
      AProcess->waitForFinished(5000);
    }
    AProcess->deleteLater();
  }

  // waitForFinished answers false for a process that already ended while the
  // test was processing events, so look at the state first.
  static bool Finished(QProcess* AProcess, int AWaitMs) {
    return AProcess->state() == QProcess::NotRunning || AProcess->waitForFinished(AWaitMs);
  }

  QByteArray Shares() const {
    QFile file(FBox.Path("shares.json"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

 private slots:
  void initTestCase() {
    FBox.UseForThisProcess();
    FExe = FBox.Path("quenvale");
    QVERIFY(QFile::copy(QStringLiteral(QV_EXE), FExe));
    QFile::setPermissions(FExe, QFile::permissions(FExe) | QFileDevice::ExeOwner);
    QVERIFY(InstanceSocketName().startsWith(FBox.Path("run")));
  }

  void SecondInstanceHandsOverOnePath() {
    TInstanceLock first;
    QVERIFY(first.Acquire());
    QVERIFY(first.Listen());
    QSignalSpy paths(&first, &TInstanceLock::PathReceived);
    QSignalSpy restores(&first, &TInstanceLock::RestoreRequested);

    const QString path = FBox.Write("hand over/файл 1.txt", "x");
    QProcess* second = Start({"/tray", "/ADD", path, "/add", "ignored"});
    QTRY_COMPARE_WITH_TIMEOUT(paths.count(), 1, 10000);
    QCOMPARE(paths.at(0).at(0).toString(), path);
    QVERIFY(Finished(second, 10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    Stop(second);

    // No path (a trailing /add names nothing): the first is asked for its window.
    second = Start({"/add"});
    QTRY_COMPARE_WITH_TIMEOUT(restores.count(), 1, 10000);
    QVERIFY(Finished(second, 10000));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(paths.count(), 1);
    Stop(second);
  }

  void HungFirstInstanceIsGivenUpAfterFiveSeconds() {
    // Holds the lock and accepts connections but never answers.
    QLockFile lock(InstanceSocketName() + ".lock");
    QVERIFY(lock.tryLock(0));
    QLocalServer::removeServer(InstanceSocketName());
    QLocalServer silent;
    QVERIFY(silent.listen(InstanceSocketName()));
    QElapsedTimer clock;
    clock.start();
    QProcess* second = Start({"/add", FBox.Write("hung.txt", "h")});
    QVERIFY(Finished(second, 25000));
    const qint64 took = clock.elapsed();
    QCOMPARE(second->exitCode(), 0);
    QVERIFY2(took >= 4500 && took < 15000, qPrintable(QString::number(took)));
    Stop(second);
  }

  void TwoRealProcesses() {
    // No first instance: this one publishes its own path, hidden, and stays.
    const QString own = FBox.Write("first.txt", "1");
    QProcess* first = Start({"/add", own});
    QTRY_VERIFY_WITH_TIMEOUT(Shares().contains(own.toUtf8()), 40000);
    QVERIFY(first->state() == QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(InstanceSocketName()), 10000);

    // A second process hands its folder to the first, which publishes it.
    const QString folder = FBox.Path("second folder");
    QDir().mkpath(folder);
    QProcess* second = Start({"/add", folder});
    QVERIFY(Finished(second, 10000));
    QCOMPARE(second->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(Shares().contains(folder.toUtf8()), 10000);
    QVERIFY(first->state() == QProcess::Running);
    Stop(second);
    Stop(first);

    // A crashed first instance leaves its lock and socket behind: the next start takes over.
    QVERIFY(QFile::exists(InstanceSocketName()));
    const QString after = FBox.Write("after crash.txt", "2");
    first = Start({"/add", after});
    QTRY_VERIFY_WITH_TIMEOUT(Shares().contains(after.toUtf8()), 40000);
    QVERIFY(first->state() == QProcess::Running);
    Stop(first);
  }
};

QTEST_MAIN(TInstanceTest)
#include "test_ui_instance.moc"

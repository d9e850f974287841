/*
 * Builds a throwaway data directory holding a ready config.json with a free port, then points the
 * process at it through environment variables and the data directory override. The folder lives in
 * a QTemporaryDir member, so the object has to outlast whatever uses it.
 */
#include "UiSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include "core/Config.h"

namespace qv::uitest {

int FreePort() {
  QTcpServer probe;
  // Port 0 lets the system choose; the probe closes on return and releases the number.
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

QByteArray SandboxConfig(int APort) {
  return QStringLiteral(
             "{\"port\": %1, \"bind\": \"127.0.0.1\", \"upnp\": false, \"autoDetectPublic\": false, "
             "\"setupDone\": true, \"logEnabled\": false, \"minimizeToTray\": true}")
      .arg(APort)
      .toUtf8();
}

TUiSandbox::TUiSandbox() : FPort(FreePort()) {
  QDir(FDir.path()).mkpath(QStringLiteral("home"));
  QDir(FDir.path()).mkpath(QStringLiteral("run"));
  Write(QStringLiteral("config.json"), SandboxConfig(FPort));
}

QString TUiSandbox::Write(const QString& ARelative, const QByteArray& AContent) const {
  const QString path = Path(ARelative);
  // For "docs/a.txt" this makes docs first, as QFile creates no folders.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(AContent);
  return path;
}

void TUiSandbox::UseForThisProcess() const {
  qputenv("HOME", Path(QStringLiteral("home")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", Path(QStringLiteral("run")).toUtf8());
  qputenv("XDG_CONFIG_HOME", Path(QStringLiteral("home/.config")).toUtf8());
  qputenv("XDG_DATA_HOME", Path(QStringLiteral("home/.local/share")).toUtf8());
  SetDataDirectoryOverride(FDir.path().toStdString());
}

}  // namespace qv::uitest

#pragma once

// A private data directory, home and runtime folder for a desktop test, with
// settings that keep the program on loopback and off the network.

#include <QString>
#include <QTemporaryDir>

namespace qv::uitest {

// A free loopback TCP port.
int FreePort();

// The settings every desktop test starts from.
QByteArray SandboxConfig(int APort);

class TUiSandbox {
 public:
  TUiSandbox();
  QString Root() const { return FDir.path(); }
  QString Path(const QString& ARelative) const { return FDir.path() + "/" + ARelative; }
  // Writes a file below the root, creating folders on the way.
  QString Write(const QString& ARelative, const QByteArray& AContent) const;
  // Points this process's data directory, home and runtime folder here.
  void UseForThisProcess() const;
  int Port() const { return FPort; }

 private:
  QTemporaryDir FDir;
  int FPort;
};

}  // namespace qv::uitest

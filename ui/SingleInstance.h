#pragma once

// One desktop instance per user: a lock file held for the life of the first
// instance and a local socket through which later instances hand over one
// path (or ask for the window) and wait at most 5 seconds for the answer.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace qv::ui {

inline constexpr int kHandOverWaitMs = 5000;

// The socket's path: in $XDG_RUNTIME_DIR when set, else in the temporary
// folder with the user id in its name.
QString InstanceSocketName();
// The per-user part of the name used outside $XDG_RUNTIME_DIR.
QString InstanceUserTag();

// Second instance side: true when the running instance acknowledged the path
// (or, with no path, took the request to show its window).
bool HandOverToRunningInstance(const QString& APath, int AWaitMs = kHandOverWaitMs);

class TInstanceLock : public QObject {
  Q_OBJECT

 public:
  TInstanceLock();
  ~TInstanceLock() override;
  // True for the first instance, also when no lock can be made at all; a
  // lock left by a crashed process is taken over.
  bool Acquire();
  // Opens the socket; a stale one from a crash is removed first.
  bool Listen();

 signals:
  void PathReceived(const QString& APath);
  void RestoreRequested();

 private:
  std::unique_ptr<QLockFile> FLock;
  QLocalServer* FServer = nullptr;
  void Accept();
};

}  // namespace qv::ui

/*
 * Keeps one running instance per user and passes the path of a later start to it. The lock file
 * decides who is first, and the local socket carries the message; both names come from
 * InstanceSocketName, so every process must arrive at the same one. Listen belongs after a
 * successful Acquire. HandOverToRunningInstance is the sending side, and Accept turns each message
 * into PathReceived or, when it is blank, RestoreRequested.
 */
#include "ui/SingleInstance.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <QtEndian>
#include <chrono>

namespace qv::ui {

namespace {

// A hand-over is a 4-byte big-endian length and that many bytes of UTF-8; the
// answer is the single byte '1'.
constexpr char kAck = '1';
constexpr quint32 kMaxMessage = 64 * 1024;

QString Trimmed(const QString& AText) {
  int from = 0, to = AText.size();
  while (from < to && AText[from].unicode() <= 32) ++from;
  while (to > from && AText[to - 1].unicode() <= 32) --to;
  return AText.mid(from, to - from);
}

}  // namespace

QString InstanceSocketName() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + QStringLiteral("/quenvale-tray.sock");
  // The temporary folder can be shared between users, so the name carries the user's tag here.
  return QDir::tempPath() + QStringLiteral("/quenvale-tray-") + InstanceUserTag() + QStringLiteral(".sock");
}

bool HandOverToRunningInstance(const QString& APath, int AWaitMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all the steps: with 2000 ms given and 500 spent on connecting, 1500 remain
  // for writing and the answer.
  const auto deadline = Clock::now() + std::chrono::milliseconds(AWaitMs);
  auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  QLocalSocket socket;
  socket.connectToServer(InstanceSocketName());
  if (!socket.waitForConnected(left())) return false;
  const QByteArray payload = APath.toUtf8();
  char header[4];
  // The path "/a" travels as 00 00 00 02 2F 61. An empty path is sent as a bare zero length.
  qToBigEndian<quint32>(static_cast<quint32>(payload.size()), header);
  socket.write(header, 4);
  socket.write(payload);
  if (!socket.waitForBytesWritten(left())) return false;
  while (socket.bytesAvailable() < 1) {
    const int wait = left();
    if (wait <= 0 || !socket.waitForReadyRead(wait)) return false;
  }
  char answer = 0;
  return socket.read(&answer, 1) == 1 && answer == kAck;
}

TInstanceLock::TInstanceLock() = default;

TInstanceLock::~TInstanceLock() {
  // The server closes before the lock is released, so a successor holding the lock does not meet
  // this one still listening.
  if (FServer) FServer->close();
  if (FLock) FLock->unlock();
}

bool TInstanceLock::Acquire() {
  FLock = std::make_unique<QLockFile>(InstanceSocketName() + QStringLiteral(".lock"));
  // A lock file whose process is gone is stale at once; a live holder is never.
  FLock->setStaleLockTime(0);
  if (FLock->tryLock(0)) return true;
  // A lock that cannot be made at all (no writable folder) makes no second instance.
  return FLock->error() != QLockFile::LockFailedError;
}

bool TInstanceLock::Listen() {
  const QString name = InstanceSocketName();
  // A crashed process can leave its socket file behind, and listen would then fail. Done without
  // holding the lock, this would cut off a live instance.
  QLocalServer::removeServer(name);
  FServer = new QLocalServer(this);
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  connect(FServer, &QLocalServer::newConnection, this, &TInstanceLock::Accept);
  return FServer->listen(name);
}

void TInstanceLock::Accept() {
  while (QLocalSocket* socket = FServer->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Data may arrive in pieces and raise this signal repeatedly; the property limits a
      // connection to one message.
      if (socket->property("done").toBool() || socket->bytesAvailable() < 4) return;
      char header[4];
      // Only peeked, so the length is still there on the next call if the body is incomplete: a
      // 10-byte path waits for 14 bytes.
      socket->peek(header, 4);
      const quint32 size = qFromBigEndian<quint32>(header);
      if (size > kMaxMessage) {
        socket->abort();
        return;
      }
      if (socket->bytesAvailable() < 4 + static_cast<qint64>(size)) return;
      socket->read(header, 4);
      const QString path = Trimmed(QString::fromUtf8(socket->read(size)));
      socket->setProperty("done", true);
      if (path.isEmpty())
        emit RestoreRequested();
      else
        emit PathReceived(path);
      socket->write(&kAck, 1);
      socket->flush();
    });
  }
}

}  // namespace qv::ui

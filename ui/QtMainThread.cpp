#include "ui/QtMainThread.h"

#include <QCoreApplication>

#include "core/MainThread.h"

namespace qv::ui {

void InstallQtMainThreadPoster() {
  SetMainThreadPoster(
      [](TMainThreadTask ATask) { QMetaObject::invokeMethod(qApp, std::move(ATask), Qt::QueuedConnection); });
}

void RemoveQtMainThreadPoster() {
  SetMainThreadPoster({});
}

}  // namespace qv::ui

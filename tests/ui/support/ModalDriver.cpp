/*
 * Answers modal windows from timers, because exec() keeps the test's own code blocked until the
 * window closes. One-shot answers go through OnNextModal, which polls for a window of the given
 * class; AnswerEveryBox instead keeps one shared repeating timer. The last two functions bring
 * worker completions into the Qt loop and run that loop while a test waits.
 */
#include "ModalDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "core/MainThread.h"

namespace qv::test {

namespace {

QTimer* GEveryBox = nullptr;

// Polls on a timer: the window appears inside a nested event loop that only
// timers and events reach.
void Poll(const QString& AClassName, const std::function<void(QWidget*)>& AAction, int ATriesLeft) {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal->isVisible() && AClassName == QString::fromLatin1(modal->metaObject()->className())) {
    // The action may close and delete the window; the guard then reads null, so the check below
    // never touches a dead dialog.
    QPointer<QWidget> guard(modal);
    AAction(modal);
    // A failed check returns early from the action: close what it left open,
    // or the dialog's own event loop would wait forever.
    if (auto* dialog = qobject_cast<QDialog*>(guard.data()); dialog && dialog->isVisible())
      dialog->done(QDialog::Rejected);
    return;
  }
  // With 1000 tries 10 ms apart, the search gives up quietly after roughly ten seconds.
  if (ATriesLeft <= 0) return;
  QTimer::singleShot(10, qApp, [=] { Poll(AClassName, AAction, ATriesLeft - 1); });
}

void LogBox(QMessageBox* ABox, const std::shared_ptr<TModalLog>& ALog) {
  if (ALog) ALog->Texts << ABox->text();
}

// The asked-for button, or the only one a box without it has (Ok).
void Press(QMessageBox* ABox, QMessageBox::StandardButton AButton) {
  QAbstractButton* button = ABox->button(AButton);
  if (!button && !ABox->buttons().isEmpty()) button = ABox->buttons().first();
  if (button) button->click();
}

}  // namespace

void OnNextModal(const char* AClassName, std::function<void(QWidget*)> AAction) {
  const QString name = QString::fromLatin1(AClassName);
  QTimer::singleShot(0, qApp, [=] { Poll(name, AAction, 1000); });
}

void AnswerNextBox(QMessageBox::StandardButton AButton, std::shared_ptr<TModalLog> ALog) {
  OnNextModal("QMessageBox", [=](QWidget* AWidget) {
    auto* box = qobject_cast<QMessageBox*>(AWidget);
    LogBox(box, ALog);
    Press(box, AButton);
  });
}

void AnswerNextInput(const QString& AText, bool ACancel) {
  OnNextModal("QInputDialog", [=](QWidget* AWidget) {
    auto* input = qobject_cast<QInputDialog*>(AWidget);
    if (ACancel) {
      input->reject();
      return;
    }
    input->setTextValue(AText);
    input->accept();
  });
}

void AnswerEveryBox(QMessageBox::StandardButton AButton, std::shared_ptr<TModalLog> ALog) {
  // Only one repeating timer exists at a time, so a new answer replaces the previous one.
  StopAnswering();
  GEveryBox = new QTimer(qApp);
  QObject::connect(GEveryBox, &QTimer::timeout, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box can still be up at the next 10 ms tick; the mark keeps it from being logged and
    // pressed twice.
    if (!box || !box->isVisible() || box->property("qvAnswered").toBool()) return;
    box->setProperty("qvAnswered", true);
    LogBox(box, ALog);
    Press(box, AButton);
  });
  GEveryBox->start(10);
}

void StopAnswering() {
  delete GEveryBox;
  GEveryBox = nullptr;
}

void InstallQtMainThreadPoster() {
  // Queued even when posted from the main thread, so a task never runs inside the call that posts
  // it.
  SetMainThreadPoster(
      [](TMainThreadTask ATask) { QMetaObject::invokeMethod(qApp, std::move(ATask), Qt::QueuedConnection); });
}

bool WaitUntil(const std::function<bool()>& ADone, int AMs) {
  QElapsedTimer timer;
  timer.start();
  while (!ADone()) {
    // Checked after ADone, so a condition that already holds succeeds without waiting, even with
    // AMs at 0.
    if (timer.elapsed() > AMs) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace qv::test

#pragma once

// Drives modal windows from a test: a message box, an input box or a dialog
// shown with exec() blocks the caller, so the answer is scheduled beforehand
// and given from the nested event loop once the window is up.

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QWidget;

namespace qv::test {

// Everything the scheduled answers saw, in order.
struct TModalLog {
  QStringList Texts;  // message texts, line breaks as shown
  int Count() const { return Texts.size(); }
};

// Runs AAction on the next active modal window whose class is AClassName
// (for example "QMessageBox", "QInputDialog", "qv::ui::TFormShareCard"),
// once, as soon as it is shown.
void OnNextModal(const char* AClassName, std::function<void(QWidget*)> AAction);
// Answers the next message box with AButton and logs its text.
void AnswerNextBox(QMessageBox::StandardButton AButton, std::shared_ptr<TModalLog> ALog = nullptr);
// Answers the next input box with AText (accepted) or cancels it (empty AText
// and ACancel true).
void AnswerNextInput(const QString& AText, bool ACancel = false);
// Every message box opened from now on is answered with AButton and logged,
// until StopAnswering.
void AnswerEveryBox(QMessageBox::StandardButton AButton, std::shared_ptr<TModalLog> ALog);
void StopAnswering();

// Completions posted to the main thread (portal and address workers) run
// from the Qt event loop, as in the program.
void InstallQtMainThreadPoster();

// Lets queued work (posted completions, repaints) run for up to AMs, or until
// ADone answers true.
bool WaitUntil(const std::function<bool()>& ADone, int AMs = 5000);

}  // namespace qv::test

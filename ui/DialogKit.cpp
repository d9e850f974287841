/*
 * Builds the dialogs' common widgets and runs their message boxes. SetupDialogFrame comes first in
 * a dialog's constructor: children inherit its font, and AddCheck measures its caption with that
 * font. The helpers give each new widget to AParent, which deletes it, so callers keep plain
 * pointers.
 */
#include "ui/DialogKit.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "ui/Paint.h"
#include "ui/PaintedButton.h"

namespace qv::ui {

namespace {

constexpr const char* kBoxTitle = "Quenvale";

// Message texts keep the "\r\n" line breaks of the program's texts; a Qt
// label would show the carriage return.
QString BoxText(const QString& AText) {
  // Works on a copy, as the caller's text is const.
  QString text = AText;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace

// Call it before the dialog is shown, because setWindowFlags hides a window that is already
// visible.
void SetupDialogFrame(QDialog* ADialog, int AWidth, int AHeight, const QString& ACaption) {
  ADialog->setWindowTitle(ACaption);
  ADialog->setFixedSize(AWidth, AHeight);
  ADialog->setWindowFlags((ADialog->windowFlags() | Qt::MSWindowsFixedSizeDialogHint) &
                          ~Qt::WindowContextHelpButtonHint);
  QPalette palette = ADialog->palette();
  palette.setColor(QPalette::Window, clPage);
  palette.setColor(QPalette::WindowText, clWindowText);
  ADialog->setPalette(palette);
  ADialog->setAutoFillBackground(true);
  ADialog->setFont(UIFont(TUIFontStyle::Regular, 12));
}

QLabel* AddLabel(QWidget* AParent, int AX, int AY, const QString& AText) {
  auto* label = new QLabel(AText, AParent);
  label->setFont(UIFont(TUIFontStyle::Regular, 11));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, clMutedText);
  label->setPalette(palette);
  label->move(AX, AY);
  // Measured after setFont; in the other order the label would keep the size of the inherited
  // font.
  label->adjustSize();
  return label;
}

QLineEdit* AddEdit(QWidget* AParent, const char* AName, int AX, int AY, int AWidth) {
  auto* edit = new QLineEdit(AParent);
  edit->setObjectName(AName);
  edit->setGeometry(AX, AY, AWidth, kEditHeight);
  return edit;
}

TPaintedButton* AddButton(QWidget* AParent, const char* AName, const QRect& AGeometry, int AStyle,
                          const QString& ACaption) {
  auto* button = new TPaintedButton(AParent, ACaption, AStyle, AGeometry);
  button->setObjectName(AName);
  button->SetBackground(clPage);
  return button;
}

QCheckBox* AddCheck(QWidget* AParent, const char* AName, int AX, int AY, const QString& ACaption) {
  auto* check = new QCheckBox(ACaption, AParent);
  check->setObjectName(AName);
  check->move(AX, AY);
  check->adjustSize();
  return check;
}

// Shrinks one pixel at a time and measures again after each step: 11 px tries 10, then 9, and
// stops there even if the text is still too tall. It starts from the label's current font, so a
// caller that changes the text must first restore the full size.
void FitWrappedText(QLabel* ALabel) {
  QFont font = ALabel->font();
  // A font set in points reports -1 here and is left as it is.
  if (font.pixelSize() <= 0) return;
  const int from = font.pixelSize();
  while (ALabel->heightForWidth(ALabel->contentsRect().width()) > ALabel->contentsRect().height() &&
         font.pixelSize() > from - 2) {
    font.setPixelSize(font.pixelSize() - 1);
    ALabel->setFont(font);
  }
}

bool AskYesNo(QWidget* AParent, const QString& AText) {
  QMessageBox box(QMessageBox::Question, kBoxTitle, BoxText(AText), QMessageBox::Yes | QMessageBox::No,
                  AParent);
  // Enter answers Yes; a result other than Yes counts as a refusal.
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

void ShowWarning(QWidget* AParent, const QString& AText) {
  QMessageBox box(QMessageBox::Warning, kBoxTitle, BoxText(AText), QMessageBox::Ok, AParent);
  box.exec();
}

void ShowInformation(QWidget* AParent, const QString& AText) {
  QMessageBox box(QMessageBox::Information, kBoxTitle, BoxText(AText), QMessageBox::Ok, AParent);
  box.exec();
}

}  // namespace qv::ui

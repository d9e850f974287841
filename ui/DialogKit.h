#pragma once

// Building blocks the dialogs share: the fixed frame on the page colour,
// labels and fields at given places, and the message boxes. Everything is
// placed by coordinates, as the dialogs are laid out to the pixel.

#include <QRect>
#include <QString>
#include <string>

#include "ui/Strings.h"

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QWidget;

namespace qv::ui {

class TPaintedButton;

// Fixed client size, caption, page background, the forms' default font.
void SetupDialogFrame(QDialog* ADialog, int AWidth, int AHeight, const QString& ACaption);
// A field label: 11 px, muted text, sized to its text.
QLabel* AddLabel(QWidget* AParent, int AX, int AY, const QString& AText);
// A single-line field of the default height.
QLineEdit* AddEdit(QWidget* AParent, const char* AName, int AX, int AY, int AWidth);
// A painted button on the dialog's background colour.
TPaintedButton* AddButton(QWidget* AParent, const char* AName, const QRect& AGeometry, int AStyle,
                          const QString& ACaption);
QCheckBox* AddCheck(QWidget* AParent, const char* AName, int AX, int AY, const QString& ACaption);
// A word-wrapped label whose text would run past its box at its size takes a
// smaller one, up to two steps; the box stays as it is.
void FitWrappedText(QLabel* ALabel);

inline constexpr int kEditHeight = 23;

// Yes/No confirmation; true for Yes.
bool AskYesNo(QWidget* AParent, const QString& AText);
void ShowWarning(QWidget* AParent, const QString& AText);
void ShowInformation(QWidget* AParent, const QString& AText);

}  // namespace qv::ui

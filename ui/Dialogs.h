#pragma once

// Openers of the desktop program's dialogs. Each returns true when the dialog
// saved or applied something the caller must show.

#include <QString>
#include <string>
#include <vector>

class QWidget;

namespace qv::ui {

// The share card for one share; true when saved. ALink: the share's link as
// the window shows it (empty: built from the settings), shown with a QR code.
// ALinkNote, with an empty ALink: why the window has no link of its kind.
bool OpenShareCard(QWidget* AParent, const std::string& AToken, const std::string& ALink = "",
                   const QString& ALinkNote = QString());
// The share card assigning groups to many shares; true when saved.
bool OpenShareCardMany(QWidget* AParent, const std::vector<std::string>& ATokens);
// The groups dialog; true when any group changed.
bool OpenGroupsDialog(QWidget* AParent);
// The portal settings; true when saved.
bool OpenPortalDialog(QWidget* AParent);
// The first-run setup before the main window exists; false ends the program.
bool OpenSetupDialog();

}  // namespace qv::ui

/*
 * Forwards each opener to the static entry point of its form class, so callers need only the
 * declarations and no form header.
 */
#include "ui/Dialogs.h"
#include "ui/GroupsForm.h"
#include "ui/PortalForm.h"
#include "ui/SetupForm.h"
#include "ui/ShareCard.h"

namespace qv::ui {

bool OpenShareCard(QWidget* AParent, const std::string& AToken, const std::string& ALink,
                   const QString& ALinkNote) {
  return TFormShareCard::EditShare(AParent, AToken, ALink, ALinkNote);
}

bool OpenShareCardMany(QWidget* AParent, const std::vector<std::string>& ATokens) {
  return TFormShareCard::EditMany(AParent, ATokens);
}

bool OpenGroupsDialog(QWidget* AParent) {
  return TFormGroups::Execute(AParent);
}

bool OpenPortalDialog(QWidget* AParent) {
  return TFormPortal::Execute(AParent);
}

bool OpenSetupDialog() {
  // A finished setup counts as success without a dialog, so the program goes on to its window.
  if (!TFormSetup::NeedSetup()) return true;
  return TFormSetup::Execute();
}

}  // namespace qv::ui

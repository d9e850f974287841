#include <QMessageBox>
#include <cstdio>

#include "ui/Dialogs.h"

namespace qv::ui {

// Stand-ins until the dialogs exist; each opener is replaced by its dialog.
namespace {

void NotBuiltYet(QWidget* AParent, const char* AWhat) {
  QMessageBox::information(AParent, QStringLiteral("Quenvale"),
                           QStringLiteral("%1: этот диалог ещё не готов.").arg(QString::fromUtf8(AWhat)));
}

}  // namespace

bool OpenShareCard(QWidget* AParent, const std::string&) {
  NotBuiltYet(AParent, "Свойства ресурса");
  return false;
}

bool OpenShareCardMany(QWidget* AParent, const std::vector<std::string>&) {
  NotBuiltYet(AParent, "Группы выбранных");
  return false;
}

bool OpenGroupsDialog(QWidget* AParent) {
  NotBuiltYet(AParent, "Группы доступа");
  return false;
}

bool OpenPortalDialog(QWidget* AParent) {
  NotBuiltYet(AParent, "Центральный портал");
  return false;
}

bool OpenSetupDialog() {
  std::fprintf(stderr, "The first-run setup dialog is not built yet; setup is taken as done.\n");
  return true;
}

}  // namespace qv::ui

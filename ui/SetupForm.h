#pragma once

// The first-run setup, shown before the main window exists: the port, a fresh
// administrator password and the desktop integrations, applied in one go.

#include <QDialog>
#include <QString>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace qv::ui {

class TPaintedButton;

class TFormSetup : public QDialog {
  Q_OBJECT

 public:
  explicit TFormSetup(QWidget* AParent = nullptr);

  // The settings are not marked as set up.
  static bool NeedSetup();
  // True when the dialog was applied or skipped; false when the user left it
  // (the program then ends).
  static bool Execute();

  // The plan, one line per step.
  QString PlanText() const;
  bool Applied() const { return FApplied; }
  // The reachability line as it stands now; hidden while nothing is known.
  void ShowReach();

 public slots:
  // Every close but applying or skipping ends here (close box, Escape).
  void reject() override;

 protected:
  void showEvent(QShowEvent* AEvent) override;

 private slots:
  void pbApplyClick();
  void pbSkipClick();

 private:
  // Confirms and carries out the plan; true when carried out.
  bool ApplyPlan();
  // Asked for every close before the setup was applied or skipped.
  bool CloseQuery();
  bool ServiceWantsElevation() const;

  bool FApplied = false;
  bool FAskedAddresses = false;

  QLineEdit* edPort;
  QLineEdit* edPassword;
  QCheckBox* chkShellMenu;
  QCheckBox* chkAutoRun;
  QCheckBox* chkService;
  QCheckBox* chkFirewall;
  QCheckBox* chkPortal;
  QLabel* lblState;
  QLabel* lblReach;
  TPaintedButton* pbApply;
  TPaintedButton* pbSkip;
};

// The portal's public list of servers: the portal address (the default one
// while none is set) followed by /my.php.
QString PortalListAddress();

}  // namespace qv::ui

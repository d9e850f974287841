#pragma once

// The access groups editor: name, login for the server root, level,
// password, rights and allowed client addresses of every group.

#include <QDialog>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

namespace qv::ui {

class TPaintedButton;

class TFormGroups : public QDialog {
  Q_OBJECT

 public:
  explicit TFormGroups(QWidget* AParent = nullptr);

  // Shows the dialog modally; true when a group was created, saved or
  // deleted, however the dialog was closed.
  static bool Execute(QWidget* AParent);
  bool Changed() const { return FChanged; }

 private slots:
  void lbGroupsClick();
  void pbAddClick();
  void pbDeleteClick();
  void pbSaveClick();
  void pbCloseClick();

 private:
  void ReloadGroups(const std::string& ASelectId);
  void ShowGroup(const std::string& AId);
  std::string CurrentGroupId() const;
  void ShowState(const QString& AText);
  void ClearFields();

  std::vector<std::string> FIds;
  bool FChanged = false;
  bool FReloading = false;

  QListWidget* lbGroups;
  QLineEdit* edName;
  QLineEdit* edLogin;
  QComboBox* cbLevel;
  QLineEdit* edPassword;
  QCheckBox* chkClearPassword;
  QCheckBox* chkBrowse;
  QCheckBox* chkDownload;
  QCheckBox* chkUpload;
  QPlainTextEdit* mmoIPs;
  QLabel* lblState;
  TPaintedButton* pbAdd;
  TPaintedButton* pbDelete;
  TPaintedButton* pbSave;
  TPaintedButton* pbClose;
};

}  // namespace qv::ui

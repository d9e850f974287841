#pragma once

// Settings for the central portal: its address, this server's name in the
// common list and public host, certificates from the portal, the server's
// key, and a connection test.

#include <QDialog>
#include <QString>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace qv::ui {

class TPaintedButton;

class TFormPortal : public QDialog {
  Q_OBJECT

 public:
  explicit TFormPortal(QWidget* AParent = nullptr);

  // True when saved.
  static bool Execute(QWidget* AParent);
  // A connection test is running.
  bool Testing() const { return FTesting; }

 private slots:
  void pbGenerateClick();
  void pbTestClick();
  void pbSaveClick();
  void pbCancelClick();

 private:
  // Copies the fields into the settings in memory (no save).
  void ApplyFields();
  void ShowToken();
  void TestDone(const std::string& AInfo);

  bool FTesting = false;

  QLineEdit* edUrl;
  QLineEdit* edToken;
  TPaintedButton* pbGenerate;
  QLineEdit* edTitle;
  QLineEdit* edHost;
  QCheckBox* chkCert;
  QLabel* lblCertInfo;
  QLabel* lblState;
  TPaintedButton* pbTest;
  TPaintedButton* pbSave;
  TPaintedButton* pbCancel;
};

// Local date and time as the desktop shows it: "dd.MM.yyyy HH:mm:ss".
QString FormatLocalDateTime(double ADateTime);

}  // namespace qv::ui

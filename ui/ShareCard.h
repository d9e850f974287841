#pragma once

// One share's title, description, enabled state and access groups, or one
// set of access groups for many shares at once. A single share's card also
// shows its link with a QR code, the link's expiry and its download limit.

#include <QDialog>
#include <string>
#include <vector>

class QCheckBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QSpinBox;

namespace qv {
class TShare;
}

namespace qv::ui {

class TPaintedButton;
class TQrView;

class TFormShareCard : public QDialog {
  Q_OBJECT

 public:
  explicit TFormShareCard(QWidget* AParent = nullptr);

  // True when saved; false without a dialog when no share has the token.
  // ALink is the share's link as the caller shows it; empty: built from the
  // settings.
  // ALinkNote with an empty ALink: the caller has no link of its kind and
  // says why; the card shows that instead of a link.
  static bool EditShare(QWidget* AParent, const std::string& AToken, const std::string& ALink = "",
                        const QString& ALinkNote = QString());
  // True when saved; false without a dialog when ATokens is empty.
  static bool EditMany(QWidget* AParent, const std::vector<std::string>& ATokens);

  // Ids of the ticked groups, in list order.
  std::vector<std::string> SelectedGroups() const;

 private slots:
  void pbOkClick();
  void pbCancelClick();
  void pbCopyLinkClick();

 private:
  void FillGroups(const std::vector<std::string>& ATicked);
  void ShowLink(const std::string& ALink);
  void ShowLinkNote(const QString& ANote);
  void SetPath(const QString& APath);
  void ShowLimits(const TShare& AShare);
  // Everything beside the card that only a single share shows.
  std::vector<QWidget*> LinkColumn();

  std::vector<std::string> FGroupIds;
  bool FBulk = false;
  std::string FLink;

  QLineEdit* edTitle;
  QPlainTextEdit* mmoDescription;
  QLabel* lblPath;
  QListWidget* clbGroups;
  QCheckBox* chkEnabled;
  QLabel* lblHint;
  TPaintedButton* pbOk;
  TPaintedButton* pbCancel;
  // The link column beside the card.
  QPlainTextEdit* mmoLink;
  TQrView* qrLink;
  TPaintedButton* pbCopyLink;
  // The link's limits, single share only: expiry (unticked: none) and the
  // most downloads (0: any number).
  QCheckBox* chkExpires;
  QDateTimeEdit* dtExpires;
  QSpinBox* spnMaxDownloads;
  QLabel* lblDownloads;
};

}  // namespace qv::ui

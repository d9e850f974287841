/*
 * Edits the properties of one share, or the access groups of several, in a modal dialog. The
 * constructor places the controls at fixed pixel positions and hides the link column; the static
 * EditShare and EditMany then fill the fields from Storage(), run the dialog and write the values
 * back once it is accepted. The button slots save nothing themselves: they close the dialog or
 * copy the link. FBulk tells the two modes apart when the title is checked, and FGroupIds ties the
 * rows of the group list to group ids.
 */
#include "ui/ShareCard.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <algorithm>
#include <optional>

#include "core/Config.h"
#include "core/DateTime.h"
#include "core/Storage.h"
#include "ui/DialogKit.h"
#include "ui/Language.h"
#include "ui/Paint.h"
#include "ui/PaintedButton.h"
#include "ui/QrCode.h"

namespace qv::ui {

namespace {

constexpr int kCardWidth = 560;
constexpr int kCardHeight = 470;
// The link column to the right of the card, single share only.
constexpr int kLinkLeft = 560;
constexpr int kLinkWidth = 176;
// 560 + 176 + 24 = 760 pixels: the card, the link column and a right margin as wide as the card's
// left one.
constexpr int kWithLinkWidth = kLinkLeft + kLinkWidth + 24;
constexpr int kGroupItemHeight = 17;

// Goes through whole seconds since the epoch and yields local time, which is what the editor
// shows.
QDateTime ToQDateTime(TDateTime AValue) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(FromDateTime(AValue)));
}

TDateTime FromQDateTime(const QDateTime& AValue) {
  return ToDateTime(static_cast<std::time_t>(AValue.toSecsSinceEpoch()));
}

// A free function has no translation context of its own, so the suffixes borrow that of
// TFormShareCard.
QString GroupItemText(const TGroup& AGroup) {
  return GroupName(AGroup) + (AGroup.FPasswordHash.empty() ? TFormShareCard::tr("  (открытая)")
                                                           : TFormShareCard::tr("  (по паролю)"));
}

}  // namespace

TFormShareCard::TFormShareCard(QWidget* AParent) : QDialog(AParent) {
  SetupDialogFrame(this, kCardWidth, kCardHeight, tr("Свойства ресурса"));

  AddLabel(this, 24, 20, tr("Название для получателя ссылки"));
  edTitle = AddEdit(this, "edTitle", 24, 40, 512);
  AddLabel(this, 24, 74, tr("Описание (видно на странице ресурса)"));
  mmoDescription = new QPlainTextEdit(this);
  mmoDescription->setObjectName("mmoDescription");
  mmoDescription->setGeometry(24, 94, 512, 64);
  mmoDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  AddLabel(this, 24, 168, tr("Путь на диске"));
  lblPath = new QLabel(this);
  lblPath->setObjectName("lblPath");
  lblPath->setGeometry(24, 186, 512, 18);
  AddLabel(this, 24, 218, tr("Группы доступа"));
  clbGroups = new QListWidget(this);
  clbGroups->setObjectName("clbGroups");
  clbGroups->setGeometry(24, 238, 512, 118);
  clbGroups->setUniformItemSizes(true);
  chkEnabled = AddCheck(this, "chkEnabled", 24, 362, tr("Ресурс включён (ссылка работает)"));
  lblHint = new QLabel(this);
  lblHint->setObjectName("lblHint");
  lblHint->setGeometry(24, 388, 512, 30);
  lblHint->setWordWrap(true);
  lblHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblHint->setFont(UIFont(TUIFontStyle::Regular, 11));
  QPalette muted = lblHint->palette();
  muted.setColor(QPalette::WindowText, clMutedText);
  lblHint->setPalette(muted);
  pbOk = AddButton(this, "pbOk", QRect(300, 424, 120, 32), bsPrimary, tr("Сохранить"));
  pbCancel = AddButton(this, "pbCancel", QRect(428, 424, 108, 32), bsSecondary, tr("Отмена"));

  // The link column: hidden until a single share's link is known.
  auto* linkLabel = AddLabel(this, kLinkLeft, 20, tr("Ссылка на ресурс"));
  // LinkColumn finds this caption by its object name, as no member points to it; the two names
  // must stay equal.
  linkLabel->setObjectName("lblLinkCaption");
  qrLink = new TQrView(this);
  qrLink->setObjectName("qrLink");
  qrLink->setGeometry(kLinkLeft, 40, kLinkWidth, kLinkWidth);
  mmoLink = new QPlainTextEdit(this);
  mmoLink->setObjectName("mmoLink");
  mmoLink->setGeometry(kLinkLeft, 224, kLinkWidth, 58);
  mmoLink->setReadOnly(true);
  mmoLink->setFrameShape(QFrame::NoFrame);
  mmoLink->setWordWrapMode(QTextOption::WrapAnywhere);
  mmoLink->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoLink->setFont(UIFont(TUIFontStyle::Regular, 11));
  QPalette linkPalette = mmoLink->palette();
  linkPalette.setColor(QPalette::Base, clPage);
  linkPalette.setColor(QPalette::Text, clAccent);
  mmoLink->setPalette(linkPalette);
  pbCopyLink = AddButton(this, "pbCopyLink", QRect(kLinkLeft, 292, kLinkWidth, 28), bsSecondary,
                         tr("Копировать ссылку"));
  chkExpires = AddCheck(this, "chkExpires", kLinkLeft, 332, tr("Ссылка действует до"));
  dtExpires = new QDateTimeEdit(this);
  dtExpires->setObjectName("dtExpires");
  dtExpires->setGeometry(kLinkLeft, 354, kLinkWidth, 24);
  dtExpires->setDisplayFormat(QStringLiteral("dd.MM.yyyy HH:mm"));
  dtExpires->setCalendarPopup(true);
  // Matches the unticked box. The toggled signal fires only on a change, so ShowLimits unticking
  // an already unticked box would not disable the editor.
  dtExpires->setEnabled(false);
  connect(chkExpires, &QCheckBox::toggled, dtExpires, &QWidget::setEnabled);
  auto* maxLabel = AddLabel(this, kLinkLeft, 386, tr("Максимум скачиваний (0 — без ограничения)"));
  maxLabel->setObjectName("lblMaxDownloads");
  maxLabel->setGeometry(kLinkLeft, 386, kLinkWidth, 30);
  maxLabel->setWordWrap(true);
  spnMaxDownloads = new QSpinBox(this);
  spnMaxDownloads->setObjectName("spnMaxDownloads");
  spnMaxDownloads->setGeometry(kLinkLeft, 418, kLinkWidth, 24);
  // A QSpinBox starts with the range 0 to 99 and clamps what it is given: without this line a
  // stored limit of 500 would show as 99 and be saved as 99.
  spnMaxDownloads->setRange(0, 1000000000);
  lblDownloads = new QLabel(this);
  lblDownloads->setObjectName("lblDownloads");
  lblDownloads->setGeometry(kLinkLeft, 444, kLinkWidth, 18);
  lblDownloads->setFont(UIFont(TUIFontStyle::Regular, 11));
  lblDownloads->setPalette(muted);
  // Must come after all these widgets exist, because LinkColumn reads their members and looks up
  // the two captions among the children.
  for (QWidget* w : LinkColumn()) w->hide();

  connect(pbOk, &QAbstractButton::clicked, this, &TFormShareCard::pbOkClick);
  connect(pbCancel, &QAbstractButton::clicked, this, &TFormShareCard::pbCancelClick);
  connect(pbCopyLink, &QAbstractButton::clicked, this, &TFormShareCard::pbCopyLinkClick);
}

// Rebuilds the list from the stored groups and ticks those named in ATicked. Row i and
// FGroupIds[i] are added in the same pass and must stay in step, since SelectedGroups maps ticks
// back to ids by position. An id in ATicked that matches no stored group gets no row, so it is
// absent from what is saved later.
void TFormShareCard::FillGroups(const std::vector<std::string>& ATicked) {
  clbGroups->clear();
  FGroupIds.clear();
  for (const TGroup& group : Storage().GroupList()) {
    // Giving the list as parent also appends the item, so no separate add call is needed.
    auto* item = new QListWidgetItem(GroupItemText(group), clbGroups);
    item->setSizeHint(QSize(0, kGroupItemHeight));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    bool ticked = false;
    for (const std::string& id : ATicked) ticked = ticked || SameTextAscii(id, group.FId);
    item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    FGroupIds.push_back(group.FId);
  }
}

std::vector<std::string> TFormShareCard::SelectedGroups() const {
  std::vector<std::string> result;
  for (int i = 0; i < clbGroups->count() && i < static_cast<int>(FGroupIds.size()); ++i)
    if (clbGroups->item(i)->checkState() == Qt::Checked)
      result.push_back(FGroupIds[static_cast<std::size_t>(i)]);
  return result;
}

// The label holds the path shortened in the middle to the label's width, which keeps the drive or
// root and the file name visible; the tooltip has the full text. The width comes from the geometry
// set in the constructor.
void TFormShareCard::SetPath(const QString& APath) {
  lblPath->setToolTip(APath);
  lblPath->setText(lblPath->fontMetrics().elidedText(APath, Qt::ElideMiddle, lblPath->width()));
}

// Widens the dialog from 560 to 760 pixels and reveals the link column. FLink keeps the link for
// the copy button, apart from the text on display, which may be a note instead.
void TFormShareCard::ShowLink(const std::string& ALink) {
  FLink = ALink;
  setFixedSize(kWithLinkWidth, kCardHeight);
  qrLink->SetText(ALink);
  mmoLink->setPlainText(Q(ALink));
  for (QWidget* w : LinkColumn()) w->show();
}

void TFormShareCard::ShowLinkNote(const QString& ANote) {
  // Runs first because it empties FLink, reveals the column and overwrites mmoLink; the note set
  // before it would be lost.
  ShowLink("");
  mmoLink->setPlainText(ANote);
  QPalette palette = mmoLink->palette();
  palette.setColor(QPalette::Text, clMutedText);
  mmoLink->setPalette(palette);
  pbCopyLink->setEnabled(false);
}

// The captions have no members and are found by object name. The callers use each pointer
// unchecked, so a name that differs from the constructor's would give a null pointer and a crash.
std::vector<QWidget*> TFormShareCard::LinkColumn() {
  return {findChild<QWidget*>("lblLinkCaption"),
          qrLink,
          mmoLink,
          pbCopyLink,
          chkExpires,
          dtExpires,
          spnMaxDownloads,
          lblDownloads,
          findChild<QWidget*>("lblMaxDownloads")};
}

// An FExpires of 0 means no expiry. Ticking the box also enables the date editor through the
// connection made in the constructor. A negative download limit is shown as 0, unlimited, and is
// saved as 0 if the user accepts.
void TFormShareCard::ShowLimits(const TShare& AShare) {
  chkExpires->setChecked(AShare.FExpires > 0);
  // Without an expiry the editor offers a week from now, the usual choice.
  dtExpires->setDateTime(AShare.FExpires > 0 ? ToQDateTime(AShare.FExpires)
                                             : QDateTime::currentDateTime().addDays(7));
  spnMaxDownloads->setValue(std::max(0, AShare.FMaxDownloads));
  lblDownloads->setText(tr("Скачиваний сейчас: %1").arg(AShare.FDownloads));
}

bool TFormShareCard::EditShare(QWidget* AParent, const std::string& AToken, const std::string& ALink,
                               const QString& ALinkNote) {
  const std::optional<TShare> share = Storage().GetShare(AToken);
  if (!share) return false;
  TFormShareCard form(AParent);
  form.setWindowTitle(tr("Свойства ресурса"));
  form.FBulk = false;
  form.edTitle->setText(Q(share->FTitle));
  form.mmoDescription->setPlainText(Q(share->FDescription));
  form.SetPath(Q(share->FPath));
  form.chkEnabled->setChecked(share->FEnabled);
  form.lblHint->setText(tr("Ресурс доступен участникам любой из отмеченных групп."));
  form.FillGroups(share->FGroups);
  // The note is used only when the caller has no link. With both empty the address is built from
  // the settings; a given ALink wins over either.
  if (ALink.empty() && !ALinkNote.isEmpty())
    form.ShowLinkNote(ALinkNote);
  else
    form.ShowLink(ALink.empty() ? Config().ShareUrl(AToken) : ALink);
  form.ShowLimits(*share);
  // Nothing has been stored up to here, so cancelling leaves the share as it was.
  if (form.exec() != QDialog::Accepted) return false;
  Storage().SetShareInfo(AToken, S(form.edTitle->text()), S(form.mmoDescription->toPlainText()));
  Storage().SetShareGroups(AToken, form.SelectedGroups());
  Storage().SetShareEnabled(AToken, form.chkEnabled->isChecked());
  // Whole minutes, as the panel's date field gives them.
  QDateTime until = form.dtExpires->dateTime();
  // The editor displays no seconds but its value can carry them: 14:35:42 is stored as 14:35:00.
  until.setTime(QTime(until.time().hour(), until.time().minute()));
  // An unticked box stores 0, whatever date the disabled editor still holds.
  Storage().SetShareLimits(AToken, form.chkExpires->isChecked() ? FromQDateTime(until) : 0,
                           form.spnMaxDownloads->value());
  return true;
}

bool TFormShareCard::EditMany(QWidget* AParent, const std::vector<std::string>& ATokens) {
  if (ATokens.empty()) return false;
  // Collects the groups that all the found shares have in common, to be ticked at the start.
  // Shares in {A, B} and {B, C} give {B}: the first one sets the list and each later one strikes
  // out what it lacks. Tokens without a share are skipped and do not empty the result.
  std::vector<std::string> common;
  bool first = true;
  for (const std::string& token : ATokens) {
    const std::optional<TShare> share = Storage().GetShare(token);
    if (!share) continue;
    if (first) {
      common = share->FGroups;
      first = false;
      continue;
    }
    std::erase_if(common, [&](const std::string& id) { return !share->InGroup(id); });
  }
  const int count = static_cast<int>(ATokens.size());
  TFormShareCard form(AParent);
  form.setWindowTitle(tr("Группы доступа: выбрано ресурсов — %n", nullptr, count));
  // Lets pbOkClick accept the title field, which is emptied and disabled in this mode.
  form.FBulk = true;
  form.edTitle->clear();
  form.edTitle->setEnabled(false);
  form.mmoDescription->clear();
  form.mmoDescription->setEnabled(false);
  form.chkEnabled->hide();
  form.SetPath(tr("%n ресурсов", nullptr, count));
  form.lblHint->setText(
      tr("Отмеченные группы будут назначены всем выбранным ресурсам, прежняя принадлежность заменяется."));
  form.FillGroups(common);
  if (form.exec() != QDialog::Accepted) return false;
  // Replaces the groups of every token passed in. A group that only some shares had starts
  // unticked, so it is removed from them unless the user ticks it.
  Storage().SetSharesGroups(ATokens, form.SelectedGroups());
  return true;
}

void TFormShareCard::pbOkClick() {
  // Returning without accept() keeps the dialog open, so the other edits survive the warning. A
  // title of spaces alone counts as empty.
  if (!FBulk && edTitle->text().trimmed().isEmpty()) {
    ShowWarning(this, tr("Название не может быть пустым."));
    return;
  }
  accept();
}

void TFormShareCard::pbCancelClick() {
  reject();
}

void TFormShareCard::pbCopyLinkClick() {
  // FLink is empty while a note is shown, so a note never reaches the clipboard.
  if (!FLink.empty()) QApplication::clipboard()->setText(Q(FLink));
}

}  // namespace qv::ui

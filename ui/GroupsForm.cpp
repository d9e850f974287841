/*
 * Edits the access groups in a modal dialog, with the list on the left and the chosen group's
 * fields on the right. The storage holds the truth: selecting a row reads the group from it, and
 * each button writes to it at once, so closing the dialog undoes nothing. After a change the
 * handlers set FChanged and call ReloadGroups, which rebuilds the list together with FIds, the ids
 * in row order. ReloadGroups also rewrites the state line through ShowGroup, so a handler's own
 * message has to come after it.
 */
#include "ui/GroupsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <algorithm>
#include <optional>

#include "core/Storage.h"
#include "ui/DialogKit.h"
#include "ui/Language.h"
#include "ui/Paint.h"
#include "ui/PaintedButton.h"

namespace qv::ui {

namespace {

constexpr int kListItemHeight = 15;

// An empty password hash marks an open group. The texts go through TFormGroups::tr, as a free
// function has no tr of its own.
QString GroupLine(const TGroup& AGroup) {
  return GroupName(AGroup) + (AGroup.FPasswordHash.empty() ? TFormGroups::tr("  ·  открытая")
                                                           : TFormGroups::tr("  ·  по паролю"));
}

}  // namespace

// The frame is set first for its font, and the groups are loaded last, when every field they fill
// exists.
TFormGroups::TFormGroups(QWidget* AParent) : QDialog(AParent) {
  SetupDialogFrame(this, 720, 470, tr("Группы доступа"));

  AddLabel(this, 20, 16, tr("Группы"));
  lbGroups = new QListWidget(this);
  lbGroups->setObjectName("lbGroups");
  lbGroups->setGeometry(20, 36, 250, 340);
  // ReloadGroups gives all rows the same height, so the list may measure one and use it for the
  // rest.
  lbGroups->setUniformItemSizes(true);

  AddLabel(this, 292, 16, tr("Название группы"));
  edName = AddEdit(this, "edName", 292, 36, 408);
  AddLabel(this, 292, 70, tr("Логин для входа с корня сервера (можно пустым)"));
  edLogin = AddEdit(this, "edLogin", 292, 90, 408);
  AddLabel(this, 292, 124, tr("Уровень доступа участников"));
  cbLevel = new QComboBox(this);
  cbLevel->setObjectName("cbLevel");
  cbLevel->setGeometry(292, 144, 408, kEditHeight + 2);
  AddLabel(this, 292, 178, tr("Новый пароль (пусто — не менять)"));
  edPassword = AddEdit(this, "edPassword", 292, 198, 250);
  edPassword->setEchoMode(QLineEdit::Password);
  chkClearPassword = AddCheck(this, "chkClearPassword", 556, 200, tr("Снять пароль"));
  AddLabel(this, 292, 232, tr("Права участников"));
  chkBrowse = AddCheck(this, "chkBrowse", 292, 252, tr("Просмотр содержимого"));
  chkDownload = AddCheck(this, "chkDownload", 486, 252, tr("Скачивание"));
  chkUpload = AddCheck(this, "chkUpload", 620, 252, tr("Отправка"));
  chkUpload->setToolTip(tr("Загрузка файлов на сервер, только в ресурсы-папки"));
  AddLabel(this, 292, 282, tr("Разрешённые адреса, по одному в строке (пусто — любые)"));
  mmoIPs = new QPlainTextEdit(this);
  mmoIPs->setObjectName("mmoIPs");
  mmoIPs->setGeometry(292, 302, 408, 74);
  mmoIPs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Without wrapping, one visible line is one address, which is how pbSaveClick splits the text.
  mmoIPs->setLineWrapMode(QPlainTextEdit::NoWrap);

  lblState = new QLabel(tr("Выберите группу слева или создайте новую"), this);
  lblState->setObjectName("lblState");
  lblState->setGeometry(20, 392, 500, 18);

  pbAdd = AddButton(this, "pbAdd", QRect(20, 424, 130, 32), bsPrimary, tr("Создать группу"));
  pbDelete = AddButton(this, "pbDelete", QRect(158, 424, 130, 32), bsDanger, tr("Удалить"));
  pbSave = AddButton(this, "pbSave", QRect(448, 424, 130, 32), bsPrimary, tr("Сохранить"));
  pbClose = AddButton(this, "pbClose", QRect(586, 424, 114, 32), bsSecondary, tr("Закрыть"));

  // The order of these items is the level's code: the index plus one is the stored level, so the
  // last item, index 2, is level 3. ShowGroup and pbSaveClick both count on it.
  cbLevel->addItem(tr("Гость — только по прямой ссылке"));
  cbLevel->addItem(tr("Авторизованный — список своих ресурсов"));
  cbLevel->addItem(tr("Администратор — полный доступ"));
  cbLevel->setCurrentIndex(0);

  // This signal also comes from keyboard moves and from code that changes the row, hence the
  // FReloading check in the slot.
  connect(lbGroups, &QListWidget::currentRowChanged, this, &TFormGroups::lbGroupsClick);
  connect(pbAdd, &QAbstractButton::clicked, this, &TFormGroups::pbAddClick);
  connect(pbDelete, &QAbstractButton::clicked, this, &TFormGroups::pbDeleteClick);
  connect(pbSave, &QAbstractButton::clicked, this, &TFormGroups::pbSaveClick);
  connect(pbClose, &QAbstractButton::clicked, this, &TFormGroups::pbCloseClick);

  ReloadGroups("");
}

bool TFormGroups::Execute(QWidget* AParent) {
  TFormGroups form(AParent);
  // The dialog's result code is ignored, because changes are already stored however it is closed.
  form.exec();
  return form.FChanged;
}

void TFormGroups::ReloadGroups(const std::string& ASelectId) {
  // Clearing and filling the list moves the current row while FIds is incomplete; the flag keeps
  // lbGroupsClick from acting on such a row.
  FReloading = true;
  lbGroups->clear();
  FIds.clear();
  int selected = -1;
  for (const TGroup& group : Storage().GroupList()) {
    auto* item = new QListWidgetItem(GroupLine(group), lbGroups);
    item->setSizeHint(QSize(0, kListItemHeight));
    // Taken before push_back, the size of FIds is this group's row: with two ids stored, the third
    // group gets row 2.
    if (!ASelectId.empty() && group.FId == ASelectId) selected = static_cast<int>(FIds.size());
    FIds.push_back(group.FId);
  }
  // An empty or vanished id falls back to the first row; -1 remains only for an empty list.
  if (selected < 0 && !FIds.empty()) selected = 0;
  lbGroups->setCurrentRow(selected);
  // Lowered only after setCurrentRow, so the group is shown once, by the explicit call below.
  FReloading = false;
  if (selected < 0)
    ClearFields();
  else
    ShowGroup(FIds[static_cast<std::size_t>(selected)]);
}

void TFormGroups::ClearFields() {
  edName->clear();
  edLogin->clear();
  edPassword->clear();
}

// Fills the fields from the stored group, dropping edits not yet saved. A group that no longer
// exists leaves them as they were.
void TFormGroups::ShowGroup(const std::string& AId) {
  const std::optional<TGroup> group = Storage().GetGroup(AId);
  if (!group) return;
  const bool hasPassword = !group->FPasswordHash.empty();
  edName->setText(GroupName(*group));
  edLogin->setText(Q(group->FLogin));
  // Level 3 selects index 2; a level outside 1 to 3 is held at the nearest item.
  cbLevel->setCurrentIndex(std::clamp(static_cast<int>(group->FLevel) - 1, 0, 2));
  // Only a hash is stored, so there is no password to show. Clearing also keeps one typed for the
  // previous group from being saved to this one.
  edPassword->clear();
  chkClearPassword->setChecked(false);
  chkClearPassword->setEnabled(hasPassword);
  chkBrowse->setChecked(group->FRights.Has(TGroupRight::grBrowse));
  chkDownload->setChecked(group->FRights.Has(TGroupRight::grDownload));
  chkUpload->setChecked(group->FRights.Has(TGroupRight::grUpload));
  QStringList addresses;
  for (const std::string& address : group->FIPWhitelist) addresses << Q(address);
  mmoIPs->setPlainText(addresses.join(QLatin1Char('\n')));
  // The public group cannot be deleted; pbDeleteClick checks the same id again.
  pbDelete->setEnabled(AId != kPublicGroupId);
  pbDelete->update();
  ShowState(hasPassword ? tr("Вход по паролю. Пустое поле пароля — оставить прежний.")
                        : tr("Открытая группа: ресурсы доступны без пароля."));
}

// Empty when no row is current or the row has no id, which the callers take as nothing to do.
std::string TFormGroups::CurrentGroupId() const {
  const int row = lbGroups->currentRow();
  if (row < 0 || row >= static_cast<int>(FIds.size())) return "";
  return FIds[static_cast<std::size_t>(row)];
}

void TFormGroups::ShowState(const QString& AText) {
  lblState->setText(AText);
}

void TFormGroups::lbGroupsClick() {
  if (FReloading) return;
  const std::string id = CurrentGroupId();
  if (!id.empty()) ShowGroup(id);
}

void TFormGroups::pbAddClick() {
  bool ok = false;
  const QString name = QInputDialog::getText(this, tr("Новая группа"), tr("Название группы:"),
                                             QLineEdit::Normal, tr("Новая группа"), &ok)
                           .trimmed();
  if (!ok || name.isEmpty()) return;
  // A new group starts without a password, with browsing and download allowed; the user sets the
  // rest in the fields and saves.
  const TGroup group =
      Storage().AddGroup(S(name), true, "", TGroupRights{TGroupRight::grBrowse, TGroupRight::grDownload});
  FChanged = true;
  ReloadGroups(group.FId);
  ShowState(tr("Группа создана. Задайте логин, пароль и уровень доступа."));
}

void TFormGroups::pbDeleteClick() {
  const std::string id = CurrentGroupId();
  if (id.empty() || id == kPublicGroupId) return;
  if (!AskYesNo(this, tr("Удалить группу? Её ресурсы станут публичными."))) return;
  if (!Storage().DeleteGroup(id)) return;
  FChanged = true;
  // The deleted id cannot be selected again, so the first group is shown.
  ReloadGroups("");
  ShowState(tr("Группа удалена, её ресурсы переведены в публичную."));
}

// Saves in two steps: login and level first, as they can be refused, then the remaining fields.
void TFormGroups::pbSaveClick() {
  const std::string id = CurrentGroupId();
  if (id.empty()) return;
  const QString name = edName->text().trimmed();
  if (name.isEmpty()) {
    ShowWarning(this, tr("Название группы не может быть пустым."));
    return;
  }
  TGroupRights rights;
  if (chkBrowse->isChecked()) rights.Include(TGroupRight::grBrowse);
  if (chkDownload->isChecked()) rights.Include(TGroupRight::grDownload);
  if (chkUpload->isChecked()) rights.Include(TGroupRight::grUpload);
  std::vector<std::string> whitelist;
  // Blank lines are skipped and blanks around an address cut, so a trailing line break adds no
  // empty entry.
  for (const QString& line : mmoIPs->toPlainText().split(QLatin1Char('\n'))) {
    const QString address = line.trimmed();
    if (!address.isEmpty()) whitelist.push_back(S(address));
  }
  const int level = cbLevel->currentIndex() + 1;
  // Reverses the index rule: 1 and 2 become levels 2 and 3, and anything else, including no
  // selection, becomes guest.
  const TGroupLevel stored = (level == 2 || level == 3) ? static_cast<TGroupLevel>(level) : kLevelGuest;
  // A refusal returns before UpdateGroup and the reload, so the typed values stay in the fields
  // for correction.
  if (!Storage().SetGroupAccount(id, S(edLogin->text().trimmed()), stored)) {
    ShowWarning(this, tr("Такой логин уже занят другой группой."));
    return;
  }
  // The public group's shown name left as it was keeps its stored name.
  const std::optional<TGroup> before = Storage().GetGroup(id);
  // Storing the translated name would make GroupName take it for the owner's own, and it would no
  // longer follow the window's language.
  const std::string newName = before && name == GroupName(*before) ? before->FName : S(name);
  Storage().UpdateGroup(id, newName, S(edPassword->text()), rights, whitelist, chkClearPassword->isChecked());
  FChanged = true;
  // Also empties the password field and renews the row's text, which depends on the name and the
  // password.
  ReloadGroups(id);
  ShowState(tr("Сохранено."));
}

void TFormGroups::pbCloseClick() {
  accept();
}

}  // namespace qv::ui

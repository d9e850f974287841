// The shares tab: tool bar, group filter, link kinds and the list of shares.

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMouseEvent>
#include <algorithm>
#include <filesystem>

#include "core/Config.h"
#include "core/Mime.h"
#include "core/Storage.h"
#include "net/Net.h"
#include "ui/Dialogs.h"
#include "ui/Language.h"
#include "ui/MainWindow.h"
#include "ui/Panel.h"
#include "ui/Strings.h"

namespace qv::ui {

namespace {

// Uses the error_code overloads, so a path that can't be examined counts as not existing instead
// of throwing. Symbolic links are followed, and anything that is neither a regular file nor a
// directory, such as a device, gives false.
bool PathExists(const QString& APath) {
  std::error_code error;
  const std::filesystem::path path(S(APath));
  return std::filesystem::is_regular_file(path, error) || std::filesystem::is_directory(path, error);
}

// Control characters count as blank along with the space: a tab (9) and a space (32) pass, while a
// no-break space (160) does not. An empty string is blank too, because all_of is true for an empty
// range.
bool IsBlank(const QString& AText) {
  return std::all_of(AText.begin(), AText.end(), [](QChar c) { return c.unicode() <= 32; });
}

}  // namespace

void TFormMain::BuildSharesTab() {
  auto* page = new TPanel(FTabs, clPage, QSize(1060, 500));
  page->setObjectName(QStringLiteral("pageShares"));
  FSharesPage = page;
  FTabs->addTab(page, tr("Ресурсы"));

  auto* tools = new TPanel(page, clWindow, QSize(1060, 100));
  FToolPanel = tools;
  tools->setGeometry(0, 0, 1060, 100);
  page->AnchorWidth(tools);
  // Takes the click handler as a member function pointer, so each button below is created, placed
  // and connected in one call. The lambda captures locals by reference and is used only while this
  // method runs.
  auto button = [&](const QString& ACaption, int AStyle, QRect AAt, void (TFormMain::*AClick)()) {
    auto* b = new TPaintedButton(tools, ACaption, AStyle, AAt);
    connect(b, &QAbstractButton::clicked, this, AClick);
    return b;
  };
  btnAddFile = button(tr("Добавить файл…"), bsPrimary, {18, 14, 168, 32}, &TFormMain::btnAddFileClick);
  btnAddFolder =
      button(tr("Добавить папку…"), bsSecondary, {194, 14, 168, 32}, &TFormMain::btnAddFolderClick);
  btnCopy = button(tr("Копировать ссылку"), bsSecondary, {370, 14, 176, 32}, &TFormMain::btnCopyClick);
  btnOpen = button(tr("Открыть в браузере"), bsSecondary, {554, 14, 160, 32}, &TFormMain::btnOpenClick);
  btnDescribe = button(tr("Свойства…"), bsSecondary, {722, 14, 160, 32}, &TFormMain::btnDescribeClick);
  btnDelete = button(tr("Удалить"), bsDanger, {916, 14, 118, 32}, &TFormMain::btnDeleteClick);
  btnGroups = button(tr("Группы выбранных…"), bsSecondary, {18, 56, 200, 28}, &TFormMain::btnGroupsClick);
  btnEditGroups =
      button(tr("Настроить группы…"), bsSecondary, {900, 56, 134, 28}, &TFormMain::btnEditGroupsClick);
  tools->AnchorRight(btnDelete);
  tools->AnchorRight(btnEditGroups);

  MakeLabel(tools, tr("Вид ссылки:"), 236, 62, 11, clMutedText);
  cbLinkKind = new QComboBox(tools);
  cbLinkKind->setGeometry(318, 58, 230, 24);
  MakeLabel(tools, tr("Фильтр по группе:"), 566, 62, 11, clMutedText);
  cbGroup = new QComboBox(tools);
  cbGroup->setGeometry(678, 58, 200, 24);
  connect(cbLinkKind, &QComboBox::currentIndexChanged, this, [this] { cbLinkKindChange(); });
  connect(cbGroup, &QComboBox::currentIndexChanged, this, [this] { cbGroupChange(); });

  lvShares = new TShareListView(page);
  // The tool panel fills the top 100 of the page's 500, which leaves 400 for the list.
  lvShares->setGeometry(0, 100, 1060, 400);
  page->AnchorAll(lvShares);
  // The view gets a pointer straight into FRows, or null for a row out of range. RefreshShares
  // rebuilds FRows, so such a pointer must not be kept past the next refresh.
  lvShares->RowAt = [this](int ARow) -> const TRowInfo* {
    return ARow >= 0 && ARow < static_cast<int>(FRows.size()) ? &FRows[ARow] : nullptr;
  };
  // Ticks are looked up by token, ignoring case, with the same comparison ToggleTick uses to add
  // and remove them.
  lvShares->IsTicked = [this](const QString& AToken) {
    return FChecked.contains(AToken, Qt::CaseInsensitive);
  };
  lvShares->OnMouseMove = [this](QMouseEvent* AEvent) { lvSharesMouseMove(AEvent); };
  lvShares->OnMouseUp = [this](QMouseEvent* AEvent) { lvSharesMouseUp(AEvent); };
  lvShares->OnDblClick = [this] { btnDescribeClick(); };
  // Dropping files or folders on the list publishes each of them.
  lvShares->OnDropPaths = [this](const QStringList& APaths) {
    for (const QString& path : APaths) PublishPath(path);
  };
}

// An empty combo box reports index -1; that, like an index above kLinkKindIPv6, is turned into
// kind 0, so callers get a kind within range.
int TFormMain::SelectedLinkKind() const {
  const int index = cbLinkKind->currentIndex();
  return index >= 0 && index <= kLinkKindIPv6 ? index : 0;
}

// Gives an empty string when nothing is selected or the row lies outside FRows. The click handlers
// take that as "no share chosen".
QString TFormMain::SelectedToken() const {
  const int row = lvShares->SelectedRow();
  return row >= 0 && row < static_cast<int>(FRows.size()) ? FRows[row].Token : QString();
}

// Entry 0 of the combo box means all groups, so both it and "nothing selected" (-1) give an empty
// id, which callers read as no filter. The other entries share their index with FGroupIds.
QString TFormMain::SelectedGroupId() const {
  const int index = cbGroup->currentIndex();
  return index <= 0 || index >= static_cast<int>(FGroupIds.size()) ? QString() : FGroupIds[index];
}

// Rebuilds FRows from storage and puts the selection back by token. The selected token and the
// filter are read first: SelectedToken looks into FRows, which is cleared further down, and the
// group list may be rebuilt in between.
void TFormMain::RefreshShares() {
  const QString selected = SelectedToken();
  QString filter = SelectedGroupId();
  // Comes before both GroupList and ShareList, so that groups and shares are read from the same
  // reloaded state.
  Storage().ReloadIfFileChanged();
  const std::vector<TGroup> groups = Storage().GroupList();
  // The extra one is the "all groups" entry: three groups make four items.
  if (cbGroup->count() != static_cast<int>(groups.size()) + 1) {
    // Without the blocker, clearing and filling the box would emit currentIndexChanged, and
    // cbGroupChange would call RefreshShares again from inside this one.
    const QSignalBlocker quiet(cbGroup);
    cbGroup->clear();
    FGroupIds.clear();
    cbGroup->addItem(tr("Все группы"));
    // An empty id for entry 0 keeps FGroupIds in step with the combo box indexes.
    FGroupIds.emplace_back();
    int pick = 0;
    for (const TGroup& g : groups) {
      cbGroup->addItem(GroupName(g));
      FGroupIds.push_back(Q(g.FId));
      // The item has just been appended, so its index is count() - 1. If the group filtered by is
      // no longer there, pick stays 0.
      if (!filter.isEmpty() && Q(g.FId) == filter) pick = cbGroup->count() - 1;
    }
    cbGroup->setCurrentIndex(pick);
    // Read again because the former group may be gone; the filter is then empty and the list shows
    // all shares, in line with what the box now displays.
    filter = SelectedGroupId();
  }

  FRows.clear();
  const int kind = SelectedLinkKind();
  for (const TShare& share : Storage().ShareList()) {
    // An empty filter lets each share through; otherwise the share must belong to the chosen
    // group.
    if (!filter.isEmpty() && !share.InGroup(S(filter))) continue;
    TRowInfo row;
    row.Token = Q(share.FToken);
    row.Title = Q(share.FTitle);
    row.Path = Q(share.FPath);
    row.Description = Q(share.FDescription);
    row.IsFolder = share.FKind == TShareKind::skFolder;
    row.Enabled = share.FEnabled;
    // Checked on disk at each refresh, so a share whose file was moved or deleted is marked here
    // while its record stays in storage.
    row.Missing = !PathExists(row.Path);
    row.Url = Q(ShareLinkUrl(share.FToken, kind));
    // The list does not fall back to another kind of link as LinkFor does. With IPv6 chosen and no
    // link to show, the row carries a note instead.
    if (row.Url.isEmpty() && kind == kLinkKindIPv6) row.LinkNote = NoIPv6Note();
    // tr fills in %n with the download count and picks the plural form; arg then puts the size
    // text in place of %1.
    row.Stats = tr("%n скачиваний  ·  %1", nullptr, share.FDownloads).arg(SizeText(share.FBytesSent));
    FRows.push_back(std::move(row));
  }
  // The view fetches its rows through RowAt, so FRows must be complete before the model learns the
  // new count.
  lvShares->Model()->SetRowCount(static_cast<int>(FRows.size()));
  // Asked for explicitly because the contents of rows can change while their number stays the
  // same.
  lvShares->viewport()->update();
  int reselect = -1;
  // Row numbers shift when shares come, go or are filtered out, so the old selection is found by
  // its token. With no earlier selection the loop does not run at all.
  for (int i = 0; i < static_cast<int>(FRows.size()) && !selected.isEmpty(); ++i)
    if (FRows[i].Token.compare(selected, Qt::CaseInsensitive) == 0) {
      reselect = i;
      break;
    }
  if (reselect >= 0) lvShares->SelectRow(reselect);
}

// Builds the link in the chosen kind and, if that comes out empty, tries kind 2, the local network
// link, and says so in the status line. The status therefore changes as a side effect of asking
// for a link.
QString TFormMain::LinkFor(const QString& AToken) {
  QString link = Q(ShareLinkUrl(S(AToken), SelectedLinkKind()));
  if (link.isEmpty() && SelectedLinkKind() == kLinkKindIPv6) {
    link = Q(ShareLinkUrl(S(AToken), 2));
    SetStatus(tr("У этого компьютера нет глобального адреса IPv6 — выдана ссылка для локальной сети."));
  } else if (link.isEmpty()) {
    link = Q(ShareLinkUrl(S(AToken), 2));
    SetStatus(
        tr("Внешний адрес не определён — выдана ссылка для локальной сети. Задайте адрес вручную или нажмите "
           "«Определить адрес» в настройках."));
  }
  return link;
}

// Publishes one path: checks it, adds the share, copies its link, then refreshes the list. Blank
// input is dropped silently, while a missing path or a failure in AddShare is reported in the
// status line and leaves the clipboard and FLastLink as they were.
void TFormMain::PublishPath(const QString& APath) {
  if (IsBlank(APath)) return;
  if (!PathExists(APath)) {
    SetStatus(tr("Путь не найден: ") + APath);
    return;
  }
  // A new share goes into the group the list is filtered by, so it shows up in the current view;
  // with no filter it goes into the default group.
  std::string group = S(SelectedGroupId());
  if (group.empty()) group = Storage().DefaultGroupId();
  TShare share;
  try {
    share = Storage().AddShare(S(APath), group, "");
  } catch (const std::exception& e) {
    SetStatus(tr("Ошибка публикации: ") + QString::fromUtf8(e.what()));
    return;
  }
  const QString link = LinkFor(Q(share.FToken));
  CopyToClipboard(link);
  FLastLink = link;
  RefreshShares();
  // Set last, so that this message is the one left standing after LinkFor has had its chance to
  // write its own.
  SetStatus(tr("Ссылка скопирована в буфер обмена: ") + link);
}

void TFormMain::AddPathFromShell(const QString& APath) {
  PublishPath(APath);
  // A visible window is brought to the front. A hidden one stays hidden, and the tray icon, if
  // there is one, shows the message instead.
  if (isVisible()) {
    raise();
    activateWindow();
  } else if (FTray) {
    FTray->showMessage(tr("Ссылка скопирована").left(63), FLastLink.left(255), QSystemTrayIcon::Information);
  }
}

void TFormMain::btnAddFileClick() {
  const QStringList files = QFileDialog::getOpenFileNames(this, tr("Выберите файлы для публикации"),
                                                          QString(), tr("Все файлы (*)"));
  // Each publication replaces the clipboard contents, so after several files the link of the last
  // one published remains there. Cancelling the dialog gives an empty list and nothing happens.
  for (const QString& file : files) PublishPath(file);
}

void TFormMain::btnAddFolderClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, tr("Выберите папку для публикации"));
  if (!folder.isEmpty()) PublishPath(folder);
}

void TFormMain::lvSharesMouseMove(QMouseEvent* AEvent) {
  const QPoint at = AEvent->position().toPoint();
  const TRowHit hit = lvShares->HitTestRow(at.x(), at.y());
  // The link is highlighted only on a real row; the row itself is passed on even when the pointer
  // is beside the link.
  lvShares->SetHot(hit.Row, hit.Row >= 0 && hit.OverLink);
  lvShares->viewport()->setCursor(hit.OverLink || hit.OverCheck ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// Flips the tick of one row. FChecked holds tokens rather than row numbers, so ticks outlast a
// rebuild of FRows and also cover shares the current filter hides.
void TFormMain::ToggleTick(int ARow) {
  if (ARow < 0 || ARow >= static_cast<int>(FRows.size())) return;
  const QString& token = FRows[ARow].Token;
  int at = -1;
  for (int i = 0; i < FChecked.size() && at < 0; ++i)
    if (FChecked[i].compare(token, Qt::CaseInsensitive) == 0) at = i;
  if (at >= 0)
    FChecked.removeAt(at);
  else
    FChecked.append(token);
  lvShares->viewport()->update();
  UpdateCheckedState();
}

void TFormMain::lvSharesMouseUp(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton) return;
  const QPoint at = AEvent->position().toPoint();
  const TRowHit hit = lvShares->HitTestRow(at.x(), at.y());
  // The hit test may name a row that FRows does not have, so the range is checked before the row
  // is used.
  if (hit.Row < 0 || hit.Row >= static_cast<int>(FRows.size())) return;
  // The check box is tested before the link, so one click never both ticks a row and copies its
  // link.
  if (hit.OverCheck) {
    ToggleTick(hit.Row);
  } else if (hit.OverLink) {
    const QString link = FRows[hit.Row].Url;
    CopyToClipboard(link);
    FLastLink = link;
    SetStatus(tr("Ссылка скопирована: ") + link);
  }
}

// The groups button works on ticked shares, not on the selected row, so it is enabled only while
// FChecked has entries. Removing the last tick leaves the status text alone.
void TFormMain::UpdateCheckedState() {
  btnGroups->setEnabled(!FChecked.isEmpty());
  btnGroups->update();
  if (!FChecked.isEmpty())
    SetStatus(tr("Отмечено ресурсов: %1 — можно задать им общие группы доступа").arg(FChecked.size()));
}

void TFormMain::btnCopyClick() {
  const QString token = SelectedToken();
  if (token.isEmpty()) return;
  // Goes through LinkFor rather than the row's Url, so the fallback to the local network link
  // applies here.
  FLastLink = LinkFor(token);
  CopyToClipboard(FLastLink);
  SetStatus(tr("Ссылка скопирована: ") + FLastLink);
}

void TFormMain::btnOpenClick() {
  const QString token = SelectedToken();
  if (!token.isEmpty()) OpenInBrowser(LinkFor(token));
}

void TFormMain::btnDescribeClick() {
  const QString token = SelectedToken();
  if (token.isEmpty()) {
    SetStatus(tr("Выберите ресурс в списке"));
    return;
  }
  // The card shows the link the list shows, with its QR code.
  std::string link;
  QString note;
  for (const TRowInfo& row : FRows)
    if (row.Token == token) {
      link = S(row.Url);
      note = row.LinkNote;
    }
  if (OpenShareCard(this, S(token), link, note)) {
    RefreshShares();
    SetStatus(tr("Свойства ресурса сохранены"));
  }
}

void TFormMain::btnGroupsClick() {
  if (FChecked.isEmpty()) {
    SetStatus(tr("Отметьте ресурсы галочками слева"));
    return;
  }
  std::vector<std::string> tokens;
  // The dialog gets its own copy of the tokens in the string type the core uses; the count in the
  // status below comes from that same copy.
  for (const QString& token : FChecked) tokens.push_back(S(token));
  if (OpenShareCardMany(this, tokens)) {
    RefreshShares();
    SetStatus(tr("Группы доступа изменены у %n ресурсов", nullptr, static_cast<int>(tokens.size())));
  }
}

void TFormMain::btnDeleteClick() {
  const QString token = SelectedToken();
  if (token.isEmpty()) return;
  if (QMessageBox::question(this, QStringLiteral("Quenvale"),
                            tr("Удалить ссылку? Файл на диске останется без изменений."),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  // Storage is changed before the refresh. RefreshShares then finds no row with the remembered
  // token and makes no new selection.
  Storage().DeleteShare(S(token));
  RefreshShares();
  SetStatus(tr("Ссылка удалена"));
}

void TFormMain::btnEditGroupsClick() {
  if (OpenGroupsDialog(this)) {
    RefreshShares();
    SetStatus(tr("Настройки групп сохранены"));
  }
}

void TFormMain::cbGroupChange() {
  // Must run first: the messages below count FRows, and the refresh may also reset the group box
  // to "all groups", which is why the selection is read again afterwards.
  RefreshShares();
  if (!SelectedGroupId().isEmpty())
    SetStatus(tr("Группа «%1»: ресурсов — %n", nullptr, static_cast<int>(FRows.size()))
                  .arg(cbGroup->currentText()));
  else
    SetStatus(tr("Показаны все ресурсы: %1").arg(FRows.size()));
}

// Stores the choice as the default kind at once, then rebuilds the links. Kinds 0 and 1 also start
// a lookup of the external address.
void TFormMain::cbLinkKindChange() {
  const int kind = cbLinkKind->currentIndex();
  Config().Update([kind](TSettings& s) { s.DefaultLinkKind = kind; });
  Config().Save();
  if (kind == 0 || kind == 1)
    StartAddressRefresh([this](const std::string& AExternal, const std::string&) {
      if (!AExternal.empty())
        SetStatus(tr("Внешний адрес: ") + Q(AExternal));
      else
        SetStatus(tr("Внешний адрес определить не удалось — проверьте проброс порта и UPnP"));
      RefreshShares();
    });
  if (kind == kLinkKindIPv6) {
    const std::string address = LinkIPv6Address();
    SetStatus(address.empty() ? NoIPv6Note() : tr("Адрес IPv6: ") + Q(address));
  }
  // Does not wait for the lookup above: the list shows links of the new kind right away, with
  // whatever address is known by then.
  RefreshShares();
}

// Shared by the list rows and the status line, so both show the same text. It calls tr on each use
// rather than keeping a translated copy.
QString TFormMain::NoIPv6Note() {
  return tr("нет глобального адреса IPv6");
}

}  // namespace qv::ui

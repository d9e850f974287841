/*
 * Shows shares as painted cards in a list view that holds no row data. The model knows only the
 * row count; the delegate fetches each row through the RowAt callback at paint time and hands it
 * to PaintRow. LayoutRow computes the geometry for both painting and hit testing, so what is drawn
 * and what reacts to the pointer stay aligned. The view passes mouse events and dropped paths on
 * through optional callbacks, and keeps the hot row and link that the delegate reads back.
 */
#include "ui/ShareList.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <algorithm>

#include "ui/Paint.h"

namespace qv::ui {

namespace {

// Rectangles by their edges, right and bottom exclusive.
QRect Edges(int ALeft, int ATop, int ARight, int ABottom) {
  return QRect(ALeft, ATop, ARight - ALeft, ABottom - ATop);
}
// QRect::right() is left + width - 1, one less than the exclusive edge used here: for left 10 and
// width 20 it gives 29, this gives 30. Mixing the two shifts the layout by a pixel.
int Right(const QRect& R) {
  return R.left() + R.width();
}
int Bottom(const QRect& R) {
  return R.top() + R.height();
}

// Connects the view's callbacks to PaintRow. It keeps no state per row, so a changed row needs
// only a repaint.
class TRowDelegate : public QStyledItemDelegate {
 public:
  explicit TRowDelegate(TShareListView* AView) : QStyledItemDelegate(AView), FView(AView) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(std::max(FView->viewport()->width(), 1), kRowHeight);
  }

  void paint(QPainter* ACanvas, const QStyleOptionViewItem& AOption,
             const QModelIndex& AIndex) const override {
    const TRowInfo* row = FView->RowAt ? FView->RowAt(AIndex.row()) : nullptr;
    // Without a callback or a row the item stays unpainted.
    if (!row) return;
    TRowLook look;
    look.Selected = (AOption.state & QStyle::State_Selected) != 0;
    look.Ticked = FView->IsTicked && FView->IsTicked(row->Token);
    look.LinkHot = FView->HotRow() == AIndex.row() && FView->HotLink();
    // PaintRow leaves its own pen set after underlining a hot link, so the painter's state is
    // restored for the next item.
    ACanvas->save();
    PaintRow(*ACanvas, AOption.rect, *row, look);
    ACanvas->restore();
  }

 private:
  TShareListView* FView;
};

}  // namespace

// Splits an item into its parts. An 84-pixel item gives a card 76 high, with the title at 6 to 28,
// the description at 30 to 48 and the path and statistics at 52 to 71 from its top. Check box and
// badge are centred vertically, and text starts 98 pixels from the card's left edge.
TRowLayout LayoutRow(const QRect& AItem, const QString& AUrl) {
  TRowLayout l;
  l.Card = Edges(AItem.left() + 10, AItem.top() + 4, Right(AItem) - 10, Bottom(AItem) - 4);
  const int left = l.Card.left(), top = l.Card.top(), right = Right(l.Card), bottom = Bottom(l.Card);
  const int w = l.Card.width(), h = l.Card.height();
  l.Check = QRect(left + 14, top + (h - 18) / 2, 18, 18);
  l.Badge = QRect(Right(l.Check) + 12, top + (h - 40) / 2, 40, 40);
  const int x0 = Right(l.Badge) + 14;
  // The link takes its text's width but at most three fifths of the card, and the title gets the
  // rest. On a card 580 wide the cap is 348, so the link starts at 216 and the title runs from 98
  // to 202.
  const int linkWidth = std::min(UITextWidth(AUrl, TUIFontStyle::Regular, 12) + 2, w * 3 / 5);
  l.Link = Edges(right - 16 - linkWidth, top + 7, right - 16, top + 27);
  l.Title = Edges(x0, top + 6, l.Link.left() - 14, top + 28);
  l.Description = Edges(x0, top + 30, right - 16, top + 48);
  l.Stats = Edges(right - 206, bottom - 24, right - 16, bottom - 5);
  l.Path = Edges(x0, bottom - 24, l.Stats.left() - 16, bottom - 5);
  return l;
}

void PaintRow(QPainter& ACanvas, const QRect& AItem, const TRowInfo& ARow, const TRowLook& ALook) {
  // A note stands in for the link only when there is no address. It is measured in the link's
  // place too, so that the title makes room for it.
  const bool note = ARow.Url.isEmpty() && !ARow.LinkNote.isEmpty();
  const TRowLayout l = LayoutRow(AItem, note ? ARow.LinkNote : ARow.Url);
  ACanvas.fillRect(AItem, clPage);
  FillRounded(ACanvas, l.Card, 12, ALook.Selected ? clAccentSoft : clWhite);
  if (ALook.Selected)
    StrokeRounded(ACanvas, l.Card, 12, BlendColor(clAccent, clWhite, 0.55), 1.3);
  else
    StrokeRounded(ACanvas, l.Card, 12, clBorder, 1.0);

  const QRect& c = l.Check;
  if (ALook.Ticked) {
    FillRounded(ACanvas, c, 5, clAccent);
    ACanvas.save();
    ACanvas.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(clWhite);
    pen.setWidth(2);
    ACanvas.setPen(pen);
    const QPoint tick[] = {
        {c.left() + 4, c.top() + 9}, {c.left() + 7, c.top() + 12}, {Right(c) - 4, c.top() + 5}};
    ACanvas.drawPolyline(tick, 3);
    ACanvas.restore();
  } else {
    FillRounded(ACanvas, c, 5, clWhite);
    StrokeRounded(ACanvas, c, 5, BlendColor(clBorder, clMutedText, 0.35), 1.2);
  }

  QColor badgeFill = clAccentSoft, badgeText = clAccent;
  // A missing item overrides the folder colours, while the DIR or FILE text still follows
  // IsFolder.
  if (ARow.Missing) {
    badgeFill = BlendColor(clDanger, clWhite, 0.9);
    badgeText = clDanger;
  } else if (ARow.IsFolder) {
    badgeFill = QColor(0xFF, 0xF5, 0xE0);
    badgeText = QColor(0xC9, 0x8A, 0x12);
  }
  FillRounded(ACanvas, l.Badge, 11, badgeFill);
  if (ARow.IsFolder)
    DrawUITextCentered(ACanvas, QStringLiteral("DIR"), l.Badge, badgeText, TUIFontStyle::Bold, 12);
  else
    DrawUITextCentered(ACanvas, QStringLiteral("FILE"), l.Badge, badgeText, TUIFontStyle::Bold, 11);

  // Disabled is tested before missing, so a share that is both says so only by its title's
  // disabled suffix and its badge's danger colour.
  if (!ARow.Enabled)
    DrawUIText(ACanvas, ARow.Title + TShareListView::tr("  · отключено"), l.Title, clMutedText,
               TUIFontStyle::Bold, 14);
  else if (ARow.Missing)
    DrawUIText(ACanvas, ARow.Title + TShareListView::tr("  · нет на диске"), l.Title, clDanger,
               TUIFontStyle::Bold, 14);
  else
    DrawUIText(ACanvas, ARow.Title, l.Title, clText, TUIFontStyle::Bold, 14);

  if (!ARow.Description.isEmpty())
    DrawUIText(ACanvas, ARow.Description, l.Description, clText, TUIFontStyle::Regular, 12);
  else
    DrawUIText(ACanvas, TShareListView::tr("без описания — двойной клик, чтобы добавить"), l.Description,
               BlendColor(clMutedText, clWhite, 0.35), TUIFontStyle::Regular, 11);

  DrawUIText(ACanvas, ARow.Path, l.Path, clMutedText, TUIFontStyle::Regular, 11);

  const QColor linkColour = ALook.LinkHot ? BlendColor(clAccent, clBlack, 0.2) : clAccent;
  if (note)
    DrawUIText(ACanvas, ARow.LinkNote, l.Link, clMutedText, TUIFontStyle::Regular, 12, true, true);
  else
    DrawUIText(ACanvas, ARow.Url, l.Link, linkColour, TUIFontStyle::Regular, 12, true, true);
  if (ALook.LinkHot && !note) {
    ACanvas.setPen(linkColour);
    ACanvas.drawLine(l.Link.left(), Bottom(l.Link) - 1, Right(l.Link), Bottom(l.Link) - 1);
  }
  DrawUIText(ACanvas, ARow.Stats, l.Stats, clMutedText, TUIFontStyle::Regular, 11, true, true);
}

// A list is flat: a valid parent is a row, and rows have no children.
int TShareListModel::rowCount(const QModelIndex& AParent) const {
  return AParent.isValid() ? 0 : FCount;
}

QVariant TShareListModel::data(const QModelIndex&, int ARole) const {
  if (ARole == Qt::DisplayRole) return QString();
  return QVariant();
}

// With an unchanged count the rows are only announced as changed, which keeps selection and scroll
// position. A different count resets the model, and the selection is lost with it, so a caller
// that wants it back has to select again. Two zero counts do nothing, as there is no index to
// report.
void TShareListModel::SetRowCount(int ACount) {
  if (ACount == FCount) {
    if (FCount > 0) emit dataChanged(index(0), index(FCount - 1));
    return;
  }
  beginResetModel();
  FCount = ACount;
  endResetModel();
}

TShareListView::TShareListView(QWidget* AParent) : QListView(AParent), FModel(new TShareListModel(this)) {
  setModel(FModel);
  setItemDelegate(new TRowDelegate(this));
  setFrameShape(QFrame::NoFrame);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setResizeMode(QListView::Adjust);
  // Without tracking, move events arrive only while a button is held, and hovering would not reach
  // OnMouseMove.
  setMouseTracking(true);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Base, clWindow);
  setPalette(palette);
  viewport()->setAutoFillBackground(true);
}

// Takes viewport coordinates. Row stays -1 when no item is hit.
TRowHit TShareListView::HitTestRow(int X, int Y) const {
  TRowHit hit;
  QModelIndex index = indexAt(QPoint(X, Y));
  // A point beside the items can still belong to a row, so the same height is tried again near the
  // left edge.
  if (!index.isValid()) index = indexAt(QPoint(8, Y));
  if (!index.isValid()) return hit;
  hit.Row = index.row();
  const TRowInfo* row = RowAt ? RowAt(hit.Row) : nullptr;
  const TRowLayout l = LayoutRow(visualRect(index), row ? row->Url : QString());
  hit.OverLink = l.Link.adjusted(0, -2, 0, 2).contains(X, Y);
  // Four extra pixels on each side make the 18-pixel box a 26-pixel target.
  hit.OverCheck = l.Check.adjusted(-4, -4, 4, 4).contains(X, Y);
  return hit;
}

void TShareListView::SetHot(int ARow, bool ALink) {
  // Moves come in quick succession; repainting only on a real change avoids needless work.
  if (ARow == FHotRow && ALink == FHotLink) return;
  FHotRow = ARow;
  FHotLink = ALink;
  viewport()->update();
}

int TShareListView::SelectedRow() const {
  const QModelIndexList rows = selectionModel()->selectedIndexes();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Any row out of range clears the selection, so the -1 from SelectedRow can be passed back in.
void TShareListView::SelectRow(int ARow) {
  if (ARow < 0 || ARow >= FModel->rowCount()) {
    clearSelection();
    return;
  }
  const QModelIndex index = FModel->index(ARow);
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void TShareListView::mouseMoveEvent(QMouseEvent* AEvent) {
  // The base class goes first, so the callback sees the view's state after the event; the release
  // and double-click handlers keep the same order.
  QListView::mouseMoveEvent(AEvent);
  if (OnMouseMove) OnMouseMove(AEvent);
}

void TShareListView::mouseReleaseEvent(QMouseEvent* AEvent) {
  QListView::mouseReleaseEvent(AEvent);
  if (OnMouseUp) OnMouseUp(AEvent);
}

void TShareListView::mouseDoubleClickEvent(QMouseEvent* AEvent) {
  QListView::mouseDoubleClickEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && OnDblClick) OnDblClick();
}

void TShareListView::leaveEvent(QEvent* AEvent) {
  // No more moves arrive once the pointer is outside, so the last link would otherwise stay
  // highlighted.
  SetHot(-1, false);
  QListView::leaveEvent(AEvent);
}

namespace {

// Keeps the local files of a drag and leaves out other addresses, such as web links. An empty
// result means that the drag is not taken.
QStringList LocalPaths(const QMimeData* AData) {
  QStringList paths;
  if (!AData || !AData->hasUrls()) return paths;
  for (const QUrl& url : AData->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

}  // namespace

void TShareListView::dragEnterEvent(QDragEnterEvent* AEvent) {
  if (!LocalPaths(AEvent->mimeData()).isEmpty()) AEvent->acceptProposedAction();
}

// The base class would ask the model, which does not accept file addresses, and refuse the drag;
// this answers by the same test as on entry.
void TShareListView::dragMoveEvent(QDragMoveEvent* AEvent) {
  if (!LocalPaths(AEvent->mimeData()).isEmpty()) AEvent->acceptProposedAction();
}

void TShareListView::dropEvent(QDropEvent* AEvent) {
  const QStringList paths = LocalPaths(AEvent->mimeData());
  if (paths.isEmpty()) return;
  AEvent->acceptProposedAction();
  if (OnDropPaths) OnDropPaths(paths);
}

}  // namespace qv::ui

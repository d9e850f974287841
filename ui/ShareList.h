#pragma once

// The shares tab's list: a virtual list whose rows the window keeps in FRows
// and this view paints as 84-pixel cards.

#include <QAbstractListModel>
#include <QListView>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>
#include <functional>
#include <vector>

namespace qv::ui {

struct TRowInfo {
  QString Token;
  QString Title;
  QString Path;
  QString Url;
  // Shown in the link's place when there is no link, saying why.
  QString LinkNote;
  QString Stats;
  QString Description;
  bool IsFolder = false;
  bool Enabled = true;
  bool Missing = false;
};

inline constexpr int kRowHeight = 84;

// The parts of one row inside its item rectangle.
struct TRowLayout {
  QRect Card, Check, Badge, Link, Title, Description, Stats, Path;
};
TRowLayout LayoutRow(const QRect& AItem, const QString& AUrl);

// What the pointer is over.
struct TRowHit {
  int Row = -1;
  bool OverLink = false;
  bool OverCheck = false;
};

// What a row's painting needs besides the row itself.
struct TRowLook {
  bool Selected = false;
  bool Ticked = false;
  bool LinkHot = false;
};
void PaintRow(QPainter& ACanvas, const QRect& AItem, const TRowInfo& ARow, const TRowLook& ALook);

// Supplies the row count only; the rows live with the window.
class TShareListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit TShareListModel(QObject* AParent) : QAbstractListModel(AParent) {}
  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole) const override;
  void SetRowCount(int ACount);

 private:
  int FCount = 0;
};

class TShareListView : public QListView {
  Q_OBJECT

 public:
  explicit TShareListView(QWidget* AParent);

  // Supplied by the window.
  std::function<const TRowInfo*(int)> RowAt;
  std::function<bool(const QString&)> IsTicked;
  std::function<void(QMouseEvent*)> OnMouseMove;
  std::function<void(QMouseEvent*)> OnMouseUp;
  std::function<void()> OnDblClick;
  std::function<void(const QStringList&)> OnDropPaths;

  TShareListModel* Model() const { return FModel; }
  TRowHit HitTestRow(int X, int Y) const;
  int HotRow() const { return FHotRow; }
  bool HotLink() const { return FHotLink; }
  void SetHot(int ARow, bool ALink);
  int SelectedRow() const;
  void SelectRow(int ARow);

 protected:
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dragMoveEvent(QDragMoveEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;

 private:
  TShareListModel* FModel;
  int FHotRow = -1;
  bool FHotLink = false;
};

}  // namespace qv::ui

#include "ui/Panel.h"

#include <QLabel>
#include <QResizeEvent>

#include "ui/Paint.h"

namespace qv::ui {

TPanel::TPanel(QWidget* AParent, const QColor& AColour, QSize ADesignSize)
    : QWidget(AParent), FDesign(ADesignSize) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, AColour);
  setPalette(palette);
  setAutoFillBackground(true);
}

void TPanel::Add(QWidget* AChild, TAnchor AAnchor) {
  const QRect g = AChild->geometry();
  FItems.push_back({AChild, AAnchor, FDesign.width() - g.right() - 1, FDesign.height() - g.bottom() - 1});
}

void TPanel::AnchorRight(QWidget* AChild) {
  Add(AChild, TAnchor::Right);
}
void TPanel::AnchorAll(QWidget* AChild) {
  Add(AChild, TAnchor::All);
}
void TPanel::AnchorWidth(QWidget* AChild) {
  Add(AChild, TAnchor::Width);
}

void TPanel::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  for (const TItem& item : FItems) {
    QRect g = item.Child->geometry();
    const int right = width() - item.RightMargin;
    if (item.Anchor == TAnchor::Right) {
      g.moveLeft(right - g.width());
    } else {
      g.setRight(right - 1);
      if (item.Anchor == TAnchor::All) g.setBottom(height() - item.BottomMargin - 1);
    }
    item.Child->setGeometry(g);
  }
}

QLabel* MakeLabel(QWidget* AParent, const QString& AText, int X, int Y, int APixelSize, const QColor& AColour,
                  bool ASemibold) {
  auto* label = new QLabel(AText, AParent);
  label->setFont(UIFont(ASemibold ? TUIFontStyle::Semibold : TUIFontStyle::Regular, APixelSize));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, AColour);
  label->setPalette(palette);
  label->adjustSize();
  label->move(X, Y);
  return label;
}

}  // namespace qv::ui

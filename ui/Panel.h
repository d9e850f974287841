#pragma once

// A flat coloured panel whose children keep their distance to the right (and
// bottom) edge as the window is resized, measured on the drawn layout.

#include <QColor>
#include <QWidget>
#include <vector>

class QLabel;

namespace qv::ui {

class TPanel : public QWidget {
  Q_OBJECT

 public:
  // ADesignSize: the panel's size in the 1060 x 640 window the positions were drawn for.
  TPanel(QWidget* AParent, const QColor& AColour, QSize ADesignSize);
  void AnchorRight(QWidget* AChild);
  void AnchorAll(QWidget* AChild);
  void AnchorWidth(QWidget* AChild);

 protected:
  void resizeEvent(QResizeEvent* AEvent) override;

 private:
  enum class TAnchor { Right, All, Width };
  struct TItem {
    QWidget* Child;
    TAnchor Anchor;
    int RightMargin;
    int BottomMargin;
  };
  QSize FDesign;
  std::vector<TItem> FItems;
  void Add(QWidget* AChild, TAnchor AAnchor);
};

// A label in the UI font at a fixed place.
QLabel* MakeLabel(QWidget* AParent, const QString& AText, int X, int Y, int APixelSize, const QColor& AColour,
                  bool ASemibold = false);

}  // namespace qv::ui

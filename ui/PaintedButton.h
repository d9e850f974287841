#pragma once

// The one painted button of every window: hover and press looks, the action
// runs from its clicked() signal.

#include <QAbstractButton>
#include <QColor>

#include "ui/Paint.h"

namespace qv::ui {

class TPaintedButton : public QAbstractButton {
  Q_OBJECT

 public:
  TPaintedButton(QWidget* AParent, const QString& ACaption, int AStyle, const QRect& AGeometry = QRect());

  QString Caption() const { return FCaption; }
  void SetCaption(const QString& ACaption);
  int Style() const { return FStyle; }
  void SetStyle(int AStyle);
  // The surface under the button; without one the parent's background colour is used.
  void SetBackground(const QColor& AColor);
  QColor Background() const;
  // The caption's pixel size: 13, a step or more smaller where a font wider
  // than the one the layout was drawn for, or a longer translation, would not
  // fit the button. The button keeps its place and size.
  int CaptionPixelSize() const;
  // The caption as painted: cut with an ellipsis only when even the smallest
  // step does not fit.
  QString ShownCaption() const;

  bool Hot() const { return FHot; }
  bool Down() const { return FDown; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  QString FCaption;
  int FStyle;
  QColor FBackground;
  bool FHot = false;
  bool FDown = false;
  // The left button went down here and is still held: the pointer coming
  // back brings the pressed look back.
  bool FHeld = false;
};

}  // namespace qv::ui

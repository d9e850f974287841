#include "ui/PaintedButton.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace qv::ui {

TPaintedButton::TPaintedButton(QWidget* AParent, const QString& ACaption, int AStyle, const QRect& AGeometry)
    : QAbstractButton(AParent), FCaption(ACaption), FStyle(AStyle) {
  setAccessibleName(ACaption);
  setCursor(Qt::ArrowCursor);
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_Hover, true);
  if (AGeometry.isValid()) setGeometry(AGeometry);
}

void TPaintedButton::SetCaption(const QString& ACaption) {
  if (FCaption == ACaption) return;
  FCaption = ACaption;
  setAccessibleName(ACaption);
  update();
}

void TPaintedButton::SetStyle(int AStyle) {
  FStyle = AStyle;
  update();
}

void TPaintedButton::SetBackground(const QColor& AColor) {
  FBackground = AColor;
  update();
}

QColor TPaintedButton::Background() const {
  if (FBackground.isValid()) return FBackground;
  const QWidget* parent = parentWidget();
  return parent ? parent->palette().color(parent->backgroundRole()) : clWindow;
}

int TPaintedButton::CaptionPixelSize() const {
  return FittingPixelSize(FCaption, TUIFontStyle::Bold, kButtonCaptionSize, width(), kCaptionMargin);
}

QString TPaintedButton::ShownCaption() const {
  return QFontMetrics(UIFont(TUIFontStyle::Bold, CaptionPixelSize()))
      .elidedText(FCaption, Qt::ElideRight, width());
}

QSize TPaintedButton::sizeHint() const {
  return QSize(UITextWidth(FCaption, TUIFontStyle::Bold, kButtonCaptionSize) + 32, 32);
}

void TPaintedButton::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  PaintButton(canvas, rect(), FCaption, FStyle, FHot, FDown, isEnabled(), Background(), CaptionPixelSize());
}

void TPaintedButton::enterEvent(QEnterEvent* AEvent) {
  FHot = true;
  FDown = FHeld;
  update();
  QAbstractButton::enterEvent(AEvent);
}

void TPaintedButton::leaveEvent(QEvent* AEvent) {
  FHot = false;
  FDown = false;
  update();
  QAbstractButton::leaveEvent(AEvent);
}

void TPaintedButton::mousePressEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::LeftButton) {
    FDown = FHeld = true;
    update();
  }
  QAbstractButton::mousePressEvent(AEvent);
}

void TPaintedButton::mouseReleaseEvent(QMouseEvent* AEvent) {
  FDown = FHeld = false;
  update();
  QAbstractButton::mouseReleaseEvent(AEvent);
}

void TPaintedButton::mouseMoveEvent(QMouseEvent* AEvent) {
  // While a button is held the toolkit keeps the pointer grabbed and sends
  // no leave or enter: the moves tell when it left the button and came back.
  if (FHeld) {
    const bool inside = rect().contains(AEvent->position().toPoint());
    if (inside != FDown || inside != FHot) {
      FDown = FHot = inside;
      update();
    }
  }
  QAbstractButton::mouseMoveEvent(AEvent);
}

void TPaintedButton::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::EnabledChange) {
    if (!isEnabled()) FHot = FDown = FHeld = false;
    update();
  }
  QAbstractButton::changeEvent(AEvent);
}

}  // namespace qv::ui

/*
 * Draws the window's own look: rounded shapes, buttons, tabs, the logo and text in one chosen font
 * family. PaintButton, PaintTab and PaintLogo first fill their rectangle with a background, then
 * lay rounded shapes over it and the caption on top. The shapes share RoundedRectPath, so fills
 * and borders follow the same outline. Text goes through UIFont, for measuring as well as drawing,
 * so a size picked by FittingPixelSize holds when the caption is painted. The fonts need a running
 * Qt GUI application.
 */
#include "ui/Paint.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace qv::ui {

namespace {

int BlendChannel(int A, int B, double T) {
  // nearbyint follows the default rounding mode: to nearest, ties to even.
  return static_cast<int>(std::nearbyint(A + (B - A) * T));
}

void Prepare(QPainter& ACanvas) {
  ACanvas.setRenderHint(QPainter::Antialiasing, true);
}

int TextFlags(bool ACentreVertically, bool AAlignRight) {
  return Qt::TextSingleLine | (AAlignRight ? Qt::AlignRight : Qt::AlignLeft) |
         (ACentreVertically ? Qt::AlignVCenter : Qt::AlignTop);
}

}  // namespace

// The alpha comes from AAlpha; the colour's own is ignored. The clamp keeps it in eight bits, as
// 256 shifted by 24 would wrap to 0. Red 0x12, green 0x34 and blue 0x56 with alpha 300 give
// 0xFF123456.
quint32 ColorToARGB(const QColor& AColor, int AAlpha) {
  const quint32 alpha = static_cast<quint32>(std::clamp(AAlpha, 0, 255));
  return (alpha << 24) | (static_cast<quint32>(AColor.red()) << 16) |
         (static_cast<quint32>(AColor.green()) << 8) | static_cast<quint32>(AColor.blue());
}

// T is the share of B: red 200 towards 100 at 0.25 gives 175. Limiting T to 0..1 keeps the
// channels in range. The result is opaque, whatever alpha the inputs have.
QColor BlendColor(const QColor& A, const QColor& B, double T) {
  if (!(T >= 0)) T = 0;  // also NaN
  if (T > 1) T = 1;
  return QColor(BlendChannel(A.red(), B.red(), T), BlendChannel(A.green(), B.green(), T),
                BlendChannel(A.blue(), B.blue(), T));
}

QPainterPath RoundedRectPath(const QRect& ARect, int ARadius) {
  // The outline runs one pixel short of the rectangle, so that a one-pixel border stays on its
  // last column and row. Empty rectangles still get a size of 1.
  const int w = std::max(ARect.width() - 1, 1);
  const int h = std::max(ARect.height() - 1, 1);
  // The corner diameter never exceeds either side. A 148 x 34 button with radius 9 gets 18; a bar
  // 3 pixels high with radius 2 has h = 2, so d drops from 4 to 2 and its ends are fully round. A
  // radius of 0 ends in the plain rectangle below.
  const int d = std::min({2 * ARadius, w, h});
  const double l = ARect.left(), t = ARect.top();
  QPainterPath path;
  if (d > 1) {
    // Quarter arcs clockwise on screen: Qt counts angles the other way round.
    path.arcMoveTo(l, t, d, d, 180);
    // Each arcTo first draws a line from the current point to the start of its arc. That gives the
    // top, right and bottom edges, and closeSubpath adds the left one.
    path.arcTo(l, t, d, d, 180, -90);
    path.arcTo(l + w - d, t, d, d, 90, -90);
    path.arcTo(l + w - d, t + h - d, d, d, 0, -90);
    path.arcTo(l, t + h - d, d, d, -90, -90);
    path.closeSubpath();
  } else {
    path.addRect(l, t, w, h);
  }
  return path;
}

void FillRounded(QPainter& ACanvas, const QRect& ARect, int ARadius, const QColor& AColor, int AAlpha) {
  // Save and restore keep the antialiasing hint from leaking into the caller's later drawing.
  ACanvas.save();
  Prepare(ACanvas);
  QColor c = AColor;
  c.setAlpha(std::clamp(AAlpha, 0, 255));
  ACanvas.fillPath(RoundedRectPath(ARect, ARadius), c);
  ACanvas.restore();
}

void StrokeRounded(QPainter& ACanvas, const QRect& ARect, int ARadius, const QColor& AColor,
                   double APenWidth) {
  ACanvas.save();
  Prepare(ACanvas);
  QPen pen(AColor);
  pen.setWidthF(APenWidth);
  // strokePath draws the outline only, so a brush set on the painter cannot fill the inside.
  ACanvas.strokePath(RoundedRectPath(ARect, ARadius), pen);
  ACanvas.restore();
}

void FillRoundedGradient(QPainter& ACanvas, const QRect& ARect, int ARadius, const QColor& ATop,
                         const QColor& ABottom) {
  ACanvas.save();
  Prepare(ACanvas);
  // At least 1, so that the gradient's two end points never coincide.
  const int h = std::max(ARect.height(), 1);
  QLinearGradient gradient(ARect.left(), ARect.top(), ARect.left(), ARect.top() + h);
  gradient.setColorAt(0, ATop);
  gradient.setColorAt(1, ABottom);
  ACanvas.fillPath(RoundedRectPath(ARect, ARadius), gradient);
  ACanvas.restore();
}

// Families that are not installed or lack Cyrillic are skipped. The rest are compared by the width
// of the sample in bold at 13 pixels; on a tie the earlier one stays. The result is empty when no
// family qualifies.
QString NarrowestFamily(const QStringList& AFamilies, const QString& ASample) {
  QString best;
  int bestWidth = 0;
  for (const QString& family : AFamilies) {
    if (!QFontDatabase::hasFamily(family) ||
        !QFontDatabase::writingSystems(family).contains(QFontDatabase::Cyrillic))
      continue;
    QFont font(family);
    font.setPixelSize(13);
    font.setWeight(QFont::Bold);
    const int width = QFontMetrics(font).horizontalAdvance(ASample);
    if (best.isEmpty() || width < bestWidth) {
      best = family;
      bestWidth = width;
    }
  }
  return best;
}

QString UIFontFamily() {
  // Worked out once, on the first call, and kept for the life of the process, because the search
  // measures several fonts.
  static const QString family = [] {
    const QString segoe = QStringLiteral("Segoe UI");
    if (QFontDatabase::hasFamily(segoe)) return segoe;
    // Captions of the window in both of its languages.
    const QString sample =
        QStringLiteral("Добавить папку… Настроить группы… Определить адрес Применить и запустить") +
        QStringLiteral(" Add folder… Set up groups… Detect address Apply and start");
    const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    const QString chosen = NarrowestFamily({QStringLiteral("Open Sans"), QStringLiteral("Noto Sans"),
                                            QStringLiteral("PT Sans"), QStringLiteral("Ubuntu"), system},
                                           sample);
    return chosen.isEmpty() ? system : chosen;
  }();
  return family;
}

QFont UIFont(TUIFontStyle AStyle, int APixelSize) {
  static const QString fallback = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  QFont font;
  // Qt looks in the second family for characters the first one lacks.
  font.setFamilies({UIFontFamily(), fallback});
  font.setStyleHint(QFont::SansSerif);
  // Qt does not accept a pixel size of 0 or less.
  font.setPixelSize(std::max(APixelSize, 1));
  font.setWeight(AStyle == TUIFontStyle::Bold       ? QFont::Bold
                 : AStyle == TUIFontStyle::Semibold ? QFont::DemiBold
                                                    : QFont::Normal);
  return font;
}

// The font, pen and background mode stay set on the painter, so a caller that needs its old ones
// has to save them.
void SetUIFont(QPainter& ACanvas, const QColor& AColor, TUIFontStyle AStyle, int APixelSize) {
  ACanvas.setFont(UIFont(AStyle, APixelSize));
  ACanvas.setPen(AColor);
  ACanvas.setBackgroundMode(Qt::TransparentMode);
}

int UITextWidth(const QString& AText, TUIFontStyle AStyle, int APixelSize) {
  return QFontMetrics(UIFont(AStyle, APixelSize)).horizontalAdvance(AText);
}

void DrawUIText(QPainter& ACanvas, const QString& AText, const QRect& ARect, const QColor& AColor,
                TUIFontStyle AStyle, int APixelSize, bool ACentreVertically, bool AAlignRight) {
  if (AText.isEmpty()) return;
  SetUIFont(ACanvas, AColor, AStyle, APixelSize);
  // Measured after SetUIFont, as the metrics have to be those of the font about to be drawn. Text
  // that is too wide ends in an ellipsis.
  const QString shown = ACanvas.fontMetrics().elidedText(AText, Qt::ElideRight, std::max(ARect.width(), 0));
  ACanvas.drawText(ARect, TextFlags(ACentreVertically, AAlignRight), shown);
}

void DrawUITextCentered(QPainter& ACanvas, const QString& AText, const QRect& ARect, const QColor& AColor,
                        TUIFontStyle AStyle, int APixelSize) {
  if (AText.isEmpty()) return;
  SetUIFont(ACanvas, AColor, AStyle, APixelSize);
  const QString shown = ACanvas.fontMetrics().elidedText(AText, Qt::ElideRight, std::max(ARect.width(), 0));
  ACanvas.drawText(ARect, Qt::TextSingleLine | Qt::AlignCenter, shown);
}

// Tries sizes downwards and gives up 3 below the wanted one. For 14 it measures 14, 13 and 12,
// then returns 11 without measuring, so the caption may still be too wide; the drawing functions
// then shorten it.
int FittingPixelSize(const QString& AText, TUIFontStyle AStyle, int APixelSize, int AWidth, int AMargin) {
  const int room = AWidth - 2 * AMargin;
  const int smallest = std::max(APixelSize - 3, 1);
  for (int size = APixelSize; size > smallest; --size)
    if (UITextWidth(AText, AStyle, size) <= room) return size;
  return smallest;
}

void PaintButton(QPainter& ACanvas, const QRect& ARect, const QString& ACaption, int AStyle, bool AHot,
                 bool ADown, bool AEnabled, const QColor& ABackground, int ACaptionSize) {
  ACanvas.fillRect(ARect, ABackground);
  QColor fill, border, text;
  // Pressed wins over hovered, and hovered over normal.
  auto pick = [&](const QColor& ANormal, const QColor& AHotFill, const QColor& ADownFill) {
    fill = ADown ? ADownFill : AHot ? AHotFill : ANormal;
  };
  switch (AStyle) {
    case bsPrimary:
      pick(clAccent, BlendColor(clAccent, clBlack, 0.10), BlendColor(clAccent, clBlack, 0.18));
      border = fill;
      text = clWhite;
      break;
    case bsFlat:
      // A flat button takes the surface's own colour at rest, so only its caption shows. Its
      // border stays unset, because the stroke below is skipped for this style.
      pick(ABackground, clAccentSoft, BlendColor(clAccentSoft, clAccent, 0.18));
      text = AHot ? clAccent : clMutedText;
      break;
    case bsDanger:
      // These are mostly white: 7 percent of the danger colour when hovered, 14 when pressed, and
      // 28 in the border.
      pick(clWhite, BlendColor(clDanger, clWhite, 0.93), BlendColor(clDanger, clWhite, 0.86));
      border = BlendColor(clDanger, clWhite, 0.72);
      text = clDanger;
      break;
    default:
      pick(clWhite, clHoverSurface, BlendColor(clHoverSurface, clBorder, 0.5));
      border = clBorder;
      text = clText;
      break;
  }
  if (!AEnabled) {
    // A disabled button moves 55 percent of the way to its surroundings: a channel of 0 on a
    // background of 255 becomes 140.
    fill = BlendColor(fill, ABackground, 0.55);
    border = BlendColor(border, ABackground, 0.55);
    text = BlendColor(text, ABackground, 0.55);
  }
  if (AStyle == bsPrimary && !ADown)
    FillRoundedGradient(ACanvas, ARect, 9, BlendColor(fill, clWhite, 0.12), fill);
  else
    FillRounded(ACanvas, ARect, 9, fill, 255);
  if (AStyle != bsFlat) StrokeRounded(ACanvas, ARect, 9, border, 1.0);
  QRect textRect = ARect;
  // The caption moves down one pixel while pressed; the button's shape stays where it is.
  if (ADown) textRect.translate(0, 1);
  DrawUITextCentered(ACanvas, ACaption, textRect, text, TUIFontStyle::Bold, ACaptionSize);
  ACanvas.setBrush(Qt::NoBrush);
}

void PaintTab(QPainter& ACanvas, const QRect& ARect, const QString& ACaption, bool AActive, bool AHot,
              int ACaptionSize) {
  ACanvas.fillRect(ARect, clWhite);
  // A 190 x 40 tab leaves 184 x 34 for the highlight and the caption.
  const QRect r = ARect.adjusted(3, 3, -3, -3);
  QColor text = clMutedText;
  // The active look wins over the hover look, so pointing at the current tab changes nothing.
  if (AActive) {
    FillRounded(ACanvas, r, 9, clAccentSoft);
    text = clAccent;
  } else if (AHot) {
    FillRounded(ACanvas, r, 9, clHoverSurface);
    text = clText;
  }
  DrawUITextCentered(ACanvas, ACaption, r, text, TUIFontStyle::Bold, ACaptionSize);
  if (AActive) {
    // Right and bottom are exclusive edges, as on the platform the layout was drawn for.
    const int right = r.left() + r.width(), bottom = r.top() + r.height();
    // QRect's second corner is inclusive, hence the extra - 1. For a tab at 0, 0 the highlight
    // starts at 3, 3, so right is 187 and bottom 37, and the bar covers x 15 to 174 and y 34 to
    // 36.
    FillRounded(ACanvas, QRect(QPoint(r.left() + 12, bottom - 3), QPoint(right - 12 - 1, bottom - 1)), 2,
                clAccent);
  }
}

void PaintLogo(QPainter& ACanvas, const QRect& ARect) {
  // The white shows in the corners that the rounded shape leaves free.
  ACanvas.fillRect(ARect, clWhite);
  FillRoundedGradient(ACanvas, ARect, 11, clAccent, BlendColor(clAccent, clWhite, 0.35));
  DrawUITextCentered(ACanvas, QStringLiteral("QV"), ARect, clWhite, TUIFontStyle::Bold, 17);
}

}  // namespace qv::ui

/*
 * Paints the program's icon in code, without an image resource. The picture is first drawn opaque
 * on one image and then copied through a rounded clip onto a transparent one, so the corners stay
 * see-through. MakeAppIcon wraps the result as a QIcon and needs a running QGuiApplication, since
 * it makes pixmaps.
 */
#include "ui/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "ui/Paint.h"

namespace qv::ui {

namespace {

// A rounded rectangle with corner ellipses of ACorner x ACorner, filled and
// outlined in one colour, over the pixels (ALeft, ATop) .. (ARight - 1, ABottom - 1).
void RoundRect(QPainter& ACanvas, int ALeft, int ATop, int ARight, int ABottom, int ACorner,
               const QColor& AColor) {
  QPainterPath path;
  path.addRoundedRect(QRectF(ALeft, ATop, ARight - ALeft, ABottom - ATop), ACorner / 2.0, ACorner / 2.0);
  ACanvas.fillPath(path, AColor);
}

}  // namespace

QImage MakeAppIconImage(int ASize, bool AActive) {
  // A size of 0 or less becomes 1, as a QImage without pixels cannot be painted on.
  const int size = std::max(ASize, 1);
  const QColor base = AActive ? QColor(0x2F, 0x6D, 0xF6) : QColor(0x9B, 0x9B, 0x9B);
  const QColor light = AActive ? QColor(0x7A, 0xA2, 0xFF) : QColor(0xC4, 0xC4, 0xC4);
  // Corner size with a floor of 4: 64 gives 16, while 8 would give 2 and takes 4.
  const int r = std::max(size / 4, 4);

  QImage colour(size, size, QImage::Format_ARGB32_Premultiplied);
  colour.fill(light);
  {
    QPainter canvas(&colour);
    canvas.setRenderHint(QPainter::Antialiasing, true);
    RoundRect(canvas, 0, 0, size, size, r, base);
    // The light shape fills the top half, and the base shape drawn next covers it from a quarter
    // down. At size 64 that leaves a light band over rows 1 to 15.
    RoundRect(canvas, 1, 1, size - 1, size / 2, r, light);
    RoundRect(canvas, 1, size / 4, size - 1, size - 1, r, base);
    const int textPx = static_cast<int>(std::lround(size * 0.52));
    DrawUITextCentered(canvas, QStringLiteral("QV"), QRect(0, 0, size, size), clWhite, TUIFontStyle::Bold,
                       textPx);
  }

  // The shape mask: only the outer rounded rectangle stays opaque.
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter canvas(&icon);
  canvas.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath mask;
  mask.addRoundedRect(QRectF(0, 0, size, size), r / 2.0, r / 2.0);
  canvas.setClipPath(mask);
  canvas.drawImage(0, 0, colour);
  return icon;
}

QIcon MakeAppIcon(int ASize, bool AActive) {
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(MakeAppIconImage(ASize, AActive)));
  // QIcon scales a pixmap down but not up, so a small icon also carries a 64 px picture for larger
  // requests.
  if (ASize < 64) icon.addPixmap(QPixmap::fromImage(MakeAppIconImage(64, AActive)));
  return icon;
}

}  // namespace qv::ui

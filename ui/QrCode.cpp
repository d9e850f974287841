#include "ui/QrCode.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

namespace qv::ui {

TQrMatrix EncodeQr(const std::string& AText) {
  TQrMatrix matrix;
  if (AText.empty()) return matrix;
  // Version 0: the smallest that holds the text; level M survives a smudge.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(AText.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return matrix;
  matrix.Size = code->width;
  matrix.Dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  for (std::size_t i = 0; i < matrix.Dark.size(); ++i) matrix.Dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

TQrView::TQrView(QWidget* AParent) : QWidget(AParent) {}

void TQrView::SetText(const std::string& AText) {
  FMatrix = EncodeQr(AText);
  update();
}

void TQrView::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  canvas.fillRect(rect(), Qt::white);
  if (FMatrix.Size == 0) return;
  // Whole pixels per module keep the edges sharp for a phone camera.
  const int modules = FMatrix.Size + 2 * kQrQuietModules;
  const int scale = std::max(1, std::min(width(), height()) / modules);
  const int left = (width() - modules * scale) / 2 + kQrQuietModules * scale;
  const int top = (height() - modules * scale) / 2 + kQrQuietModules * scale;
  for (int y = 0; y < FMatrix.Size; ++y)
    for (int x = 0; x < FMatrix.Size; ++x)
      if (FMatrix.At(x, y)) canvas.fillRect(left + x * scale, top + y * scale, scale, scale, Qt::black);
}

}  // namespace qv::ui

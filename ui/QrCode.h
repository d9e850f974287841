#pragma once

// A QR code of a link (libqrencode), drawn as black modules on white with
// the quiet zone the standard asks for.

#include <QWidget>
#include <string>
#include <vector>

namespace qv::ui {

// Modules of the code, row by row (true = dark); empty when the text does
// not fit a QR code.
struct TQrMatrix {
  int Size = 0;
  std::vector<bool> Dark;
  bool At(int AX, int AY) const { return Dark[static_cast<std::size_t>(AY * Size + AX)]; }
};
TQrMatrix EncodeQr(const std::string& AText);

inline constexpr int kQrQuietModules = 4;

class TQrView : public QWidget {
  Q_OBJECT

 public:
  explicit TQrView(QWidget* AParent);
  void SetText(const std::string& AText);
  const TQrMatrix& Matrix() const { return FMatrix; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TQrMatrix FMatrix;
};

}  // namespace qv::ui

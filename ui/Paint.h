#pragma once

// The flat visual language every window shares: palette, rounded anti-aliased
// shapes, the UI font and the painted buttons and tabs.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRect>
#include <QString>

class QPainter;

namespace qv::ui {

inline const QColor clAccent{0x2F, 0x6D, 0xF6};
inline const QColor clAccentSoft{0xE8, 0xF0, 0xFF};
inline const QColor clDanger{0xE0, 0x4B, 0x4B};
inline const QColor clText{0x1F, 0x28, 0x37};
inline const QColor clMutedText{0x6B, 0x72, 0x80};
inline const QColor clBorder{0xE4, 0xE9, 0xF2};
inline const QColor clHoverSurface{0xFB, 0xFC, 0xFE};
inline const QColor clWhite{0xFF, 0xFF, 0xFF};
inline const QColor clPage{0xF5, 0xF7, 0xFB};
inline const QColor clWindow{0xF9, 0xF9, 0xFA};
inline const QColor clWindowText{0x1F, 0x26, 0x27};
inline const QColor clRunning{0x16, 0x9A, 0x16};
inline const QColor clBlack{0, 0, 0};

// Painted button styles; the number is what forms store per button.
enum TButtonStyle : int { bsSecondary = 0, bsPrimary = 1, bsFlat = 2, bsDanger = 3 };

// Text styles of the UI font.
enum class TUIFontStyle { Regular, Bold, Semibold };

quint32 ColorToARGB(const QColor& AColor, int AAlpha);
// Per channel A + (B - A) * T, T clamped to 0..1, rounded half to even.
QColor BlendColor(const QColor& A, const QColor& B, double T);

QPainterPath RoundedRectPath(const QRect& ARect, int ARadius);
void FillRounded(QPainter& ACanvas, const QRect& ARect, int ARadius, const QColor& AColor, int AAlpha = 255);
void StrokeRounded(QPainter& ACanvas, const QRect& ARect, int ARadius, const QColor& AColor,
                   double APenWidth);
void FillRoundedGradient(QPainter& ACanvas, const QRect& ARect, int ARadius, const QColor& ATop,
                         const QColor& ABottom);

// The family of the UI font: "Segoe UI" where installed, else of the free
// humanist sans faces with Cyrillic that are installed the one narrowest on
// the window's captions, as all of them run wider than the face the layout
// was drawn for; the desktop's sans-serif when none is. Chosen once.
QString UIFontFamily();
// Of AFamilies, the installed one with Cyrillic that sets ASample narrowest
// in bold at 13 px; empty when none is installed.
QString NarrowestFamily(const QStringList& AFamilies, const QString& ASample);
// Size in pixels.
QFont UIFont(TUIFontStyle AStyle, int APixelSize);
void SetUIFont(QPainter& ACanvas, const QColor& AColor, TUIFontStyle AStyle, int APixelSize);
int UITextWidth(const QString& AText, TUIFontStyle AStyle, int APixelSize);
void DrawUIText(QPainter& ACanvas, const QString& AText, const QRect& ARect, const QColor& AColor,
                TUIFontStyle AStyle, int APixelSize, bool ACentreVertically = true, bool AAlignRight = false);
void DrawUITextCentered(QPainter& ACanvas, const QString& AText, const QRect& ARect, const QColor& AColor,
                        TUIFontStyle AStyle, int APixelSize);
// The pixel size at which AText fits AWidth less a margin on each side:
// APixelSize, else up to three steps smaller, never the box larger. The
// smallest step when even that does not fit (the text is then cut).
int FittingPixelSize(const QString& AText, TUIFontStyle AStyle, int APixelSize, int AWidth, int AMargin);
inline constexpr int kButtonCaptionSize = 13;
inline constexpr int kTabCaptionSize = 14;
// Room kept free between a caption and its button's or tab's edge.
inline constexpr int kCaptionMargin = 4;

// ACaptionSize: the caption's pixel size, smaller than 13 only when it would not fit.
void PaintButton(QPainter& ACanvas, const QRect& ARect, const QString& ACaption, int AStyle, bool AHot,
                 bool ADown, bool AEnabled, const QColor& ABackground, int ACaptionSize = kButtonCaptionSize);
void PaintTab(QPainter& ACanvas, const QRect& ARect, const QString& ACaption, bool AActive, bool AHot,
              int ACaptionSize = kTabCaptionSize);
// The header logo in its 40 x 40 box.
void PaintLogo(QPainter& ACanvas, const QRect& ARect);

}  // namespace qv::ui

// The shared drawing helpers and the painted button, checked on rendered pixels.

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include "ui/AppIcon.h"
#include "ui/Paint.h"
#include "ui/PaintedButton.h"

using namespace qv::ui;

// Most tests paint into an off-screen image and read single pixels at points chosen to miss
// borders, corners and captions. Flat areas are compared exactly; gradients and smoothed edges get
// a tolerance. Expected colours are often built with BlendColor, so when its own test fails, look
// there first. The last tests use real widgets for pointer handling and caption fitting.
class TPaintTest : public QObject {
  Q_OBJECT

 private:
  // Magenta marks any pixel PaintButton leaves untouched, so a corner that shows the background
  // colour proves the surroundings were painted too. The caption is empty so that no glyph lands
  // on a sampled point.
  static QImage Render(int AStyle, bool AHot, bool ADown, bool AEnabled, const QColor& ABack) {
    QImage image(120, 32, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    QPainter canvas(&image);
    PaintButton(canvas, image.rect(), QString(), AStyle, AHot, ADown, AEnabled, ABack);
    return image;
  }

 private slots:
  void BlendClampsAndRoundsToEven() {
    // A fraction of 0 gives the first colour and 1 the second; 1.5 and -1 are held to those ends
    // instead of running past them.
    const QColor x(10, 20, 30), y(200, 100, 0);
    QCOMPARE(BlendColor(x, y, 1.5), y);
    QCOMPARE(BlendColor(x, y, -1), x);
    // 0 + 5 * 0.5 = 2.5 -> 2; 1 + 2 * 0.75 = 2.5 -> 2; 3 + 0.5 = 3.5 -> 4
    QCOMPARE(BlendColor(QColor(0, 1, 3), QColor(5, 3, 4), 0.5), QColor(2, 2, 4));
    // Fractions such as 0.5 and 0.75 are exact in binary, so these are true ties; a fraction like
    // 0.1 could not test the rule for halves.
    QCOMPARE(BlendColor(QColor(0, 1, 3), QColor(5, 3, 4), 0.75).green(), 2);
    // Going 0.18 of the way to black keeps 82 percent of each channel.
    QCOMPARE(BlendColor(clAccent, clBlack, 0.18), QColor(39, 89, 202));
  }

  void ColorToARGBPutsAlphaOnTop() {
    // Alpha takes the top eight bits, then red, green and blue: 80, 2F, 6D, F6. The expected
    // values are unsigned because an alpha of 0x80 or more sets the highest bit.
    QCOMPARE(ColorToARGB(QColor(0x2F, 0x6D, 0xF6), 0x80), 0x802F6DF6u);
    QCOMPARE(ColorToARGB(clWhite, 255), 0xFFFFFFFFu);
  }

  void RoundedPathShapes() {
    // A rectangle this small has no room for arcs, so the path falls back to a plain one: a move
    // and four lines make the five elements.
    const QPainterPath dot = RoundedRectPath(QRect(5, 5, 1, 1), 9);
    QCOMPARE(dot.elementCount(), 5);  // a plain rectangle
    QCOMPARE(dot.boundingRect(), QRectF(5, 5, 1, 1));

    const QPainterPath low = RoundedRectPath(QRect(0, 0, 40, 10), 9);
    QVERIFY(low.elementCount() > 5);
    // The rounded shape is one pixel short in width and height, so a one-pixel outline along its
    // right and bottom edges still lies within the 40 by 10 rectangle. The plain rectangle above
    // keeps its full size.
    QCOMPARE(low.boundingRect(), QRectF(0, 0, 39, 9));
    // Arcs of diameter 9 span the whole height: the middle of the left edge is
    // on the curve and the corner is cut off.
    QVERIFY(!low.contains(QPointF(0.4, 0.4)));
    QVERIFY(low.contains(QPointF(4.5, 4.5)));

    // The last argument is a diameter, so the corner arc has radius 6 and its centre at (16, 26).
    // The point (11, 21) is about 7.07 away from it and falls outside, while (22, 21) lies past
    // the arc, just under the straight top edge.
    const QPainterPath card = RoundedRectPath(QRect(10, 20, 100, 60), 12);
    QCOMPARE(card.boundingRect(), QRectF(10, 20, 99, 59));
    QVERIFY(!card.contains(QPointF(11, 21)));
    QVERIFY(card.contains(QPointF(22, 21)));
  }

  void DisabledPrimaryBlendsTowardBackground() {
    const QColor back = clWindow;
    const QImage image = Render(bsPrimary, false, false, false, back);
    // A disabled button goes 55 percent of the way to the background, and the gradient then starts
    // 12 percent lighter than that.
    const QColor fill = BlendColor(clAccent, back, 0.55);
    const QColor top = BlendColor(fill, clWhite, 0.12);
    // The gradient runs from the lightened colour at the top to the fill at the bottom.
    const QColor nearTop = image.pixelColor(60, 2), nearBottom = image.pixelColor(60, 29);
    // Row 2 is already slightly into the gradient, so an exact match is not expected. The accent
    // is a blue with little red, and lightening moves red more than blue, hence the wider margin
    // for red.
    QVERIFY2(qAbs(nearTop.blue() - top.blue()) <= 3 && qAbs(nearTop.red() - top.red()) <= 6,
             qPrintable(nearTop.name()));
    QVERIFY2(qAbs(nearBottom.red() - fill.red()) <= 4, qPrintable(nearBottom.name()));
    QVERIFY(nearTop.red() > nearBottom.red());
    QCOMPARE(image.pixelColor(0, 0), back);  // outside the rounded corner
  }

  void PressedPrimaryIsSolidAndDarker() {
    // Hot and down are both set, so this also shows that the pressed look wins over the hover
    // look. Equal colours near the top and the bottom mean there is no gradient.
    const QImage image = Render(bsPrimary, true, true, true, clWindow);
    const QColor down = BlendColor(clAccent, clBlack, 0.18);
    QCOMPARE(image.pixelColor(60, 3), down);
    QCOMPARE(image.pixelColor(60, 28), down);
  }

  void PressedCaptionSitsOnePixelLower() {
    // The danger style has a pale face when pressed, 86 percent of the way to white, so its green
    // is at least 219 and a dark caption stands out from it.
    auto render = [](bool ADown) {
      QImage image(140, 32, QImage::Format_RGB32);
      QPainter canvas(&image);
      PaintButton(canvas, image.rect(), QStringLiteral("Удалить"), bsDanger, false, ADown, true, clWindow);
      return image;
    };
    // Finds the first row with a caption pixel, taking green below 150 as text. The margins of 3
    // rows and 12 columns keep the border and the rounded corners out of the search.
    auto firstTextRow = [](const QImage& AImage) {
      for (int y = 3; y < AImage.height() - 3; ++y)
        for (int x = 12; x < AImage.width() - 12; ++x)
          if (AImage.pixelColor(x, y).green() < 150) return y;
      // No caption found; the check that the row is above 0 then fails first.
      return -1;
    };
    const int up = firstTextRow(render(false)), down = firstTextRow(render(true));
    QVERIFY(up > 0);
    // Both images hold the same glyphs, so their top row must move by exactly the one pixel.
    QCOMPARE(down, up + 1);
  }

  void StyleColoursTable() {
    struct TCase {
      int Style;
      bool Hot, Down;
      QColor Fill;
    };
    // The flat style at rest must show this colour unchanged, as it has no face of its own.
    const QColor back = clPage;
    // Pressed counts with or without hover, as the last row shows with hot off and down on.
    const TCase cases[] = {
        {bsSecondary, false, false, clWhite},
        {bsSecondary, true, false, clHoverSurface},
        {bsSecondary, true, true, BlendColor(clHoverSurface, clBorder, 0.5)},
        {bsFlat, false, false, back},
        {bsFlat, true, false, clAccentSoft},
        {bsDanger, true, false, BlendColor(clDanger, clWhite, 0.93)},
        {bsDanger, false, true, BlendColor(clDanger, clWhite, 0.86)},
    };
    for (const TCase& c : cases) {
      const QImage image = Render(c.Style, c.Hot, c.Down, true, back);
      QCOMPARE(image.pixelColor(60, 4), c.Fill);
    }
    // The danger border.
    const QImage danger = Render(bsDanger, false, false, true, back);
    // The outline pixel may be mixed with its neighbours by smoothing, so green has a wide margin,
    // and red above green confirms the reddish tint.
    const QColor edge = danger.pixelColor(60, 0), want = BlendColor(clDanger, clWhite, 0.72);
    QVERIFY2(qAbs(edge.green() - want.green()) <= 40 && edge.red() > edge.green(), qPrintable(edge.name()));
  }

  void TabActiveBar() {
    QImage image(190, 40, QImage::Format_RGB32);
    QPainter canvas(&image);
    PaintTab(canvas, image.rect(), QStringLiteral("Ресурсы"), true, false);
    // Painting is finished before the pixels are read.
    canvas.end();
    QCOMPARE(image.pixelColor(0, 0), clWhite);
    QCOMPARE(image.pixelColor(8, 20), clAccentSoft);
    QCOMPARE(image.pixelColor(95, 35), clAccent);  // the bar above the bottom edge
    QCOMPARE(image.pixelColor(95, 38), clWhite);   // below the shrunk rectangle
  }

  void AppIconBands() {
    struct TCase {
      int Size;
      bool Active;
      QColor Base, Light;
    };
    // The lower part starts at y 8 for size 32 and at y 3 for size 12, in both cases a quarter of
    // the size. The inactive icon has the same shape in greys.
    const TCase cases[] = {{32, true, QColor(0x2F, 0x6D, 0xF6), QColor(0x7A, 0xA2, 0xFF)},
                           {32, false, QColor(0x9B, 0x9B, 0x9B), QColor(0xC4, 0xC4, 0xC4)}};
    for (const TCase& c : cases) {
      const QImage icon = MakeAppIconImage(c.Size, c.Active);
      QCOMPARE(icon.size(), QSize(c.Size, c.Size));
      QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);                 // outside the rounded corner
      // rgb() leaves alpha out of the comparison; opacity is checked separately through qAlpha.
      QCOMPARE(icon.pixelColor(3, 5).rgb(), c.Light.rgb());  // the upper highlight, above y 8
      QCOMPARE(icon.pixelColor(3, 20).rgb(), c.Base.rgb());  // the lower part from y 8
      QCOMPARE(qAlpha(icon.pixel(c.Size / 2, c.Size - 1)), 255);
    }
    // Size 12: the lower part starts at y 3 while the corners stay 4 wide.
    const QImage small = MakeAppIconImage(12, true);
    QCOMPARE(small.pixelColor(6, 1).rgb(), QColor(0x7A, 0xA2, 0xFF).rgb());
    // Looks for the exact base colour across the middle columns, leaving out the outer two on each
    // side.
    auto rowHasBase = [&](int Y) {
      for (int x = 2; x < 10; ++x)
        if (small.pixelColor(x, Y).rgb() == QColor(0x2F, 0x6D, 0xF6).rgb()) return true;
      return false;
    };
    QVERIFY(!rowHasBase(1) && !rowHasBase(2));
    // Either row will do, because an exact match misses a row whose edge is blended with the
    // highlight.
    QVERIFY(rowHasBase(3) || rowHasBase(4));
  }

  void ButtonHotDownAndLeave() {
    QWidget parent;
    parent.resize(300, 100);
    TPaintedButton button(&parent, QStringLiteral("Запустить"), bsPrimary, QRect(10, 10, 148, 34));
    parent.show();
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    // The enter event is sent by hand, so hover does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
    QApplication::sendEvent(&button, &enter);
    QVERIFY(button.Hot());
    QTest::mousePress(&button, Qt::RightButton, {}, QPoint(5, 5));
    QVERIFY(!button.Down());
    QTest::mouseRelease(&button, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(button.Down());
    QEvent leave(QEvent::Leave);
    // Leaving clears the hot and the down state together, although the left button has not been
    // released yet.
    QApplication::sendEvent(&button, &leave);
    QVERIFY(!button.Down());
    QVERIFY(!button.Hot());
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(-20, -20));  // released outside: no click
    QCOMPARE(clicks.count(), 0);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(clicks.count(), 1);
    // Without a background of its own the button takes the one of its parent, which is what shows
    // around its rounded corners.
    QCOMPARE(button.Background(), parent.palette().color(parent.backgroundRole()));
  }

  // The face is the narrowest installed candidate with Cyrillic; the system
  // face is one of the candidates, so it is never wider than that.
  void FaceIsTheNarrowestCandidate() {
    // When this family is installed the comparison of widths does not apply, so there is nothing
    // to check.
    if (QFontDatabase::hasFamily(QStringLiteral("Segoe UI")))
      QSKIP("the face the layout was drawn for is here");
    const QString chosen = UIFontFamily();
    QVERIFY(QFontDatabase::writingSystems(chosen).contains(QFontDatabase::Cyrillic));
    // Mixes Cyrillic, Latin and an ellipsis, so a face that is narrow in one script alone gains
    // little.
    const QString sample = QStringLiteral("Применить и запустить Set up groups…");
    auto width = [&](const QString& AFamily) {
      QFont font(AFamily);
      font.setPixelSize(13);
      font.setWeight(QFont::Bold);
      return QFontMetrics(font).horizontalAdvance(sample);
    };
    const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    // Candidates that are not installed are passed over, since Qt would measure a substitute face
    // under their name.
    for (const QString& other : {QStringLiteral("Open Sans"), QStringLiteral("Noto Sans"), system})
      if (QFontDatabase::hasFamily(other))
        QVERIFY2(width(chosen) <= width(other), qPrintable(chosen + " is wider than " + other));
    QCOMPARE(UIFont(TUIFontStyle::Bold, 13).family(), chosen);
    // With no candidate installed the answer is an empty name, not a substitute.
    QCOMPARE(NarrowestFamily({QStringLiteral("No Such Face Anywhere")}, sample), QString());
  }

  // A caption that would not fit takes a smaller size, the button keeps its
  // rectangle; past three steps the caption is cut.
  void CaptionShrinksNotTheButton() {
    const QString caption = QStringLiteral("Применить и запустить");
    // Widths are measured at run time, so the cases hold for whichever face was chosen on this
    // machine.
    auto widthAt = [&](int ASize) { return UITextWidth(caption, TUIFontStyle::Bold, ASize); };
    struct TCase {
      int Width;
      int Size;
      bool Whole;
    };
    // The caption needs its own width plus a margin on both sides. An exact fit keeps size 13, one
    // pixel less drops to 12, and one pixel below what 12 needs drops to 11. The last width is too
    // small for size 10 even without margins, so the size stops there and the text is cut.
    const TCase cases[] = {
        {widthAt(13) + 2 * kCaptionMargin, 13, true},
        {widthAt(13) + 2 * kCaptionMargin - 1, 12, true},
        {widthAt(12) + 2 * kCaptionMargin - 1, 11, true},
        {widthAt(10) - 6, 10, false},
    };
    QWidget parent;
    for (const TCase& c : cases) {
      const QRect at(268, 408, c.Width, 34);
      TPaintedButton button(&parent, caption, bsPrimary, at);
      QCOMPARE(button.geometry(), at);
      QCOMPARE(button.CaptionPixelSize(), c.Size);
      QCOMPARE(button.ShownCaption() == caption, c.Whole);
    }
  }

  // Pressed, dragged off and back, through the window as a real pointer
  // comes: the toolkit grabs the pointer while the button is held, so the
  // button sees moves outside itself and no leave event.
  void HeldButtonFollowsThePointer() {
    QWidget parent;
    parent.resize(400, 120);
    TPaintedButton button(&parent, QStringLiteral("Добавить папку…"), bsSecondary, QRect(20, 20, 168, 32));
    parent.show();
    // The events go to the native window, which exists only once the parent has been shown.
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QWindow* window = parent.windowHandle();
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    const QColor pressed = BlendColor(clHoverSurface, clBorder, 0.5);
    QCOMPARE(pressed, QColor(240, 242, 248));
    // Repaints at once, so the pixel reflects the current state and not a pending update. The
    // point (6, 16) is in button coordinates, at half height and left of the caption.
    auto fill = [&] {
      button.repaint();
      return button.grab().toImage().pixelColor(6, 16);
    };

    // Release chooses between letting go and moving at the given point; the last three fields are
    // the state expected right after that step.
    struct TStep {
      const char* Name;
      QPoint At;  // in the window
      bool Release;
      bool Down;
      QColor Fill;
      int Clicks;
    };
    // The button starts at x 20 and is 168 wide, so 187 is its last column and 188 the first one
    // outside.
    const QPoint inside(60, 36), outside(300, 90), edge(188, 36);
    // One continuous press, so each step depends on the one before and the order must stay. White
    // is the resting fill, which shows that dragging off ends the hover look along with the
    // pressed one.
    const TStep steps[] = {
        {"held inside", inside, false, true, pressed, 0},
        {"dragged off", outside, false, false, clWhite, 0},
        {"just past the right edge", edge, false, false, clWhite, 0},
        {"back while held", inside, false, true, pressed, 0},
        {"off again", outside, false, false, clWhite, 0},
        {"released outside", outside, true, false, clWhite, 0},
    };
    QTest::mouseMove(window, inside);
    QTest::mousePress(window, Qt::LeftButton, {}, inside);
    for (const TStep& s : steps) {
      if (s.Release)
        QTest::mouseRelease(window, Qt::LeftButton, {}, s.At);
      else
        QTest::mouseMove(window, s.At);
      QVERIFY2(button.Down() == s.Down, s.Name);
      QVERIFY2(fill() == s.Fill, qPrintable(QString::fromLatin1(s.Name) + ": " + fill().name()));
      QVERIFY2(clicks.count() == s.Clicks, s.Name);
    }
    // Off and back, then let go on the button: that is a click.
    QTest::mouseMove(window, inside);
    // A new press, needed because the previous one ended outside without a click. The same spy
    // goes on counting, so a total of 1 covers both sequences.
    QTest::mousePress(window, Qt::LeftButton, {}, inside);
    QTest::mouseMove(window, outside);
    QTest::mouseMove(window, inside);
    QVERIFY(button.Down());
    QTest::mouseRelease(window, Qt::LeftButton, {}, inside);
    QVERIFY(!button.Down());
    QCOMPARE(clicks.count(), 1);
  }
};

QTEST_MAIN(TPaintTest)
#include "test_ui_paint.moc"

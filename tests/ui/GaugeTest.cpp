// The gauge repaints at once, and only when the whole percentage it shows
// changes; it draws black on white inside a single border.
#include <QtGui/QImage>
#include <QtTest/QtTest>

#include "FormStyle.h"
#include "Gauge.h"
#include "PaintCounter.h"

namespace {

bool IsDark(QRgb pixel) { return qGray(pixel) < 64; }
bool IsLight(QRgb pixel) { return qGray(pixel) > 192; }

}  // namespace

class GaugeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { UseClassicLook(); }

  void repaintsOnlyWhenTheShownPercentageChanges_data() {
    QTest::addColumn<int>("max_value");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("paints");
    QTest::newRow("one more percent") << 100 << 41 << 42 << 42 << 1;
    QTest::newRow("the same value") << 100 << 42 << 42 << 42 << 0;
    QTest::newRow("back to zero") << 100 << 42 << 0 << 0 << 1;
    QTest::newRow("to the end") << 100 << 99 << 100 << 100 << 1;
    QTest::newRow("within one percent") << 1000 << 420 << 429 << 42 << 0;
    QTest::newRow("across a percent") << 1000 << 429 << 430 << 43 << 1;
    QTest::newRow("past the maximum is the maximum") << 100 << 100 << 250 << 100 << 0;
    QTest::newRow("below zero is zero") << 100 << 10 << -5 << 0 << 1;
  }

  void repaintsOnlyWhenTheShownPercentageChanges() {
    QFETCH(int, max_value);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(int, shown);
    QFETCH(int, paints);

    TGauge gauge;
    gauge.resize(513, 21);
    gauge.SetMaxValue(max_value);
    gauge.SetProgress(before);
    gauge.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gauge));
    QCoreApplication::processEvents();

    PaintCounter counter(gauge);
    gauge.SetProgress(after);
    // No event processing in between: the paint must have happened inside
    // SetProgress, as it does during a run that blocks the event loop.
    QCOMPARE(counter.paints, paints);
    QCOMPARE(gauge.PercentDone(), shown);
  }

  void drawsBlackOnWhiteWithBorderAndPercentage() {
    TGauge gauge;
    gauge.resize(200, 21);
    gauge.SetProgress(50);
    const QImage image = gauge.grab().toImage();

    QVERIFY(IsDark(image.pixel(0, 10)));     // border, left
    QVERIFY(IsDark(image.pixel(199, 10)));   // border, right
    QVERIFY(IsDark(image.pixel(100, 0)));    // border, top
    QVERIFY(IsDark(image.pixel(1, 1)));      // the fill starts inside the border
    QVERIFY(IsDark(image.pixel(20, 10)));    // filled half
    QVERIFY(IsLight(image.pixel(180, 10)));  // empty half

    // "50%" is written across the middle: white strokes on the black half,
    // black strokes on the white half.
    bool light_on_filled = false;
    bool dark_on_empty = false;
    for (int y = 3; y < 18; ++y) {
      for (int x = 70; x < 130; ++x) {
        const QRgb pixel = image.pixel(x, y);
        if (x < 99 && IsLight(pixel)) light_on_filled = true;
        if (x > 101 && IsDark(pixel)) dark_on_empty = true;
      }
    }
    QVERIFY(light_on_filled);
    QVERIFY(dark_on_empty);
  }
};

QTEST_MAIN(GaugeTest)
#include "GaugeTest.moc"

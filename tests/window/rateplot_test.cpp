// The statistics' plot on its own: what it keeps, its scale, and that it draws inside itself.
#include "window/rateplot.h"

#include <QImage>
#include <QRegularExpression>
#include <QtTest>
#include <cstdint>
#include <limits>
#include <vector>

namespace vandrel {

namespace {

// Pixels of the plot's line colour.
int LinePixels(TRatePlot& plot) {
  // Grabbing renders the widget without showing it. The comparison below is exact, so a pixel
  // blended from the line and its background is not counted.
  const QImage image = plot.grab().toImage();
  const QRgb line = plot.palette().color(QPalette::Highlight).rgb();
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += image.pixel(x, y) == line ? 1 : 0;
  }
  return count;
}

}  // namespace

// Each slot ending in _data supplies the rows for the slot named without that ending, which Qt
// Test runs once per row. Every run builds its own plot, so no values carry over.
class TRatePlotTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test function and data row. Qt Test drops the pattern after each one, so it
  // has to be set again here for a logged warning to fail the test.
  void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

  void keepsTheLastSixtyValues();
  void scaleTopRoundsUp_data();
  void scaleTopRoundsUp();
  void drawsTheValues();
  void partialIntervalIsScaledToASecond_data();
  void partialIntervalIsScaledToASecond();
};

void TRatePlotTest::keepsTheLastSixtyValues() {
  TRatePlot plot;
  // Ten more than the plot keeps: 1 to 10 drop out and 11 becomes the oldest.
  for (std::int64_t value = 1; value <= 70; ++value) plot.AddValue(value);
  QCOMPARE(plot.Values().size(), std::size_t{60});
  QCOMPARE(plot.Values().front(), 11);
  QCOMPARE(plot.Values().back(), 70);
  // A negative value is not rejected: it takes a place in the plot as 0.
  plot.AddValue(-5);
  QCOMPARE(plot.Values().back(), 0);
  plot.Clear();
  QVERIFY(plot.Values().empty());
}

// The top is the first of 1, 2 or 5 times a power of ten that is not below the largest value, and
// at least 10. So 20 keeps 20 while 21 goes to 50, and in {21, 4} the largest value decides, not
// the latest.
void TRatePlotTest::scaleTopRoundsUp_data() {
  QTest::addColumn<std::vector<std::int64_t>>("values");
  QTest::addColumn<double>("top");

  QTest::newRow("none") << std::vector<std::int64_t>{} << 10.0;
  QTest::newRow("zeros") << std::vector<std::int64_t>{0, 0} << 10.0;
  QTest::newRow("7") << std::vector<std::int64_t>{7} << 10.0;
  QTest::newRow("11") << std::vector<std::int64_t>{3, 11} << 20.0;
  QTest::newRow("20") << std::vector<std::int64_t>{20} << 20.0;
  QTest::newRow("21") << std::vector<std::int64_t>{21, 4} << 50.0;
  QTest::newRow("51") << std::vector<std::int64_t>{51} << 100.0;
  QTest::newRow("100") << std::vector<std::int64_t>{100} << 100.0;
  QTest::newRow("1000") << std::vector<std::int64_t>{1000} << 1000.0;
  QTest::newRow("1001") << std::vector<std::int64_t>{1001} << 2000.0;
  // The largest value is about 9.22e18, so its top of 1e19 no longer fits in 64 signed bits; the
  // scale is a double.
  QTest::newRow("largest") << std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()}
                           << 1e19;
}

void TRatePlotTest::scaleTopRoundsUp() {
  QFETCH(std::vector<std::int64_t>, values);
  QFETCH(double, top);
  TRatePlot plot;
  for (const std::int64_t value : values) plot.AddValue(value);
  QCOMPARE(plot.ScaleTop(), top);
}

void TRatePlotTest::drawsTheValues() {
  TRatePlot plot;
  plot.resize(257, 62);
  QCOMPARE(LinePixels(plot), 0);
  // With no value there is no scale either: the frame on the base colour only.
  const QImage empty = plot.grab().toImage();
  const QRgb base = plot.palette().color(QPalette::Base).rgb();
  const QRgb frame = plot.palette().color(QPalette::Mid).rgb();
  for (int y = 0; y < empty.height(); ++y) {
    for (int x = 0; x < empty.width(); ++x) {
      const QRgb pixel = empty.pixel(x, y);
      QVERIFY2(pixel == base || pixel == frame, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
    }
  }
  for (const std::int64_t value : {0, 40, 90, 25}) plot.AddValue(value);
  QVERIFY(LinePixels(plot) > 0);
  // The top jumps from 100 to 1e19, which flattens the earlier values, yet a line must still show.
  plot.AddValue(std::numeric_limits<std::int64_t>::max());
  QVERIFY(LinePixels(plot) > 0);
  plot.resize(4, 4);  // too small for a line: only the frame
  QCOMPARE(LinePixels(plot), 0);
}

// The rate is value * 1000 / milliseconds: 100 in 300 ms gives 333, and 600 in a late 1200 ms
// gives 500. The rows for 249 and 250 ms mark the shortest interval that still counts.
void TRatePlotTest::partialIntervalIsScaledToASecond_data() {
  QTest::addColumn<std::int64_t>("value");
  QTest::addColumn<std::int64_t>("milliseconds");
  QTest::addColumn<std::int64_t>("shown");  // -1: left out

  QTest::newRow("a second") << std::int64_t{500} << std::int64_t{1000} << std::int64_t{500};
  QTest::newRow("half") << std::int64_t{250} << std::int64_t{500} << std::int64_t{500};
  QTest::newRow("a quarter, rounded") << std::int64_t{7} << std::int64_t{250} << std::int64_t{28};
  QTest::newRow("a third, rounded") << std::int64_t{100} << std::int64_t{300} << std::int64_t{333};
  QTest::newRow("late tick") << std::int64_t{600} << std::int64_t{1200} << std::int64_t{500};
  QTest::newRow("too short") << std::int64_t{40} << std::int64_t{249} << std::int64_t{-1};
  QTest::newRow("nothing") << std::int64_t{0} << std::int64_t{0} << std::int64_t{-1};
  QTest::newRow("negative") << std::int64_t{-5} << std::int64_t{500} << std::int64_t{0};
}

void TRatePlotTest::partialIntervalIsScaledToASecond() {
  QFETCH(std::int64_t, value);
  QFETCH(std::int64_t, milliseconds);
  QFETCH(std::int64_t, shown);
  TRatePlot plot;
  // A whole second comes first, so an interval left out shows as a size that stays at 1.
  plot.AddValue(1000);
  plot.AddPartial(value, milliseconds);
  if (shown < 0) {
    QCOMPARE(plot.Values().size(), std::size_t{1});
  } else {
    QCOMPARE(plot.Values().size(), std::size_t{2});
    QCOMPARE(plot.Values().back(), shown);
  }
}

// Needs the QApplication that main creates first, because the tests build widgets. The result is
// nonzero when a test fails, which main counts as a failed class.
int RunRatePlotTests(int argc, char** argv) {
  TRatePlotTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "rateplot_test.moc"

// The form's layout at different fonts (and, run with QT_SCALE_FACTOR=2, at twice the scale):
// nothing clipped or overlapping, the natural size as the minimum, and the room the window
// grows by going to the flow list and the plot.
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QtTest>

#include "window/rateplot.h"
#include "windowfixture.h"

namespace vandrel {

namespace {

// The named controls and containers of the form, without the inner parts of Qt's widgets.
QList<QWidget*> FormWidgets(QWidget* client) {
  QList<QWidget*> widgets;
  for (QWidget* widget : client->findChildren<QWidget*>()) {
    const QString name = widget->objectName();
    if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_")) && widget->isVisible()) {
      widgets << widget;
    }
  }
  return widgets;
}

}  // namespace

class TLayoutTest : public TWindowFixture {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void nothingIsClipped_data();
  void nothingIsClipped();
  void listAndPlotTakeTheExtraRoom();
  void fitsAScreenOf800Pixels();
  void warningsTakeALineEachAndThePlotKeepsItsHeight();

 private:
  // Every control within its parent, beside its siblings, at least as large as it asks to be.
  void CheckNothingClipped();

  QFont FDesktopFont;
};

void TLayoutTest::init() { FDesktopFont = QApplication::font(); }

void TLayoutTest::cleanup() {
  DestroyForm();
  QApplication::setFont(FDesktopFont);
}

void TLayoutTest::nothingIsClipped_data() {
  QTest::addColumn<int>("points");  // the desktop's font size; 0 keeps it
  QTest::newRow("desktop font") << 0;
  QTest::newRow("7 pt") << 7;
  QTest::newRow("16 pt") << 16;
}

void TLayoutTest::nothingIsClipped() {
  QFETCH(int, points);
  if (points > 0) {
    QFont font = FDesktopFont;
    font.setPointSize(points);
    QApplication::setFont(font);
  }
  CreateForm();
  QCOMPARE(FForm->minimumSize(), FForm->sizeHint());
  QVERIFY(FForm->width() >= FForm->minimumWidth());
  QVERIFY(FForm->height() >= FForm->minimumHeight());
  QCOMPARE(FForm->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  CheckNothingClipped();
  if (QTest::currentTestFailed()) return;

  // A long run's lines, and a failure with its destination, take no more than the window has.
  const QSize size = FForm->size();
  Control<QLabel>("Label9")->setText(QStringLiteral("2147483647 packets/second"));
  Control<QLabel>("Label10")->setText(QStringLiteral("2147483647 flows/second"));
  Control<QLabel>("Label8")->setText(QStringLiteral("2147483647 packets send"));
  Control<TFittedLabel>("LabelTarget")
      ->setFullText(QStringLiteral("to ") + QString(200, QLatin1Char('h')) +
                    QStringLiteral(":9001, NetFlow v5"));
  Control<TFittedLabel>("LabelFailure")
      ->setFullText(QStringLiteral("Sending stopped: Cannot resolve ") +
                    QString(300, QLatin1Char('z')) + QStringLiteral(".invalid: no such name"));
  QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCOMPARE(FForm->size(), size);
  CheckNothingClipped();
}

void TLayoutTest::CheckNothingClipped() {
  const QList<QWidget*> widgets = FormWidgets(FForm->centralWidget());
  QVERIFY(widgets.size() > 40);
  for (QWidget* widget : widgets) {
    const QByteArray name = widget->objectName().toLatin1();
    QWidget* parent = widget->parentWidget();
    QVERIFY2(parent->contentsRect().contains(widget->geometry()), name);
    for (QWidget* other : widgets) {
      if (other == widget || other->parentWidget() != parent) continue;
      QVERIFY2(!other->geometry().intersects(widget->geometry()),
               name + " overlaps " + other->objectName().toLatin1());
    }
    if (auto* fitted = qobject_cast<TFittedLabel*>(widget)) {
      // Its width is the layout's; its lines fit in it.
      for (const QString& line : fitted->text().split(QLatin1Char('\n'))) {
        QVERIFY2(fitted->fontMetrics().horizontalAdvance(line) <= fitted->contentsRect().width(),
                 name + ": " + line.toLatin1());
      }
      QVERIFY2(fitted->sizeHint().height() <= fitted->height(), name);
    } else if (qobject_cast<TRatePlot*>(widget) || qobject_cast<QGroupBox*>(widget) ||
               widget->objectName() == QLatin1String("FlowEditor")) {
      // The plot gives the lines above it what they need, down to its own minimum.
      QVERIFY2(widget->minimumSizeHint().width() <= widget->width(), name);
      QVERIFY2(widget->minimumSizeHint().height() <= widget->height(), name);
    } else {
      const QSize hint = widget->sizeHint();
      QVERIFY2(hint.width() <= widget->width() && hint.height() <= widget->height(),
               name + QByteArray(" wants ") + QByteArray::number(hint.width()) + "x" +
                   QByteArray::number(hint.height()) + " but has " +
                   QByteArray::number(widget->width()) + "x" +
                   QByteArray::number(widget->height()));
    }
  }
}

void TLayoutTest::listAndPlotTakeTheExtraRoom() {
  CreateForm();
  const QSize natural = FForm->size();
  QCOMPARE(natural, FForm->minimumSize());
  const char* const fixed[] = {"Edit8", "Edit2", "Edit4", "SpinEdit3", "Button1", "Edit1",
                               "ComboBox2", "ComboBox4"};
  QList<QSize> sizes;
  for (const char* name : fixed) sizes << Control<QWidget>(name)->size();
  const QSize list = List()->size();
  const QSize plot = Control<QWidget>("RatePlot")->size();

  FForm->resize(natural + QSize(300, 200));
  QTRY_COMPARE(FForm->size(), natural + QSize(300, 200));
  // All of it: the list and the plot stand side by side.
  const auto grown = [this, list, plot] {
    return List()->size() - list + Control<QWidget>("RatePlot")->size() - plot;
  };
  QTRY_COMPARE(grown(), QSize(300, 400));
  QVERIFY(List()->width() > list.width() && List()->height() == list.height() + 200);
  for (qsizetype k = 0; k < sizes.size(); ++k) {
    QVERIFY2(Control<QWidget>(fixed[k])->size() == sizes[k], fixed[k]);
  }
  CheckNothingClipped();

  // It cannot become smaller than its natural size.
  FForm->resize(natural - QSize(200, 100));
  QTRY_COMPARE(FForm->size(), natural);
}

// The flow editor sits below the list, so that the window, frame included, fits a screen 800
// pixels wide (a 1600-pixel screen at twice the scale) at the desktop's font and at 10 pt.
void TLayoutTest::fitsAScreenOf800Pixels() {
  for (const int points : {0, 10}) {
    if (points > 0) {
      QFont font = FDesktopFont;
      font.setPointSize(points);
      QApplication::setFont(font);
    }
    CreateForm();
    const int width = FForm->minimumSizeHint().expandedTo(FForm->minimumSize()).width() +
                      FForm->frameGeometry().width() - FForm->width();
    QVERIFY2(width <= 800, QByteArray::number(points) + " pt: " + QByteArray::number(width));
    DestroyForm();
  }
}

void TLayoutTest::warningsTakeALineEachAndThePlotKeepsItsHeight() {
  CreateForm();
  auto* failure = Control<TFittedLabel>("LabelFailure");
  const QString warnings = QStringLiteral("Warning: one\nWarning: two\nWarning: three");
  failure->setFullText(warnings);
  QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCOMPARE(failure->text(), warnings);
  CheckNothingClipped();

  // With the longest failure the plot still has room for a curve, not a sliver.
  failure->setFullText(QString(2000, QLatin1Char('w')));
  QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  auto* plot = Control<TRatePlot>("RatePlot");
  QVERIFY2(plot->height() >= 4 * plot->fontMetrics().height(), QByteArray::number(plot->height()));
}

int RunLayoutTests(int argc, char** argv) {
  TLayoutTest test;
  return QTest::qExec(&test, argc, argv);
}

}  // namespace vandrel

#include "layout_test.moc"

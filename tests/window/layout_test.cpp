// The form's layout at different fonts and screens (run with QT_SCALE_FACTOR=2 too, at twice the
// scale, and on a screen of 800x450 pixels): nothing clipped or overlapping, the controls' natural
// size as their minimum, the room the window grows by going to the flow list and the plot, and
// where the screen has less room, a window within it whose controls scroll.
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>
#include <utility>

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
  void opensWithinTheScreen();
  void warningsTakeALineEachAndThePlotKeepsItsHeight();

 private:
  // Every control within its parent, beside its siblings, at least as large as it asks to be.
  void CheckNothingClipped();
  QScrollArea* Scroll() { return Control<QScrollArea>("ClientScroll"); }
  QWidget* Client() { return Control<QWidget>("ClientArea"); }
  // Both scroll bars shown, as {horizontal, vertical}.
  std::pair<bool, bool> ScrollBarsShown() {
    return {Scroll()->horizontalScrollBar()->isVisible(),
            Scroll()->verticalScrollBar()->isVisible()};
  }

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
  QCOMPARE(Client()->minimumSize(), Client()->sizeHint());
  QVERIFY(Client()->width() >= Client()->minimumWidth());
  QVERIFY(Client()->height() >= Client()->minimumHeight());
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
  const QList<QWidget*> widgets = FormWidgets(Client());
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
  // At its natural size (which the screen may not have room for) the window shows all.
  const QSize natural = FForm->sizeHint();
  FForm->resize(natural);
  QTRY_COMPARE(FForm->size(), natural);
  QTRY_COMPARE(Client()->size(), Client()->minimumSize());
  QCOMPARE(ScrollBarsShown(), std::make_pair(false, false));
  const char* const fixed[] = {"Edit8",   "Edit2", "Edit4",     "SpinEdit3",
                               "Button1", "Edit1", "ComboBox2", "ComboBox4"};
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
  QCOMPARE(ScrollBarsShown(), std::make_pair(false, false));
  CheckNothingClipped();

  // Smaller than its natural size, the controls keep theirs and scroll.
  FForm->resize(natural - QSize(200, 100));
  QTRY_COMPARE(FForm->size(), natural - QSize(200, 100));
  QTRY_COMPARE(ScrollBarsShown(), std::make_pair(true, true));
  QCOMPARE(Client()->size(), Client()->minimumSize());
  QCOMPARE(List()->size(), list);
  for (qsizetype k = 0; k < sizes.size(); ++k) {
    QVERIFY2(Control<QWidget>(fixed[k])->size() == sizes[k], fixed[k]);
  }
}

// The flow editor sits below the list, so that the controls, frame included, fit a screen 800
// pixels wide (a 1600-pixel screen at twice the scale) at the desktop's font and at 10 pt; the
// window itself fits 800x450, its controls scrolling.
void TLayoutTest::fitsAScreenOf800Pixels() {
  for (const int points : {0, 10}) {
    if (points > 0) {
      QFont font = FDesktopFont;
      font.setPointSize(points);
      QApplication::setFont(font);
    }
    CreateForm();
    const QSize frame = FForm->frameGeometry().size() - FForm->size();
    const int width = FForm->sizeHint().width() + frame.width();
    QVERIFY2(width <= 800, QByteArray::number(points) + " pt: " + QByteArray::number(width));
    const QSize least = FForm->minimumSizeHint().expandedTo(FForm->minimumSize()) + frame;
    QVERIFY2(least.width() <= 800 && least.height() <= 450,
             QByteArray::number(points) + " pt: " + QByteArray::number(least.width()) + "x" +
                 QByteArray::number(least.height()));
    DestroyForm();
  }
}

// The window opens at its natural size where the screen has room for it, without scroll bars;
// on a smaller screen as large as the screen's room, and Tab brings every control into view.
void TLayoutTest::opensWithinTheScreen() {
  CreateForm();
  const QRect area = FForm->screen()->availableGeometry();
  QVERIFY2(area.contains(FForm->frameGeometry()),
           QByteArray::number(FForm->frameGeometry().width()) + "x" +
               QByteArray::number(FForm->frameGeometry().height()));
  const QSize frame = FForm->frameGeometry().size() - FForm->size();
  const QSize room = area.size() - frame;
  const QSize natural = FForm->sizeHint();
  // Where the room runs out one way, the window takes the scroll bar's room the other way.
  const bool high = natural.height() > room.height();
  const bool wide = natural.width() > room.width();
  const QSize bars(high ? Scroll()->verticalScrollBar()->sizeHint().width() : 0,
                   wide ? Scroll()->horizontalScrollBar()->sizeHint().height() : 0);
  QCOMPARE(FForm->size(), (natural + bars).boundedTo(room));
  QCOMPARE(Client()->size(), Client()->minimumSize());
  QTRY_COMPARE(ScrollBarsShown(),
               std::make_pair(wide || natural.width() + bars.width() > room.width(),
                              high || natural.height() + bars.height() > room.height()));
  if (!wide && !high) return;
  // It opens at the top left, where the flow list is.
  QCOMPARE(Scroll()->horizontalScrollBar()->value(), 0);
  QCOMPARE(Scroll()->verticalScrollBar()->value(), 0);

  // In view: whole along each direction where it fits, else over the middle of the view.
  const QRect view = Scroll()->viewport()->rect();
  const auto along = [](int start, int length, int viewStart, int viewLength) {
    const int end = start + length;
    const int viewEnd = viewStart + viewLength;
    return length <= viewLength
               ? start >= viewStart && end <= viewEnd
               : start <= viewStart + viewLength / 2 && end >= viewEnd - viewLength / 2;
  };
  const auto inView = [&view, &along](const QRect& place) {
    return along(place.left(), place.width(), view.left(), view.width()) &&
           along(place.top(), place.height(), view.top(), view.height());
  };
  QWidget* first = List();
  first->setFocus(Qt::TabFocusReason);
  QWidget* focused = first;
  QStringList reached;
  do {
    reached << focused->objectName();
    QVERIFY2(reached.size() < 40, qPrintable(reached.join(u' ')));
    // Where a field has a text cursor, the cursor (as QScrollArea::ensureWidgetVisible shows).
    QRect place = focused->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    if (place == focused->QWidget::inputMethodQuery(Qt::ImCursorRectangle).toRect()) {
      place = focused->rect();
    }
    place.moveTopLeft(focused->mapTo(Scroll()->viewport(), place.topLeft()));
    QVERIFY2(inView(place), qPrintable(focused->objectName()));
    QTest::keyClick(focused, Qt::Key_Tab);
    focused = QApplication::focusWidget();
    QVERIFY(focused);
  } while (focused != first);
  QVERIFY2(reached.contains(QStringLiteral("Button1")), qPrintable(reached.join(u' ')));

  // A mnemonic brings its field into view too.
  Scroll()->verticalScrollBar()->setValue(0);
  Scroll()->horizontalScrollBar()->setValue(0);
  QTest::keyClick(FForm.get(), Qt::Key_E, Qt::AltModifier);  // Speed
  QTRY_VERIFY(Control<QWidget>("speed")->hasFocus());
  auto* speed = Control<QWidget>("speed");
  QVERIFY(view.intersects(QRect(speed->mapTo(Scroll()->viewport(), QPoint(0, 0)), speed->size())));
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

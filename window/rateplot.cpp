#include "window/rateplot.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace vandrel {

TRatePlot::TRatePlot(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Packets per second over the last minute"));
}

void TRatePlot::AddValue(std::int64_t value) {
  FValues.push_back(std::max<std::int64_t>(value, 0));
  while (FValues.size() > static_cast<std::size_t>(Capacity)) FValues.pop_front();
  update();
}

void TRatePlot::AddPartial(std::int64_t value, std::int64_t Milliseconds) {
  if (Milliseconds < ShortestPartialMs) return;
  AddValue(std::llround(static_cast<double>(std::max<std::int64_t>(value, 0)) * 1000.0 /
                        static_cast<double>(Milliseconds)));
}

void TRatePlot::Clear() {
  FValues.clear();
  update();
}

double TRatePlot::ScaleTop() const {
  std::int64_t largest = 0;
  for (const std::int64_t value : FValues) largest = std::max(largest, value);
  const auto wanted = static_cast<double>(largest);
  if (wanted <= 10) return 10;
  // Multiplying up avoids log10's rounding at exact powers of ten.
  double decade = 10;
  while (decade * 10 <= wanted) decade *= 10;
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (factor * decade >= wanted) return factor * decade;
  }
  return 10 * decade;
}

QSize TRatePlot::sizeHint() const { return {4 * Capacity + 4, MinimumLines * fontMetrics().height() + 4}; }

QSize TRatePlot::minimumSizeHint() const {
  return {Capacity + 4, MinimumLines * fontMetrics().height() + 4};
}

void TRatePlot::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  const QPalette& colours = palette();
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  painter.fillRect(rect(), colours.base());
  painter.setPen(colours.color(QPalette::Mid));
  painter.drawRect(frame);
  if (FValues.empty()) return;

  // The scale's text sits above the area the values may reach, so a line never crosses it.
  const QFontMetrics metrics = fontMetrics();
  const double top = ScaleTop();
  const QRectF area(frame.left() + 2.0, frame.top() + metrics.height() + 2.0, frame.width() - 4.0,
                    frame.height() - metrics.height() - 4.0);
  if (area.width() <= 0 || area.height() <= 0) return;

  QPen grid(colours.color(QPalette::Midlight), 1, Qt::DotLine);
  painter.setPen(grid);
  painter.drawLine(QPointF(area.left(), area.top()), QPointF(area.right(), area.top()));
  painter.drawLine(QPointF(area.left(), area.center().y()),
                   QPointF(area.right(), area.center().y()));

  painter.setPen(colours.color(QPalette::Text));
  painter.drawText(QRect(frame.left() + 4, frame.top() + 1, frame.width() - 8, metrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("%1 packets/s").arg(QString::number(top, 'f', 0)));

  const double step = area.width() / (Capacity - 1);
  const auto count = static_cast<int>(FValues.size());
  const auto point = [&](int k) {
    const double x = area.right() - (count - 1 - k) * step;
    const double y = area.bottom() - static_cast<double>(FValues[k]) / top * area.height();
    return QPointF(x, y);
  };
  QPainterPath line(point(0));
  for (int k = 1; k < count; ++k) line.lineTo(point(k));

  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = colours.color(QPalette::Highlight);
  fill.setAlpha(60);
  QPainterPath under = line;
  under.lineTo(point(count - 1).x(), area.bottom());
  under.lineTo(point(0).x(), area.bottom());
  under.closeSubpath();
  painter.fillPath(under, fill);
  painter.setPen(QPen(colours.color(QPalette::Highlight), 1.5));
  if (count == 1) {
    painter.drawPoint(point(0));
  } else {
    painter.drawPath(line);
  }
}

}  // namespace vandrel

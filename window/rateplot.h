// A small live plot of one rate: the last Capacity values, the newest at the right edge.
//
// The window feeds it one value per statistics tick (the packets taken at that tick), the last,
// shorter interval of a run as a rate per second, and clears it when a run starts; it keeps its
// values after a run has stopped. The vertical scale fits the largest value shown, rounded up to
// 1, 2 or 5 times a power of ten, and is printed in the top-left corner; with no value there is
// no scale either. Used on the window's thread only.
#pragma once

#include <QWidget>
#include <cstdint>
#include <deque>

namespace vandrel {

class TRatePlot : public QWidget {
  Q_OBJECT

 public:
  static constexpr int Capacity = 60;
  // The height it keeps at the least, in lines of its font: room for its scale's labels and a
  // curve that still shows its shape when the lines above it take all they may.
  static constexpr int MinimumLines = 4;
  // A shorter interval than this tells too little about the rate to be shown.
  static constexpr std::int64_t ShortestPartialMs = 250;

  explicit TRatePlot(QWidget* parent = nullptr);

  // Appends a value (negative ones count as 0); beyond Capacity the oldest is dropped.
  void AddValue(std::int64_t value);
  // Appends the value of an interval of Milliseconds, scaled to a second; an interval shorter
  // than ShortestPartialMs is left out.
  void AddPartial(std::int64_t value, std::int64_t Milliseconds);
  // Forgets every value.
  void Clear();
  // The values shown, the oldest first.
  const std::deque<std::int64_t>& Values() const { return FValues; }
  // The top of the vertical scale: the largest value rounded up to 1, 2 or 5 times a power of
  // ten; 10 while every value is below that.
  double ScaleTop() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::deque<std::int64_t> FValues;
};

}  // namespace vandrel

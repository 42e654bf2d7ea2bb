// Gauge.h — TGauge, a horizontal percentage bar.
//
// Black on white inside a single black border, with the percentage done
// ("42%") written in the middle; the text is white where it stands on the
// black part. The value runs from 0 to MaxValue().
//
// SetProgress() paints at once (QWidget::repaint) whenever the whole
// percentage shown changes, and costs nothing otherwise, so a run that
// reports progress many thousand times costs only a hundred paints.
// Assistive technology sees the gauge as a progress bar with its value
// (AccessibleGauge).
#pragma once

#include <QtWidgets/QWidget>

class TGauge : public QWidget {
  Q_OBJECT

 public:
  explicit TGauge(QWidget* parent = nullptr);

  int MaxValue() const { return max_value_; }
  int Progress() const { return progress_; }
  // Progress() as a whole percentage of MaxValue(), 0 to 100.
  int PercentDone() const;

  // Values outside 0 … MaxValue() are clamped. Repaints at once when
  // PercentDone() changes; setting the same value does nothing.
  void SetProgress(int progress);
  // A maximum below 1 is taken as 1; the progress is clamped to it.
  void SetMaxValue(int max_value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Stores the new state and repaints when the percentage shown changed.
  void Update(int max_value, int progress);

  int max_value_ = 100;
  int progress_ = 0;
};

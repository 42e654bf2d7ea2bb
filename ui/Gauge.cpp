/*
 * Keeps a value and its maximum, and draws them as a bar with a percentage. Both setters go
 * through Update, which keeps the pair valid before anything is computed from it.
 */
#include "Gauge.h"

#include <QtGui/QAccessible>
#include <QtGui/QPainter>
#include <algorithm>
#include <cstdint>

#include "AccessibleGauge.h"

TGauge::TGauge(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  AccessibleGauge::Install();
}

int TGauge::PercentDone() const {
  // The product is taken in 64 bits because progress_ * 100 can exceed an int. Division rounds
  // down: 2999 of 7000 shows 42, and 100 appears only at the maximum.
  return static_cast<int>(std::int64_t{progress_} * 100 / max_value_);
}

void TGauge::SetProgress(int progress) { Update(max_value_, progress); }

void TGauge::SetMaxValue(int max_value) { Update(max_value, progress_); }

void TGauge::Update(int max_value, int progress) {
  // A maximum of at least 1 keeps the later divisions from dividing by zero.
  max_value = std::max(max_value, 1);
  progress = std::clamp(progress, 0, max_value);
  if (max_value == max_value_ && progress == progress_) return;
  const int shown_before = PercentDone();
  max_value_ = max_value;
  progress_ = progress;
  if (PercentDone() == shown_before) return;
  repaint();
  QAccessibleValueChangeEvent changed(this, progress_);
  QAccessible::updateAccessibility(&changed);
}

void TGauge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect outer = rect();
  // WA_OpaquePaintEvent means Qt does not clear the background, so the whole area is filled here.
  painter.fillRect(outer, Qt::white);
  painter.setPen(Qt::black);
  painter.drawRect(outer.adjusted(0, 0, -1, -1));

  const QRect inner = outer.adjusted(1, 1, -1, -1);
  const int filled_width = static_cast<int>(std::int64_t{inner.width()} * progress_ / max_value_);
  const QRect filled(inner.left(), inner.top(), filled_width, inner.height());
  painter.fillRect(filled, Qt::black);

  const QString text = QString::number(PercentDone()) + QLatin1Char('%');
  painter.setFont(font());
  painter.drawText(inner, Qt::AlignCenter, text);
  // The same text is drawn again in white, clipped to the black part.
  painter.setClipRect(filled);
  painter.setPen(Qt::white);
  painter.drawText(inner, Qt::AlignCenter, text);
}

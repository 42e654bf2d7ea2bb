/*
 * Qt's accessibility layer calls the installed factory for an object, gets an adapter back, and
 * queries it. The adapter keeps no value of its own: each query reads the gauge afresh.
 */
#include "AccessibleGauge.h"

#include <mutex>

#include "Gauge.h"

namespace {

// Returning null declines the object, leaving Qt to try its other factories.
QAccessibleInterface* CreateForGauge(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String("TGauge")) return nullptr;
  auto* gauge = qobject_cast<TGauge*>(object);
  return gauge != nullptr ? new AccessibleGauge(gauge) : nullptr;
}

}  // namespace

AccessibleGauge::AccessibleGauge(TGauge* gauge)
    : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

void AccessibleGauge::Install() {
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(CreateForGauge); });
}

// The downcast holds because the constructor accepts only a TGauge.
const TGauge& AccessibleGauge::Gauge() const { return *static_cast<const TGauge*>(object()); }

QString AccessibleGauge::text(QAccessible::Text kind) const {
  // The percentage as the gauge shows it, "42%".
  if (kind == QAccessible::Value) return QString::number(Gauge().PercentDone()) + QLatin1Char('%');
  return QAccessibleWidget::text(kind);
}

void* AccessibleGauge::interface_cast(QAccessible::InterfaceType type) {
  // The cast must come before the conversion to void*, since this second base lies at a different
  // address from the object's start.
  if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
  return QAccessibleWidget::interface_cast(type);
}

// Raw progress on the scale of maximumValue, not the percentage text gives.
QVariant AccessibleGauge::currentValue() const { return Gauge().Progress(); }

void AccessibleGauge::setCurrentValue(const QVariant&) {}

QVariant AccessibleGauge::maximumValue() const { return Gauge().MaxValue(); }

QVariant AccessibleGauge::minimumValue() const { return 0; }

QVariant AccessibleGauge::minimumStepSize() const { return 1; }

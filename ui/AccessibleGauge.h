// AccessibleGauge.h — how assistive technology sees a TGauge: a progress bar
// with the gauge's name, its range 0 … MaxValue() and its current value.
#pragma once

#include <QtWidgets/QAccessibleWidget>

class TGauge;

class AccessibleGauge : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit AccessibleGauge(TGauge* gauge);

  // Registers the factory that gives every TGauge this interface. Safe to
  // call any number of times.
  static void Install();

  QString text(QAccessible::Text kind) const override;
  void* interface_cast(QAccessible::InterfaceType type) override;

  // QAccessibleValueInterface. The value is read only: setting it does
  // nothing.
  QVariant currentValue() const override;
  void setCurrentValue(const QVariant& value) override;
  QVariant maximumValue() const override;
  QVariant minimumValue() const override;
  QVariant minimumStepSize() const override;

 private:
  const TGauge& Gauge() const;
};

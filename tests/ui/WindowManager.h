// WindowManager.h — openbox on the virtual X display of a window test run
// through run-under-window-manager.sh, started and made ready for the test's
// windows, and what xprop says of the windows it manages.
#pragma once

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtTest/QtTest>
#include <QtWidgets/QWidget>

// How long the window manager may take on a busy machine, in milliseconds.
inline constexpr int kWindowManagerPatience = 30000;

// The value of `property` on `window` as xprop prints it after " = ", or
// the empty string when it is not set.
inline QString WindowProperty(WId window, const char* property) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"),
              {QStringLiteral("-id"), QString::number(window), QString::fromLatin1(property)});
  if (!xprop.waitForFinished(10000)) return QString();
  const QString output = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
  const qsizetype equals = output.indexOf(QStringLiteral(" = "));
  return equals < 0 ? QString() : output.mid(equals + 3);
}

inline QStringList WindowAtoms(WId window, const char* property) {
  QStringList atoms =
      WindowProperty(window, property).split(QStringLiteral(", "), Qt::SkipEmptyParts);
  for (QString& atom : atoms) atom = atom.trimmed();
  return atoms;
}

class WindowManager {
 public:
  ~WindowManager() {
    process_.terminate();
    process_.waitForFinished(5000);
  }

  // Starts openbox and waits until it frames windows; false (with `why`)
  // when it does not, or when there is no X display to start it on.
  bool Start(QString& why) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      why = QStringLiteral("needs an X display: run through run-under-window-manager.sh");
      return false;
    }
    process_.start(QStringLiteral("openbox"), {});
    if (!process_.waitForStarted(10000)) {
      why = QStringLiteral("openbox does not start");
      return false;
    }
    // openbox names itself on the root window early in its start-up, and a
    // window mapped before it has finished may stay unmapped and unmanaged
    // (seen on a loaded machine). It is ready once it has framed a window of
    // ours: a probe is shown, and shown again, until it is exposed.
    QDeadlineTimer deadline(kWindowManagerPatience);
    while (RootProperty("_NET_SUPPORTING_WM_CHECK").isEmpty()) {
      if (deadline.hasExpired()) {
        why = QStringLiteral("openbox does not name itself on the root window");
        return false;
      }
      QTest::qWait(50);
    }
    if (!ProbeIsManaged()) {
      why = QStringLiteral("openbox manages no window");
      return false;
    }
    return true;
  }

 private:
  static bool ProbeIsManaged() {
    constexpr int kProbePatience = 2000;
    QWidget probe;
    probe.resize(64, 64);
    for (QDeadlineTimer deadline(kWindowManagerPatience); !deadline.hasExpired();) {
      probe.show();
      if (QTest::qWaitForWindowExposed(&probe, kProbePatience)) return true;
      probe.hide();
    }
    return false;
  }

  static QString RootProperty(const char* property) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QString::fromLatin1(property)});
    if (!xprop.waitForFinished(10000)) return QString();
    const QString output = QString::fromUtf8(xprop.readAllStandardOutput());
    return output.contains(QStringLiteral("window id")) ? output : QString();
  }

  QProcess process_;
};

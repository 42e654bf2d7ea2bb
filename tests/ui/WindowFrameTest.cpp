// The frames a real window manager gives both windows. Run on a virtual X
// display (run-under-window-manager.sh); the test starts openbox and reads
// with xprop what the windows ask for and what openbox then allows.
//
// openbox offers minimising to every normal, utility and dialog window and
// ignores the Motif hints that would take it away, so the minimise button is
// checked in the hints the windows give, and everything openbox decides
// itself in _NET_WM_ALLOWED_ACTIONS.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>
#include <QtWidgets/QWidget>
#include <memory>

#include "FormStyle.h"
#include "WindowHarness.h"

namespace {

// How long the window manager may take on a busy machine, in milliseconds.
constexpr int kPatience = 30000;

// _MOTIF_WM_HINTS: the flags word, then the functions and decorations.
constexpr unsigned kMotifFunctionMinimise = 0x08;
constexpr unsigned kMotifFunctionMaximise = 0x10;
constexpr unsigned kMotifDecorationMinimise = 0x20;
constexpr unsigned kMotifDecorationMaximise = 0x40;

// The value of `property` on `window` as xprop prints it after " = ", or
// the empty string when it is not set.
QString Property(WId window, const char* property) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"),
              {QStringLiteral("-id"), QString::number(window), QString::fromLatin1(property)});
  if (!xprop.waitForFinished(10000)) return QString();
  const QString output = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
  const qsizetype equals = output.indexOf(QStringLiteral(" = "));
  return equals < 0 ? QString() : output.mid(equals + 3);
}

QStringList Atoms(WId window, const char* property) {
  QStringList atoms = Property(window, property).split(QStringLiteral(", "), Qt::SkipEmptyParts);
  for (QString& atom : atoms) atom = atom.trimmed();
  return atoms;
}

// The Motif hints' numbers: flags, functions, decorations, …
QList<unsigned> MotifHints(WId window) {
  QList<unsigned> numbers;
  for (const QString& number : Property(window, "_MOTIF_WM_HINTS").split(QStringLiteral(", "))) {
    numbers << number.trimmed().toUInt(nullptr, 16);
  }
  return numbers;
}

}  // namespace

class WindowFrameTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      QSKIP("needs an X display: run through run-under-window-manager.sh");
    }
    UseClassicLook();
    window_manager_.start(QStringLiteral("openbox"), {});
    QVERIFY2(window_manager_.waitForStarted(10000), "openbox does not start");
    // openbox names itself on the root window early in its start-up, and a
    // window mapped before it has finished may stay unmapped and unmanaged
    // (seen on a loaded machine). It is ready once it has framed a window of
    // ours: a probe is shown, and shown again, until it is exposed.
    QTRY_VERIFY_WITH_TIMEOUT(!RootProperty("_NET_SUPPORTING_WM_CHECK").isEmpty(), kPatience);
    QVERIFY2(ProbeIsManaged(), "openbox manages no window");
    harness_ = std::make_unique<WindowHarness>();
  }

  void cleanupTestCase() {
    harness_.reset();
    window_manager_.terminate();
    window_manager_.waitForFinished(5000);
  }

  // A fixed-size tool window with a close box only; in the task bar under
  // the application's title.
  void mainWindowIsAToolWindowWithACloseBox() {
    TForm1& form = harness_->Form1;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form, kPatience));
    const WId window = form.winId();
    QTRY_VERIFY_WITH_TIMEOUT(!Atoms(window, "_NET_WM_ALLOWED_ACTIONS").isEmpty(), kPatience);

    QVERIFY(Atoms(window, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_UTILITY"));
    const QStringList allowed = Atoms(window, "_NET_WM_ALLOWED_ACTIONS");
    for (const char* action : {"_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MOVE"}) {
      QVERIFY2(allowed.contains(QLatin1String(action)), action);
    }
    for (const char* action : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                               "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_FULLSCREEN"}) {
      QVERIFY2(!allowed.contains(QLatin1String(action)), action);
    }
    const QList<unsigned> hints = MotifHints(window);
    QVERIFY(hints.size() >= 3);
    QCOMPARE(hints[1] & (kMotifFunctionMinimise | kMotifFunctionMaximise), 0u);
    QCOMPARE(hints[2] & (kMotifDecorationMinimise | kMotifDecorationMaximise), 0u);

    QCOMPARE(Property(window, "_NET_WM_ICON_NAME"), QStringLiteral("\"Karvex 2.0\""));
    QVERIFY(!Atoms(window, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
  }

  // A fixed-size dialog frame with a close box.
  void aboutWindowIsADialogWithACloseBox() {
    TForm2& about = harness_->Form2;
    harness_->Form1.PDJXPSpeedButton3Click();
    QVERIFY(QTest::qWaitForWindowExposed(&about, kPatience));
    const WId window = about.winId();
    QTRY_VERIFY_WITH_TIMEOUT(!Atoms(window, "_NET_WM_ALLOWED_ACTIONS").isEmpty(), kPatience);

    QVERIFY(Atoms(window, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_DIALOG"));
    const QStringList allowed = Atoms(window, "_NET_WM_ALLOWED_ACTIONS");
    QVERIFY(allowed.contains("_NET_WM_ACTION_CLOSE"));
    for (const char* action : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                               "_NET_WM_ACTION_MAXIMIZE_VERT"}) {
      QVERIFY2(!allowed.contains(QLatin1String(action)), action);
    }
    const QList<unsigned> hints = MotifHints(window);
    QVERIFY(hints.size() >= 3);
    QCOMPARE(hints[1] & (kMotifFunctionMinimise | kMotifFunctionMaximise), 0u);
  }

 private:
  static bool ProbeIsManaged() {
    constexpr int kProbePatience = 2000;
    QWidget probe;
    probe.resize(64, 64);
    for (QDeadlineTimer deadline(kPatience); !deadline.hasExpired();) {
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

  QProcess window_manager_;
  std::unique_ptr<WindowHarness> harness_;
};

QTEST_MAIN(WindowFrameTest)
#include "WindowFrameTest.moc"

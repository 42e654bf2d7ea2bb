// The frames a real window manager gives both windows. Run on a virtual X
// display (run-under-window-manager.sh); the test starts openbox and reads
// with xprop what the windows ask for and what openbox then allows.
//
// openbox offers minimising to every normal, utility and dialog window and
// ignores the Motif hints that would take it away, so the minimise button is
// checked in the hints the windows give, and everything openbox decides
// itself in _NET_WM_ALLOWED_ACTIONS.
#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>
#include <QtWidgets/QWidget>
#include <memory>

#include "FormStyle.h"
#include "WindowHarness.h"
#include "WindowManager.h"

namespace {

// _MOTIF_WM_HINTS: the flags word, then the functions and decorations.
constexpr unsigned kMotifFunctionMinimise = 0x08;
constexpr unsigned kMotifFunctionMaximise = 0x10;
constexpr unsigned kMotifDecorationMinimise = 0x20;
constexpr unsigned kMotifDecorationMaximise = 0x40;

// The Motif hints' numbers: flags, functions, decorations, …
QList<unsigned> MotifHints(WId window) {
  QList<unsigned> numbers;
  for (const QString& number :
       WindowProperty(window, "_MOTIF_WM_HINTS").split(QStringLiteral(", "))) {
    numbers << number.trimmed().toUInt(nullptr, 16);
  }
  return numbers;
}

}  // namespace

class WindowFrameTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    UseClassicLook();
    QString why;
    if (!window_manager_.Start(why)) {
      if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP(qPrintable(why));
      QFAIL(qPrintable(why));
    }
    harness_ = std::make_unique<WindowHarness>();
  }

  void cleanupTestCase() { harness_.reset(); }

  // A fixed-size tool window with a close box only; in the task bar under
  // the application's title.
  void mainWindowIsAToolWindowWithACloseBox() {
    TForm1& form = harness_->Form1;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form, kWindowManagerPatience));
    const WId window = form.winId();
    QTRY_VERIFY_WITH_TIMEOUT(!WindowAtoms(window, "_NET_WM_ALLOWED_ACTIONS").isEmpty(),
                             kWindowManagerPatience);

    QVERIFY(WindowAtoms(window, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_UTILITY"));
    const QStringList allowed = WindowAtoms(window, "_NET_WM_ALLOWED_ACTIONS");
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

    QCOMPARE(WindowProperty(window, "_NET_WM_ICON_NAME"), QStringLiteral("\"Karvex 2.0\""));
    QVERIFY(!WindowAtoms(window, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
  }

  // A fixed-size dialog frame with a close box.
  void aboutWindowIsADialogWithACloseBox() {
    TForm2& about = harness_->Form2;
    harness_->Form1.PDJXPSpeedButton3Click();
    QVERIFY(QTest::qWaitForWindowExposed(&about, kWindowManagerPatience));
    const WId window = about.winId();
    QTRY_VERIFY_WITH_TIMEOUT(!WindowAtoms(window, "_NET_WM_ALLOWED_ACTIONS").isEmpty(),
                             kWindowManagerPatience);

    QVERIFY(WindowAtoms(window, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_DIALOG"));
    const QStringList allowed = WindowAtoms(window, "_NET_WM_ALLOWED_ACTIONS");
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
  WindowManager window_manager_;
  std::unique_ptr<WindowHarness> harness_;
};

QTEST_MAIN(WindowFrameTest)
#include "WindowFrameTest.moc"

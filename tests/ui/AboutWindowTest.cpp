// The about window: its controls, the one instance the about commands show,
// closing that only hides it, and the link.
#include <QtCore/QPointer>
#include <QtGui/QFontMetrics>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <memory>

#include "FormStyle.h"
#include "WindowHarness.h"

namespace {

// Looks through the whole application, not just the harness, so a second about window made
// anywhere would be counted. topLevelWidgets lists hidden windows too, hence the visibility test.
int VisibleAboutWindows() {
  int count = 0;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (qobject_cast<TForm2*>(window) != nullptr && window->isVisible()) ++count;
  }
  return count;
}

}  // namespace

// Each test function, and each data row, runs between its own init and cleanup and so gets fresh
// windows; no test depends on what another one left open or hidden.
class AboutWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { UseClassicLook(); }

  void init() {
    harness_ = std::make_unique<WindowHarness>();
    harness_->Form1.show();
    // Waits until the main window is really on screen. When this fails, Qt Test does not run the
    // test function.
    QVERIFY(QTest::qWaitForWindowExposed(&harness_->Form1));
  }

  // Runs after a failed test as well, so its windows do not reach the next test's counts.
  void cleanup() { harness_.reset(); }

  void controls_data() {
    // The columns must exist before the rows, and the values of each row must follow their order
    // and types.
    AddControlColumns();
    QTest::newRow("PDJXPGroupBox1") << "PDJXPGroupBox1"
                                    << "QGroupBox"
                                    << "Form2" << QRect(4, 4, 335, 363) << QString();
    QTest::newRow("PDJXPGroupBox2") << "PDJXPGroupBox2"
                                    << "QGroupBox"
                                    << "PDJXPGroupBox1" << QRect(58, 22, 217, 219) << QString();
    QTest::newRow("Image1") << "Image1"
                            << "QLabel"
                            << "PDJXPGroupBox2" << QRect(8, 10, 201, 201) << QString();
    QTest::newRow("RxLabel1") << "RxLabel1"
                              << "QLabel"
                              << "PDJXPGroupBox1" << QRect(116, 254, 107, 23) << "Karvex 2.0";
    QTest::newRow("RxLabel2") << "RxLabel2"
                              << "QLabel"
                              << "PDJXPGroupBox1" << QRect(112, 290, 118, 16) << "karvex.example";
    QTest::newRow("PDJXPButton1") << "PDJXPButton1"
                                  << "QPushButton"
                                  << "PDJXPGroupBox1" << QRect(136, 316, 75, 25) << "&Close";
  }

  // Runs once for each row of controls_data, which Qt Test pairs with it by name.
  void controls() { VerifyControlRow(harness_->Form2); }

  void window() {
    TForm2& form = harness_->Form2;
    QVERIFY(!form.isVisible());  // created hidden
    QCOMPARE(form.windowTitle(), harness_->Form1.windowTitle());
    QCOMPARE(form.size(), QSize(341, 370));
    // Equal limits mean that the window cannot be resized.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(form.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!form.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));

    auto* picture = harness_->Find<QLabel>(form, "Image1");
    QCOMPARE(picture->pixmap().size(), QSize(200, 200));

    auto* name = harness_->Find<QLabel>(form, "RxLabel1");
    QCOMPARE(name->font().families().first(), QStringLiteral("Verdana"));
    QCOMPARE(name->font().pixelSize(), 19);

    auto* link = harness_->Find<QLabel>(form, "RxLabel2");
    QCOMPARE(link->font().pixelSize(), 13);
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
  }

  void captionsFitTheirControls() {
    for (const char* name : {"RxLabel1", "RxLabel2", "PDJXPButton1"}) {
      auto* control = harness_->Find<QWidget>(harness_->Form2, QString::fromLatin1(name));
      const QFontMetrics metrics(control->font());
      // The & only marks the shortcut letter and takes no room when drawn, so "&Close" is measured
      // as "Close".
      const QString text = QString(CaptionOf(control)).remove(QLatin1Char('&'));
      // Asks for four spare pixels: a label 118 wide may hold text of at most 114.
      QVERIFY2(metrics.horizontalAdvance(text) + 4 <= control->width(), name);
      QVERIFY2(metrics.height() <= control->height(), name);
    }
  }

  void oneWindowHoweverOftenAskedFor() {
    TForm1& form = harness_->Form1;
    // Three ways to the same window: the two handlers called directly, and the menu action
    // triggered, which also needs its connection to the handler.
    form.PDJXPSpeedButton3Click();
    form.About1Click();
    form.findChild<QAction*>(QStringLiteral("About1"))->trigger();

    QVERIFY(harness_->Form2.isVisible());
    QCOMPARE(VisibleAboutWindows(), 1);
    // Counts hidden about windows too, so a second one that was made but not shown also fails the
    // test.
    int about_windows = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (qobject_cast<TForm2*>(window) != nullptr) ++about_windows;
    }
    QCOMPARE(about_windows, 1);
  }

  void closingOnlyHidesIt_data() {
    QTest::addColumn<bool>("with_button");
    QTest::newRow("Close button") << true;
    QTest::newRow("close box") << false;
  }

  void closingOnlyHidesIt() {
    QFETCH(bool, with_button);

    // Made before the window is closed, since a spy sees only signals sent after its construction.
    QSignalSpy last_window_closed(qApp, &QGuiApplication::lastWindowClosed);
    // A QPointer turns null when its object is deleted, so a close that destroyed the window would
    // show up in the check below instead of leaving a dangling pointer.
    QPointer<TForm2> about = &harness_->Form2;
    harness_->Form1.PDJXPSpeedButton3Click();
    QVERIFY(QTest::qWaitForWindowExposed(about.data()));

    if (with_button) {
      QTest::mouseClick(harness_->Find<QPushButton>(*about, "PDJXPButton1"), Qt::LeftButton);
    } else {
      QVERIFY(about->close());
    }
    // Lets events queued by the close run first, so that their effects are seen by the checks.
    QCoreApplication::processEvents();

    QVERIFY(!about.isNull());
    QVERIFY(!about->isVisible());
    QVERIFY(harness_->Form1.isVisible());
    QCOMPARE(harness_->terminations, 0);
    QCOMPARE(last_window_closed.count(), 0);

    // Asked for again, the same window comes back.
    harness_->Form1.PDJXPSpeedButton3Click();
    QVERIFY(about->isVisible());
    QCOMPARE(VisibleAboutWindows(), 1);
  }

  // With the main window hidden, closing the about window could count as closing the last one,
  // upon which Qt by default ends the application. The signal that leads to this must not come.
  void closingItAsTheLastWindowDoesNotEndTheProgram() {
    QSignalSpy last_window_closed(qApp, &QGuiApplication::lastWindowClosed);
    harness_->Form1.hide();
    harness_->Form2.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness_->Form2));
    QVERIFY(harness_->Form2.close());
    QCoreApplication::processEvents();
    QCOMPARE(last_window_closed.count(), 0);
  }

  // A null about window is allowed: both commands must return without showing anything.
  void withoutItTheAboutCommandsDoNothing() {
    harness_->Form1.SetAboutWindow(nullptr);
    harness_->Form1.PDJXPSpeedButton3Click();
    harness_->Form1.About1Click();
    QCOMPARE(VisibleAboutWindows(), 0);
  }

  void linkOpensTheProductPage() {
    harness_->Form1.PDJXPSpeedButton3Click();
    // The click needs a window that is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&harness_->Form2));

    QTest::mouseClick(harness_->Find<QLabel>(harness_->Form2, "RxLabel2"), Qt::LeftButton);

    // Checked before front() is called, which an empty list does not allow; QCOMPARE leaves the
    // test function on failure.
    QCOMPARE(harness_->links_opened.size(), size_t{1});
    QCOMPARE(harness_->links_opened.front().toString(),
             QStringLiteral("http://karvex.example/programmy/karvex-russian"));
  }

 private:
  // Held by pointer so that the windows can be destroyed and made anew between tests while this
  // object lives on.
  std::unique_ptr<WindowHarness> harness_;
};

// Supplies main with a QApplication, which widgets need. The .moc file is included below because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(AboutWindowTest)
#include "AboutWindowTest.moc"

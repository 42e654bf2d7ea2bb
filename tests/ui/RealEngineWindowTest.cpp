// The main window over the real engine, on a virtual X display under openbox
// (run-under-window-manager.sh): on a sparse file of several GiB the gauge
// moves, Escape stops the run at once and leaves the stopped result line, and
// closing the window in mid-run hides it at once and ends the application once
// the run has stopped, leaving only whole pictures.
//
// The engine leaps over the file's holes in no time, so the run is given the
// pace of a slow disk: its progress sink takes 20 ms over each percentage.
// The engine looks at the stop request after each, as it does in its loops.
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <chrono>
#include <memory>
#include <thread>

#include "FormStyle.h"
#include "QtTestFiles.h"
#include "Translations.h"
#include "WindowHarness.h"
#include "WindowManager.h"

namespace {

constexpr qint64 kGiB = qint64{1} << 30;
// What "at once" is allowed to take on a loaded machine, in milliseconds;
// the engine itself stops within a few.
constexpr qint64 kPrompt = 2000;

class SlowProgress : public karvex::ProgressSink {
 public:
  explicit SlowProgress(karvex::ProgressSink& window) : window_(window) {}
  void Progress(int percent) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    window_.Progress(percent);
  }
  void Walked(std::int64_t bytes) override { window_.Walked(bytes); }
  void Result(const std::string& text) override { window_.Result(text); }

 private:
  karvex::ProgressSink& window_;
};

Extractor SlowedEngine() {
  return
      [](const std::filesystem::path& path, std::int64_t size, const std::filesystem::path& folder,
         karvex::ProgressSink& sink, karvex::ImageLog* log, const karvex::WalkOptions& options) {
        SlowProgress slow(sink);
        return karvex::AnalyseFile(path, size, folder, slow, log, options);
      };
}

}  // namespace

class RealEngineWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    UseClassicLook();
    LoadRussianTranslations(*qApp);
    QString why;
    if (!window_manager_.Start(why)) {
      if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP(qPrintable(why));
      QFAIL(qPrintable(why));
    }
    // Six GiB that store a picture every GiB and nothing else.
    QVERIFY(folder_.isValid());
    image_ = folder_.filePath(QStringLiteral("disk.img"));
    QFile image(image_);
    QVERIFY(image.open(QIODevice::WriteOnly));
    QVERIFY(image.resize(6 * kGiB));
    for (int i = 0; i < 6; ++i) {
      QVERIFY(image.seek(i * kGiB + qint64{4096} * 3 + i));
      QVERIFY(image.write(Picture(char('a' + i))) > 0);
    }
  }

  void init() {
    harness_ = std::make_unique<WindowHarness>();
    harness_->Form1.SetExtractor(SlowedEngine());
    QVERIFY(output_.isValid());
    harness_->next_folder = ToPath(output_.path());
    harness_->Form1.OutputFolder1Click();
    harness_->Form1.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness_->Form1, kWindowManagerPatience));
    harness_->Form1.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&harness_->Form1, kWindowManagerPatience));
  }

  void cleanup() {
    harness_->WaitForRun();
    harness_.reset();
    for (const QString& name : FolderEntries(output_.path())) {
      QFile::remove(QDir(output_.path()).filePath(name));
    }
  }

  void escapeStopsTheRunAtOnce() {
    TForm1& form = harness_->Form1;
    StartRun();
    QSignalSpy finished(&form, &TForm1::AnalysisFinished);
    QElapsedTimer stopping;
    stopping.start();
    // Pressed on the keyboard, through the display server.
    QTest::keyClick(form.windowHandle(), Qt::Key_Escape);
    QVERIFY(finished.count() > 0 || finished.wait(10000));

    QVERIFY2(stopping.elapsed() < kPrompt, qPrintable(QString::number(stopping.elapsed())));
    QVERIFY(!form.IsAnalysing());
    const QString result = harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text();
    QVERIFY2(result.startsWith(QStringLiteral("Анализ остановлен, извлечено ")),
             qPrintable(result));
    QVERIFY(harness_->Find<TGauge>(form, "Gauge1")->PercentDone() < 100);
    QCOMPARE(harness_->errors_shown, QStringList());
    QCOMPARE(harness_->terminations, 0);
    ExpectOnlyWholePictures();
  }

  void closingInMidRunEndsTheApplication() {
    TForm1& form = harness_->Form1;
    StartRun();
    QElapsedTimer closing;
    closing.start();
    // The close box, as the window manager tells the window of it.
    const QString wmctrl = QStandardPaths::findExecutable(QStringLiteral("wmctrl"));
    if (wmctrl.isEmpty()) {
      form.close();
    } else {
      QCOMPARE(QProcess::execute(wmctrl, {QStringLiteral("-i"), QStringLiteral("-c"),
                                          QString::number(form.winId())}),
               0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), kPrompt);
    QTRY_COMPARE_WITH_TIMEOUT(harness_->terminations, 1, 10000);

    QVERIFY2(closing.elapsed() < kPrompt, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(!form.IsAnalysing());
    QCOMPARE(harness_->errors_shown, QStringList());
    ExpectOnlyWholePictures();
  }

 private:
  // Starts the analyse command over the image and waits until the gauge
  // shows it under way.
  void StartRun() {
    harness_->next_choice = ToPath(image_);
    harness_->Form1.PDJXPSpeedButton1Click();
    QVERIFY(harness_->Form1.IsAnalysing());
    QTRY_VERIFY_WITH_TIMEOUT(harness_->Find<TGauge>(harness_->Form1, "Gauge1")->PercentDone() > 0,
                             10000);
    QVERIFY(harness_->Form1.IsAnalysing());
  }

  // The output folder holds image1.jpg, image2.jpg, … and nothing else, each
  // the picture placed so many GiB into the image.
  void ExpectOnlyWholePictures() {
    const QStringList written = FolderEntries(output_.path());
    QVERIFY(written.size() < 6);
    for (int number = 1; number <= written.size(); ++number) {
      const QString name = QStringLiteral("image%1.jpg").arg(number);
      QVERIFY2(written.contains(name), qPrintable(written.join(QLatin1Char(' '))));
      QCOMPARE(ReadFile(QDir(output_.path()).filePath(name)), Picture(char('a' + number - 1)));
    }
  }

  WindowManager window_manager_;
  QTemporaryDir folder_;
  QTemporaryDir output_;
  QString image_;
  std::unique_ptr<WindowHarness> harness_;
};

QTEST_MAIN(RealEngineWindowTest)
#include "RealEngineWindowTest.moc"

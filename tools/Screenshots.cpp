// Screenshots.cpp — renders both windows off screen into PNG pictures for
// the documentation:
//
//   QT_QPA_PLATFORM=offscreen karvex-screenshots OUTPUT_FOLDER
//
// writes into OUTPUT_FOLDER
//   main-window-running.png  the main window while a run is under way,
//   main-window.png          the main window after a real run of the analyse
//                            command over a small sample file,
//   about-window.png         the about window.
// The captions come from the windows themselves, Qt's texts from its Russian
// catalogue; the sample and its pictures are written to a fixed temporary
// folder and removed afterwards.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "FormStyle.h"
#include "Gauge.h"
#include "Translations.h"
#include "Unit1.h"
#include "Unit2.h"

namespace {

// A file with three pictures in it (each the shortest stream the engine
// takes: a start marker, a quantisation table and an end marker) between
// runs of filler.
QByteArray SampleFile() {
  const QByteArray filler(4000, '\x20');
  const QByteArray picture =
      QByteArray::fromHex("ffd8ffdb0043") + QByteArray(65, '\x10') + QByteArray::fromHex("ffd9");
  return filler + picture + filler + picture + filler + picture + filler;
}

// Stands in for the engine while the window is shown mid-run: reports
// progress up to `percent` and then waits to be stopped.
Extractor RunHaltedAt(int percent) {
  return [percent](const std::filesystem::path&, std::int64_t, const std::filesystem::path&,
                   karvex::ProgressSink& sink, karvex::ImageLog*,
                   const karvex::WalkOptions& options) -> std::int64_t {
    for (int done = 0; done <= percent; ++done) sink.Progress(done);
    while (!options.stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  };
}

// Runs the event loop until `window`'s run has ended.
bool WaitForRun(TForm1& window, QSignalSpy& finished) {
  return !window.IsAnalysing() || finished.wait(30000);
}

bool Save(QWidget& window, const QString& path) {
  if (window.grab().save(path)) return true;
  std::fprintf(stderr, "karvex-screenshots: cannot write '%s'\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  UseClassicLook();
  QApplication::setApplicationName(ApplicationTitle());
  LoadRussianTranslations(application);
  if (argc != 2) {
    std::fprintf(stderr, "usage: karvex-screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const QString output_folder = QString::fromLocal8Bit(argv[1]);

  QDir sample_folder(QDir::tempPath() + QStringLiteral("/karvex-screenshots"));
  sample_folder.removeRecursively();
  if (!sample_folder.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "karvex-screenshots: cannot create '%s'\n",
                 qPrintable(sample_folder.path()));
    return 1;
  }
  const QString sample_path = sample_folder.filePath(QStringLiteral("Отчёт о поездке.doc"));
  QFile sample(sample_path);
  if (!sample.open(QIODevice::WriteOnly) || sample.write(SampleFile()) < 0) {
    std::fprintf(stderr, "karvex-screenshots: cannot write '%s'\n", qPrintable(sample_path));
    return 1;
  }
  sample.close();

  TForm1 main_window;
  TForm2 about_window;
  main_window.SetAboutWindow(&about_window);
  main_window.SetFileChooser([&](QFileDialog&) -> std::optional<std::filesystem::path> {
    return std::filesystem::path(QFile::encodeName(sample_path).toStdString());
  });
  bool failed = false;
  main_window.SetErrorReporter([&](const QString& message) {
    std::fprintf(stderr, "karvex-screenshots: the sample run failed: %s\n", qPrintable(message));
    failed = true;
  });

  main_window.show();
  QSignalSpy finished(&main_window, &TForm1::AnalysisFinished);

  // Mid-run: the gauge under way, the analyse command disabled.
  main_window.SetExtractor(RunHaltedAt(42));
  main_window.PDJXPSpeedButton1Click();
  // The gauge follows the run through the event loop.
  const auto* gauge = main_window.findChild<TGauge*>(QStringLiteral("Gauge1"));
  QDeadlineTimer deadline(30000);
  while (gauge->PercentDone() != 42 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  const bool running_saved =
      Save(main_window, output_folder + QStringLiteral("/main-window-running.png"));
  main_window.Stop1Click();
  if (!WaitForRun(main_window, finished)) failed = true;

  // A real run over the sample.
  main_window.SetExtractor(EngineExtractor());
  main_window.PDJXPSpeedButton1Click();
  if (!WaitForRun(main_window, finished)) failed = true;
  about_window.show();
  QApplication::processEvents();

  const bool saved = running_saved && !failed &&
                     Save(main_window, output_folder + QStringLiteral("/main-window.png")) &&
                     Save(about_window, output_folder + QStringLiteral("/about-window.png"));
  sample_folder.removeRecursively();
  return saved ? 0 : 1;
}

// Screenshots.cpp — renders both windows off screen into PNG pictures for
// the documentation:
//
//   QT_QPA_PLATFORM=offscreen karvex-screenshots OUTPUT_FOLDER
//
// writes OUTPUT_FOLDER/main-window.png, after a real run of the analyse
// command over a small sample file, and OUTPUT_FOLDER/about-window.png.
// The captions come from the windows themselves; the sample and its
// pictures are written to a fixed temporary folder and removed afterwards.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "FormStyle.h"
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
  main_window.PDJXPSpeedButton1Click();
  about_window.show();
  QApplication::processEvents();

  const bool saved = !failed &&
                     Save(main_window, output_folder + QStringLiteral("/main-window.png")) &&
                     Save(about_window, output_folder + QStringLiteral("/about-window.png"));
  sample_folder.removeRecursively();
  return saved ? 0 : 1;
}

// The main window while a run lasts and around it: the run on a worker
// thread (a fake engine that blocks until released), the commands disabled
// meanwhile, stopping it with Escape, Exit and the close box, failures in
// Russian, the folder for the pictures and the question when it takes no new
// files, opening that folder, extended recognition and dropping a file.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtGui/QCloseEvent>
#include <QtGui/QDropEvent>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QToolButton>
#include <memory>

#include "FakeEngine.h"
#include "FormStyle.h"
#include "PaintCounter.h"
#include "QtTestFiles.h"
#include "Translations.h"
#include "WindowHarness.h"

namespace {

// Drag-and-drop events carrying `urls`, as the platform would send them.
bool DragIsAccepted(QWidget& window, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &enter);
  return enter.isAccepted();
}

void Drop(QWidget& window, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  QDropEvent drop(QPointF(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window, &drop);
}

}  // namespace

class MainWindowRunTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    UseClassicLook();
    LoadRussianTranslations(*qApp);
  }

  void init() {
    engine_ = std::make_unique<FakeEngine>();
    folder_ = std::make_unique<QTemporaryDir>();
    harness_ = std::make_unique<WindowHarness>();
    harness_->Form1.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness_->Form1));
    QVERIFY(folder_->isValid());
    sample_ = WriteFile(folder_->path(), QStringLiteral("образ.bin"), QByteArray(500, 'x'));
  }

  void cleanup() {
    engine_->Release();
    harness_.reset();
    engine_.reset();
    folder_.reset();
  }

  // While the engine works, the window paints, shows the progress it has
  // been told, opens the about window, and keeps the run's commands off.
  void theWindowAnswersWhileTheRunLasts() {
    engine_->progress_before_block = {0, 5, 17, 17, 30};
    engine_->progress_after_release = {64, 100};
    harness_->Form1.SetExtractor(engine_->AsExtractor());
    TForm1& form = harness_->Form1;
    auto* gauge = harness_->Find<TGauge>(form, "Gauge1");

    harness_->next_choice = ToPath(sample_);
    form.PDJXPSpeedButton1Click();  // returns while the engine is blocked

    QVERIFY(form.IsAnalysing());
    QTRY_VERIFY(engine_->IsBlocked());
    QVERIFY(!engine_->ran_on_window_thread);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), sample_);
    QTRY_COMPARE(gauge->PercentDone(), 30);

    PaintCounter window_paints(*form.centralWidget());
    form.centralWidget()->update();
    QTRY_VERIFY(window_paints.paints > 0);

    // Disabled: the analyse command (button, menu, Ctrl+O) and the folder
    // command. Available: about and Exit.
    const std::pair<const char*, bool> commands[] = {
        {"PDJXPSpeedButton1", false},
        {"Analyse1", false},
        {"OutputFolder1", false},
        {"PDJXPSpeedButton2", true},
        {"Exit1", true},
        {"PDJXPSpeedButton3", true},
        {"About1", true},
    };
    for (const auto& [name, enabled] : commands) {
      bool is_enabled = false;
      if (auto* action = form.findChild<QAction*>(QLatin1String(name))) {
        is_enabled = action->isEnabled();
      } else {
        is_enabled = harness_->Find<QWidget>(form, QLatin1String(name))->isEnabled();
      }
      QVERIFY2(is_enabled == enabled, name);
    }
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
    form.findChild<QAction*>(QStringLiteral("Analyse1"))->trigger();
    form.PDJXPSpeedButton1Click();
    QCOMPARE(harness_->dialogs_shown, 1);
    QCOMPARE(engine_->Runs(), 1);

    QTest::mouseClick(harness_->Find<QToolButton>(form, "PDJXPSpeedButton3"), Qt::LeftButton);
    QVERIFY(harness_->Form2.isVisible());

    engine_->Release();
    QVERIFY(harness_->WaitForRun());
    QCOMPARE(gauge->PercentDone(), 100);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(),
             QStringLiteral("Извлечено 0 картинок формата jpg"));
    QVERIFY(form.findChild<QAction*>(QStringLiteral("Analyse1"))->isEnabled());
    QVERIFY(harness_->Find<QToolButton>(form, "PDJXPSpeedButton1")->isEnabled());
    QCOMPARE(harness_->terminations, 0);
  }

  // The gauge repaints only when the whole percentage changes, also when
  // the engine reports values again.
  void theGaugeRepaintsOnlyOnChange() {
    engine_->progress_before_block = {0, 0, 1, 1, 1, 2, 2, 50, 50, 51};
    harness_->Form1.SetExtractor(engine_->AsExtractor());
    auto* gauge = harness_->Find<TGauge>(harness_->Form1, "Gauge1");
    QCoreApplication::processEvents();
    PaintCounter paints(*gauge);

    harness_->next_choice = ToPath(sample_);
    harness_->Form1.PDJXPSpeedButton1Click();
    QTRY_VERIFY(engine_->IsBlocked());
    QTRY_COMPARE(gauge->PercentDone(), 51);
    QCoreApplication::processEvents();

    QCOMPARE(paints.paints, 4);  // 1, 2, 50, 51
  }

  // Escape leaves the window ready with a result line telling the run was
  // stopped; Exit and the close box stop the run and then quit.
  void stoppingARun_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("terminations");
    QTest::newRow("Escape") << "Escape" << 0;
    QTest::newRow("Exit button") << "PDJXPSpeedButton2" << 1;
    QTest::newRow("Exit menu item") << "Exit1" << 1;
    QTest::newRow("Ctrl+X") << "Ctrl+X" << 1;
    QTest::newRow("close box") << "close" << 1;
  }

  void stoppingARun() {
    QFETCH(QString, how);
    QFETCH(int, terminations);

    engine_->progress_before_block = {0, 40};
    engine_->pictures_before_block = 3;
    harness_->Form1.SetExtractor(engine_->AsExtractor());
    TForm1& form = harness_->Form1;
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    harness_->next_choice = ToPath(sample_);
    form.PDJXPSpeedButton1Click();
    QTRY_VERIFY(engine_->IsBlocked());

    QSignalSpy finished(&form, &TForm1::AnalysisFinished);
    if (how == "Escape") {
      QTest::keyClick(harness_->Find<QLineEdit>(form, "PDJXPEdit3"), Qt::Key_Escape);
    } else if (how == "Ctrl+X") {
      QTest::keyClick(&form, Qt::Key_X, Qt::ControlModifier);
    } else if (how == "close") {
      QVERIFY(!form.close());  // the window goes once the run has stopped
    } else if (auto* action = form.findChild<QAction*>(how)) {
      action->trigger();
    } else {
      QTest::mouseClick(harness_->Find<QToolButton>(form, how), Qt::LeftButton);
    }
    // The application ends only after the run has stopped; the windows go
    // out of sight at once.
    QCOMPARE(harness_->terminations, 0);
    QCOMPARE(form.isVisible(), terminations == 0);

    QVERIFY(finished.wait(10000));
    QVERIFY(!form.IsAnalysing());
    QCOMPARE(harness_->terminations, terminations);
    QCOMPARE(harness_->errors_shown, QStringList());
    QCOMPARE(harness_->Find<TGauge>(form, "Gauge1")->PercentDone(), 40);
    if (terminations == 0) {
      QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(),
               QStringLiteral("Анализ остановлен, извлечено 3 картинок формата jpg"));
      QVERIFY(harness_->Find<QToolButton>(form, "PDJXPSpeedButton1")->isEnabled());
    }
  }

  // With the real engine: Exit in mid-run quits, and every file left in
  // the folder is a whole picture under a picture's name.
  void exitDuringARealRunLeavesOnlyWholePictures() {
    QByteArray content;
    for (int index = 0; index < 3000; ++index) {
      content += QByteArray(20, 'x') + Picture(char('a' + index % 26));
    }
    const QString big = WriteFile(folder_->path(), QStringLiteral("many.bin"), content);
    QTemporaryDir output;
    harness_->next_folder = ToPath(output.path());
    harness_->Form1.OutputFolder1Click();

    harness_->next_choice = ToPath(big);
    harness_->Form1.PDJXPSpeedButton1Click();
    QTRY_VERIFY(!FolderEntries(output.path()).isEmpty());
    harness_->Form1.Exit1Click();
    QVERIFY(harness_->WaitForRun());

    QCOMPARE(harness_->terminations, 1);
    QCOMPARE(harness_->errors_shown, QStringList());
    const QStringList written = FolderEntries(output.path());
    QVERIFY(!written.isEmpty() && written.size() <= 3000);
    for (int number = 1; number <= written.size(); ++number) {
      const QString name = QStringLiteral("image%1.jpg").arg(number);
      QVERIFY2(written.contains(name), qPrintable(name));
      QCOMPARE(ReadFile(QDir(output.path()).filePath(name)),
               Picture(char('a' + (number - 1) % 26)));
    }
  }

  // A run that fails: the message in Russian, the path stays, the result
  // stays empty, the gauge keeps its value, the pictures written count.
  void aFailedRunIsReportedInRussian() {
    engine_->progress_before_block = {0, 12};
    engine_->pictures_before_block = 1;
    engine_->progress_after_release = {13};
    const std::string reason = std::strerror(EIO);
    engine_->failure_after_release =
        karvex::ExtractionError("read input file", ToPath(sample_), reason);
    harness_->Form1.SetExtractor(engine_->AsExtractor());
    TForm1& form = harness_->Form1;

    harness_->next_choice = ToPath(sample_);
    form.PDJXPSpeedButton1Click();
    QTRY_VERIFY(engine_->IsBlocked());
    engine_->Release();
    QVERIFY(harness_->WaitForRun());

    QCOMPARE(
        harness_->errors_shown,
        QStringList(
            QStringLiteral("Не удалось прочитать файл «%1»: ошибка ввода-вывода").arg(sample_)));
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), sample_);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(), QString());
    QCOMPARE(harness_->Find<TGauge>(form, "Gauge1")->PercentDone(), 13);
    QVERIFY(form.findChild<QAction*>(QStringLiteral("OpenFolder1"))->isEnabled());
    QVERIFY(form.findChild<QAction*>(QStringLiteral("Analyse1"))->isEnabled());
  }

  // "Папка для картинок…": the folder dialog with its Russian title; the
  // chosen folder takes the pictures of the runs that follow; cancelling
  // keeps the folder chosen before.
  void aChosenFolderTakesThePictures() {
    const QString sample =
        WriteFile(folder_->path(), QStringLiteral("card.bin"), QByteArray(30, 'x') + Picture('p'));
    QTemporaryDir output;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    harness_->while_folder_dialog_shown = [&](QFileDialog& dialog) { mode = dialog.fileMode(); };
    harness_->next_folder = ToPath(output.path());
    harness_->Form1.findChild<QAction*>(QStringLiteral("OutputFolder1"))->trigger();
    harness_->next_folder.reset();
    harness_->Form1.OutputFolder1Click();  // cancelled

    QCOMPARE(harness_->folder_dialog_titles,
             QStringList(2, QStringLiteral("Выберите папку для картинок")));
    QCOMPARE(mode, QFileDialog::Directory);
    QVERIFY(harness_->Analyse(ToPath(sample)));
    QCOMPARE(harness_->errors_shown, QStringList());
    QCOMPARE(FolderEntries(output.path()), QStringList("image1.jpg"));
    QCOMPARE(ReadFile(QDir(output.path()).filePath("image1.jpg")), Picture('p'));
    QVERIFY(!QFile::exists(QDir(folder_->path()).filePath("image1.jpg")));
  }

  // A folder that takes no new files: the window asks for another one.
  // Cancelling ends the command as a cancelled file choice does; a folder
  // chosen instead takes the pictures, then and in the runs that follow.
  void anUnwritableFolderAsksForAnother_data() {
    QTest::addColumn<bool>("choose_another");
    QTest::newRow("cancelled") << false;
    QTest::newRow("another folder chosen") << true;
  }

  void anUnwritableFolderAsksForAnother() {
    QFETCH(bool, choose_another);

    // The sample reached through /proc/self/fd: readable, but its folder
    // takes no new files, not even from root.
    QFile sample(WriteFile(folder_->path(), QStringLiteral("evidence.bin"),
                           QByteArray(30, 'x') + Picture('e')));
    QVERIFY(sample.open(QIODevice::ReadOnly));
    const QString chosen = QStringLiteral("/proc/self/fd/%1").arg(sample.handle());
    QTemporaryDir output;
    if (choose_another) harness_->next_folder = ToPath(output.path());
    QString body_question;
    harness_->while_folder_dialog_shown = [&](QFileDialog& dialog) {
      dialog.show();
      for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().startsWith(QStringLiteral("В папку"))) {
          body_question = label->text();
        }
      }
      dialog.hide();
    };
    TForm1& form = harness_->Form1;
    harness_->Find<TGauge>(form, "Gauge1")->SetProgress(57);

    QVERIFY(harness_->Analyse(ToPath(chosen)));

    const QString question =
        QStringLiteral("В папку «/proc/self/fd» нельзя записать картинки — выберите другую папку");
    QCOMPARE(harness_->folder_dialog_titles, QStringList(question));
    // In the dialog's body too: a window manager cuts a long title short.
    QCOMPARE(body_question, question);
    QCOMPARE(harness_->errors_shown, QStringList());
    if (!choose_another) {
      QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), QString());
      QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(), QString());
      QCOMPARE(harness_->Find<TGauge>(form, "Gauge1")->PercentDone(), 0);
      return;
    }
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), chosen);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(),
             QStringLiteral("Извлечено 1 картинок формата jpg"));
    QCOMPARE(ReadFile(QDir(output.path()).filePath("image1.jpg")), Picture('e'));

    // The next run goes there without asking.
    QVERIFY(harness_->Analyse(ToPath(chosen)));
    QCOMPARE(harness_->folder_dialog_titles.size(), 1);
    QCOMPARE(ReadFile(QDir(output.path()).filePath("image-rename-pls-1.jpg")), Picture('e'));
  }

  // "Открыть папку с картинками" is enabled once a run has written a
  // picture, and opens that run's folder.
  void theOpenFolderItemShowsWhereThePicturesWent() {
    QAction* item = harness_->Form1.findChild<QAction*>(QStringLiteral("OpenFolder1"));
    QVERIFY(harness_->Analyse(ToPath(sample_)));  // no picture in it
    QVERIFY(!item->isEnabled());

    const QString with_picture =
        WriteFile(folder_->path(), QStringLiteral("doc.bin"), QByteArray(30, 'x') + Picture('d'));
    QVERIFY(harness_->Analyse(ToPath(with_picture)));
    QVERIFY(item->isEnabled());
    item->trigger();

    QCOMPARE(harness_->folders_opened.size(), size_t{1});
    QCOMPARE(harness_->folders_opened.front(), QUrl::fromLocalFile(folder_->path()));
    QCOMPARE(harness_->errors_shown, QStringList());

    // Without a file manager the window says so, and where the pictures are.
    harness_->file_manager_found = false;
    item->trigger();
    QCOMPARE(harness_->errors_shown,
             QStringList(QStringLiteral("Не удалось открыть папку с картинками «%1»: не найден "
                                        "файловый менеджер. Картинки сохранены в этой папке.")
                             .arg(folder_->path())));
  }

  // "Расширенный поиск" chooses the recognition of the runs that follow;
  // each new window starts with it off.
  void extendedSearchSetsTheRecognition() {
    harness_->Form1.SetExtractor(engine_->AsExtractor());
    QAction* item = harness_->Form1.findChild<QAction*>(QStringLiteral("ExtendedSearch1"));
    const std::pair<bool, karvex::Recognition> steps[] = {
        {false, karvex::Recognition::Classic},
        {true, karvex::Recognition::Extended},
        {false, karvex::Recognition::Classic},
    };
    bool checked = false;
    for (const auto& [want_checked, recognition] : steps) {
      if (checked != want_checked) item->trigger();
      checked = want_checked;
      QCOMPARE(item->isChecked(), want_checked);
      harness_->next_choice = ToPath(sample_);
      harness_->Form1.PDJXPSpeedButton1Click();
      QTRY_VERIFY(engine_->IsBlocked());
      QVERIFY(engine_->recognition == recognition);
      engine_->Release();
      QVERIFY(harness_->WaitForRun());
    }
  }

  // A single local file dropped onto the window is analysed as if chosen
  // in the dialog; several files, or any drop during a run, are refused.
  void droppingAFileAnalysesIt() {
    const QString sample = WriteFile(folder_->path(), QStringLiteral("dropped.doc"),
                                     QByteArray(30, 'x') + Picture('q'));
    const QUrl url = QUrl::fromLocalFile(sample);
    TForm1& form = harness_->Form1;
    harness_->Find<QLineEdit>(form, "PDJXPEdit3")->setText(QStringLiteral("earlier result"));

    QVERIFY(!DragIsAccepted(form, {url, url}));
    QVERIFY(!DragIsAccepted(form, {QUrl(QStringLiteral("http://karvex.example/a.jpg"))}));
    QVERIFY(DragIsAccepted(form, {url}));
    Drop(form, {url});
    QTRY_VERIFY(!form.IsAnalysing() &&
                ReadFile(QDir(folder_->path()).filePath("image1.jpg")) == Picture('q'));
    QVERIFY(harness_->WaitForRun());

    QCOMPARE(harness_->dialogs_shown, 0);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), sample);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(),
             QStringLiteral("Извлечено 1 картинок формата jpg"));

    form.SetExtractor(engine_->AsExtractor());
    harness_->next_choice = ToPath(sample_);
    form.PDJXPSpeedButton1Click();
    QTRY_VERIFY(engine_->IsBlocked());
    QVERIFY(!DragIsAccepted(form, {url}));
  }

 private:
  std::unique_ptr<WindowHarness> harness_;
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<QTemporaryDir> folder_;
  QString sample_;
};

QTEST_MAIN(MainWindowRunTest)
#include "MainWindowRunTest.moc"

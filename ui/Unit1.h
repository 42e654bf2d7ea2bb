// Unit1.h — TForm1, the program's main window.
//
// From here the user runs the analyse command: choose a file (in the dialog,
// or by dropping it onto the window), see its path, watch the gauge while the
// engine carves the pictures out of it, read the result line. The window does
// no extraction of its own; it calls the engine (karvex/Extraction.h) and is the
// run's ProgressSink.
//
// The run goes to a worker thread (AnalysisRun), so the window keeps painting
// and answering while it lasts. (A deliberate change: the window used to run
// the engine on its own thread and froze, unable even to close, for the
// length of a run.) Meanwhile the analyse and folder commands are
// disabled, so runs never overlap; Escape stops the run and leaves the window
// ready, Exit and the close box hide the windows at once, stop the run and
// end the application once it has stopped. The engine honours a stop within
// a few milliseconds of work on any input. A stopped run keeps the pictures
// already written and leaves nothing partial.
//
// The pictures go into the folder chosen with "Папка для картинок…", or,
// until one is chosen, into the chosen file's folder. When that folder takes
// no new files, the window asks for another one. The current directory is
// never changed.
//
// Whatever leaves the window goes through a replaceable function, so that
// tests can drive it without a real dialog, message box, file manager, engine
// or event loop exit: choosing the file or folder, reporting a failure,
// opening the picture folder, running the engine and ending the application.
#pragma once

#include <QtCore/QUrl>
#include <QtWidgets/QMainWindow>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AnalysisRun.h"
#include "karvex/Extraction.h"

class QAction;
class QFileDialog;
class QGroupBox;
class QLineEdit;
class QMenu;
class QMenuBar;
class QToolButton;
class TForm2;
class TGauge;

class TForm1 : public QMainWindow, public karvex::ProgressSink {
  Q_OBJECT

 public:
  // Shows the prepared dialog and returns the chosen file, or nothing when
  // the user cancels. The default runs the dialog modally.
  using FileChooser = std::function<std::optional<std::filesystem::path>(QFileDialog& dialog)>;
  // The same for the folder dialog: the chosen folder, or nothing.
  using FolderChooser = FileChooser;
  // Tells the user that the command failed. The default shows a critical
  // message box.
  using ErrorReporter = std::function<void(const QString& message)>;
  // Shows a folder in the file manager; false when nothing could show it.
  // The default hands it to the desktop (QDesktopServices::openUrl).
  using FolderOpener = std::function<bool(const QUrl& folder)>;
  // Ends the application. The default leaves the event loop.
  using Terminator = std::function<void()>;

  explicit TForm1(QWidget* parent = nullptr);
  // Stops a run still going and waits for it.
  ~TForm1() override;

  // The window the about commands show; without one they do nothing.
  void SetAboutWindow(TForm2* about_window) { about_window_ = about_window; }
  void SetFileChooser(FileChooser choose_file) { choose_file_ = std::move(choose_file); }
  void SetFolderChooser(FolderChooser choose_folder) { choose_folder_ = std::move(choose_folder); }
  void SetErrorReporter(ErrorReporter report_error) { report_error_ = std::move(report_error); }
  void SetFolderOpener(FolderOpener open_folder) { open_folder_ = std::move(open_folder); }
  void SetExtractor(Extractor extract) { extract_ = std::move(extract); }
  void SetTerminator(Terminator terminate) { terminate_ = std::move(terminate); }

  // Whether a run is going on.
  bool IsAnalysing() const { return run_ != nullptr; }

  // karvex::ProgressSink, called on the window's thread: the percentage goes
  // to Gauge1, the result text to PDJXPEdit3.
  void Progress(int percent) override;
  void Result(const std::string& text) override;

 signals:
  // A run has ended (finished, failed or stopped) and the window has shown
  // its outcome.
  void AnalysisFinished();

 public slots:
  // The analyse command: clears the fields, resets the gauge, lets the user
  // choose a file, shows its path and starts the engine over it. A failure is
  // reported in Russian; the path stays shown when the file could be sized,
  // and the gauge keeps its last value.
  void PDJXPSpeedButton1Click();
  // Exit button and menu item: end the application, after stopping a run
  // (the windows are hidden at once, and the application ends once the run
  // has stopped).
  void PDJXPSpeedButton2Click();
  void Exit1Click();
  // About button and menu item: show the about window, or bring it to the
  // front when it is already shown.
  void PDJXPSpeedButton3Click();
  void About1Click();
  // "Папка для картинок…": chooses the folder for the runs that follow.
  void OutputFolder1Click();
  // "Открыть папку с картинками": shows the folder of the last run that
  // wrote a picture; says so, with the folder's path, when no file manager
  // could show it.
  void OpenFolder1Click();
  // "Расширенный поиск", a check item off at start: when checked, the runs
  // that follow use the engine's extended recognition.
  void ExtendedSearch1Click();
  // Escape: stops a run, leaving the window ready.
  void Stop1Click();

 protected:
  // Closing the main window ends the application, also while the about
  // window is still open; during a run, the windows are hidden at once and
  // the application ends once the run has stopped.
  void closeEvent(QCloseEvent* event) override;
  // Keeps the menu's shortcuts working while an edit field has the focus
  // (the field would otherwise take Ctrl+X as "cut"), and lets a button's
  // mnemonic click it also when the menu bar shares the letter.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A single local file dropped onto the window is analysed as if it had
  // been chosen in the dialog.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void CreateControls();
  void CreateMenu();
  QAction* AddMenuItem(QWidget& menu, const char* name, const QString& caption,
                       const QKeySequence& shortcut, void (TForm1::*handler)());
  // Sets up OpenDialog1 afresh, replacing the previous one.
  void CreateOpenDialog();
  // Sets up FolderDialog1 afresh with `title`, opening at `folder`; a
  // `question`, when given, stands at the top of its body too, where no
  // window manager cuts it short.
  void CreateFolderDialog(const QString& title, const std::filesystem::path& folder,
                          const QString& question = QString());

  // Clears both fields and resets the gauge, as the analyse command starts.
  void ClearFields();
  // Sizes `chosen`, shows its path and starts the run over it.
  void Analyse(const std::filesystem::path& chosen);
  // The folder the run over `chosen` writes into: the chosen output folder,
  // else the file's own; while it takes no new files, the one the user
  // chooses instead. Nothing when the user cancels.
  std::optional<std::filesystem::path> WritableOutputFolder(const std::filesystem::path& chosen);
  void StartRun(AnalysisRequest request);
  void RunFinished(const AnalysisOutcome& outcome);
  // Enables or disables the commands a run must not overlap with.
  void EnableAnalyseCommands(bool enabled);
  // Stops the run, and ends the application once it has stopped; the
  // windows are hidden meanwhile.
  void StopRunAndQuit();

  QWidget* client_area_ = nullptr;
  QGroupBox* PDJXPGroupBox1 = nullptr;
  QGroupBox* PDJXPGroupBox2 = nullptr;
  QGroupBox* PDJXPGroupBox3 = nullptr;
  QGroupBox* PDJXPGroupBox4 = nullptr;
  QGroupBox* PDJXPGroupBox5 = nullptr;
  QToolButton* PDJXPSpeedButton1 = nullptr;
  QToolButton* PDJXPSpeedButton2 = nullptr;
  QToolButton* PDJXPSpeedButton3 = nullptr;
  QLineEdit* PDJXPEdit1 = nullptr;
  QLineEdit* PDJXPEdit3 = nullptr;
  TGauge* Gauge1 = nullptr;
  QMenuBar* MainMenu1 = nullptr;
  QMenu* File1 = nullptr;
  QAction* Analyse1 = nullptr;
  QAction* OutputFolder1 = nullptr;
  QAction* OpenFolder1 = nullptr;
  QAction* ExtendedSearch1 = nullptr;
  QAction* Exit1 = nullptr;
  QAction* About1 = nullptr;
  QAction* Stop1 = nullptr;
  QFileDialog* OpenDialog1 = nullptr;
  QFileDialog* FolderDialog1 = nullptr;

  TForm2* about_window_ = nullptr;
  FileChooser choose_file_;
  FolderChooser choose_folder_;
  ErrorReporter report_error_;
  FolderOpener open_folder_;
  Extractor extract_;
  Terminator terminate_;

  // The folder chosen for the pictures; none: beside the chosen file.
  std::optional<std::filesystem::path> output_folder_;
  // The folder of the last run that wrote a picture.
  std::optional<std::filesystem::path> picture_folder_;
  karvex::Recognition recognition_ = karvex::Recognition::Classic;
  std::unique_ptr<AnalysisRun> run_;
  bool quit_when_stopped_ = false;
};

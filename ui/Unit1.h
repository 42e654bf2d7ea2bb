// Unit1.h — TForm1, the program's main window.
//
// From here the user runs the analyse command: choose a file, see its path,
// watch the gauge while the engine carves the pictures out of it, read the
// result line. The window does no extraction of its own; it calls the engine
// (karvex/Extraction.h) and is the run's ProgressSink. The run is one synchronous
// call on the event thread, so the window does not answer input while it
// lasts; the gauge repaints itself as the percentage grows.
//
// The pictures go into the chosen file's folder. The current directory is
// never changed.
//
// Whatever leaves the window goes through a replaceable function, so that
// tests can drive it without a real dialog, message box or event loop:
// choosing the file, reporting a failure and ending the application.
#pragma once

#include <QtWidgets/QMainWindow>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
  // Tells the user that the command failed. The default shows a critical
  // message box.
  using ErrorReporter = std::function<void(const QString& message)>;
  // Ends the application. The default leaves the event loop.
  using Terminator = std::function<void()>;

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The window the about commands show; without one they do nothing.
  void SetAboutWindow(TForm2* about_window) { about_window_ = about_window; }
  void SetFileChooser(FileChooser choose_file) { choose_file_ = std::move(choose_file); }
  void SetErrorReporter(ErrorReporter report_error) { report_error_ = std::move(report_error); }
  void SetTerminator(Terminator terminate) { terminate_ = std::move(terminate); }

  // karvex::ProgressSink: the percentage goes to Gauge1, the result text to
  // PDJXPEdit3.
  void Progress(int percent) override;
  void Result(const std::string& text) override;

 public slots:
  // The analyse command: clears the fields, resets the gauge, lets the user
  // choose a file, shows its path and runs the engine over it. A failure is
  // reported with the engine's message; the path stays shown when the file
  // could be sized, and the gauge keeps its last value.
  void PDJXPSpeedButton1Click();
  // Exit button and menu item: end the application.
  void PDJXPSpeedButton2Click();
  void Exit1Click();
  // About button and menu item: show the about window, or bring it to the
  // front when it is already shown.
  void PDJXPSpeedButton3Click();
  void About1Click();

 protected:
  // Closing the main window ends the application, also while the about
  // window is still open.
  void closeEvent(QCloseEvent* event) override;
  // Keeps the menu's shortcuts working while an edit field has the focus
  // (the field would otherwise take Ctrl+X as "cut"), and lets a button's
  // mnemonic click it also when the menu bar shares the letter.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void CreateMenu();
  // Sets up OpenDialog1 afresh, replacing the previous one.
  void CreateOpenDialog();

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
  QAction* Exit1 = nullptr;
  QAction* About1 = nullptr;
  QFileDialog* OpenDialog1 = nullptr;

  TForm2* about_window_ = nullptr;
  FileChooser choose_file_;
  ErrorReporter report_error_;
  Terminator terminate_;
};

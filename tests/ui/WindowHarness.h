// WindowHarness.h — both windows wired as at start-up, with everything that
// would leave them (file and folder dialogs, message box, file manager,
// ending the application, the browser) replaced by recorders, so a test
// drives them without a desktop. The engine is the real one unless a test
// gives the window another.
#pragma once

#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Gauge.h"
#include "Unit1.h"
#include "Unit2.h"

struct WindowHarness {
  TForm1 Form1;
  TForm2 Form2;

  // What the next dialog "chooses"; nothing means the user cancels.
  std::optional<std::filesystem::path> next_choice;
  // Runs while the dialog would be shown, before the choice is returned.
  std::function<void(QFileDialog&)> while_dialog_shown;
  int dialogs_shown = 0;
  // What the next folder dialog "chooses"; nothing means the user cancels.
  std::optional<std::filesystem::path> next_folder;
  // The titles of the folder dialogs shown, in order.
  QStringList folder_dialog_titles;
  std::function<void(QFileDialog&)> while_folder_dialog_shown;
  QStringList errors_shown;
  std::vector<QUrl> folders_opened;
  // Whether a file manager shows the folders asked for.
  bool file_manager_found = true;
  int terminations = 0;
  std::vector<QUrl> links_opened;

  WindowHarness() {
    Form1.SetAboutWindow(&Form2);
    Form1.SetFileChooser([this](QFileDialog& dialog) {
      ++dialogs_shown;
      if (while_dialog_shown) while_dialog_shown(dialog);
      return next_choice;
    });
    Form1.SetFolderChooser([this](QFileDialog& dialog) {
      folder_dialog_titles << dialog.windowTitle();
      if (while_folder_dialog_shown) while_folder_dialog_shown(dialog);
      return next_folder;
    });
    Form1.SetErrorReporter([this](const QString& message) { errors_shown << message; });
    Form1.SetFolderOpener([this](const QUrl& folder) {
      folders_opened.push_back(folder);
      return file_manager_found;
    });
    Form1.SetTerminator([this] { ++terminations; });
    Form2.SetLinkOpener([this](const QUrl& address) { links_opened.push_back(address); });
  }

  // Runs the event loop until the window's run, if one is going, has ended.
  bool WaitForRun(int timeout_ms = 60000) {
    QSignalSpy finished(&Form1, &TForm1::AnalysisFinished);
    return !Form1.IsAnalysing() || finished.wait(timeout_ms);
  }

  // The analyse command with `file` chosen in the dialog, to its end.
  bool Analyse(const std::filesystem::path& file) {
    next_choice = file;
    Form1.PDJXPSpeedButton1Click();
    return WaitForRun();
  }

  template <typename Control>
  Control* Find(const QWidget& window, const QString& name) const {
    return window.findChild<Control*>(name);
  }
};

// The text a control shows as its caption: a group box's title, a button's,
// label's or edit field's text (mnemonic ampersands included), a gauge's
// percentage.
inline QString CaptionOf(const QWidget* control) {
  if (auto* box = qobject_cast<const QGroupBox*>(control)) return box->title();
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
  if (auto* label = qobject_cast<const QLabel*>(control)) return label->text();
  if (auto* gauge = qobject_cast<const TGauge*>(control)) {
    return QString::number(gauge->PercentDone()) + QLatin1Char('%');
  }
  return QString();
}

// The columns of a window's control table: name, class, parent, place and
// size, caption.
inline void AddControlColumns() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("parent");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("caption");
}

// Checks the current row of a control table against the control of that
// name in `window`; returns it, or nothing when a check failed.
inline QWidget* VerifyControlRow(const QWidget& window) {
  QFETCH(QString, name);
  QFETCH(QString, kind);
  QFETCH(QString, parent);
  QFETCH(QRect, geometry);
  QFETCH(QString, caption);
  auto* control = window.findChild<QWidget*>(name);
  [&] {
    QVERIFY2(control != nullptr, qPrintable(name));
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(CaptionOf(control), caption);
  }();
  return QTest::currentTestFailed() ? nullptr : control;
}

// The main window: its controls, frame and menu, Qt's texts in Russian, what
// assistive technology sees, the analyse command over real files in
// temporary folders (with the file dialog, the message box and the end of
// the application replaced by recorders), and its shortcuts.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAbstractFileIconProvider>
#include <QtGui/QAccessible>
#include <QtGui/QFileSystemModel>
#include <QtGui/QFontMetrics>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <memory>

#include "FormStyle.h"
#include "PaintCounter.h"
#include "QtTestFiles.h"
#include "Translations.h"
#include "WindowHarness.h"

namespace {

// The count is put into one fixed phrase with no change of word ending: other tests here expect
// "Извлечено 1 картинок" and "Извлечено 0 картинок" in the same form.
const QString kResultForTwo = QStringLiteral("Извлечено 2 картинок формата jpg");

// A run of 'x' bytes holds no picture, so a sample made only of it must give a count of 0, and a
// sample with pictures in it gives exactly those pictures.
QByteArray Filler(int length) { return QByteArray(length, 'x'); }

// Makes `folder` the current directory until the guard ends.
class CurrentDirectoryGuard {
 public:
  // The initializer reads the old directory before the body changes it; the destructor depends on
  // that order.
  explicit CurrentDirectoryGuard(const QString& folder) : saved_(QDir::currentPath()) {
    QDir::setCurrent(folder);
  }
  // A failed QCOMPARE or QVERIFY returns from the test function at once, so the way back has to be
  // in a destructor: later tests would otherwise start in a folder that has been deleted.
  ~CurrentDirectoryGuard() { QDir::setCurrent(saved_); }

 private:
  QString saved_;
};

}  // namespace

// Qt Test runs each private slot as a test, once per row when a slot with the same name plus
// "_data" supplies a table. Around every such run init() builds a fresh harness with its windows
// and cleanup() destroys it, so counters, fields and dialog state start anew. Tests set hooks and
// choices on the harness, start a command on Form1, then read the harness's counters and the
// controls.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, before the first window is built. If it fails, Qt Test runs none of the tests,
  // which saves a long list of failures that all come from a missing catalogue.
  void initTestCase() {
    UseClassicLook();
    QVERIFY2(LoadRussianTranslations(*qApp), "qtbase_ru.qm is not installed");
  }

  // Called before every test and again for every data row. Waiting for exposure matters because
  // later checks read visibility, send input and count paints.
  void init() {
    harness_ = std::make_unique<WindowHarness>();
    harness_->Form1.show();
    QVERIFY(QTest::qWaitForWindowExposed(&harness_->Form1));
  }

  // Called after a failed test as well, so a window left in an odd state does not reach the next
  // one.
  void cleanup() { harness_.reset(); }

  // Each row must stream its values in the order of the columns that AddControlColumns declares.
  // Rectangles are relative to the named parent: PDJXPEdit1, Gauge1 and PDJXPEdit3 share (10, 18,
  // 513, 21), each inside its own group box.
  void controls_data() {
    AddControlColumns();
    auto row = [](const char* name, const char* kind, const char* parent, QRect geometry,
                  const QString& caption) {
      QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind)
                          << QString::fromLatin1(parent) << geometry << caption;
    };
    row("PDJXPGroupBox1", "QGroupBox", "ClientArea", QRect(2, 0, 699, 183), QString());
    row("PDJXPGroupBox5", "QGroupBox", "PDJXPGroupBox1", QRect(6, 10, 135, 163),
        QStringLiteral(" Управление "));
    // The mnemonic is the second letter, Н, unlike the menu item "&Анализ файла", which uses А.
    // The Alt+Н row of buttonMnemonicsRunTheirCommands relies on this.
    row("PDJXPSpeedButton1", "QToolButton", "PDJXPGroupBox5", QRect(12, 18, 111, 22),
        QStringLiteral("А&нализ файла"));
    row("PDJXPSpeedButton3", "QToolButton", "PDJXPGroupBox5", QRect(12, 74, 111, 22),
        QStringLiteral("&О программе"));
    row("PDJXPSpeedButton2", "QToolButton", "PDJXPGroupBox5", QRect(12, 128, 111, 22),
        QStringLiteral("&Выход"));
    row("PDJXPGroupBox2", "QGroupBox", "PDJXPGroupBox1", QRect(146, 10, 535, 50),
        QStringLiteral(" Выбранный файл  "));
    row("PDJXPEdit1", "QLineEdit", "PDJXPGroupBox2", QRect(10, 18, 513, 21), QString());
    row("PDJXPGroupBox3", "QGroupBox", "PDJXPGroupBox1", QRect(146, 65, 537, 50),
        QStringLiteral(" Индикатор выполнения "));
    row("Gauge1", "TGauge", "PDJXPGroupBox3", QRect(10, 18, 513, 21), QStringLiteral("0%"));
    row("PDJXPGroupBox4", "QGroupBox", "PDJXPGroupBox1", QRect(146, 120, 539, 53),
        QStringLiteral(" Результат "));
    row("PDJXPEdit3", "QLineEdit", "PDJXPGroupBox4", QRect(10, 18, 513, 21), QString());
  }

  void controls() {
    QWidget* control = VerifyControlRow(harness_->Form1);
    // A failed check inside a helper leaves only the helper, so the test has to stop here by
    // itself before using the pointer.
    if (control == nullptr) return;
    QVERIFY(control->isVisible());
  }

  void window() {
    TForm1& form = harness_->Form1;
    QCOMPARE(form.windowTitle(), WindowCaption());
    QVERIFY(form.windowTitle().startsWith(QStringLiteral("Karvex 2.0 ")));
    // With the prefix check above, this asks for some text after the trailing space: a bare
    // "Karvex 2.0 " would fail.
    QVERIFY(form.windowTitle().size() > QStringLiteral("Karvex 2.0 ").size());

    // Fixed size, with the client area 704 × 186 right below the menu bar.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QWidget* client = form.centralWidget();
    QCOMPARE(client->geometry(), QRect(0, form.menuBar()->height(), 704, 186));
    // Together with the geometry above, this leaves no room for a status bar or margin: menu bar
    // plus client area is the whole height.
    QCOMPARE(form.height(), form.menuBar()->height() + 186);

    // A tool window: a caption bar with a close box only. The task bar
    // shows the application's title.
    QCOMPARE(form.windowType(), Qt::Tool);
    QCOMPARE(form.windowIconText(), QStringLiteral("Karvex 2.0"));
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    QVERIFY(form.windowIcon().availableSizes().contains(QSize(48, 48)));

    auto* path = harness_->Find<QLineEdit>(form, QStringLiteral("PDJXPEdit1"));
    auto* result = harness_->Find<QLineEdit>(form, QStringLiteral("PDJXPEdit3"));
    QVERIFY(path->isReadOnly());
    // Being editable, this field has its own use for Ctrl+X, which is why the shortcut test fills
    // it with text and tries the key there.
    QVERIFY(!result->isReadOnly());

    // Whatever face stands in for the classic font, it must show Cyrillic.
    QCOMPARE(form.font().pixelSize(), 11);
    // inFont asks about the font actually picked, so a substitute without Cyrillic letters fails
    // here instead of showing boxes in the window.
    QVERIFY(QFontMetrics(form.font()).inFont(QChar(u'Ж')));
  }

  // The captions are not cut off at the fixed sizes with the fonts at hand.
  void captionsFitTheirControls() {
    const QList<QWidget*> controls = harness_->Form1.findChildren<QWidget*>();
    for (QWidget* control : controls) {
      const QFontMetrics metrics(control->font());
      // The ampersand only marks the mnemonic and takes no width, so it is removed before
      // measuring. The text is copied first because remove() changes the string it is called on.
      const QString text = QString(CaptionOf(control)).remove(QLatin1Char('&'));
      // Line edits are left out since they scroll text longer than themselves; controls without a
      // caption or out of sight have nothing to cut off.
      if (text.isEmpty() || qobject_cast<QLineEdit*>(control) || !control->isVisible()) continue;
      // The 8 pixels allow for the frame and padding. For a button 111 wide that leaves 103 for
      // the caption and, through the next line, the icon.
      int needed = metrics.horizontalAdvance(text) + 8;
      if (auto* button = qobject_cast<QToolButton*>(control)) needed += button->iconSize().width();
      QVERIFY2(needed <= control->width(),
               qPrintable(control->objectName() + QStringLiteral(": needs ") +
                          QString::number(needed) + QStringLiteral(" pixels")));
      QVERIFY2(metrics.height() <= control->height(), qPrintable(control->objectName()));
    }
  }

  void menu() {
    QMenuBar* bar = harness_->Find<QMenuBar>(harness_->Form1, QStringLiteral("MainMenu1"));
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->actions().size(), 2);
    QAction* file = bar->actions().at(0);
    QAction* about = bar->actions().at(1);
    QCOMPARE(file->text(), QStringLiteral("&Файл"));
    QVERIFY(file->menu() != nullptr);
    QCOMPARE(file->menu()->objectName(), QStringLiteral("File1"));
    QCOMPARE(about->objectName(), QStringLiteral("About1"));
    QCOMPARE(about->text(), QStringLiteral("&О программе"));
    QVERIFY(about->menu() == nullptr);
    QVERIFY(about->shortcut().isEmpty());

    // Name, caption, shortcut, checkable, enabled at start.
    struct Item {
      const char* name;
      QString caption;
      QString shortcut;
      bool checkable;
      bool enabled;
    };
    const Item expected[] = {
        {"Analyse1", QStringLiteral("&Анализ файла"), QStringLiteral("Ctrl+O"), false, true},
        {"OutputFolder1", QStringLiteral("Папка для картинок…"), QString(), false, true},
        {"OpenFolder1", QStringLiteral("Открыть папку с картинками"), QString(), false, false},
        {"ExtendedSearch1", QStringLiteral("Расширенный поиск"), QString(), true, true},
        {"", QString(), QString(), false, true},  // separator
        {"Exit1", QStringLiteral("&Выход"), QStringLiteral("Ctrl+X"), false, true},
    };
    const QList<QAction*> items = file->menu()->actions();
    // Checked before the loop, because a failure returns here and so keeps the index within both
    // lists. The cast gives both sides of QCOMPARE the same type.
    QCOMPARE(items.size(), int(std::size(expected)));
    for (int index = 0; index < items.size(); ++index) {
      const QAction* item = items.at(index);
      const Item& want = expected[index];
      QCOMPARE(item->objectName(), QString::fromLatin1(want.name));
      // An empty caption in the table stands for a separator, so an ordinary item that lost its
      // text fails here too.
      QCOMPARE(item->isSeparator(), want.caption.isEmpty());
      QCOMPARE(item->text(), want.caption);
      // An empty string makes an empty key sequence, so the rows without a shortcut also prove
      // that the item has none.
      QCOMPARE(item->shortcut(), QKeySequence(want.shortcut));
      QCOMPARE(item->isCheckable(), want.checkable);
      QCOMPARE(item->isEnabled(), want.enabled);
      if (want.checkable) QVERIFY(!item->isChecked());
    }
  }

  // The edit fields are named by their group captions; the gauge is a
  // progress bar with its value.
  void assistiveTechnologySeesTheControls() {
    TForm1& form = harness_->Form1;
    struct Expected {
      const char* control;
      QAccessible::Role role;
      QString name;
    };
    for (const Expected& expected :
         {Expected{"PDJXPEdit1", QAccessible::EditableText, QStringLiteral("Выбранный файл")},
          Expected{"PDJXPEdit3", QAccessible::EditableText, QStringLiteral("Результат")},
          Expected{"Gauge1", QAccessible::ProgressBar, QStringLiteral("Индикатор выполнения")}}) {
      QAccessibleInterface* control =
          QAccessible::queryAccessibleInterface(harness_->Find<QWidget>(form, expected.control));
      QVERIFY2(control != nullptr, expected.control);
      QCOMPARE(control->role(), expected.role);
      // The expected names lack the spaces that pad the group captions: " Выбранный файл  " has to
      // be reported as "Выбранный файл".
      QCOMPARE(control->text(QAccessible::Name), expected.name);
    }

    auto* gauge = harness_->Find<TGauge>(form, QStringLiteral("Gauge1"));
    gauge->SetProgress(42);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(gauge);
    // The value interface gives the number and its range; the text checked at the end is the same
    // value in the form shown to the user, 42 as "42%".
    QAccessibleValueInterface* value = bar->valueInterface();
    QVERIFY(value != nullptr);
    QCOMPARE(value->currentValue().toInt(), 42);
    QCOMPARE(value->minimumValue().toInt(), 0);
    QCOMPARE(value->maximumValue().toInt(), 100);
    QCOMPARE(bar->text(QAccessible::Value), QStringLiteral("42%"));
  }

  // Qt's own texts come from its Russian catalogue, whatever the locale.
  void qtTextsAreRussian() {
    QString open_text, cancel_text;
    // The hook runs while the command has the dialog up. A QVERIFY that fails in a lambda leaves
    // only the lambda; the test then goes on and the texts, still empty, fail below as well.
    harness_->while_dialog_shown = [&](QFileDialog& shown) {
      auto* buttons = shown.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
      QVERIFY(buttons != nullptr);
      open_text = buttons->button(QDialogButtonBox::Open)->text();
      cancel_text = buttons->button(QDialogButtonBox::Cancel)->text();
    };
    harness_->Form1.PDJXPSpeedButton1Click();
    QCOMPARE(open_text.remove(QLatin1Char('&')), QStringLiteral("Открыть"));
    QCOMPARE(cancel_text.remove(QLatin1Char('&')), QStringLiteral("Отмена"));
    // The dialog's "Тип" column, which the catalogue alone leaves English.
    QCOMPARE(QAbstractFileIconProvider().type(QFileInfo(QDir::tempPath())),
             QStringLiteral("Папка"));
    // The default locale has to be Russian as well as the catalogue, whatever the environment of
    // the machine says.
    QCOMPARE(QLocale().language(), QLocale::Russian);
  }

  // The file name's completion list, still up when the dialog closes, goes
  // with it: the window's next Ctrl+O and Escape are the window's.
  void theCompletionListGoesWithTheDialog() {
    TForm1& form = harness_->Form1;
    QWidget* list = nullptr;
    harness_->while_dialog_shown = [&](QFileDialog& shown) {
      shown.show();
      QVERIFY(QTest::qWaitForWindowExposed(&shown));
      auto* name = shown.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      QVERIFY(name != nullptr && name->completer() != nullptr);
      // The pointer is read again after the command has returned, so the popup, and the dialog
      // that owns it, must outlive the command.
      list = name->completer()->popup();
      // The dialog lists the root on a thread of its own: on a busy machine
      // the names come in after a while, and the list shows only names that
      // are in.
      auto* model = shown.findChild<QFileSystemModel*>();
      QVERIFY(model != nullptr);
      // Looks only at the rows the model has loaded so far, so it may answer false at first and
      // true on a later call; the wait below calls it repeatedly.
      const auto tmp_listed = [model] {
        const QModelIndex root = model->index(QDir::rootPath());
        for (int row = 0; row < model->rowCount(root); ++row) {
          if (model->fileName(model->index(row, 0, root)) == QStringLiteral("tmp")) return true;
        }
        return false;
      };
      // Typing has to wait for this: a completion list can only offer "tmp" for "tm" once the
      // model holds that name. The limit of 30 seconds replaces Qt Test's default of 5.
      QTRY_VERIFY_WITH_TIMEOUT(tmp_listed(), 30000);
      // Typed as a user would: the dialog opens at the root, where "tmp" is.
      QTest::keyClicks(name, QStringLiteral("tm"));
      QTRY_VERIFY_WITH_TIMEOUT(list->isVisible(), 30000);
      shown.hide();  // as a dialog accepted while the list is up
    };
    form.PDJXPSpeedButton1Click();
    QVERIFY(list != nullptr);
    QVERIFY(!list->isVisible());

    // Without this the second dialog would go through the typing and waiting again, through a hook
    // that writes to this test's locals.
    harness_->while_dialog_shown = nullptr;
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Sent to the window handle, not the widget, so the key travels the way of real input, where a
    // popup still open would receive it before the window does.
    QTest::keyClick(form.windowHandle(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(harness_->dialogs_shown, 2);
  }

  void eachCommandRunsItsHandler_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("effect");
    QTest::newRow("menu Analyse1") << "Analyse1"
                                   << "dialog";
    QTest::newRow("menu Exit1") << "Exit1"
                                << "terminate";
    QTest::newRow("menu About1") << "About1"
                                 << "about";
    QTest::newRow("button PDJXPSpeedButton1") << "PDJXPSpeedButton1"
                                              << "dialog";
    QTest::newRow("button PDJXPSpeedButton2") << "PDJXPSpeedButton2"
                                              << "terminate";
    QTest::newRow("button PDJXPSpeedButton3") << "PDJXPSpeedButton3"
                                              << "about";
  }

  void eachCommandRunsItsHandler() {
    QFETCH(QString, source);
    QFETCH(QString, effect);

    // The name alone decides the way in: menu entries are found as actions and triggered, and a
    // name with no action belongs to a button, which gets a real mouse click.
    if (auto* action = harness_->Form1.findChild<QAction*>(source)) {
      action->trigger();
    } else {
      auto* button = harness_->Find<QToolButton>(harness_->Form1, source);
      QVERIFY(button != nullptr);
      QTest::mouseClick(button, Qt::LeftButton);
    }

    // All three effects are checked for every row, so a command that runs its own handler and
    // another one as well also fails.
    QCOMPARE(harness_->dialogs_shown, effect == "dialog" ? 1 : 0);
    QCOMPARE(harness_->terminations, effect == "terminate" ? 1 : 0);
    QCOMPARE(harness_->Form2.isVisible(), effect == "about");
  }

  void shortcutsWorkFromAnywhereInTheWindow_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("dialogs");
    QTest::addColumn<int>("terminations");
    // Four places with two keys each make eight rows. "Form1" stands for the window itself having
    // the focus.
    const char* places[] = {"PDJXPEdit1", "PDJXPEdit3", "PDJXPSpeedButton1", "Form1"};
    for (const char* place : places) {
      QTest::addRow("Ctrl+O in %s", place) << place << int(Qt::Key_O) << 1 << 0;
      QTest::addRow("Ctrl+X in %s", place) << place << int(Qt::Key_X) << 0 << 1;
    }
  }

  void shortcutsWorkFromAnywhereInTheWindow() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, dialogs);
    QFETCH(int, terminations);

    TForm1& form = harness_->Form1;
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // The window is not among its own children, so a search by name would not find it and it is
    // picked directly.
    QWidget* target = focus == form.objectName() ? &form : harness_->Find<QWidget>(form, focus);
    QVERIFY(target != nullptr);
    // Text in the editable field, so Ctrl+X would have something to cut.
    harness_->Find<QLineEdit>(form, QStringLiteral("PDJXPEdit3"))->setText(QStringLiteral("text"));
    target->setFocus();
    if (target != &form) {
      QTRY_VERIFY(target->hasFocus() || target->focusPolicy() == Qt::NoFocus);
    }
    // In PDJXPEdit3 Ctrl+X could also mean "cut"; the row expects one termination, so the window's
    // shortcut has to win over the field.
    QTest::keyClick(target, Qt::Key(key), Qt::ControlModifier);

    QCOMPARE(harness_->dialogs_shown, dialogs);
    QCOMPARE(harness_->terminations, terminations);
  }

  void buttonMnemonicsRunTheirCommands_data() {
    QTest::addColumn<QChar>("letter");
    QTest::addColumn<QString>("effect");
    QTest::newRow("Alt+Н analyses") << QChar(u'н') << "dialog";
    QTest::newRow("Alt+О shows the about window (shared with the menu)") << QChar(u'о') << "about";
    QTest::newRow("Alt+В quits") << QChar(u'в') << "terminate";
  }

  void buttonMnemonicsRunTheirCommands() {
    QFETCH(QChar, letter);
    QFETCH(QString, effect);

    TForm1& form = harness_->Form1;
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Qt's key codes for letters are those of the capitals: 'н' is U+043D, its capital U+041D, and
    // the key is 0x41D.
    const auto key = Qt::Key(letter.toUpper().unicode());
    // The letter is passed as text too, in lower case, as a keyboard would send it with Alt held
    // and Shift not.
    QTest::sendKeyEvent(QTest::Click, &form, key, QString(letter), Qt::AltModifier);

    // A button clicked by its mnemonic fires after its short press animation.
    QTRY_COMPARE(
        harness_->dialogs_shown + harness_->terminations + int(harness_->Form2.isVisible()), 1);
    // The sum above only shows that one effect has come about; these three tell which one.
    QCOMPARE(harness_->dialogs_shown, effect == "dialog" ? 1 : 0);
    QCOMPARE(harness_->terminations, effect == "terminate" ? 1 : 0);
    QCOMPARE(harness_->Form2.isVisible(), effect == "about");
  }

  void closingTheMainWindowEndsTheApplication() {
    harness_->Form1.close();
    // With no run in progress nothing has to be waited for, so the termination is already counted
    // when close() returns.
    QCOMPARE(harness_->terminations, 1);
  }

  // The dialog as the command prepares it: title, filters as the user reads
  // them, the first one selected, the root folder, no file name, also after
  // a use that changed all of them.
  void openDialogIsPreparedEachTime() {
    QTemporaryDir folder;
    // The first use spoils everything the command is supposed to prepare: folder, file name,
    // filter and title. The second use, with a hook that only reads, shows whether each was set
    // again.
    harness_->while_dialog_shown = [&](QFileDialog& shown) {
      shown.setDirectory(folder.path());
      shown.selectFile(QStringLiteral("old-choice.bin"));
      shown.selectNameFilter(shown.nameFilters().last());
      shown.setWindowTitle(QStringLiteral("changed"));
    };
    harness_->Form1.PDJXPSpeedButton1Click();

    QString title, directory, file_name, selected_filter;
    QStringList shown_filters;
    harness_->while_dialog_shown = [&](QFileDialog& shown) {
      title = shown.windowTitle();
      directory = shown.directory().absolutePath();
      selected_filter = shown.selectedNameFilter();
      auto* file_name_edit = shown.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      file_name = file_name_edit ? file_name_edit->text() : QStringLiteral("<none>");
      if (auto* types = shown.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
        for (int index = 0; index < types->count(); ++index)
          shown_filters << types->itemText(index);
      }
    };
    harness_->Form1.PDJXPSpeedButton1Click();

    QCOMPARE(harness_->dialogs_shown, 2);
    QCOMPARE(title, QStringLiteral("Выберите файл, содержащий картинки jpeg"));
    QCOMPARE(directory, QStringLiteral("/"));
    QCOMPARE(file_name, QString());
    QCOMPARE(shown_filters,
             QStringList({QStringLiteral("All types (*.*)"), QStringLiteral("EXE files (*.exe)"),
                          QStringLiteral("Word files (*.doc, *docx)")}));
    QCOMPARE(selected_filter, QStringLiteral("All types (*.*)"));
  }

  void dialogFiltersListTheRightFiles_data() {
    QTest::addColumn<int>("filter");
    QTest::addColumn<QStringList>("listed");
    // "All types (*.*)" taken literally would demand a dot in the name and drop README; the row
    // demands that it is listed.
    QTest::newRow("All types, also files without a dot")
        << 0 << QStringList({"README", "notes.docx", "report.doc", "setup.exe"});
    QTest::newRow("EXE files") << 1 << QStringList({"setup.exe"});
    QTest::newRow("Word files") << 2 << QStringList({"notes.docx", "report.doc"});
  }

  void dialogFiltersListTheRightFiles() {
    QFETCH(int, filter);
    QFETCH(QStringList, listed);

    QTemporaryDir folder;
    for (const char* name : {"README", "notes.docx", "report.doc", "setup.exe"}) {
      QVERIFY(!WriteFile(QDir(folder.path()), QString::fromLatin1(name), "data").isEmpty());
    }
    QFileDialog* dialog = nullptr;
    // Only the address is taken here; the dialog is used after the command has returned, so it has
    // to live on between commands.
    harness_->while_dialog_shown = [&](QFileDialog& shown) { dialog = &shown; };
    harness_->Form1.PDJXPSpeedButton1Click();
    QVERIFY(dialog != nullptr);

    dialog->setDirectory(folder.path());
    dialog->selectNameFilter(dialog->nameFilters().at(filter));
    // open() returns at once, unlike exec(), so the test can go on to watch the list while the
    // dialog is up.
    dialog->open();
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    QVERIFY(view != nullptr);
    // Reads the rows under the view's root, which are the ones the filter lets through, and sorts
    // them so that the view's own order does not matter.
    auto shown_names = [view] {
      QStringList names;
      const QModelIndex root = view->rootIndex();
      for (int row = 0; row < view->model()->rowCount(root); ++row) {
        names << view->model()->index(row, 0, root).data().toString();
      }
      names.sort();
      return names;
    };
    // The dialog's model reads the folder in the background, so the list is read again until it
    // matches or the wait runs out.
    QTRY_COMPARE(shown_names(), listed);
    dialog->reject();
  }

  void analyseWritesThePicturesNextToTheChosenFile() {
    QTemporaryDir folder;
    QTemporaryDir current;
    // The current directory is neither the sample's folder nor the start folder, so pictures
    // written relative to it would show up in the check for an empty folder. Declared after both
    // temporary folders, the guard is destroyed first and leaves the folder before it is deleted.
    CurrentDirectoryGuard in_current(current.path());
    const QString sample =
        WriteFile(QDir(folder.path()), QStringLiteral("отчёт.doc"),
                  Filler(300) + Picture('a') + Filler(300) + Picture('b') + Filler(300));
    QVERIFY(!sample.isEmpty());
    QVERIFY(harness_->Analyse(ToPath(sample)));

    TForm1& form = harness_->Form1;
    QCOMPARE(harness_->errors_shown, QStringList());
    QCOMPARE(ReadFile(folder.filePath("image1.jpg")), Picture('a'));
    QCOMPARE(ReadFile(folder.filePath("image2.jpg")), Picture('b'));
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), sample);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(), kResultForTwo);
    QCOMPARE(harness_->Find<TGauge>(form, "Gauge1")->PercentDone(), 100);
    // The system reports the current directory with symbolic links resolved, so the temporary path
    // is resolved too before comparing.
    QCOMPARE(QDir::currentPath(), QDir(current.path()).canonicalPath());
    QCOMPARE(FolderEntries(current.path()), QStringList());

    // Again: the fields are cleared before the dialog, and the pictures
    // already there are kept.
    QString path_during_dialog, result_during_dialog;
    // Starts at -1, a value the gauge never shows. The two strings are empty from the start, so
    // this is what proves that the hook ran.
    int gauge_during_dialog = -1;
    harness_->while_dialog_shown = [&](QFileDialog&) {
      path_during_dialog = harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text();
      result_during_dialog = harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text();
      gauge_during_dialog = harness_->Find<TGauge>(form, "Gauge1")->PercentDone();
    };
    // The choice made through Analyse still stands, so the same file is analysed a second time.
    harness_->Form1.PDJXPSpeedButton1Click();
    QVERIFY(harness_->WaitForRun());

    QCOMPARE(path_during_dialog, QString());
    QCOMPARE(result_during_dialog, QString());
    QCOMPARE(gauge_during_dialog, 0);
    QCOMPARE(harness_->errors_shown, QStringList());
    QCOMPARE(ReadFile(folder.filePath("image1.jpg")), Picture('a'));
    // image1.jpg and image2.jpg are taken now, so the second run's pictures get the other name,
    // with a count of its own from 1.
    QCOMPARE(ReadFile(folder.filePath("image-rename-pls-1.jpg")), Picture('a'));
    QCOMPARE(ReadFile(folder.filePath("image-rename-pls-2.jpg")), Picture('b'));
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(), kResultForTwo);
  }

  // The gauge follows the run through queued updates: every whole
  // percentage shown, each painted once.
  void gaugeFollowsTheRun() {
    QTemporaryDir folder;
    const QString sample =
        WriteFile(QDir(folder.path()), QStringLiteral("plain.txt"), Filler(1000));
    TGauge* gauge = harness_->Find<TGauge>(harness_->Form1, "Gauge1");
    // Paints still pending from showing the window are dealt with first; counted later, they would
    // push the total above 100.
    QCoreApplication::processEvents();
    PaintCounter counter(*gauge);

    QVERIFY(harness_->Analyse(ToPath(sample)));

    // The gauge already shows 0, so the report of 0 paints nothing and the values 1 to 100 paint
    // once each. With 1000 bytes, one percent is 10 bytes.
    QCOMPARE(counter.paints, 100);
    QCOMPARE(gauge->PercentDone(), 100);
    QCOMPARE(harness_->Find<QLineEdit>(harness_->Form1, "PDJXPEdit3")->text(),
             QStringLiteral("Извлечено 0 картинок формата jpg"));
  }

  void cancellingTheDialogEndsTheCommand() {
    QTemporaryDir current;
    CurrentDirectoryGuard in_current(current.path());
    TForm1& form = harness_->Form1;
    // The fields and the gauge get values from an imagined earlier run, so finding them empty and
    // at 0 shows that the command clears them even when it ends with no file.
    harness_->Find<QLineEdit>(form, "PDJXPEdit1")->setText(QStringLiteral("/earlier/file.bin"));
    harness_->Find<QLineEdit>(form, "PDJXPEdit3")->setText(QStringLiteral("earlier result"));
    harness_->Find<TGauge>(form, "Gauge1")->SetProgress(57);
    // No choice makes the replaced dialog answer as if the user had cancelled it.
    harness_->next_choice.reset();

    harness_->Form1.PDJXPSpeedButton1Click();

    QCOMPARE(harness_->dialogs_shown, 1);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), QString());
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(), QString());
    QCOMPARE(harness_->Find<TGauge>(form, "Gauge1")->PercentDone(), 0);
    QCOMPARE(harness_->errors_shown, QStringList());
    QCOMPARE(FolderEntries(current.path()), QStringList());
  }

  // A file that cannot be sized: the message in Russian, the path field
  // empty, the gauge at 0, and the next command runs normally.
  void aFileThatCannotBeOpenedIsReported() {
    QTemporaryDir folder;
    const QString missing = folder.filePath(QStringLiteral("нет.bin"));

    // True here means only that the run has ended; whether it failed is read from errors_shown.
    QVERIFY(harness_->Analyse(ToPath(missing)));

    TForm1& form = harness_->Form1;
    QCOMPARE(harness_->errors_shown,
             QStringList(QStringLiteral("Не удалось открыть файл «%1»: нет такого файла или папки")
                             .arg(missing)));
    // Empty because the failure comes before any reading. A run that fails later, while reading,
    // keeps the path in the field.
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit1")->text(), QString());
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(), QString());
    QCOMPARE(harness_->Find<TGauge>(form, "Gauge1")->PercentDone(), 0);

    const QString sample = WriteFile(QDir(folder.path()), QStringLiteral("sample.bin"),
                                     Filler(900) + Picture('a') + Filler(50));
    QVERIFY(harness_->Analyse(ToPath(sample)));
    // Still the one message from the missing file: the second run added none.
    QCOMPARE(harness_->errors_shown.size(), 1);
    QCOMPARE(harness_->Find<QLineEdit>(form, "PDJXPEdit3")->text(),
             QStringLiteral("Извлечено 1 картинок формата jpg"));
    QCOMPARE(ReadFile(folder.filePath("image1.jpg")), Picture('a'));
  }

 private:
  // Owned by the test object and replaced for every test; null outside the span from init() to
  // cleanup().
  std::unique_ptr<WindowHarness> harness_;
};

// Creates the QApplication that widgets need, before the test object runs, so qApp is valid in
// initTestCase. The .moc file is included below because a class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"

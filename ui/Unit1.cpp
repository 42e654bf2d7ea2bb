#include "Unit1.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMimeData>
#include <QtGui/QCloseEvent>
#include <QtGui/QDesktopServices>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QIcon>
#include <QtGui/QKeyEvent>
#include <QtGui/QShortcutEvent>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QToolButton>
#include <exception>
#include <vector>

#include "Assets.h"
#include "ErrorText.h"
#include "FolderProbe.h"
#include "FormStyle.h"
#include "Gauge.h"
#include "Unit2.h"

namespace {

constexpr int kClientWidth = 704;
constexpr int kClientHeight = 186;

const QString kDialogTitle = QStringLiteral("Выберите файл, содержащий картинки jpeg");
const QString kFolderDialogTitle = QStringLiteral("Выберите папку для картинок");
// %1: the folder that takes no new files.
const QString kUnwritableFolderTitle =
    QStringLiteral("В папку «%1» нельзя записать картинки — выберите другую папку");
// %1: the folder no file manager could show.
const QString kNoFileManagerText = QStringLiteral(
    "Не удалось открыть папку с картинками «%1»: не найден файловый менеджер. "
    "Картинки сохранены в этой папке.");
// The file system's root: where the dialog opens every time.
const QString kInitialFolder = QStringLiteral("/");

// Each filter is "shown text (patterns)". The dialog hides the last
// parenthesised part, so the user reads the shown text alone. "*.*" would
// skip files without a dot here, hence "*" behind "All types (*.*)".
const QStringList kFileFilters = {
    QStringLiteral("All types (*.*) (*)"),
    QStringLiteral("EXE files (*.exe) (*.exe)"),
    QStringLiteral("Word files (*.doc, *docx) (*.doc *.docx)"),
};

std::filesystem::path ToPath(const QString& file) {
  return std::filesystem::path(QFile::encodeName(file).toStdString());
}

QString ToDisplayText(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// The folder beside `chosen`: where its pictures go until a folder is chosen.
std::filesystem::path FolderOf(const std::filesystem::path& chosen) {
  return karvex::FolderOrCurrent(chosen.parent_path());
}

// The result line of a run stopped by the user.
QString StoppedText(std::int64_t pictures) {
  return QStringLiteral("Анализ остановлен, извлечено %1 картинок формата jpg").arg(pictures);
}

std::optional<std::filesystem::path> RunDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return ToPath(files.first());
}

// Hides the completion lists of the dialog's fields. A list still showing
// when the dialog closed (the user accepted while it was up) would stay on
// screen and take the next key pressed, so that the window's first Ctrl+O or
// Escape did nothing.
void CloseCompletionLists(QFileDialog& dialog) {
  for (QCompleter* completer : dialog.findChildren<QCompleter*>()) {
    if (completer->popup() != nullptr) completer->popup()->hide();
  }
}

// Puts `question` at the top of the dialog's body, above what it holds.
void AddQuestion(QFileDialog& dialog, const QString& question) {
  auto* label = new QLabel(question, &dialog);
  label->setObjectName(QStringLiteral("FolderQuestion"));
  label->setWordWrap(true);
  auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
  if (grid == nullptr) {
    if (auto* box = qobject_cast<QBoxLayout*>(dialog.layout())) box->insertWidget(0, label);
    return;
  }
  // Every row moves one down; the question takes the first, across.
  struct Placed {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  std::vector<Placed> placed;
  while (grid->count() > 0) {
    Placed item{};
    grid->getItemPosition(0, &item.row, &item.column, &item.rows, &item.columns);
    item.item = grid->takeAt(0);
    placed.push_back(item);
  }
  grid->addWidget(label, 0, 0, 1, -1);
  for (const Placed& item : placed) {
    grid->addItem(item.item, item.row + 1, item.column, item.rows, item.columns);
  }
}

// The file a drag carries, when it carries exactly one local file.
std::optional<std::filesystem::path> DroppedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return std::nullopt;
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return std::nullopt;
  return ToPath(urls.first().toLocalFile());
}

QGroupBox* CreateGroupBox(const char* name, const QString& title, QWidget* parent,
                          const QRect& geometry) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(QLatin1String(name));
  box->setGeometry(geometry);
  return box;
}

QToolButton* CreateSpeedButton(const char* name, const QString& caption, const QString& glyph,
                               QWidget* parent, const QRect& geometry) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QLatin1String(name));
  button->setText(caption);
  button->setIcon(QIcon(glyph));
  button->setIconSize(QSize(20, 20));
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAutoRaise(true);
  button->setGeometry(geometry);
  return button;
}

// An edit field inside `parent`, a group box whose caption names it for
// assistive technology.
QLineEdit* CreateEdit(const char* name, bool read_only, QGroupBox* parent, const QRect& geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setReadOnly(read_only);
  edit->setGeometry(geometry);
  edit->setAccessibleName(parent->title().trimmed());
  return edit;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowCloseButtonHint),
      choose_file_(RunDialog),
      choose_folder_(RunDialog),
      report_error_([this](const QString& message) {
        QMessageBox::critical(this, ApplicationTitle(), message);
      }),
      open_folder_([](const QUrl& folder) { return QDesktopServices::openUrl(folder); }),
      extract_(EngineExtractor()),
      terminate_([] { QCoreApplication::exit(0); }) {
  setObjectName(QStringLiteral("Form1"));
  FormStyle(*this);
  // What a task bar shows for the window.
  setWindowIconText(ApplicationTitle());
  setAcceptDrops(true);

  CreateControls();
  CreateMenu();

  // The window takes the size of the menu bar plus the fixed client area.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
  CentreOnScreen(*this);
}

TForm1::~TForm1() { run_.reset(); }

void TForm1::CreateControls() {
  client_area_ = new QWidget(this);
  client_area_->setObjectName(QStringLiteral("ClientArea"));
  client_area_->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client_area_);

  PDJXPGroupBox1 = CreateGroupBox("PDJXPGroupBox1", QString(), client_area_, QRect(2, 0, 699, 183));

  PDJXPGroupBox5 = CreateGroupBox("PDJXPGroupBox5", QStringLiteral(" Управление "), PDJXPGroupBox1,
                                  QRect(6, 10, 135, 163));
  PDJXPSpeedButton1 = CreateSpeedButton("PDJXPSpeedButton1", QStringLiteral("А&нализ файла"),
                                        kAnalyseGlyphPath, PDJXPGroupBox5, QRect(12, 18, 111, 22));
  PDJXPSpeedButton3 = CreateSpeedButton("PDJXPSpeedButton3", QStringLiteral("&О программе"),
                                        kAboutGlyphPath, PDJXPGroupBox5, QRect(12, 74, 111, 22));
  PDJXPSpeedButton2 = CreateSpeedButton("PDJXPSpeedButton2", QStringLiteral("&Выход"),
                                        kExitGlyphPath, PDJXPGroupBox5, QRect(12, 128, 111, 22));

  PDJXPGroupBox2 = CreateGroupBox("PDJXPGroupBox2", QStringLiteral(" Выбранный файл  "),
                                  PDJXPGroupBox1, QRect(146, 10, 535, 50));
  PDJXPEdit1 = CreateEdit("PDJXPEdit1", true, PDJXPGroupBox2, QRect(10, 18, 513, 21));

  PDJXPGroupBox3 = CreateGroupBox("PDJXPGroupBox3", QStringLiteral(" Индикатор выполнения "),
                                  PDJXPGroupBox1, QRect(146, 65, 537, 50));
  Gauge1 = new TGauge(PDJXPGroupBox3);
  Gauge1->setObjectName(QStringLiteral("Gauge1"));
  Gauge1->setGeometry(10, 18, 513, 21);
  Gauge1->setAccessibleName(PDJXPGroupBox3->title().trimmed());

  PDJXPGroupBox4 = CreateGroupBox("PDJXPGroupBox4", QStringLiteral(" Результат "), PDJXPGroupBox1,
                                  QRect(146, 120, 539, 53));
  PDJXPEdit3 = CreateEdit("PDJXPEdit3", false, PDJXPGroupBox4, QRect(10, 18, 513, 21));

  for (QWidget* control :
       {static_cast<QWidget*>(PDJXPEdit1), static_cast<QWidget*>(PDJXPEdit3),
        static_cast<QWidget*>(PDJXPSpeedButton1), static_cast<QWidget*>(PDJXPSpeedButton2),
        static_cast<QWidget*>(PDJXPSpeedButton3)}) {
    control->installEventFilter(this);
  }

  connect(PDJXPSpeedButton1, &QToolButton::clicked, this, &TForm1::PDJXPSpeedButton1Click);
  connect(PDJXPSpeedButton2, &QToolButton::clicked, this, &TForm1::PDJXPSpeedButton2Click);
  connect(PDJXPSpeedButton3, &QToolButton::clicked, this, &TForm1::PDJXPSpeedButton3Click);
}

QAction* TForm1::AddMenuItem(QWidget& menu, const char* name, const QString& caption,
                             const QKeySequence& shortcut, void (TForm1::*handler)()) {
  auto* item = new QAction(caption, &menu);
  item->setObjectName(QLatin1String(name));
  item->setShortcut(shortcut);
  connect(item, &QAction::triggered, this, handler);
  menu.addAction(item);
  return item;
}

void TForm1::CreateMenu() {
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  // The menu stays inside the window on every desktop, so the client area
  // below it keeps its size.
  MainMenu1->setNativeMenuBar(false);
  setMenuBar(MainMenu1);

  File1 = MainMenu1->addMenu(QStringLiteral("&Файл"));
  File1->setObjectName(QStringLiteral("File1"));
  File1->menuAction()->setObjectName(QStringLiteral("File1"));

  Analyse1 = AddMenuItem(*File1, "Analyse1", QStringLiteral("&Анализ файла"),
                         QKeySequence(Qt::CTRL | Qt::Key_O), &TForm1::PDJXPSpeedButton1Click);
  OutputFolder1 = AddMenuItem(*File1, "OutputFolder1", QStringLiteral("Папка для картинок…"),
                              QKeySequence(), &TForm1::OutputFolder1Click);
  OpenFolder1 = AddMenuItem(*File1, "OpenFolder1", QStringLiteral("Открыть папку с картинками"),
                            QKeySequence(), &TForm1::OpenFolder1Click);
  OpenFolder1->setEnabled(false);
  ExtendedSearch1 = AddMenuItem(*File1, "ExtendedSearch1", QStringLiteral("Расширенный поиск"),
                                QKeySequence(), &TForm1::ExtendedSearch1Click);
  ExtendedSearch1->setCheckable(true);
  File1->addSeparator();
  Exit1 = AddMenuItem(*File1, "Exit1", QStringLiteral("&Выход"), QKeySequence(Qt::CTRL | Qt::Key_X),
                      &TForm1::Exit1Click);

  About1 = AddMenuItem(*MainMenu1, "About1", QStringLiteral("&О программе"), QKeySequence(),
                       &TForm1::About1Click);

  // Not in the menu: Escape, from anywhere in the window.
  Stop1 = AddMenuItem(*this, "Stop1", QString(), QKeySequence(Qt::Key_Escape), &TForm1::Stop1Click);
}

void TForm1::CreateOpenDialog() {
  // A fresh dialog each time: no file name, folder or filter is left over
  // from the previous command.
  delete OpenDialog1;
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  // Qt's own dialog shows the filters' texts exactly as given, and speaks
  // Russian through Qt's translations; desktop dialogs rewrite both.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setNameFilters(kFileFilters);
  OpenDialog1->selectNameFilter(kFileFilters.first());
  OpenDialog1->setDirectory(kInitialFolder);
  OpenDialog1->setWindowTitle(kDialogTitle);
}

void TForm1::CreateFolderDialog(const QString& title, const std::filesystem::path& folder,
                                const QString& question) {
  delete FolderDialog1;
  FolderDialog1 = new QFileDialog(this);
  FolderDialog1->setObjectName(QStringLiteral("FolderDialog1"));
  FolderDialog1->setOption(QFileDialog::DontUseNativeDialog);
  FolderDialog1->setOption(QFileDialog::ShowDirsOnly);
  FolderDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  FolderDialog1->setFileMode(QFileDialog::Directory);
  FolderDialog1->setDirectory(ToDisplayText(folder));
  FolderDialog1->setWindowTitle(title);
  if (!question.isEmpty()) AddQuestion(*FolderDialog1, question);
}

void TForm1::ClearFields() {
  PDJXPEdit1->clear();
  PDJXPEdit3->clear();
}

void TForm1::PDJXPSpeedButton1Click() {
  if (IsAnalysing()) return;
  ClearFields();
  CreateOpenDialog();
  Gauge1->SetMaxValue(100);
  Gauge1->SetProgress(0);

  const std::optional<std::filesystem::path> chosen = choose_file_(*OpenDialog1);
  CloseCompletionLists(*OpenDialog1);
  if (!chosen) return;
  Analyse(*chosen);
}

void TForm1::Analyse(const std::filesystem::path& chosen) {
  // Engine failures are karvex::ExtractionError, shown in Russian; anything
  // else (out of memory) is reported the same way. Either leaves the window
  // ready for the next command.
  std::int64_t size = 0;
  try {
    size = karvex::FileSize(chosen);
  } catch (...) {
    report_error_(ErrorText(std::current_exception()));
    return;
  }
  PDJXPEdit1->setText(ToDisplayText(chosen));

  const std::optional<std::filesystem::path> folder = WritableOutputFolder(chosen);
  if (!folder) {
    // As after a cancelled file choice.
    PDJXPEdit1->clear();
    return;
  }
  StartRun({.file = chosen, .size = size, .output_folder = *folder, .recognition = recognition_});
}

std::optional<std::filesystem::path> TForm1::WritableOutputFolder(
    const std::filesystem::path& chosen) {
  std::filesystem::path folder = output_folder_.value_or(FolderOf(chosen));
  while (!CanWriteInto(folder)) {
    const QString question = kUnwritableFolderTitle.arg(ToDisplayText(folder));
    CreateFolderDialog(question, FolderOf(chosen), question);
    const std::optional<std::filesystem::path> other = choose_folder_(*FolderDialog1);
    CloseCompletionLists(*FolderDialog1);
    if (!other) return std::nullopt;
    folder = *other;
    output_folder_ = folder;
  }
  return folder;
}

void TForm1::StartRun(AnalysisRequest request) {
  EnableAnalyseCommands(false);
  run_ = std::make_unique<AnalysisRun>(
      *this, extract_, std::move(request), *this,
      [this](const AnalysisOutcome& outcome) { RunFinished(outcome); });
}

void TForm1::RunFinished(const AnalysisOutcome& outcome) {
  const std::filesystem::path folder = run_->Request().output_folder;
  run_.reset();
  EnableAnalyseCommands(true);
  if (outcome.pictures_written > 0) {
    picture_folder_ = folder;
    OpenFolder1->setEnabled(true);
  }
  if (quit_when_stopped_) {
    quit_when_stopped_ = false;
    emit AnalysisFinished();
    terminate_();
    return;
  }
  if (outcome.failure) {
    report_error_(ErrorText(outcome.failure));
  } else if (outcome.stopped) {
    PDJXPEdit3->setText(StoppedText(outcome.pictures_written));
  }
  emit AnalysisFinished();
}

void TForm1::EnableAnalyseCommands(bool enabled) {
  PDJXPSpeedButton1->setEnabled(enabled);
  Analyse1->setEnabled(enabled);
  OutputFolder1->setEnabled(enabled);
  setAcceptDrops(enabled);
}

void TForm1::StopRunAndQuit() {
  if (!IsAnalysing()) {
    terminate_();
    return;
  }
  // The run stops within a few milliseconds of work; until its thread has
  // ended (and nothing partial is left), the application waits with its
  // windows out of sight.
  hide();
  if (about_window_ != nullptr) about_window_->hide();
  quit_when_stopped_ = true;
  run_->RequestStop();
}

void TForm1::PDJXPSpeedButton2Click() { StopRunAndQuit(); }

void TForm1::Exit1Click() { StopRunAndQuit(); }

void TForm1::PDJXPSpeedButton3Click() {
  if (about_window_ == nullptr) return;
  about_window_->show();
  about_window_->raise();
  about_window_->activateWindow();
}

void TForm1::About1Click() { PDJXPSpeedButton3Click(); }

void TForm1::OutputFolder1Click() {
  if (IsAnalysing()) return;
  const std::filesystem::path start = output_folder_.value_or(ToPath(QDir::homePath()));
  CreateFolderDialog(kFolderDialogTitle, start);
  const std::optional<std::filesystem::path> chosen = choose_folder_(*FolderDialog1);
  CloseCompletionLists(*FolderDialog1);
  if (chosen) output_folder_ = *chosen;
}

void TForm1::OpenFolder1Click() {
  if (!picture_folder_) return;
  const std::filesystem::path folder = std::filesystem::absolute(*picture_folder_);
  if (!open_folder_(QUrl::fromLocalFile(ToDisplayText(folder)))) {
    report_error_(kNoFileManagerText.arg(ToDisplayText(folder)));
  }
}

void TForm1::ExtendedSearch1Click() {
  recognition_ =
      ExtendedSearch1->isChecked() ? karvex::Recognition::Extended : karvex::Recognition::Classic;
}

void TForm1::Stop1Click() {
  if (IsAnalysing()) run_->RequestStop();
}

void TForm1::Progress(int percent) { Gauge1->SetProgress(percent); }

void TForm1::Result(const std::string& text) { PDJXPEdit3->setText(QString::fromStdString(text)); }

void TForm1::closeEvent(QCloseEvent* event) {
  if (IsAnalysing()) {
    // Hidden now; the application ends once the run has stopped.
    event->ignore();
    StopRunAndQuit();
    return;
  }
  event->accept();
  terminate_();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!IsAnalysing() && DroppedFile(event->mimeData())) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const std::optional<std::filesystem::path> dropped = DroppedFile(event->mimeData());
  if (IsAnalysing() || !dropped) return;
  event->acceptProposedAction();
  // The drag ends first: the command may show a dialog or a message box.
  QMetaObject::invokeMethod(
      this,
      [this, file = *dropped] {
        if (IsAnalysing()) return;
        ClearFields();
        Gauge1->SetMaxValue(100);
        Gauge1->SetProgress(0);
        Analyse(file);
      },
      Qt::QueuedConnection);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // "&О программе" is the mnemonic of both the about button and the about
  // menu item. Qt would only move the focus on such a shared key; both run
  // the same command, so the button runs it.
  if (event->type() == QEvent::Shortcut && static_cast<QShortcutEvent*>(event)->isAmbiguous()) {
    if (auto* button = qobject_cast<QToolButton*>(watched)) {
      button->animateClick();
      return true;
    }
  }
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key_event = static_cast<QKeyEvent*>(event);
    const QKeySequence pressed(key_event->keyCombination());
    if (pressed == Analyse1->shortcut() || pressed == Exit1->shortcut()) {
      // Left unaccepted, the key goes on to the menu's shortcut.
      event->ignore();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

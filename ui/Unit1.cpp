#include "Unit1.h"

#include <QtCore/QFile>
#include <QtGui/QCloseEvent>
#include <QtGui/QIcon>
#include <QtGui/QKeyEvent>
#include <QtGui/QShortcutEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QToolButton>
#include <exception>

#include "Assets.h"
#include "FormStyle.h"
#include "Gauge.h"
#include "Unit2.h"

namespace {

constexpr int kClientWidth = 704;
constexpr int kClientHeight = 186;

const QString kDialogTitle = QStringLiteral("Выберите файл, содержащий картинки jpeg");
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

// The folder the pictures of a run over `chosen` are written to.
std::filesystem::path OutputFolder(const std::filesystem::path& chosen) {
  const std::filesystem::path folder = chosen.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::optional<std::filesystem::path> RunOpenDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return ToPath(files.first());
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

QLineEdit* CreateEdit(const char* name, bool read_only, QWidget* parent, const QRect& geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setReadOnly(read_only);
  edit->setGeometry(geometry);
  return edit;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowCloseButtonHint),
      choose_file_(RunOpenDialog),
      report_error_([this](const QString& message) {
        QMessageBox::critical(this, ApplicationTitle(), message);
      }),
      terminate_([] { QCoreApplication::exit(0); }) {
  LoadAssets();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(WindowCaption());
  setWindowIcon(QIcon(kIconPath));
  setFont(DefaultFormFont());
  UseButtonFaceBackground(*this);

  CreateControls();
  CreateMenu();

  // The window takes the size of the menu bar plus the fixed client area.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
  CentreOnScreen(*this);
}

TForm1::~TForm1() = default;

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

  Analyse1 = File1->addAction(QStringLiteral("&Анализ файла"));
  Analyse1->setObjectName(QStringLiteral("Analyse1"));
  Analyse1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  connect(Analyse1, &QAction::triggered, this, &TForm1::PDJXPSpeedButton1Click);

  Exit1 = File1->addAction(QStringLiteral("&Выход"));
  Exit1->setObjectName(QStringLiteral("Exit1"));
  Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
  connect(Exit1, &QAction::triggered, this, &TForm1::Exit1Click);

  About1 = MainMenu1->addAction(QStringLiteral("&О программе"));
  About1->setObjectName(QStringLiteral("About1"));
  connect(About1, &QAction::triggered, this, &TForm1::About1Click);
}

void TForm1::CreateOpenDialog() {
  // A fresh dialog each time: no file name, folder or filter is left over
  // from the previous command.
  delete OpenDialog1;
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  // Qt's own dialog shows the filters' texts exactly as given; desktop
  // dialogs rewrite them.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setNameFilters(kFileFilters);
  OpenDialog1->selectNameFilter(kFileFilters.first());
  OpenDialog1->setDirectory(kInitialFolder);
  OpenDialog1->setWindowTitle(kDialogTitle);
}

void TForm1::PDJXPSpeedButton1Click() {
  PDJXPEdit1->clear();
  PDJXPEdit3->clear();
  CreateOpenDialog();
  Gauge1->SetMaxValue(100);
  Gauge1->SetProgress(0);

  const std::optional<std::filesystem::path> chosen = choose_file_(*OpenDialog1);
  if (!chosen) return;

  // Engine failures are karvex::ExtractionError, whose message names the
  // operation, the file and the reason; anything else (out of memory) is
  // reported the same way. Either leaves the window ready for the next
  // command.
  try {
    const std::int64_t size = karvex::FileSize(*chosen);
    PDJXPEdit1->setText(ToDisplayText(*chosen));
    // The event loop is not serviced during the run: show the path now.
    PDJXPEdit1->repaint();
    karvex::AnalyseFile(*chosen, size, OutputFolder(*chosen), *this);
  } catch (const std::exception& error) {
    report_error_(QString::fromUtf8(error.what()));
  }
}

void TForm1::PDJXPSpeedButton2Click() { terminate_(); }

void TForm1::Exit1Click() { terminate_(); }

void TForm1::PDJXPSpeedButton3Click() {
  if (about_window_ == nullptr) return;
  about_window_->show();
  about_window_->raise();
  about_window_->activateWindow();
}

void TForm1::About1Click() { PDJXPSpeedButton3Click(); }

void TForm1::Progress(int percent) { Gauge1->SetProgress(percent); }

void TForm1::Result(const std::string& text) { PDJXPEdit3->setText(QString::fromStdString(text)); }

void TForm1::closeEvent(QCloseEvent* event) {
  event->accept();
  terminate_();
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
